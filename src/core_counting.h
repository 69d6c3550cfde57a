// Counting primitives: binomial coefficients on doubles and in log space in
// their accuracy tiers, log-sum-exp, and log p / log q from a logit.
#ifndef QUARVEL_COUNTING_H
#define QUARVEL_COUNTING_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core_constants.h"
#include "core_log_factorial.h"

double choose_direct(double n, double k);
double choose_C(double n, double k);
double log_choose(int n, int k);
double compute_log_sum_exp(const std::vector<double>& v);
double Factorial(double x);

// One streaming step of a log-space sum: log(exp(acc) + exp(t)).
// The max is shifted out before exponentiating so that neither exp overflows;
// an infinite max is returned as it is, which keeps -Inf while only empty terms
// have arrived and avoids Inf - Inf.
inline double log_add_exp(double acc, double t) {
  const double mx = t > acc ? t : acc;
  if (std::fabs(mx) > quarvel::kLargestFinite) return acc > t ? acc : t;
  // exp(t - mx) + exp(acc - mx), where the term at the max is exp(0) = 1
  // exactly: one exp call fewer, the same bits (NaN still propagates)
  const double other = t > acc ? acc : t;
  return std::log(1.0 + std::exp(other - mx)) + mx;
}

// Sorts entries carrying a log value `key` and a `log_mass`, and merges each
// run within kPastMergeTolerance of its smallest key into that entry, its
// masses added: the network's pasts and the two-row programme's parts alike.
// Returns how many entries the merge removed.
template <typename Entry>
std::size_t merge_by_key(std::vector<Entry>& entries) {
  if (entries.size() < 2) return 0;
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.key < b.key; });
  std::size_t out = 0;
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (entries[i].key - entries[out].key <= quarvel::kPastMergeTolerance) {
      entries[out].log_mass = log_add_exp(entries[out].log_mass, entries[i].log_mass);
    } else {
      entries[++out] = entries[i];
    }
  }
  const std::size_t removed = entries.size() - out - 1;
  entries.resize(out + 1);
  return removed;
}

namespace quarvel {

// Stirling's series for log Gamma(x) - ((x - 1/2) log x - x + log sqrt(2 pi)),
// to the term in x^-9: 1/(12x) - 1/(360x^3) + 1/(1260x^5) - 1/(1680x^7) +
// 1/(1188x^9). Where it is accurate enough is the caller's threshold
// (kStirlingSeriesFrom in double, kRisingStirlingFrom in long double).
template <class T>
T stirling_series(T x) {
  const T r = 1 / x, r2 = r * r;
  return r * (1 / T(12) - r2 * (1 / T(360) - r2 * (1 / T(1260) - r2 * (1 / T(1680) - r2 / 1188))));
}

// A log-sum kept as shift + log(sum of exp(x - shift)), one term at a time:
// the shift follows the largest term, so nothing overflows, tiny sums (a
// p-value of 1e-400) stay representable, and each term costs one exp of a
// non-positive number. The sum is kept in long double: a p-value adds up
// millions of terms.
class LogSum {
 public:
  void add(double x) {
    if (x == kNegInf) return;
    if (empty_) {
      shift_ = x;
      sum_ = 1;
      empty_ = false;
    } else if (x > shift_) {
      sum_ = sum_ * std::exp(shift_ - x) + 1;
      shift_ = x;
    } else {
      sum_ += std::exp(x - shift_);
    }
  }
  double value() const {
    return empty_ ? kNegInf : shift_ + static_cast<double>(std::log(sum_));
  }

 private:
  bool empty_ = true;
  double shift_ = 0;
  long double sum_ = 0;
};

// compute_log_sum_exp of a list of terms seen twice instead of stored, with
// its bits: the first pass keeps the largest (NaN never replaces it), the
// second adds exp(term - largest) in the order of the list. An empty list, or
// one whose largest term is -Inf, gives -Inf.
class TwoPassLogSum {
 public:
  void take(double t, bool first_pass) {
    if (first_pass) {
      if (t > max_) max_ = t;
    } else if (max_ != kNegInf) {
      sum_ += std::exp(t - max_);
    }
  }
  double value() const { return max_ == kNegInf ? max_ : max_ + std::log(sum_); }

 private:
  double max_ = kNegInf;
  double sum_ = 0;
};

// log C(n, k) on 64-bit counts, by lgamma: the same bits as log_choose where
// both fit in int, and no overflow where they do not.
double log_choose_wide(std::int64_t n, std::int64_t k);

// log C(n, k) in two tiers, chosen by the caller:
//  - table-fast: LogFactorial::log_choose (core_log_factorial.h), or
//    log_choose_wide without a table: three lgamma values subtracted, each
//    good to a few units in the last place of log n!, so the error is
//    absolute and grows with log n! (about 1e-16 * n log n), whatever the
//    size of the result;
//  - Stirling-accurate: log_choose_accurate, to a few units in the last place
//    of the result itself at any n up to 2^62 (no lgamma differences).

// log C(n, k) to a few units in the last place of the result, at any n up
// to 2^62 (Stirling's series with its error terms, whose linear parts cancel
// exactly); -Inf outside 0 <= k <= n.
double log_choose_accurate(count_t n, count_t k);

// Stirling's error: log n! - ((n + 1/2) log n - n + log sqrt(2 pi)), n >= 1.
double stirling_error(long long n);

// log p and log q = log(1 - p) of p = 1 / (1 + e^-t), in the arithmetic of
// t (double or long double), each with full relative accuracy: log1p of the
// smaller exponential, so that neither overflows and no numbers of size |t|
// are subtracted.
template <class T>
struct LogLogistic {
  T log_p, log_q;
};
template <class T>
LogLogistic<T> log_logistic(T t) {
  if (t > 0) {
    const T tail = std::log1p(std::exp(-t));
    return {-tail, -t - tail};
  }
  const T tail = std::log1p(std::exp(t));
  return {t - tail, -tail};
}

}  // namespace quarvel

#endif

// Counting primitives: binomial coefficients on doubles and in log space,
// log-sum-exp, and the per-call log-factorial cache of the exact loops.
#ifndef QUARVEL_COUNTING_H
#define QUARVEL_COUNTING_H

#include <cmath>
#include <cstdint>
#include <vector>

#include "constants.h"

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

namespace quarvel {

// log C(n, k) on 64-bit counts, by lgamma: the same bits as log_choose where
// both fit in int, and no overflow where they do not.
double log_choose_wide(std::int64_t n, std::int64_t k);

// lgamma(i + 1) for the counts of one call, filled on first use. The exact
// loops spend their time in log binomials; a lookup instead of three lgamma
// calls gives the same bits (the same lgamma values, subtracted in the same
// order) at a fraction of the cost.
class LogFactorial {
 public:
  // `largest`: the largest count the call will ask for; entries beyond the
  // cache cap are computed on demand.
  explicit LogFactorial(std::int64_t largest);

  double operator()(std::int64_t i) {
    if (i < size_) {
      double& v = cache_[static_cast<std::size_t>(i)];
      if (std::isnan(v)) v = std::lgamma(static_cast<double>(i) + 1);
      return v;
    }
    return std::lgamma(static_cast<double>(i) + 1);
  }

  // log C(n, k), -Inf outside 0 <= k <= n.
  double log_choose(std::int64_t n, std::int64_t k) {
    if (k < 0 || k > n) return kNegInf;
    return ((*this)(n) - (*this)(k)) - (*this)(n - k);
  }

 private:
  std::int64_t size_;
  std::vector<double> cache_;
};

}  // namespace quarvel

#endif

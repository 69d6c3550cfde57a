#include "core_counting.h"

#include <algorithm>

using quarvel::kExactIntegerLimit;
using quarvel::kIntegerTolerance;
using quarvel::kNegInf;

namespace {

// x (x - 1) (x - 2) ... down to the first factor not above 2 (the body runs at
// least once). Every later factor is above 2, so once the product is infinite
// or NaN it stays so: stopping there gives the same value, and bounds the loop
// for x at or beyond 2^53 (where x - 1 == x) and for infinite x.
double falling_product(double x) {
  double p = x, c = x;
  do {
    c = c - 1;
    p = p * c;
    if (!std::isfinite(p)) break;
  } while (c > 2);
  return p;
}

// Binomials up to this upper argument are exact in 64-bit integers
// (C(60, 30) < 2^57, and every running product stays below 2^64).
constexpr long long kExactBinomialUpTo = 60;

// C(n, k) for n <= kExactBinomialUpTo, exactly, as a running product of
// binomials C(n - k + i, i).
double exact_binomial(long long n, long long k) {
  k = std::min(k, n - k);
  unsigned long long r = 1;
  for (long long i = 1; i <= k; ++i) r = r * static_cast<unsigned long long>(n - k + i) / i;
  return static_cast<double>(r);
}

bool is_integral(double x) {
  return std::fabs(x - std::nearbyint(x)) < kIntegerTolerance;
}

// C(n, k) for integral 0 <= k <= n as a running product over the smaller of
// k and n - k: each partial product is itself a binomial coefficient, so it
// overflows only when the answer does (at most ~520 steps before it would,
// C(2j, j) >= 4^j / (2 sqrt(j))), and its relative error grows like j * eps
// instead of the total loss of lgamma differences at large n.
double choose_running_product(double n, double k) {
  const double j = std::min(k, n - k);
  const double base = n - j;
  double r = 1;
  for (double i = 1; i <= j; ++i) {
    const double f = base + i;
    // multiply first while there is room: small results then come out exact
    r = (r <= DBL_MAX / f) ? r * f / i : r / i * f;
    if (std::isinf(r)) return r;
  }
  return r < kExactIntegerLimit ? std::nearbyint(r) : r;
}

}  // namespace

double choose_direct(double n, double k) {
  const double diff = n - k;
  if (std::fabs(diff) < kIntegerTolerance) return 1;
  if (std::fabs(k) < kIntegerTolerance) return 1;
  if (k > n) return 0;
  if (std::fabs(k - 1) < kIntegerTolerance) return n;
  if (std::fabs(k - (n - 1)) < kIntegerTolerance) return n;
  const double a = falling_product(n);
  const double b = falling_product(k);
  const double c = falling_product(diff);
  const double r = a / (b * c);
  if (std::isfinite(r)) return r;
  // n! overflows from n = 171 on, long before C(n, k) does: for integral
  // arguments recover the true coefficient (+Inf only when it is itself
  // beyond the double range) instead of Inf or Inf / Inf.
  if (is_integral(n) && is_integral(k)) {
    const double nn = std::nearbyint(n), kk = std::nearbyint(k);
    if (kk >= 0 && kk <= nn) return choose_running_product(nn, kk);
  }
  return r;
}

double choose_C(double n, double k) {
  if (n < quarvel::kChooseLowerGuard || k < quarvel::kChooseLowerGuard) return 0;
  return choose_direct(n, k);
}

double log_choose(int n, int k) { return quarvel::log_choose_wide(n, k); }

double compute_log_sum_exp(const std::vector<double>& v) {
  quarvel::TwoPassLogSum s;
  for (double e : v) s.take(e, true);
  for (double e : v) s.take(e, false);
  return s.value();
}

double Factorial(double x) { return falling_product(x); }

namespace quarvel {

double log_choose_wide(std::int64_t n, std::int64_t k) {
  if (k < 0 || k > n) return kNegInf;
  return (std::lgamma(static_cast<double>(n) + 1) -
          std::lgamma(static_cast<double>(k) + 1)) -
         std::lgamma(static_cast<double>(n - k) + 1);
}

double stirling_error(long long n) {
  if (n < kStirlingSeriesFrom) {
    const long double x = static_cast<long double>(n);
    return static_cast<double>(std::lgamma(x + 1) - ((x + 0.5L) * std::log(x) - x + kLogSqrt2PiL));
  }
  return stirling_series(static_cast<double>(n));
}

double log_choose_accurate(count_t n, count_t k) {
  if (k < 0 || k > n) return kNegInf;
  k = std::min(k, n - k);
  if (k == 0) return 0;
  if (n <= kExactBinomialUpTo) return std::log(exact_binomial(n, k));
  // log n! - log k! - log j! with log x! = (x + 1/2) log x - x + log sqrt(2 pi)
  // + stirling_error(x): the linear terms cancel exactly, and what remains is
  // k log(n/k) + j log(1 + k/j) (both positive, n/k >= 2) plus the small
  // corrections, so the rounding is relative to the result.
  const count_t j = n - k;
  const double dn = static_cast<double>(n), dk = static_cast<double>(k), dj = static_cast<double>(j);
  const double main = dk * std::log(dn / dk) + dj * std::log1p(dk / dj);
  const double corr = 0.5 * std::log(dn / (dk * dj)) - static_cast<double>(kLogSqrt2PiL) +
                      ((stirling_error(n) - stirling_error(k)) - stirling_error(j));
  return main + corr;
}

}  // namespace quarvel

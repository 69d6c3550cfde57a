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

LogFactorial::LogFactorial(std::int64_t largest)
    : size_(std::max<std::int64_t>(0, std::min(largest, kLogFactorialCacheCap) + 1)),
      cache_(static_cast<std::size_t>(size_), kNaN) {}

}  // namespace quarvel

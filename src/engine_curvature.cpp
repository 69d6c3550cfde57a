#include "engine_curvature.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <vector>

#include "core_interrupts.h"

namespace quarvel {

namespace {

// Double-double numbers (hi + lo, |lo| <= ulp(hi) / 2): about 2^-104 of
// relative rounding per operation, at a few double operations each.
struct Twofold {
  double hi = 0, lo = 0;
};

Twofold quick_two_sum(double a, double b) {
  const double s = a + b;
  return {s, b - (s - a)};
}

Twofold operator+(Twofold a, Twofold b) {
  const double s = a.hi + b.hi, bb = s - a.hi;
  const double e = (a.hi - (s - bb)) + (b.hi - bb);
  const double t = a.lo + b.lo, tb = t - a.lo;
  const double f = (a.lo - (t - tb)) + (b.lo - tb);
  Twofold r = quick_two_sum(s, e + t);
  return quick_two_sum(r.hi, r.lo + f);
}

Twofold operator*(Twofold a, Twofold b) {
  const double p = a.hi * b.hi;
  const double e = std::fma(a.hi, b.hi, -p) + (a.hi * b.lo + a.lo * b.hi);
  return quick_two_sum(p, e);
}

Twofold operator/(Twofold a, double b) {
  const double q = a.hi / b;
  const double rem = (std::fma(-q, b, a.hi)) + a.lo;
  return quick_two_sum(q, rem / b);
}

constexpr double kTwofoldEpsilon = 1e-31;

// At most this many products of double-double numbers for one curvature.
constexpr double kTwofoldCurvatureWork = 2e7;

// A class's tilted binomial sequence in double-double, relative to its
// anchor, cut where the mass left out on each side is below 1e-50 of the
// kept mass (the walk of build_window, with its odds e^tilt).
struct TwofoldWindow {
  count_t lo = 0;
  std::vector<Twofold> v;
};

TwofoldWindow twofold_window(const OddsClass& c) {
  const double t = std::max(-kSaturatedLogOdds, std::min(kSaturatedLogOdds, c.tilt));
  const long double ol = std::exp(static_cast<long double>(t));
  const Twofold o{static_cast<double>(ol), static_cast<double>(ol - static_cast<double>(ol))};
  const double n = static_cast<double>(c.size), cut = 1e-50;
  std::vector<Twofold> up, down;
  Twofold term{1, 0};
  double kept = 1;
  InterruptPoll poll;
  for (count_t k = c.anchor; k < c.size; ++k, poll.tick()) {
    const Twofold r = (o * Twofold{n - static_cast<double>(k), 0}) / static_cast<double>(k + 1);
    if (r.hi < 1 && term.hi * r.hi / (1 - r.hi) <= cut * kept) break;
    term = term * r;
    up.push_back(term);
    kept += term.hi;
  }
  // k / ((n - k + 1) o), with the odds' reciprocal in double-double (one
  // Newton step from that of o.hi)
  const Twofold inv = Twofold{1, 0} / o.hi;
  const Twofold o_inv = inv * (Twofold{2, 0} + Twofold{-1, 0} * (o * inv));
  term = Twofold{1, 0};
  for (count_t k = c.anchor; k > 0; --k, poll.tick()) {
    const Twofold r = (o_inv * Twofold{static_cast<double>(k), 0}) / (n - static_cast<double>(k) + 1);
    if (r.hi < 1 && term.hi * r.hi / (1 - r.hi) <= cut * kept) break;
    term = term * r;
    down.push_back(term);
    kept += term.hi;
  }
  TwofoldWindow w;
  w.lo = c.anchor - static_cast<count_t>(down.size());
  w.v.assign(down.rbegin(), down.rend());
  w.v.push_back(Twofold{1, 0});
  w.v.insert(w.v.end(), up.begin(), up.end());
  return w;
}

TwofoldWindow twofold_product(const TwofoldWindow& a, const TwofoldWindow& b) {
  TwofoldWindow c;
  c.lo = a.lo + b.lo;
  c.v.assign(a.v.size() + b.v.size() - 1, Twofold{});
  InterruptPoll poll;
  for (std::size_t i = 0; i < a.v.size(); ++i, poll.tick())
    for (std::size_t j = 0; j < b.v.size(); ++j) c.v[i + j] = c.v[i + j] + a.v[i] * b.v[j];
  return c;
}

// The log-curvature of the next function's law, from its classes' sequences
// in double-double multiplied out directly: the three values of f carry
// about (walk length) 1e-31 of relative rounding, so that the second
// difference of their logs, formed as log1p((f0 f2 - f1^2) / f1^2), keeps
// its relative accuracy down to curvatures of 1e-20. False where the
// products would take more than kTwofoldCurvatureWork.
bool twofold_log_curvature(const ClassDesign& d, count_t z, long double* curve, double* bound) {
  const std::size_t D = d.cls.size();
  std::vector<TwofoldWindow> w(D);
  std::size_t longest = 0;
  for (std::size_t c = 0; c < D; ++c) {
    // these windows reach about 1.5 times as far as the double ones
    if (1.5 * static_cast<double>(d.cls[c].b.v.size()) * static_cast<double>(D) > kTwofoldCurvatureWork)
      return false;
  }
  // the widest taken out, the others multiplied narrowest first
  std::vector<std::size_t> order(D);
  for (std::size_t c = 0; c < D; ++c) order[c] = c;
  std::sort(order.begin(), order.end(),
            [&](std::size_t x, std::size_t y) { return d.cls[x].b.v.size() > d.cls[y].b.v.size(); });
  double work = 3 * static_cast<double>(d.cls[order[0]].b.v.size()), width = 1;
  for (std::size_t i = D; i-- > 1;) {
    work += 2.25 * width * static_cast<double>(d.cls[order[i]].b.v.size());
    width += static_cast<double>(d.cls[order[i]].b.v.size());
  }
  if (work > kTwofoldCurvatureWork) return false;
  for (std::size_t c = 0; c < D; ++c) {
    w[c] = twofold_window(d.cls[c]);
    longest = std::max(longest, w[c].v.size());
  }
  TwofoldWindow rest;
  rest.v.assign(1, Twofold{1, 0});
  for (std::size_t i = D; i-- > 1;) rest = twofold_product(rest, w[order[i]]);
  const TwofoldWindow& wide = w[order[0]];
  Twofold f[3];
  for (int i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < rest.v.size(); ++j) {
      const count_t x = z - i - (rest.lo + static_cast<count_t>(j)) - wide.lo;
      if (x >= 0 && x < static_cast<count_t>(wide.v.size()))
        f[i] = f[i] + rest.v[j] * wide.v[static_cast<std::size_t>(x)];
    }
  if (!(f[1].hi > 0)) return false;
  const Twofold sq = f[1] * f[1], diff = f[0] * f[2] + Twofold{-1, 0} * sq;
  const long double bend = (static_cast<long double>(diff.hi) + diff.lo) /
                           (static_cast<long double>(sq.hi) + sq.lo);
  *curve = std::log1p(bend);
  // each value's rounding: the walks (longest steps), the products (D
  // terms deep) and the sums; and the cut, 1e-50 of each class's mass a
  // side, against values at least 1 / (2 (N + 1)) of the product's mass
  // (the window bound of place_windows())
  const double rel = kTwofoldEpsilon * (static_cast<double>(longest) + 4 * static_cast<double>(D) +
                                        static_cast<double>(rest.v.size())) +
                     8e-50 * static_cast<double>(D) * (static_cast<double>(d.N) + 1);
  *bound = 8 * rel + 2 * static_cast<double>(LDBL_EPSILON) * std::fabs(static_cast<double>(*curve));
  return true;
}

}  // namespace

// The log-curvature log f(z) + log f(z - 2) - 2 log f(z - 1) of the law f
// of the sum of a prepared design's (tilted) classes, and a bound on its
// absolute error; false where the form below does not apply.
//
// As a difference of three logs of f, each rounded, it is off by about
// 4e-16, which is all of a curvature of -1 / var (3e-3 at 1e4 units). Take
// out the class P of largest variance: f(z) = sum_j R(j) b_P(z - j), R the
// product of the other windows, and with j0 the mode of R
//
//   f(z) = R(j0) b_P(z - j0) (1 + e(z)),
//   e(z) = sum_(j != j0) R(j) / R(j0) * b_P(z - j) / b_P(z - j0).
//
// The binomial's own curvature at y = z - j0 is the closed form
// log1p(-(N_P + 1) / (y (N_P - y + 2))), the ratios of b_P are products of
// (x + 1) / ((N_P - x) o), o its tilted odds, and only the log1p(e) terms
// are differenced. An error in a value of R is the same at the three points,
// so it enters only through the second difference in z of its ratio; where
// R is narrow beside b_P (the other classes nearly fixed) that is a tiny
// fraction of the curvature, where it is wide the bound says so.
bool log_curvature(const ClassDesign& d, count_t z, long double* curve, double* bound) {
  const std::size_t D = d.cls.size();
  if (D == 0) return false;
  if (twofold_log_curvature(d, z, curve, bound)) return true;
  std::size_t P = 0;
  double best = -1;
  for (std::size_t c = 0; c < D; ++c) {
    const double a = std::exp(-std::fabs(d.cls[c].tilt));
    const double var = static_cast<double>(d.cls[c].size) * a / ((1 + a) * (1 + a));
    if (var > best) best = var, P = c;
  }
  const OddsClass& piv = d.cls[P];
  count_t lo = 0, hi = 0;
  for (std::size_t c = 0; c < D; ++c)
    if (c != P) lo += d.cls[c].b.lo, hi += d.cls[c].b.hi();
  const Window R = convolve_classes(d.cls, classes_except(D, static_cast<int>(P), -1), lo, hi, d.cut, d.path);
  if (R.v.empty()) return false;
  std::size_t top = 0;
  for (std::size_t i = 1; i < R.v.size(); ++i)
    if (R.v[i] > R.v[top]) top = i;
  const count_t j0 = R.lo + static_cast<count_t>(top), n = piv.size, y = z - j0;
  if (y < 2 || y > n) return false;
  const double t = std::max(-kSaturatedLogOdds, std::min(kSaturatedLogOdds, piv.tilt));
  const long double o = std::exp(static_cast<long double>(t)), Rt = R.v[top];
  const long double dn = static_cast<long double>(n);
  // rho[i][j - R.lo] = b_P(z - i - j) / b_P(z - i - j0)
  std::vector<long double> rho[3];
  long double e[3];
  for (int i = 0; i < 3; ++i) {
    const count_t zi = z - i;
    rho[i].assign(R.v.size(), 0);
    long double r = 1, sum = 0;
    for (count_t j = j0 + 1; j <= R.hi() && zi - j >= 0; ++j) {
      const long double x = static_cast<long double>(zi - j);  // b_P(x) / b_P(x + 1)
      r *= (x + 1) / ((dn - x) * o);
      rho[i][static_cast<std::size_t>(j - R.lo)] = r;
      sum += R.v[static_cast<std::size_t>(j - R.lo)] / Rt * r;
    }
    r = 1;
    for (count_t j = j0 - 1; j >= R.lo && zi - j <= n; --j) {
      const long double x = static_cast<long double>(zi - j);  // b_P(x) / b_P(x - 1)
      r *= (dn - x + 1) * o / x;
      rho[i][static_cast<std::size_t>(j - R.lo)] = r;
      sum += R.v[static_cast<std::size_t>(j - R.lo)] / Rt * r;
    }
    if (!std::isfinite(static_cast<double>(sum))) return false;
    e[i] = sum;
  }
  const long double dy = static_cast<long double>(y);
  const long double own = std::log1p(-(dn + 1) / (dy * (dn - dy + 2)));
  *curve = own + std::log1p(e[0]) + std::log1p(e[2]) - 2 * std::log1p(e[1]);
  // R's values to 1e-14 of its peak (the products' rounding), the long
  // double sums, and the mass the windows dropped
  long double spread = 0;
  for (std::size_t i = 0; i < R.v.size(); ++i)
    spread += std::fabs(rho[0][i] + rho[2][i] - 2 * rho[1][i]);
  *bound = static_cast<double>(4e-19L * std::fabs(own) + 1e-14L * spread +
                               1e-18L * (1 + e[0] + e[1] + e[2]) +
                               8 * static_cast<long double>(d.cut) * (1 + e[1]));
  return true;
}

}  // namespace quarvel

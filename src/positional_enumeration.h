// The enumeration of the marked counts per group, shared by the exact
// families (denominators, numerators and moments) for the inputs the
// coefficient engine does not serve (disagreeing sizes, non-finite log-odds:
// see agreeing_sizes below): reading the log-odds, the exponent rule, the
// enumeration itself and closed forms. The members of each family only
// describe themselves (sizes, bounds, loop order) to it.
#ifndef QUARVEL_ENUMERATION_H
#define QUARVEL_ENUMERATION_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core_constants.h"
#include "core_counting.h"
#include "core_interrupts.h"

namespace quarvel {

constexpr int kMaxGroups = 5;

// The log-odds as the caller holds them: `size` values, one per group. The
// members may be handed fewer than they have groups: a read past the end
// gives NaN, and is first reported to `past_end` (the caller's warning), when
// it is set, with the index read and the size.
struct LogOdds {
  const double* values = nullptr;
  std::size_t size = 0;
  void (*past_end)(std::size_t index, std::size_t size) = nullptr;

  // The same values with nothing reported: for the pure path functions.
  LogOdds silent() const { return {values, size, nullptr}; }
};

// Element i of `log_odds`; the values are never read past their end.
double log_odds_at(const LogOdds& log_odds, std::size_t i);

// d_g = log_odds[g - 1] - log_odds[k - 1], g = 1 .. k - 1, read in the order
// 0, k-1, 1, k-1, ... (each difference reads its own element, then the last).
struct Differences {
  int count = 0;  // k - 1
  double d[kMaxGroups - 1] = {0, 0, 0, 0};
};
Differences read_differences(const LogOdds& log_odds, int groups);

// The denominators and numerators treat |d| < 1e-14 as zero; the moment
// functions only an exact 0.0. A NaN difference is nonzero under both.
enum class ZeroTest { Tolerant, Exact };

// exp-argument of a configuration of marked counts u[0 .. k-2].
// Single-difference rule: every group whose difference is nonzero is weighted
// by the first nonzero difference (`delta`), not its own. Own-difference rule:
// group g by d_g (the four-group log-space moments).
struct Exponent {
  bool all_zero = true;
  bool own = false;
  int count = 0;
  double delta = 0;
  bool weighted[kMaxGroups - 1] = {false, false, false, false};
  double d[kMaxGroups - 1] = {0, 0, 0, 0};

  double operator()(const count_t* u) const {
    if (own) {
      double x = static_cast<double>(u[0]) * d[0];
      for (int g = 1; g < count; ++g) x = x + static_cast<double>(u[g]) * d[g];
      return x;
    }
    count_t q = 0;  // q is an integer count, converted once
    for (int g = 0; g < count; ++g)
      if (weighted[g]) q += u[g];
    return delta * static_cast<double>(q);
  }
};
Exponent single_difference(const Differences& diffs, ZeroTest zero);
Exponent own_differences(const Differences& diffs);

// Bounds of one marked count u_g, given the sum `before` of the counts of the
// groups enumerated before it:
//   lo = max(0, m - rest - before'), hi = min(cap, m - before'),
// with before' = before when `after_earlier`, else 0. `rest` is the room the
// groups after g leave (N - n1 - ... - n_g, or the later sizes themselves).
struct CountRange {
  count_t rest = 0;
  count_t cap = 0;
  bool after_earlier = true;
};

// How one member enumerates the marked counts (u1 .. u_{k-1}) of its groups.
// sum_outer: the outermost loop runs over s = u1 + ... + u_{k-1} (its range
// is `sum`), the counts u1 .. u_{k-2} nest inside it, and u_{k-1} = s - (...)
// is kept only inside range[k-2]. Otherwise u1 .. u_{k-1} nest directly and
// u_k = m - (...) is kept only inside [0, last_cap].
struct TotalsPlan {
  int groups = 2;
  count_t m = 0;
  bool sum_outer = true;
  CountRange sum;
  CountRange range[kMaxGroups - 1];
  count_t last_cap = 0;
};

// The plan of the denominators, numerators and linear moments for k groups:
// sizes n[0 .. k-1]; the last size bounds anything only for five groups.
TotalsPlan family_totals(int groups, const count_t* n, count_t N, count_t m);

inline count_t range_lo(const CountRange& r, count_t m, count_t before) {
  return std::max<count_t>(0, m - r.rest - (r.after_earlier ? before : 0));
}
inline count_t range_hi(const CountRange& r, count_t m, count_t before) {
  return std::min<count_t>(r.cap, m - (r.after_earlier ? before : 0));
}

namespace detail {
template <class Visit>
void nest_counts(const TotalsPlan& p, int level, int last, count_t before,
                 count_t* u, InterruptPoll& poll, Visit& visit, count_t s) {
  if (level == last) {
    const CountRange& r = p.range[level];
    const count_t v = p.sum_outer ? s - before : p.m - before;
    if (p.sum_outer) {
      if (v < range_lo(r, p.m, before) || v > range_hi(r, p.m, before)) return;
      u[level] = v;
      visit(static_cast<const count_t*>(u));
    } else {
      const count_t lo = range_lo(r, p.m, before), hi = range_hi(r, p.m, before);
      for (count_t x = lo; x <= hi; ++x) {
        const count_t tail = p.m - before - x;
        if (tail < 0 || tail > p.last_cap) continue;
        u[level] = x;
        poll.tick();
        visit(static_cast<const count_t*>(u));
      }
    }
    return;
  }
  const CountRange& r = p.range[level];
  const count_t lo = range_lo(r, p.m, before), hi = range_hi(r, p.m, before);
  for (count_t x = lo; x <= hi; ++x) {
    u[level] = x;
    poll.tick();
    nest_counts(p, level + 1, last, before + x, u, poll, visit, s);
  }
}
}  // namespace detail

// Visits every kept configuration (u1, ..., u_{k-1}) of the plan, in the
// plan's order, as a pointer to k - 1 counts.
template <class Visit>
void for_each_totals(const TotalsPlan& p, Visit&& visit) {
  count_t u[kMaxGroups] = {0, 0, 0, 0, 0};
  InterruptPoll poll;
  const int free = p.groups - 1;
  if (!p.sum_outer) {
    detail::nest_counts(p, 0, free - 1, 0, u, poll, visit, 0);
    return;
  }
  const count_t lo = range_lo(p.sum, p.m, 0), hi = range_hi(p.sum, p.m, 0);
  for (count_t s = lo; s <= hi; ++s) {
    poll.tick();
    if (free == 1) {  // two groups: s is u1 itself
      u[0] = s;
      visit(static_cast<const count_t*>(u));
    } else {
      detail::nest_counts(p, 0, free - 1, 0, u, poll, visit, s);
    }
  }
}

// exp(log_value) / scale with the division done before the exponential when
// scale is positive and finite, so that a quotient inside the double range
// comes back finite even when the sum itself is beyond it; any other scale
// (zero, negative, infinite, NaN) keeps the plain IEEE division.
inline double exp_over_scale(double log_value, double scale) {
  if (scale > 0 && scale <= kLargestFinite) return std::exp(log_value - std::log(scale));
  return std::exp(log_value) / scale;
}

// When the coefficient engine serves a family member (see engine_coefficients.h): its inputs
// agree and its log-odds are finite. Then sizes[0 .. groups-1] receives the
// group sizes with the last one implied by N (the given last size may only
// be larger: for five groups, and the four-group log moments, it bounds the
// last count, and a larger bound is no bound), and log_w the per-group
// log-odds differences of the member's exponent rule.
bool agreeing_sizes(int groups, const count_t* n, count_t N, bool last_given,
                    count_t* sizes);
// False when a weight the rule uses is not finite (a NaN difference that is
// not delta only marks its group as weighted, and is no obstacle).
bool exponent_log_w(const Exponent& x, int groups, double* log_w);

// A binomial coefficient C(n, k) as a factor of a product.
struct BinomialFactor {
  count_t n, k;
};

// The 2(k - 1) binomials whose product counts the assignments of N units
// (m marked) to groups 1 .. k-1 of sizes n[] with u[] marked units each: the
// marked-side factors C(m - u1 - ..., u_g) in group order, then the
// unmarked-side factors C(N - m - (n1 - u1) - ..., n_g - u_g). Written to
// f[]; returns their number.
int assignment_factors(int groups, const count_t* n, count_t N, count_t m,
                       const count_t* u, BinomialFactor* f);

// log of that number of assignments: the log binomials of assignment_factors
// added strictly left to right.
double log_assignments(LogFactorial& lf, int groups, const count_t* n,
                       count_t N, count_t m, const count_t* u);

// A closed form P (a product of choose_C values) divided by `scale`. When P
// overflowed to Inf or NaN although the true product is finite (or zero),
// it is recomputed from the same factors in log space.
double closed_form_over_scale(double product, const BinomialFactor* f,
                              int count, double scale);

}  // namespace quarvel

#endif

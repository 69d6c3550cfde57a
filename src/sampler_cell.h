// What the ways of drawing one cell share: the cell, the pick and the
// interface each way implements (TryPick, in sampler_kernel.h), the rounding
// bounds through which the ways in double prove their picks, and the
// candidates' weights as the visit steps them. Each way lives in its own
// file, sampler_pick_*.cpp; draw_table (sampler_kernel.cpp) offers a cell to
// the ways of its policy in order and gives it to the visit of every
// candidate, the definition (sampler_pick_visit.cpp), when all decline. The
// derivations of the bounds are in inst/design/sampler-bounds.md.
#ifndef QUARVEL_SAMPLER_CELL_H
#define QUARVEL_SAMPLER_CELL_H

#include <algorithm>
#include <cmath>
#include <limits>

#include "core_constants.h"
#include "sampler_kernel.h"

namespace quarvel {
namespace sampler {

// 2^-64: the unit in which a cell's weights are summed, in floors (see
// CandidateWeights). 2^64 is exact in double.
constexpr real kWeightUnit = real(1) / real(18446744073709551616.0);

// Cells of more candidates are left to the visit in `real`: the two buffers
// of the quick visit stay below 16 MiB.
constexpr wide kQuickVisitMost = wide(1) << 20;

// The power of two by which a weight far below the floor is rescaled (see
// sampler_kernel.cpp), fixed for the run.
int rescale_bits();

// Whether `real` computes with the x87's range and precision at run time.
bool extended_arithmetic();

// What a cell's candidates depend on: what is left of its column (c), of its
// row (r) and in total (left) before the candidate is placed, and how many
// empty cells stay below it, to its right in its row, and after it in all.
struct CellState {
  wide lower, upper;
  wide c, r, left;
  wide below, right, after;
};

// A cell's pick and the factor it brings to the table's weight: the sum of
// the weights over the weight of the pick, and its log, each formed as the
// way that picked forms it.
struct CellPick {
  wide x;
  real factor;
  real log_factor;
};

// A pick whose factor is known by its log.
inline CellPick pick_from_log(wide x, real log_factor) { return {x, std::exp(log_factor), log_factor}; }

// The ways of drawing a cell, in the order the library tries them (see
// DrawPolicy): the telescoping sums and the sums by parts in `real` (a pick
// that differs from the visit's only where the uniform lies within the
// rounding of a boundary), the sums by parts in double and the quick visit
// (a pick kept only where a bound proves it the visit's).
bool try_telescoping(const CellState& cell, real u, Scratch& s, CellPick& pick);
bool try_sums_by_parts(const CellState& cell, real u, Scratch& s, CellPick& pick);
bool try_double_sums(const CellState& cell, real u, Scratch& s, CellPick& pick);
bool try_quick_visit(const CellState& cell, real u, Scratch& s, CellPick& pick);

// The definition: the visit in `real` of every candidate, for the uniform u.
// It never declines.
CellPick visit_pick(const CellState& cell, real u, Scratch& s);

// Whether the sums by parts in double take the cell under the policy; the
// closed forms in `real` leave such cells to them where their picks are kept.
bool double_summable(const CellState& cell, const DrawPolicy& policy);

// Whether the closed forms in `real` leave the cell to the sums in double,
// which take it under the policy and keep their picks.
inline bool left_to_double_sums(const CellState& cell, const DrawPolicy& policy) {
  return policy.keep_double_picks && double_summable(cell, policy);
}

// log(C(big, j) / C(small, j)) for big >= small >= j >= 1, to a few units
// of `real` (sampler_kernel.cpp).
real log_choose_ratio(wide big, wide small, wide j, quarvel::WorkBudget& poll);

// gamma_m = m u / (1 - m u) with u the unit roundoff of a type whose machine
// epsilon is `eps`: the bound on the relative error of m roundings.
inline double rounding_bound(double m, double eps) {
  const double mu = m * eps / 2;
  return mu / (1 - mu);
}

// How far a share of the quick visit over n + 1 candidates can be from the
// exact share, relative to it: 2.0001 gamma(7 n + 4) of double
// (inst/design/sampler-bounds.md, "The quick visit").
inline double quick_share_bound(double n) {
  return 2.0001 * rounding_bound(7 * n + 4, std::numeric_limits<double>::epsilon());
}

// How far a cumulative share of the visit in `real` over n + 1 candidates
// can be from the exact share: 2.0001 gamma(8 n + 2) of `real`, and 8 units
// of double for the rounding of the callers' tests
// (inst/design/sampler-bounds.md, "The visit").
inline double visit_share_bound(double n) {
  return 2.0001 * rounding_bound(8 * n + 2, static_cast<double>(std::numeric_limits<real>::epsilon())) +
         8 * std::numeric_limits<double>::epsilon();
}

// The ratio of the weight of x + 1 to that of x, from what is left at x of
// the column (c), the row (r) and in total (l): 5 roundings.
inline double step_ratio(double c, double r, double l, double b1, double b2, double a1) {
  return (c * r * (a1 + l)) / ((b1 + c) * (b2 + r) * l);
}

// The floored proposal weights of a cell's candidates lower, lower + 1, ...,
// upper, one after the other, each from the last by one ratio: placing one
// unit more leaves one unit less in the column, the row and the total, and the
// three spreads of the weight (column below, row to the right, all later
// cells) change by the factors (c - x) / (below - 1 + c - x), (r - x) /
// (right - 1 + r - x) and (after - 1 + left - x) / (left - x). Only the first
// candidate's weight is formed from its spreads, in logs, so the work per
// candidate is constant and nothing overflows.
//
// Weights are kept in units of the floor, where only their ratios matter and
// the floor is 1. Far below the floor the running value is rescaled by exact
// powers of two (its "level"), so it neither underflows nor loses the
// precision it needs to climb back over the floor later in the cell. Only
// cells with at least two candidates come here: they have cells below and to
// the right (the last row of a column and the last column are forced), so
// every spread is at least 1 and every ratio is defined.
//
// A weight is at most 1 (1e300 floors): the ways to fill the cells below and
// to the right of the cell, each filling extended by putting the rest of the
// total in one further cell, are distinct ways to fill all later cells. A
// cell has fewer than 2^31 candidates, so their sum stays below 2^31 * 1e300
// floors, which passes the double range; weights are therefore handed out in
// units of 2^64 floors (kWeightUnit). A power of two changes no rounding, so
// the sums, draws and weights keep every bit they had in floor units.
class CandidateWeights {
 public:
  CandidateWeights(const CellState& s, LogSpreads& log_spread_of) : s_(s) {
    static const real log_floor = std::log(static_cast<real>(kSamplerWeightFloor));
    static const real log_rescale = rescale_bits() * std::log(real(2));
    const wide x = s.lower;
    const real log_weight = log_spread_of(s.below, s.c - x) +
                                   log_spread_of(s.right, s.r - x) -
                                   log_spread_of(s.after, s.left - x) - log_floor;
    start_level_ = log_weight >= 0 ? 0 : static_cast<int>(std::floor(log_weight / log_rescale));
    start_value_ = std::exp(log_weight - start_level_ * log_rescale);
    reset();
  }

  void reset() {
    c_ = static_cast<real>(s_.c - s_.lower);
    r_ = static_cast<real>(s_.r - s_.lower);
    left_ = static_cast<real>(s_.left - s_.lower);
    value_ = start_value_;
    value_low_ = 0;
    level_ = start_level_;
  }

  // The floored weight of the current candidate, in units of kWeightUnit.
  real weight() const { return (level_ == 0 && value_ > 1 ? value_ : 1) * kWeightUnit; }

  // The first candidate's weight before the floor, in units of kWeightUnit,
  // as m 2^e with m in [0.5, 1) rounded once to double: its exponent can lie
  // far below the double range.
  void start_in_units(double& m, wide& e) const {
    int e0 = 0;
    m = static_cast<double>(std::frexp(start_value_, &e0));
    e = e0 + static_cast<wide>(start_level_) * rescale_bits() - 64;
  }

  // Moves to the next candidate; the caller stops at `upper`. The counts left
  // are whole numbers below 2^53, exact in double and long double alike, so
  // they are stepped there instead of converted at every step. kExtended is
  // extended_arithmetic(), fixed for the whole visit: a test of it at every
  // step doubled the time of the x87 visit.
  template <bool kExtended>
  void advance() {
    if (kExtended) {
      const real up = c_ * r_ * (after_less_one_ + left_);
      const real down = (below_less_one_ + c_) * (right_less_one_ + r_) * left_;
      value_ *= up / down;
    } else {
      advance_double_double();
    }
    c_ -= 1;
    r_ -= 1;
    left_ -= 1;
    // One rescaling suffices per step: a ratio lies between 1 / (below *
    // right) and `after`, both within 2^62 of 1, far inside the rescaling.
    const int bits = bits_;
    const real rescale_low = rescale_low_;
    if (value_ < rescale_low) {
      value_ = std::ldexp(value_, bits);
      value_low_ = std::ldexp(value_low_, bits);
      --level_;
    } else if (level_ < 0 && value_ >= 1) {
      value_ = std::ldexp(value_, -bits);
      value_low_ = std::ldexp(value_low_, -bits);
      ++level_;
    }
  }

 private:
  // Where `real` computes as double, a million steps rounded in double drift
  // by about 1e-12 from the extended build. There the value is carried as an
  // unevaluated sum value_ + value_low_ and each ratio formed from exact
  // products (fma), so the steps add next to nothing; the candidate's weight
  // is value_, the sum rounded once. The steps are taken in double, whose fma
  // is exact where that of long double computed as double would not be.
  void advance_double_double() {
    // every factor is a whole number below 2^53, exact; each product is kept
    // as its rounded value and its rounding error
    const double cc = static_cast<double>(c_), rr = static_cast<double>(r_);
    const double ll = static_cast<double>(left_), v = static_cast<double>(value_);
    const double v_low = static_cast<double>(value_low_);
    const double p = cc * rr, p_low = std::fma(cc, rr, -p);
    const double q = static_cast<double>(after_less_one_) + ll;
    const double up = p * q, up_low = std::fma(p, q, -up) + p_low * q;
    const double b = static_cast<double>(below_less_one_) + cc;
    const double e = static_cast<double>(right_less_one_) + rr;
    const double d = b * e, d_low = std::fma(b, e, -d);
    const double down = d * ll, down_low = std::fma(d, ll, -down) + d_low * ll;
    const double ratio = up / down;
    const double ratio_low = (std::fma(-ratio, down, up) + up_low - ratio * down_low) / down;
    const double hi = v * ratio;
    const double lo = std::fma(v, ratio, -hi) + v * ratio_low + v_low * ratio;
    const double sum = hi + lo;
    value_ = sum;
    value_low_ = lo - (sum - hi);
  }

  const CellState& s_;
  const real below_less_one_ = static_cast<real>(s_.below - 1);
  const real right_less_one_ = static_cast<real>(s_.right - 1);
  const real after_less_one_ = static_cast<real>(s_.after - 1);
  const int bits_ = rescale_bits();
  const real rescale_low_ = std::ldexp(real(1), -bits_);
  real start_value_ = 1, value_ = 1, value_low_ = 0;
  int start_level_ = 0, level_ = 0;
  real c_ = 0, r_ = 0, left_ = 0;  // column, row and total left at the candidate
};

}  // namespace sampler
}  // namespace quarvel

#endif

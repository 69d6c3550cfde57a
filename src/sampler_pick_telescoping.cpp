// The telescoping sums: a cell alone in the next-to-last row and column
// that still have free cells, drawn from closed-form sums of its weights in
// `real`.
#include <algorithm>
#include <cmath>

#include "sampler_cell.h"

namespace quarvel {
namespace sampler {

namespace {

// A cell with one empty cell below it and one to its right (the next-to-last
// row and column still free; the only free cell of a 2 x 2 table) has spreads
// of 1 below and to the right, so a candidate x weighs 1 / C(m(x) + 1, k),
// with k = after - 1 (at least 2: `after` counts the row of cells below the
// next column too), j = k - 1 and m(x) = j + left - x, which falls as x
// grows. From 1 / C(n, k) = (k / j) (1 / C(n - 1, j) - 1 / C(n, j)) the sum of
// the weights over x1 .. x2 is E(x2) - E(x1 - 1), E(x) = (k / j) / C(m(x), j):
// any partial sum of the weights costs j logarithms, and the candidate that
// the uniform reaches is found by bisection over these sums.
//
// Every quantity is kept relative to E(upper) and formed from ratios of
// binomial coefficients, each the sum of j terms log1p(d / (n - i)), all
// positive: no difference of two large logs, so the partial sums carry a
// relative error of a few j units of `real`, against the R units that the
// visit of R candidates accumulates. A weight at the 1e-300 floor counts as
// the floor, as in the visit; the weights grow with x, so the floored ones
// come first.


// Whether a cell is drawn from the telescoping sums rather than by the visit.
bool telescopes(const CellState& s, const DrawPolicy& policy) {
  const wide candidates = s.upper - s.lower + 1;
  if (s.below != 1 || s.right != 1 || candidates < policy.closed_forms_from) return false;
  wide bisections = 0;  // bits of the count of candidates
  for (wide v = candidates; v > 0; v >>= 1) ++bisections;
  return (s.after - 2) * bisections * quarvel::kCellSumCandidatesPerStep <= candidates;
}

CellPick telescoping_pick(const CellState& s, real u, Scratch& sc) {
  static const real log_floor = std::log(static_cast<real>(kSamplerWeightFloor));
  const wide lo = s.lower, hi = s.upper, k = s.after - 1, j = k - 1;
  const wide candidates = hi - lo + 1;
  const auto m = [&](wide x) { return j + s.left - x; };
  const auto log_weight = [&](wide x) {
    sc.poll.tick();
    return -sc.log_spreads(s.after, s.left - x);
  };
  // The first candidate whose share reaches u, given the cumulative shares
  // (non-decreasing); the last one if rounding leaves u above them all.
  const auto first_reaching = [&](auto share) {
    wide a = lo, b = hi;
    while (a < b) {
      const wide mid = a + (b - a) / 2;
      if (u <= share(mid)) b = mid; else a = mid + 1;
    }
    return a;
  };
  if (!(log_weight(hi) > log_floor)) {
    // every weight at the floor: all candidates equally likely
    const wide x = first_reaching([&](wide y) {
      return static_cast<real>(y - lo + 1) / static_cast<real>(candidates);
    });
    return pick_from_log(x, std::log(static_cast<real>(candidates)));
  }
  // the first candidate above the floor
  wide start = lo;
  if (!(log_weight(lo) > log_floor)) {
    wide a = lo + 1, b = hi;
    while (a < b) {
      const wide mid = a + (b - a) / 2;
      if (log_weight(mid) > log_floor) b = mid; else a = mid + 1;
    }
    start = a;
  }
  const wide floored = start - lo;
  // E(upper), and the floor in its units (below 1: E(upper) passes the
  // weight of `upper`, which passes the floor)
  const real log_e_upper = std::log(static_cast<real>(k) / static_cast<real>(j)) -
                           sc.log_spreads(k, s.left - hi);
  const real floor_share = floored > 0 ? std::exp(log_floor - log_e_upper) : 0;
  // the weights above the floor up to y, in units of E(upper)
  const auto summed = [&](wide y) {
    if (y < start) return real(0);
    return std::exp(-log_choose_ratio(m(y), m(hi), j, sc.poll)) *
           -std::expm1(-log_choose_ratio(m(start) + 1, m(y), j, sc.poll));
  };
  const real total = summed(hi) + floor_share * static_cast<real>(floored);
  const wide x = first_reaching([&](wide y) {
    return (floor_share * static_cast<real>(std::min(y - lo + 1, floored)) + summed(y)) / total;
  });
  // the pick's weight in units of E(upper): the floor, or
  // (j / (m(x) + 1)) C(m(upper), j) / C(m(x), j)
  const real log_factor =
      x < start ? std::log(total) + log_e_upper - log_floor
                : std::log(total) + std::log(static_cast<real>(m(x) + 1) / static_cast<real>(j)) +
                      log_choose_ratio(m(x), m(hi), j, sc.poll);
  return pick_from_log(x, log_factor);
}

}  // namespace

// The candidates count as work whichever way they are weighed, so a call of
// many such cells looks for interrupts as the visit does; the sums add their
// own few steps.
bool try_telescoping(const CellState& cell, real u, Scratch& s, CellPick& pick) {
  if (!telescopes(cell, s.policy) || left_to_double_sums(cell, s.policy)) return false;
  s.poll.add(cell.upper - cell.lower + 1);
  pick = telescoping_pick(cell, u, s);
  return true;
}

}  // namespace sampler
}  // namespace quarvel

// The definition of a cell's draw: every candidate weighed in `real`, the
// pick the first candidate whose cumulative share of the weights reaches
// the uniform. The other ways of drawing a cell (sampler_pick_*.cpp) are
// held to it.
#include <cmath>
#include <cstddef>
#include <limits>

#include "sampler_cell.h"

namespace quarvel {
namespace sampler {

namespace {

// Cells with fewer candidates than this keep their weights from the summing
// pass for the pick (64 KiB of long double at most).
constexpr wide kKeptCandidates = 4096;

// The visit in `real` of a cell's candidates for the uniform u, with the
// factor of its pick. The weights are stepped in
// a copy of `weights` local to the loops, which keeps the running values in
// registers; stepped through a reference they went through memory at every
// candidate, and the visit took 1.7 times as long.
template <bool kExtended>
CellPick extended_visit(const CellState& cell, const CandidateWeights& weights, real u, Scratch& s) {
  CandidateWeights g = weights;
  wide x = cell.lower;
  // The pick needs the weights again, up to it: kept from the first
  // pass where the cell is short enough, else stepped again (a cell
  // can have a billion candidates). The same values either way.
  const bool keep = cell.upper - cell.lower < kKeptCandidates;
  if (keep) s.weights.resize(static_cast<std::size_t>(cell.upper - cell.lower + 1));
  // in double, a compensated sum: a million candidates summed plainly
  // would lose about 1e-13 to rounding
  real total = 0, lost = 0;
  for (wide y = cell.lower;; ++y) {
    const real w0 = g.weight();
    if (keep) s.weights[static_cast<std::size_t>(y - cell.lower)] = w0;
    if (kExtended) {
      total += w0;
    } else {
      const real w = w0 - lost;
      const real t = total + w;
      lost = (t - total) - w;
      total = t;
    }
    s.poll.tick();
    if (y == cell.upper) break;
    g.template advance<kExtended>();
  }
  if (!keep) g.reset();
  real cumulative = 0, picked = 0;
  for (x = cell.lower;; ++x) {
    picked = keep ? s.weights[static_cast<std::size_t>(x - cell.lower)] : g.weight();
    cumulative += picked / total;
    s.poll.tick();
    // rounding can leave the last cumulative share just below 1
    if (u <= cumulative || x == cell.upper) break;
    if (!keep) g.template advance<kExtended>();
  }
  if (kExtended) {
    const real factor = 1 / (picked / total);
    return {x, factor, std::log(factor)};
  } else {
    // In double, picked / total can fall below the normal range (a
    // weight at the floor against a sum near 1e290 units): the factor
    // is formed as one quotient, and its log from the share where the
    // share is normal (the logs of sum and pick, near 650 each, would
    // lose 1e-13 to their difference), from the two logs where not.
    // The weight only grows, so once past the double range it stays
    // +Inf, as the long double weight rounded to double would be.
    const real share = picked / total;
    return {x, total / picked,
            -(share >= std::numeric_limits<real>::min() ? std::log(share)
                                                        : std::log(picked) - std::log(total))};
  }
}

}  // namespace

CellPick visit_pick(const CellState& cell, real u, Scratch& s) {
  const CandidateWeights weights(cell, s.log_spreads);
  return extended_arithmetic() ? extended_visit<true>(cell, weights, u, s)
                               : extended_visit<false>(cell, weights, u, s);
}

}  // namespace sampler
}  // namespace quarvel

// The quick visit: every candidate of a cell weighed in double, its pick
// kept where a bound proves it the pick of the visit in `real`.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "sampler_cell.h"

namespace quarvel {
namespace sampler {

namespace {

// The visit in long double costs about 10 ns a candidate: x87 divisions and
// 80-bit stores, none of which vectorize. The same weights in double, each
// ratio formed two candidates at a time, cost about 1.5 ns. Their partial
// sums locate the uniform; a proved bound on their error and on the visit's
// own then tells whether the visit would pick the same candidate. Where it
// would, that candidate is the pick and its factor comes from the double
// sums (within about 1e-13 of the visit's). Where the bound cannot tell (the
// uniform within about n * 1e-15 of a boundary, so a cell in 1e9 or fewer),
// the visit decides, with the same uniform. The tables are therefore the
// visit's, always.

// Weights are in units of 2^-64 floors (the floor is 2^-64 and the largest
// weight 1e300 floors, about 5.4e280). Below this a running weight in double
// would lose bits to gradual underflow, and the weights are stepped again with
// levels (weigh_with_levels).
constexpr double kQuickSmallest = 1e-290;

// Candidate i's weight before the floor is the start times the first i
// ratios. Each of these fills w (the ratios on entry) with the floored
// weights, and sums with their partial sums, and returns the total.

// Two candidates a step, so that the chains of products and of sums wait for
// one multiplication and one addition per two candidates: v2 = v q_i
// q_(i+1) rounds once more than two steps of one, and its share of the sum
// adds one rounding, both inside the bound of the quick visit. NaN where a running
// weight fell below kQuickSmallest.
double weigh_in_range(double start, wide n, double* w, double* sums) {
  const double floor = static_cast<double>(kWeightUnit);
  double v = start, total = 0, smallest = start;
  w[n] = 1;  // no ratio follows the last candidate: read by the last pair, not used
  wide i = 0;
  for (; i + 1 <= n; i += 2) {
    const double q0 = w[i], q1 = w[i + 1];
    const double v1 = v * q0, v2 = v * (q0 * q1);
    const double f0 = v > floor ? v : floor, f1 = v1 > floor ? v1 : floor;
    w[i] = f0;
    w[i + 1] = f1;
    sums[i] = total + f0;
    total += f0 + f1;
    sums[i + 1] = total;
    v = v2;
    smallest = std::min(smallest, std::min(v1, v2));
  }
  if (i == n) {  // an odd number of candidates: the last alone
    const double f = v > floor ? v : floor;
    total += f;
    sums[n] = total;
    w[n] = f;
  }
  return smallest >= kQuickSmallest ? total : std::numeric_limits<double>::quiet_NaN();
}

// The weights of a start m 2^e far below the floor, one candidate a step,
// the running value kept as v 2^(512 level) as the visit keeps it: a level
// below 0 means a value under 2^-512, far under the floor, and a ratio
// (within 2^62 of 1) never takes v out of the normal range between two
// rescalings by exact powers of two. The same roundings as weigh_in_range.
double weigh_with_levels(double m, wide e, wide n, double* w, double* sums) {
  constexpr int kLevelBits = 512;
  static const double level_low = std::ldexp(1.0, -kLevelBits);
  const double floor = static_cast<double>(kWeightUnit);
  wide level = 0;
  if (e < -kLevelBits) {
    // e - 512 level in [-512, 0): the start below 1, its level below 0
    const wide shifted = e + kLevelBits;  // negative
    level = -((-shifted + kLevelBits - 1) / kLevelBits);
  }
  double v = std::ldexp(m, static_cast<int>(e - level * kLevelBits));
  double total = 0;
  for (wide i = 0;; ++i) {
    const double f = level == 0 && v > floor ? v : floor;
    total += f;
    sums[i] = total;
    if (i == n) {
      w[i] = f;
      break;
    }
    const double ratio = w[i];
    w[i] = f;
    v *= ratio;
    if (v < level_low) {
      v = std::ldexp(v, kLevelBits);
      --level;
    } else if (level < 0 && v >= 1) {
      v = std::ldexp(v, -kLevelBits);
      ++level;
    }
  }
  return total;
}

// The ratio of candidate i + 1's weight to candidate i's, for i < n, into
// q[0 .. n - 1]: every sum and difference here is a whole number below 2^53,
// exact; the two products of each side and the quotient round, 5 roundings.
// Two at a time where SSE2 is there (every x86-64); the same IEEE operations
// in the same order either way, so the same bits.
void quick_ratios(const CellState& s, wide n, double* q) {
  const double c0 = static_cast<double>(s.c - s.lower), r0 = static_cast<double>(s.r - s.lower);
  const double l0 = static_cast<double>(s.left - s.lower);
  const double b1 = static_cast<double>(s.below - 1), b2 = static_cast<double>(s.right - 1);
  const double a1 = static_cast<double>(s.after - 1);
  wide i = 0;
#ifdef __SSE2__
  __m128d c = _mm_set_pd(c0 - 1, c0), r = _mm_set_pd(r0 - 1, r0), l = _mm_set_pd(l0 - 1, l0);
  const __m128d two = _mm_set1_pd(2), vb1 = _mm_set1_pd(b1), vb2 = _mm_set1_pd(b2),
                va1 = _mm_set1_pd(a1);
  for (; i + 2 <= n; i += 2) {
    const __m128d up = _mm_mul_pd(_mm_mul_pd(c, r), _mm_add_pd(va1, l));
    const __m128d down = _mm_mul_pd(_mm_mul_pd(_mm_add_pd(vb1, c), _mm_add_pd(vb2, r)), l);
    _mm_storeu_pd(q + i, _mm_div_pd(up, down));
    c = _mm_sub_pd(c, two);
    r = _mm_sub_pd(r, two);
    l = _mm_sub_pd(l, two);
  }
#endif
  for (; i < n; ++i) {
    const double d = static_cast<double>(i);
    const double c = c0 - d, r = r0 - d, l = l0 - d;
    q[i] = step_ratio(c, r, l, b1, b2, a1);
  }
}

}  // namespace

// The quick visit of a cell for the uniform u: the pick where it is proved
// to be the visit's, its factor a quotient of doubles (whose log in double
// loses nothing more, and costs a fifth of the log in long double).
bool try_quick_visit(const CellState& cell, real u, Scratch& s, CellPick& pick) {
  const wide n = cell.upper - cell.lower;
  if (n + 1 > kQuickVisitMost) return false;
  // the first candidate's weight, m 2^e (CandidateWeights::start_in_units)
  double m = 0;
  wide e = 0;
  CandidateWeights(cell, s.log_spreads).start_in_units(m, e);
  s.quick_weights.resize(static_cast<std::size_t>(n + 1));
  s.quick_sums.resize(static_cast<std::size_t>(n + 1));
  double* w = s.quick_weights.data();
  double* sums = s.quick_sums.data();
  quick_ratios(cell, n, w);
  // e of at least -960 puts the start above 1e-289
  double total = e >= -960 ? weigh_in_range(std::ldexp(m, static_cast<int>(e)), n, w, sums)
                           : std::numeric_limits<double>::quiet_NaN();
  if (std::isnan(total)) {
    quick_ratios(cell, n, w);
    total = weigh_with_levels(m, e, n, w, sums);
  }
  s.poll.add(n + 1);
  if (!std::isfinite(total)) return false;

  // the first candidate whose partial sum reaches u of the total
  const double target = static_cast<double>(u) * total;
  const wide at = std::lower_bound(sums, sums + n, target) - sums;

  // A share here is within g of itself of the exact share, the visit's within
  // dv (inst/design/sampler-bounds.md, "The quick visit"): the pick is the
  // visit's where u is further than g share + dv from both its boundaries.
  const double nn = static_cast<double>(n);
  const double g = quick_share_bound(nn);
  const double dv = visit_share_bound(nn);
  const double ud = static_cast<double>(u);
  const bool below = at == 0 || (sums[at - 1] / total) * (1 + g) + dv < ud;
  const bool reaches = at == n || (sums[at] / total) * (1 - g) - dv >= ud;
  if (!below || !reaches || !s.policy.keep_double_picks) return false;
  const real factor = static_cast<real>(total) / static_cast<real>(w[at]);
  pick = {cell.lower + at, factor, std::log(static_cast<double>(factor))};
  return true;
}

}  // namespace sampler
}  // namespace quarvel

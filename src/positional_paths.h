// Which way each exact family of the 32 computes its result, chosen in one
// place per family, in this order:
//   - trivial: nothing to sum (a numerator of a table its margins cannot
//     hold is 0; moments with no marked unit, or every unit marked, are
//     products of the sizes);
//   - closed form: equal log-odds (every difference below kZeroDifference)
//     make a constant or a numerator a product of binomials;
//   - engine: sizes that agree with N and finite weights (agreeing_sizes,
//     exponent_log_w) go to the coefficient engine, whose cost does not grow
//     with the number of configurations;
//   - enumeration: anything else (sizes that contradict N, infinite or NaN
//     log-odds, a scale the engine cannot divide out), whose ranges are what
//     defines the result there.
// Each family follows the plan its *_plan function returns; the *_path
// functions give the same choice with nothing reported, a pure function of
// the inputs that the tests call.
#ifndef QUARVEL_POSITIONAL_PATHS_H
#define QUARVEL_POSITIONAL_PATHS_H

#include "core_constants.h"
#include "positional_enumeration.h"

namespace quarvel {

enum class ExactPath { Trivial, ClosedForm, Engine, Enumeration };

// A family's path with what following it takes: the exponent rule of the
// log-odds (read only when the path needs them) and, on the engine's path,
// the group sizes with the last one implied by N, and the per-group log
// weights.
struct ExactPlan {
  ExactPath path = ExactPath::Enumeration;
  Exponent exponent;
  count_t sizes[kMaxGroups] = {0, 0, 0, 0, 0};
  double log_w[kMaxGroups] = {0, 0, 0, 0, 0};
};

// Normalizing constants of `groups` groups of sizes n[] (the last one is read
// only by five groups).
ExactPlan denominator_plan(int groups, const count_t* n, count_t N,
                           const LogOdds& log_odds, count_t m);
ExactPath denominator_path(int groups, const count_t* n, count_t N,
                           const LogOdds& log_odds, count_t m);

// One observed table of `rows` groups and `cols` columns with its margins.
// Free cells x[g][j] for g < rows - 1 and j < cols - 1; x[g][cols - 1] is
// derived from the group size (fill_last_column); the last group is never
// formed.
struct NumeratorTable {
  int rows = 2, cols = 2;
  count_t x[kMaxNumeratorRows - 1][kMaxLayoutCols] = {};
  count_t n[kMaxNumeratorRows] = {};
  count_t c[kMaxLayoutCols] = {};
  count_t marked[kMaxLayoutCols] = {};
  count_t N = 0;
};
void fill_last_column(NumeratorTable& t);

// Table numerators: the log-odds are read only when the free cells fit
// their margins (else the path is trivial).
ExactPlan numerator_plan(const NumeratorTable& t, const LogOdds& log_odds);
ExactPath numerator_path(const NumeratorTable& t, const LogOdds& log_odds);

// Moments of the marked counts, and through them those of table cells. The
// linear members weigh every group by the single difference and take the
// engine for any nonzero finite scale; the log members weigh four groups
// each by its own difference, bound the fourth count by n[3], and take the
// engine for a positive finite scale.
enum class MomentSpace { Linear, Log };
ExactPlan marked_moments_plan(int groups, const count_t* n, count_t N,
                              const LogOdds& log_odds, count_t m, double scale,
                              MomentSpace space);
ExactPath marked_moments_path(int groups, const count_t* n, count_t N,
                              const LogOdds& log_odds, count_t m, double scale,
                              MomentSpace space);

}  // namespace quarvel

#endif

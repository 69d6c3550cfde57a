#include "positional_paths.h"

#include <algorithm>
#include <cmath>

namespace quarvel {

ExactPlan denominator_plan(int groups, const count_t* n, count_t N,
                           const LogOdds& log_odds, count_t m) {
  ExactPlan plan;
  plan.exponent = single_difference(read_differences(log_odds, groups), ZeroTest::Tolerant);
  if (plan.exponent.all_zero) {
    plan.path = ExactPath::ClosedForm;
  } else if (exponent_log_w(plan.exponent, groups, plan.log_w) && m >= 0 && m <= N &&
             agreeing_sizes(groups, n, N, groups == kMaxGroups, plan.sizes)) {
    // every weighted group at delta
    plan.path = ExactPath::Engine;
  }
  return plan;
}

ExactPath denominator_path(int groups, const count_t* n, count_t N,
                           const LogOdds& log_odds, count_t m) {
  return denominator_plan(groups, n, N, log_odds.silent(), m).path;
}

void fill_last_column(NumeratorTable& t) {
  for (int g = 0; g < t.rows - 1; ++g) {
    count_t placed = 0;
    for (int j = 0; j < t.cols - 1; ++j) placed += t.x[g][j];
    t.x[g][t.cols - 1] = t.n[g] - placed;
  }
}

namespace {

// The engine takes a table whose margins agree: group sizes and column
// totals both sum to N, 0 <= m_j <= c_j, every cell of the table, the
// derived ones included, non-negative, and finite weights (written to
// log_w).
bool engine_takes_table(const NumeratorTable& t, const Exponent& expo, count_t* sizes,
                        double* log_w) {
  const int R = t.rows, C = t.cols;
  if (!agreeing_sizes(R, t.n, t.N, R == kMaxNumeratorRows, sizes)) return false;
  count_t total = 0;
  for (int j = 0; j < C; ++j) {
    if (t.c[j] < 0 || t.marked[j] < 0 || t.marked[j] > t.c[j]) return false;
    total += t.c[j];
    count_t left = t.c[j];
    for (int g = 0; g < R - 1; ++g) {
      if (t.x[g][j] < 0) return false;
      left -= t.x[g][j];
    }
    if (left < 0) return false;
  }
  return total == t.N && exponent_log_w(expo, R, log_w);
}

}  // namespace

ExactPlan numerator_plan(const NumeratorTable& table, const LogOdds& log_odds) {
  ExactPlan plan;
  // A free cell outside what its margins allow has no placement at all; the
  // answer is 0 before log_odds is even read.
  for (int j = 0; j < table.cols - 1; ++j)
    for (int g = 0; g < table.rows - 1; ++g) {
      const count_t x = table.x[g][j];
      if (x > std::min(table.n[g], table.c[j]) ||
          x < std::max<count_t>(0, table.n[g] + table.c[j] - table.N)) {
        plan.path = ExactPath::Trivial;
        return plan;
      }
    }
  NumeratorTable t = table;
  fill_last_column(t);
  plan.exponent = single_difference(read_differences(log_odds, t.rows), ZeroTest::Tolerant);
  if (plan.exponent.all_zero)
    plan.path = ExactPath::ClosedForm;
  else if (engine_takes_table(t, plan.exponent, plan.sizes, plan.log_w))
    plan.path = ExactPath::Engine;
  return plan;
}

ExactPath numerator_path(const NumeratorTable& t, const LogOdds& log_odds) {
  return numerator_plan(t, log_odds.silent()).path;
}

ExactPlan marked_moments_plan(int groups, const count_t* n, count_t N,
                              const LogOdds& log_odds, count_t m, double scale,
                              MomentSpace space) {
  ExactPlan plan;
  const Differences diffs = read_differences(log_odds, groups);  // read first
  const bool own = space == MomentSpace::Log && groups == 4;
  plan.exponent = own ? own_differences(diffs) : single_difference(diffs, ZeroTest::Exact);
  // Nothing marked: every count is 0, and so is every moment. Everything
  // marked: u_g = n_g in the only configuration, whatever the weights. An
  // unbiased design (all differences zero) is summed like any other.
  if (m == 0 || m == N) {
    plan.path = ExactPath::Trivial;
    return plan;
  }
  // The linear scale only scales the weights (zero, infinite or NaN ones
  // take the enumeration, which says what they give); in log space it
  // cancels, unless its log is not finite.
  const bool scale_ok = space == MomentSpace::Linear ? scale != 0 && std::isfinite(scale)
                                                     : scale > 0 && scale <= kLargestFinite;
  if (scale_ok && exponent_log_w(plan.exponent, groups, plan.log_w) && m > 0 && m < N &&
      agreeing_sizes(groups, n, N, own, plan.sizes))
    plan.path = ExactPath::Engine;
  return plan;
}

ExactPath marked_moments_path(int groups, const count_t* n, count_t N,
                              const LogOdds& log_odds, count_t m, double scale,
                              MomentSpace space) {
  return marked_moments_plan(groups, n, N, log_odds.silent(), m, scale, space).path;
}

}  // namespace quarvel

// The ten primitives of the table sampler, as callers have known them: the
// reference definition of the sampler's proposal. Each is written directly
// from its definition, one candidate at a time; the kernel
// (sampler_kernel.*) draws what a sampler built from GoodCell and
// WeightedSample draws, with each cell's weights floored at 1e-300, and the
// tests hold it to that. Only the tests call them: this header, with the
// definitions after the declarations, is compiled into the test wrapper.
#ifndef QUARVEL_SAMPLING_PRIMITIVES_H
#define QUARVEL_SAMPLING_PRIMITIVES_H

#include <Rmath.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "sampler_kernel.h"

// Margins and their sums are int; callers keep totals within the int range.
int Min2(int a, int b);
int Max2(int a, int b);
// values[after + 1] + ... + values[count - 1]; 0 when after + 1 >= count.
int Sum1(const std::vector<int>& values, int count, int after);
int SumVec(const std::vector<int>& values);

// Mean, and standard deviation with divisor n (SDDouble) or n - 1 (SDDouble2).
sampler_real MeanDouble(const std::vector<sampler_real>& x);
sampler_real SDDouble(const std::vector<sampler_real>& x);
sampler_real SDDouble2(const std::vector<sampler_real>& x);

// n choose m by the multiplicative rule; 0 when n < 0, m < 0 or m > n; from
// the other side where the rule's intermediates overflow.
sampler_real NChooseM(int n, int m);

// Proposal weight of the value just placed at cell (row, col), 1-based, given
// the margins from which that value has already been subtracted.
sampler_real GoodCell(const std::vector<int>& row_sums, int nrows,
                      const std::vector<int>& col_sums, int ncols, int row, int col);

// A 0-based index drawn with probability proportional to the weights, using
// exactly one uniform from R's stream; ties go to the lower index.
int WeightedSample(const std::vector<sampler_real>& cell_weights);

using quarvel::sampler::choose_extended;
using quarvel::sampler::log_spread;
using quarvel::sampler::mean_in_order;
using quarvel::sampler::sd_n_minus_1;
using quarvel::sampler::spread;
using quarvel::sampler::squared_deviations;
using quarvel::sampler::sum_in_order;
using quarvel::sampler::within_range;
using quarvel::sampler::wide;
using real = sampler_real;

int Min2(int a, int b) { return a > b ? b : a; }

int Max2(int a, int b) { return a < b ? b : a; }

int Sum1(const std::vector<int>& values, int count, int after) {
  int s = 0;
  for (int k = after + 1; k < count; ++k) s += values[k];
  return s;
}

int SumVec(const std::vector<int>& values) {
  int s = 0;
  for (int v : values) s += v;
  return s;
}

real MeanDouble(const std::vector<real>& x) { return mean_in_order(x); }

real SDDouble(const std::vector<real>& x) {
  return std::sqrt(squared_deviations(x) / static_cast<real>(x.size()));
}

real SDDouble2(const std::vector<real>& x) { return sd_n_minus_1(x); }

real NChooseM(int n, int m) { return choose_extended(n, m); }

real GoodCell(const std::vector<int>& row_sums, int nrows,
                     const std::vector<int>& col_sums, int ncols, int row, int col) {
  const wide total = SumVec(row_sums);
  const wide r = row_sums[row - 1], c = col_sums[col - 1];
  const wide below = nrows - row, right = ncols - col;
  const wide after = below + static_cast<wide>(nrows) * right;
  const real all = spread(after, total);
  if (all == 0) return 0;
  const real ways = spread(below, c) * spread(right, r);
  if (within_range(all) && within_range(ways)) return ways / all;
  // A spread past the real range: the same quotient from the logs of
  // the spreads, all of them positive here (`all` is, and `ways` overflowed).
  return std::exp(log_spread(below, c) + log_spread(right, r) - log_spread(after, total));
}

int WeightedSample(const std::vector<real>& cell_weights) {
  const std::size_t n = cell_weights.size();
  const real total = sum_in_order(cell_weights);
  if (n == 0 || total <= 0) {
    // nothing to weigh by: a uniform index (NaN totals do not come here)
    return static_cast<int>(Rf_runif(0, static_cast<double>(n)));
  }
  const real u = Rf_runif(0, 1);
  // The cumulative weights are formed on the way instead of stored; the first
  // one reached by u wins, so a tie goes to the lower index and a zero weight
  // after the first is never chosen.
  real cumulative = 0;
  for (std::size_t k = 0; k < n; ++k) {
    cumulative += cell_weights[k] / total;
    if (u <= cumulative) return static_cast<int>(k);
  }
  // rounding can leave the last cumulative weight just below 1
  return static_cast<int>(n - 1);
}

#endif

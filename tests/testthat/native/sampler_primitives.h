// The ten primitives of the table sampler, as callers have known them: the
// reference definition of the sampler's proposal. Each is written directly
// from its definition, one candidate at a time; the kernel
// (sampler_kernel.*) draws what a sampler built from GoodCell and
// WeightedSample draws, with each cell's weights floored at 1e-300, and the
// tests hold it to that.
#ifndef QUARVEL_SAMPLING_PRIMITIVES_H
#define QUARVEL_SAMPLING_PRIMITIVES_H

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

#endif

// Sequential importance sampling of two-way tables with fixed margins: the
// primitives, and the samplers that the entry points call.
//
// Tables are filled column by column, top to bottom; every cell draws one
// uniform from R's stream, so a seed set in R reproduces tables and weights.
// Weights and their statistics are kept in long double (x87 extended on
// x86-64) and rounded to double only when they go into an R vector; the log
// of each weight is kept beside it, finite where the weight itself passes
// the long double range.
//
// Nothing here uses the counting or exact files: the sampler has its own
// extended-precision binomial coefficients.
#ifndef QUARVEL_SAMPLING_H
#define QUARVEL_SAMPLING_H

#include <Rcpp.h>

#include <vector>

// Margins and their sums are int; callers keep totals within the int range.
int Min2(int a, int b);
int Max2(int a, int b);
// values[after + 1] + ... + values[count - 1]; 0 when after + 1 >= count.
int Sum1(const std::vector<int>& values, int count, int after);
int SumVec(const std::vector<int>& values);

// Mean, and standard deviation with divisor n (SDDouble) or n - 1 (SDDouble2).
long double MeanDouble(const std::vector<long double>& x);
long double SDDouble(const std::vector<long double>& x);
long double SDDouble2(const std::vector<long double>& x);

// n choose m by the multiplicative rule; 0 when n < 0, m < 0 or m > n; from
// the other side where the rule's intermediates overflow.
long double NChooseM(int n, int m);

// Proposal weight of the value just placed at cell (row, col), 1-based, given
// the margins from which that value has already been subtracted.
long double GoodCell(const std::vector<int>& row_sums, int nrows,
                     const std::vector<int>& col_sums, int ncols, int row, int col);

// A 0-based index drawn with probability proportional to the weights, using
// exactly one uniform; ties go to the lower index.
int WeightedSample(const std::vector<long double>& cell_weights);

// The samplers. `reserved` is accepted and ignored. Each checks its count and
// the margins, then allocates its whole result before the first draw.
Rcpp::List sample_sis_one_table(std::vector<int> row_sums, std::vector<int> col_sums,
                                int reserved);
Rcpp::List sample_sis_good_tables(std::vector<int> row_sums, std::vector<int> col_sums,
                                  int num_samples, int reserved);
Rcpp::List estimate_tables_good_cpp(std::vector<int> row_sums, std::vector<int> col_sums,
                                    int num_samples, int reserved);
// The natural logs of the weights of exactly the draws estimate_tables_good_cpp
// makes from the same state of R's stream.
Rcpp::NumericVector sample_log_weights(std::vector<int> row_sums, std::vector<int> col_sums,
                                       int num_samples);

#endif

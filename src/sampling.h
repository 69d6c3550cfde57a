// Sequential importance sampling of two-way tables with fixed margins: the
// primitives, and the samplers that the entry points call.
//
// Tables are filled column by column, top to bottom; every cell draws one
// uniform from R's stream, so a seed set in R reproduces tables and weights.
// Weights and their statistics are kept in `sampler_real` (long double, x87
// extended on x86-64) and rounded to double only when they go into an R
// vector; the log of each weight is kept beside it, finite where the weight
// itself passes the range of the type. Nothing needs the x87 range: built with
// -DQUARVEL_SAMPLER_DOUBLE, `sampler_real` is double, the arithmetic of the
// platforms whose long double is double (arm64 macOS, valgrind), and the
// sampler draws the same tables with the same weights to rounding.
//
// Nothing here uses the counting or exact files: the sampler has its own
// extended-precision binomial coefficients. Only the one-pass routine reaches
// the engine, for the numerators of its draws, through a function pointer
// (sampling_numerators.cpp).
#ifndef QUARVEL_SAMPLING_H
#define QUARVEL_SAMPLING_H

#include <Rcpp.h>

#include <cstdint>
#include <vector>

#ifdef QUARVEL_SAMPLER_DOUBLE
using sampler_real = double;
#else
using sampler_real = long double;
#endif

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
// exactly one uniform; ties go to the lower index.
int WeightedSample(const std::vector<sampler_real>& cell_weights);

// The samplers. `reserved` is accepted and ignored. Each checks its count and
// the margins, then allocates its whole result before the first draw.
Rcpp::List sample_sis_one_table(std::vector<int> row_sums, std::vector<int> col_sums,
                                int reserved);
Rcpp::List sample_sis_good_tables(std::vector<int> row_sums, std::vector<int> col_sums,
                                  int num_samples, int reserved);
Rcpp::List estimate_tables_good_cpp(std::vector<int> row_sums, std::vector<int> col_sums,
                                    int num_samples, int reserved);
// The natural logs of the weights of exactly the draws estimate_tables_good_cpp
// makes from the same state of R's stream. Arguments arrive as R gave them and
// are read with checks that name the argument.
Rcpp::NumericVector sample_log_weights(SEXP row_sums, SEXP col_sums, SEXP num_samples);

// One pass over the draws of sample_sis_good_tables: the tables (when
// `keep_tables` is TRUE), their weights and log weights, and, when `marked`
// (marked units per column) and `log_odds` (one per row) are not NULL, the log
// numerator of each table under biased assignment. The same draws, in the
// same order, as sample_sis_good_tables and sample_log_weights make from the
// same state of R's stream.
Rcpp::List sample_weighted_tables(SEXP row_sums, SEXP col_sums, SEXP num_samples, SEXP marked,
                                  SEXP log_odds, SEXP keep_tables);

// The log weight sum of one column of a table under biased assignment
// (cells[g] units of the column in group g, `marked` of them marked, log_w[g]
// the log-odds of group g less that of the last): the engine's column factor.
// sample_weighted_tables hands it to sample_weighted_tables_with, which keeps
// the sampler's own file free of the engine.
using LogColumnFactor = double (*)(const std::int64_t* cells, int groups, std::int64_t marked,
                                   const double* log_w);
Rcpp::List sample_weighted_tables_with(SEXP row_sums, SEXP col_sums, SEXP num_samples,
                                       SEXP marked, SEXP log_odds, SEXP keep_tables,
                                       LogColumnFactor log_column_factor);

// Readers for routines that take R's arguments as given: a vector of counts
// (integer or double, whole, non-negative, no NA, each within int), every
// failure an error that names the argument; and the check that two margins
// have equal totals within the int range.
std::vector<int> read_margin_arg(SEXP x, const char* name);
void check_margin_totals(const std::vector<int>& row_sums, const std::vector<int>& col_sums);

// The memory this process can still take, in bytes (+Inf where unknown).
double memory_available();

#endif

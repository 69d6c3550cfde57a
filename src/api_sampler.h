// The table sampler's routines as R calls them: the samplers of the entry
// points, which check their arguments and allocate their results, and the
// readers of R arguments that other routines share. The draws are the
// kernel's (sampler_kernel.h), drawn under the library's policy of cell
// strategies; the memory checks are in api_memory.h.
//
// Nothing here uses the counting or exact files: the sampler has its own
// extended-precision binomial coefficients. Only the one-pass routine reaches
// the engine, for the numerators of its draws, through a function pointer
// (api_sampler_numerators.cpp).
#ifndef QUARVEL_SAMPLING_H
#define QUARVEL_SAMPLING_H

#include <Rcpp.h>

#include <cstdint>
#include <vector>

#include "sampler_kernel.h"
#include "api_memory.h"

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

// Draws by the column proposal (sampler_columns.h): the tables (when
// `keep_tables` is TRUE), their weights and log weights. Arguments arrive as
// R gave them.
Rcpp::List sample_column_tables(SEXP row_sums, SEXP col_sums, SEXP num_samples,
                                SEXP keep_tables);

// The margins of a table to be counted or sampled, as the routines registered
// after the 32 read them (api_args.h): counts, equal totals within int.
void read_margin_args(SEXP row_sums_in, SEXP col_sums_in, std::vector<int>& row_sums,
                      std::vector<int>& col_sums);

#endif

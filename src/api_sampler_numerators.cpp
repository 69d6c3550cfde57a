// The one-pass sampler with the engine's column factor as the numerator of
// each draw. Kept apart from api_sampler.cpp so that the sampler's kernel builds
// and is tested without the engine.
#include "engine_coefficients.h"
#include "api_sampler.h"

namespace {
// The engine's factor with its log-odds taken as they come (no shift).
double column_factor(const quarvel::count_t* cells, int groups, quarvel::count_t marked,
                     const double* log_w) {
  return quarvel::log_column_factor(cells, groups, marked, log_w);
}
}  // namespace

Rcpp::List sample_weighted_tables(SEXP row_sums, SEXP col_sums, SEXP num_samples, SEXP marked,
                                  SEXP log_odds, SEXP keep_tables) {
  return sample_weighted_tables_with(row_sums, col_sums, num_samples, marked, log_odds,
                                     keep_tables, &column_factor);
}

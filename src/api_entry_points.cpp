// The .Call entry points, in the order of the registration table.
//
// Each declaration below is exported by Rcpp::compileAttributes(), which
// generates RcppExports.cpp: one adapter per function (random-number scope,
// argument conversion, exception-to-R-error translation), the registration
// table in this order, and R_init_quarvel. The routines are defined beside
// the R side of their subsystem (api_positional.cpp for the exact families,
// api_count.cpp for the exact count, ...); the computations themselves know
// nothing of this layer.
#include <Rcpp.h>

#include <limits>
#include <string>

#include "api_args.h"
#include "core_interrupts.h"
#include "sampler_kernel.h"

using namespace Rcpp;

// Sequential importance sampling of tables

// [[Rcpp::export]]
List estimate_tables_good_cpp(std::vector<int> row_sums, std::vector<int> col_sums, int num_samples, int reserved);
// [[Rcpp::export]]
List sample_sis_good_tables(std::vector<int> row_sums, std::vector<int> col_sums, int num_samples, int reserved);
// [[Rcpp::export]]
List sample_sis_one_table(std::vector<int> row_sums, std::vector<int> col_sums, int reserved);

// Counting primitives

// [[Rcpp::export]]
double choose_C(double n, double k);

// Normalizing constants

// [[Rcpp::export]]
double denominator_two_treatment(int n1, int n2, int N, NumericVector log_odds, int m, double scale);
// [[Rcpp::export]]
double denominator_three_treatment(int n1, int n2, int n3, int N, NumericVector log_odds, int m, double scale);
// [[Rcpp::export]]
double denominator_four_treatment(int n1, int n2, int n3, int n4, int N, NumericVector log_odds, int m, double scale);
// [[Rcpp::export]]
double denominator_five_treatment(int n1, int n2, int n3, int n4, int n5, int N, NumericVector log_odds, int m, double scale);

// Table numerators

// [[Rcpp::export]]
double d_numerator_two_by_two(int x11, int n1, int n2, int c1, int c2, int N, NumericVector log_odds, int m1, int m2, double scale);
// [[Rcpp::export]]
double d_numerator_two_by_three(int x11, int x12, int n1, int n2, int c1, int c2, int c3, int N, NumericVector log_odds, int m1, int m2, int m3, double scale);
// [[Rcpp::export]]
double d_numerator_two_by_four(int x11, int x12, int x13, int n1, int n2, int c1, int c2, int c3, int c4, int N, NumericVector log_odds, int m1, int m2, int m3, int m4, double scale);
// [[Rcpp::export]]
double d_numerator_two_by_five(int x11, int x12, int x13, int x14, int n1, int n2, int c1, int c2, int c3, int c4, int c5, int N, NumericVector log_odds, int m1, int m2, int m3, int m4, int m5, double scale);
// [[Rcpp::export]]
double d_numerator_three_by_two(int x11, int x21, int n1, int n2, int n3, int c1, int c2, int N, NumericVector log_odds, int m1, int m2, double scale);
// [[Rcpp::export]]
double d_numerator_three_by_three(int x11, int x21, int x12, int x22, int n1, int n2, int n3, int c1, int c2, int c3, int N, NumericVector log_odds, int m1, int m2, int m3, double scale);
// [[Rcpp::export]]
double d_numerator_three_by_four(int x11, int x21, int x12, int x22, int x13, int x23, int n1, int n2, int n3, int c1, int c2, int c3, int c4, int N, NumericVector log_odds, int m1, int m2, int m3, int m4, double scale);
// [[Rcpp::export]]
double d_numerator_three_by_five(int x11, int x21, int x12, int x22, int x13, int x23, int x14, int x24, int n1, int n2, int n3, int c1, int c2, int c3, int c4, int c5, int N, NumericVector log_odds, int m1, int m2, int m3, int m4, int m5, double scale);
// [[Rcpp::export]]
double d_numerator_four_by_two(int x11, int x21, int x31, int n1, int n2, int n3, int n4, int c1, int c2, int N, NumericVector log_odds, int m1, int m2, double scale);
// [[Rcpp::export]]
double d_numerator_four_by_three(int x11, int x21, int x31, int x12, int x22, int x32, int n1, int n2, int n3, int n4, int c1, int c2, int c3, int N, NumericVector log_odds, int m1, int m2, int m3, double scale);
// [[Rcpp::export]]
double d_numerator_five_by_two(int n1, int n2, int n3, int n4, int n5, int x11, int x21, int x31, int x41, int c1, int c2, int N, NumericVector log_odds, int m1, int m2, double scale);

// Log-space moments of the marked counts

// [[Rcpp::export]]
NumericVector zu_moments_two_treatment_log(int n1, int n2, int N, NumericVector log_odds, int m, double scale);
// [[Rcpp::export]]
NumericVector zu_moments_three_treatment_log(int n1, int n2, int n3, int N, NumericVector log_odds, int m, double scale);
// [[Rcpp::export]]
NumericVector zu_moments_four_treatment_log(int n1, int n2, int n3, int n4, int N, NumericVector log_odds, int m, double scale);

// Moments of table cells

// [[Rcpp::export]]
NumericVector zr_moments_two_by_two(int n1, int n2, int c1, int c2, int N, NumericVector log_odds, int m1, int m2, double scale);
// [[Rcpp::export]]
NumericVector zr_moments_two_by_three(int n1, int n2, int c1, int c2, int c3, int N, NumericVector log_odds, int m1, int m2, int m3, double scale);
// [[Rcpp::export]]
NumericVector zr_moments_two_by_four(int n1, int n2, int c1, int c2, int c3, int c4, int N, NumericVector log_odds, int m1, int m2, int m3, int m4, double scale);
// [[Rcpp::export]]
NumericVector zr_moments_two_by_five(int n1, int n2, int c1, int c2, int c3, int c4, int c5, int N, NumericVector log_odds, int m1, int m2, int m3, int m4, int m5, double scale);
// [[Rcpp::export]]
NumericVector zr_moments_three_by_two(int n1, int n2, int n3, int c1, int c2, int N, NumericVector log_odds, int m1, int m2, double scale);
// [[Rcpp::export]]
NumericVector zr_moments_three_by_three(int n1, int n2, int n3, int c1, int c2, int c3, int N, NumericVector log_odds, int m1, int m2, int m3, double scale);
// [[Rcpp::export]]
NumericVector zr_moments_four_by_two(int n1, int n2, int n3, int n4, int c1, int c2, int N, NumericVector log_odds, int m1, int m2, double scale);

// Linear-space moments of the marked counts

// [[Rcpp::export]]
NumericVector zu_moments_two_treatment(int n1, int n2, int N, NumericVector log_odds, int m, double scale);
// [[Rcpp::export]]
NumericVector zu_moments_three_treatment(int n1, int n2, int n3, int N, NumericVector log_odds, int m, double scale);
// [[Rcpp::export]]
NumericVector zu_moments_four_treatment(int n1, int n2, int n3, int n4, int N, NumericVector log_odds, int m, double scale);

// The coefficient engine (exact): any number of groups and columns, results in log
// space. Registered after the 32 above; their R wrappers are internal (the
// documented functions of R/engine.R call them). Arguments arrive as they
// are and are validated in C++ before anything is computed.

// [[Rcpp::export(name = ".log_normalizing_constant")]]
double log_normalizing_constant(SEXP sizes, SEXP marked, SEXP log_odds);
// [[Rcpp::export(name = ".log_table_numerator")]]
double log_table_numerator(SEXP table, SEXP marked, SEXP log_odds);
// [[Rcpp::export(name = ".marked_count_moments")]]
List marked_count_moments(SEXP sizes, SEXP marked, SEXP log_odds);
// [[Rcpp::export(name = ".cell_moments")]]
List cell_moments(SEXP sizes, SEXP col_totals, SEXP marked, SEXP log_odds);

// ---------------------------------------------------------------------------
// The routines below follow the 32 positional ones in the registration table,
// whose order, names and argument counts callers rely on.

// Log-scale weights of the table sampler
// [[Rcpp::export]]
NumericVector sample_log_weights(SEXP row_sums, SEXP col_sums, SEXP num_samples);

// Exact test under biased assignment (network algorithm); arguments arrive as
// R gave them and are checked in the routine itself. memory_limit: bytes the
// network may hold, NULL for the package's budget (memory_budget() in R).

// [[Rcpp::export(name = ".exact_bias_test")]]
List exact_bias_test(SEXP table, SEXP marked, SEXP log_odds, SEXP work_limit, SEXP memory_limit = R_NilValue);

// The exact test's p-value by Monte Carlo: tables from the model's own law
// where the network's node totals fit within 'work_limit', else from the
// hypergeometric law, importance-weighted; memory_limit as for the exact test.
// [[Rcpp::export(name = ".montecarlo_bias_test")]]
List montecarlo_bias_test(SEXP table, SEXP marked, SEXP log_odds, SEXP samples, SEXP work_limit, SEXP memory_limit = R_NilValue);

// The exact test's size predicted from the margins before anything is built:
// nodes, edges, work and peak bytes (see NetworkPrediction in network.h), of
// the network the test builds under `work_limit` (NULL: no limit).
// [[Rcpp::export(name = ".predict_exact_work")]]
List predict_exact_work(SEXP table, SEXP marked, SEXP log_odds, SEXP work_limit = R_NilValue);

// The log probability of a table under biased assignment, from factors that
// are each a probability (no difference of two large logs).
// [[Rcpp::export(name = ".log_table_probability")]]
double log_table_probability(SEXP table, SEXP marked, SEXP log_odds);

// The table sampler in one pass: tables, weights, log weights and the log
// numerator of each draw; arguments arrive as R gave them.
// [[Rcpp::export(name = ".sample_weighted_tables")]]
List sample_weighted_tables(SEXP row_sums, SEXP col_sums, SEXP num_samples, SEXP marked, SEXP log_odds, SEXP keep_tables);

// The library's interrupt check, for loops that run in R: the chunks of a
// sampled request are spent against the same poll count as native loops.
// [[Rcpp::export(name = ".check_interrupt")]]
void check_interrupt_r() { quarvel::check_interrupt(); }

// The exact number of tables with given margins, within a work limit.
// [[Rcpp::export(name = ".count_tables_exact")]]
List count_tables_exact_r(SEXP row_sums, SEXP col_sums, SEXP work_limit);

// The relative margin within which a table's probability counts as tied with
// the observed table's, for the p-values that R forms from sampled tables.
// [[Rcpp::export(name = ".tie_relative_error")]]
double tie_relative_error() { return quarvel::kTieRelativeError; }

// Tables, weights and log weights by the column proposal; arguments arrive as
// R gave them.
// [[Rcpp::export(name = ".sample_column_tables")]]
List sample_column_tables(SEXP row_sums, SEXP col_sums, SEXP num_samples, SEXP keep_tables);

// The tail sampler: pilot draws from the model's own law (for the choice of
// the tilt) and one chunk of weighted draws from the mixture of that law and
// the tilted proposals; arguments arrive as R gave them.
// [[Rcpp::export(name = ".tail_pilot")]]
List tail_pilot(SEXP table, SEXP marked, SEXP log_odds, SEXP samples);
// [[Rcpp::export(name = ".tail_draws")]]
List tail_draws(SEXP table, SEXP marked, SEXP log_odds, SEXP mean_table, SEXP tilts, SEXP shares, SEXP samples);

// The one hook through which the tests reach what only the installed
// library holds (the native test wrappers compile their own copy of the
// sources). `what` says which:
//   "poll_limit": the value-th interrupt check from now raises the error
//     "stopped by the poll limit" (0 disarms it), so that the tests can ask
//     whether a loop polls without depending on how fast the machine runs
//     it; returns the checks that were still left;
//   "sampler_digits": the significand bits of the sampler's extended type,
//     64 for x87 long double, 53 where the build maps it to double (value
//     ignored).
// [[Rcpp::export(name = ".test_hook")]]
double test_hook(SEXP what, SEXP value) {
  const std::string hook = TYPEOF(what) == STRSXP && Rf_xlength(what) == 1 &&
                                   STRING_ELT(what, 0) != NA_STRING
                               ? CHAR(STRING_ELT(what, 0))
                               : "";
  if (hook == "sampler_digits") return std::numeric_limits<sampler_real>::digits;
  if (hook != "poll_limit") quarvel::args::fail("what", "must be \"poll_limit\" or \"sampler_digits\"");
  const double v = quarvel::args::whole_between(value, "value", 0, quarvel::kExactIntegerLimit);
  std::int64_t& remaining = quarvel::polls_before_forced_stop();
  const double left = static_cast<double>(remaining);
  remaining = static_cast<std::int64_t>(v);
  return left;
}

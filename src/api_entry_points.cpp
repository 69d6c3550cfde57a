// The .Call entry points, in the order of the registration table.
//
// Each declaration below is exported by Rcpp::compileAttributes(), which
// generates RcppExports.cpp: one adapter per function (random-number scope,
// argument conversion, exception-to-R-error translation), the registration
// table in this order, and R_init_quarvel. The computations themselves live in
// the counting, exact and sampling files and know nothing of this layer.
#include <Rcpp.h>

#include <limits>

#include "api_args.h"
#include "core_counting.h"
#include "positional_families.h"
#include "core_interrupts.h"
#include "count_exact.h"
#include "positional_enumeration.h"
#include "api_sampler.h"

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

// Test hook: the k-th interrupt check from now raises the error "stopped by
// the poll limit" (k = 0 disarms it). Lets the tests ask whether a loop polls
// without depending on how fast the machine runs it. Returns the checks that
// were still left.
// [[Rcpp::export(name = ".set_poll_limit")]]
double set_poll_limit(SEXP k) {
  const double v = quarvel::args::whole_between(k, "k", 0, quarvel::kExactIntegerLimit);
  std::int64_t& remaining = quarvel::polls_before_forced_stop();
  const double left = static_cast<double>(remaining);
  remaining = static_cast<std::int64_t>(v);
  return left;
}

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

// Significand bits of the sampler's extended type: 64 for x87 long double, 53
// where the build maps it to double.
// [[Rcpp::export(name = ".sampler_digits")]]
int sampler_digits() { return std::numeric_limits<sampler_real>::digits; }

// The exact number of tables with given margins, within a work limit.
// [[Rcpp::export(name = ".count_tables_exact")]]
List count_tables_exact_r(SEXP row_sums, SEXP col_sums, SEXP work_limit);

// The relative margin within which a table's probability counts as tied with
// the observed table's, for the p-values that R forms from sampled tables.
// [[Rcpp::export(name = ".tie_relative_error")]]
double tie_relative_error() { return quarvel::kTieRelativeError; }

// Test hook: the path the last call of an exact family of the 32 took
// ("trivial", "closed form", "engine" or "enumeration"; "none" before any).
// [[Rcpp::export(name = ".last_exact_path")]]
std::string last_exact_path() {
  switch (quarvel::last_exact_path()) {
    case quarvel::ExactPath::Trivial: return "trivial";
    case quarvel::ExactPath::ClosedForm: return "closed form";
    case quarvel::ExactPath::Engine: return "engine";
    case quarvel::ExactPath::Enumeration: return "enumeration";
    default: return "none";
  }
}

// Tables, weights and log weights by the column proposal; arguments arrive as
// R gave them.
// [[Rcpp::export(name = ".sample_column_tables")]]
List sample_column_tables(SEXP row_sums, SEXP col_sums, SEXP num_samples, SEXP keep_tables);

// Test hook: cells with at least k candidates (k >= 2) are drawn from
// closed-form sums of their weights where those hold, the others candidate by
// candidate. Lets the tests draw the same seed both ways. Returns the value
// it replaces.
// [[Rcpp::export(name = ".set_cell_sum_from")]]
double set_cell_sum_from(SEXP k) {
  const double v = quarvel::args::whole_between(k, "k", 2, quarvel::kExactIntegerLimit);
  std::int64_t& from = quarvel::sampler::cell_sum_from();
  const double old = static_cast<double>(from);
  from = static_cast<std::int64_t>(v);
  return old;
}

// Test hook: how cells are weighed. 1 (the library's setting) sums large
// cells in double from closed forms, weighs the others candidate by
// candidate in double, and keeps a pick wherever it is proved to be the
// extended-precision visit's; 0 always takes that visit; 2 computes the
// double picks but always falls back, so the tests reach the fallback's reuse
// of the cell's uniform; 3 weighs in double but never sums in closed form
// (the library before those sums, for the benchmarks). Returns the mode it
// replaces.
// [[Rcpp::export(name = ".set_cell_visit")]]
double set_cell_visit(SEXP mode) {
  const double v = quarvel::args::whole_between(mode, "mode", 0, 3);
  int& current = quarvel::sampler::cell_visit_mode();
  const double old = current;
  current = static_cast<int>(v);
  return old;
}

// The tail sampler: pilot draws from the model's own law (for the choice of
// the tilt) and one chunk of weighted draws from the mixture of that law and
// the tilted proposals; arguments arrive as R gave them.
// [[Rcpp::export(name = ".tail_pilot")]]
List tail_pilot(SEXP table, SEXP marked, SEXP log_odds, SEXP samples);
// [[Rcpp::export(name = ".tail_draws")]]
List tail_draws(SEXP table, SEXP marked, SEXP log_odds, SEXP mean_table, SEXP tilts, SEXP shares, SEXP samples);

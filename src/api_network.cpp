// The R entry points of the exact test under bias and its Monte Carlo
// estimate: each reads and checks its arguments as R hands them over (the
// routines are registered, so they may be called directly with anything),
// converts them to plain counts and log-odds, calls the network kernel
// (network.h), which knows nothing of R, and returns its result as a list.
#include <Rcpp.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "api_args.h"
#include "core_constants.h"
#include "network.h"
#include "api_memory.h"

namespace {

// The table, its marked units per column and the log-odds of its rows, as
// both tests take them; the work limit is read by each.
quarvel::NetworkProblem read_problem(SEXP table, SEXP marked, SEXP log_odds) {
  const quarvel::args::MarkedTable m = quarvel::args::marked_table(table, marked, log_odds);
  quarvel::NetworkProblem pb;
  pb.rows = m.table.rows;
  pb.cols = m.table.cols;
  pb.cells.assign(m.table.x.begin(), m.table.x.end());
  pb.marked.assign(m.marked.begin(), m.marked.end());
  pb.log_odds = m.log_odds;
  return pb;
}

double read_work_limit(SEXP work_limit) {
  return quarvel::args::limit_number(work_limit, "work_limit", false);
}

// Bytes, or NULL for the budget the package states (memory_budget() in R, so
// that its option and default have one owner).
double read_memory_limit(SEXP memory_limit) {
  if (Rf_isNull(memory_limit)) {
    return memory_budget();
  }
  return quarvel::args::limit_number(memory_limit, "memory_limit", true);
}

}  // namespace

Rcpp::List exact_bias_test(SEXP table, SEXP marked, SEXP log_odds, SEXP work_limit,
                           SEXP memory_limit) {
  using namespace quarvel;
  NetworkProblem pb = read_problem(table, marked, log_odds);
  pb.work_limit = read_work_limit(work_limit);
  pb.memory_limit = read_memory_limit(memory_limit);

  const NetworkResult r = network_exact_test(pb);
  return Rcpp::List::create(
      Rcpp::Named("p_value") = r.completed ? std::exp(r.log_p_value) : NA_REAL,
      Rcpp::Named("log_p_value") = r.completed ? r.log_p_value : NA_REAL,
      Rcpp::Named("log_probability") = r.completed ? r.log_probability : NA_REAL,
      Rcpp::Named("log_normalizing") = r.completed ? r.log_normalizing : NA_REAL,
      Rcpp::Named("work") = r.work,
      Rcpp::Named("completed") = r.completed,
      Rcpp::Named("memory_exceeded") = r.memory_exceeded,
      Rcpp::Named("memory") = r.memory,
      Rcpp::Named("pasts") = Rcpp::NumericVector::create(
          Rcpp::Named("expanded") = r.pasts.expanded, Rcpp::Named("summed") = r.pasts.summed,
          Rcpp::Named("dropped") = r.pasts.dropped, Rcpp::Named("merged") = r.pasts.merged,
          Rcpp::Named("closed") = r.pasts.closed));
}

Rcpp::List montecarlo_bias_test(SEXP table, SEXP marked, SEXP log_odds, SEXP samples,
                                SEXP work_limit, SEXP memory_limit) {
  using namespace quarvel;
  NetworkProblem pb = read_problem(table, marked, log_odds);
  pb.work_limit = read_work_limit(work_limit);
  pb.memory_limit = read_memory_limit(memory_limit);
  const double n = args::whole_between(samples, "samples", 1, 1e12);
  const MonteCarloResult r =
      network_monte_carlo(pb, static_cast<std::int64_t>(n),
                          RandomSource{args::r_uniform, args::r_hypergeometric});
  return Rcpp::List::create(
      Rcpp::Named("p_value") = r.p_value, Rcpp::Named("std_error") = r.std_error,
      Rcpp::Named("effective_samples") = r.effective_samples,
      Rcpp::Named("samples") = r.samples, Rcpp::Named("hits") = r.hits,
      Rcpp::Named("exact_law") = r.exact_law,
      Rcpp::Named("log_probability") = r.log_probability,
      Rcpp::Named("log_normalizing") = r.log_normalizing,
      Rcpp::Named("log_sums") = Rcpp::NumericVector::create(
          Rcpp::Named("w_hit") = r.log_w_hit, Rcpp::Named("w_miss") = r.log_w_miss,
          Rcpp::Named("w2_hit") = r.log_w2_hit, Rcpp::Named("w2_miss") = r.log_w2_miss));
}

Rcpp::List predict_exact_work(SEXP table, SEXP marked, SEXP log_odds, SEXP work_limit) {
  using namespace quarvel;
  NetworkProblem pb = read_problem(table, marked, log_odds);
  pb.work_limit = Rf_isNull(work_limit) ? R_PosInf : read_work_limit(work_limit);
  const NetworkPrediction p = network_predict(pb);
  return Rcpp::List::create(
      Rcpp::Named("work") = p.work, Rcpp::Named("memory") = p.memory,
      Rcpp::Named("complete") = p.complete, Rcpp::Named("build_work") = p.build_work,
      Rcpp::Named("build_memory") = p.build_memory, Rcpp::Named("nodes") = p.nodes,
      Rcpp::Named("edges") = p.edges, Rcpp::Named("largest_layer") = p.largest_layer,
      Rcpp::Named("pasts") = p.pasts);
}

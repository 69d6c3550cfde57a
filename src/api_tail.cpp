// The R entry points of the tail sampler (sampler_tail.h): they read and
// check the arguments as R hands them over and return lists.
#include <Rcpp.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "api_args.h"
#include "core_constants.h"
#include "network.h"
#include "sampler_tail.h"

namespace {

// Leaves all checking to marked_table, which raises an R error before anything is built here. The
// vectors are moved out of the temporary, and the cells stay column by column, as R stores a
// matrix.
quarvel::TailProblem read_tail_problem(SEXP table, SEXP marked, SEXP log_odds) {
  quarvel::args::MarkedTable m = quarvel::args::marked_table(table, marked, log_odds);
  quarvel::TailProblem pb;
  pb.rows = m.table.rows;
  pb.cols = m.table.cols;
  pb.cells = std::move(m.table.x);
  pb.marked = std::move(m.marked);
  pb.log_odds = std::move(m.log_odds);
  return pb;
}

// Finite non-negative numbers, `length` of them.
std::vector<double> read_nonnegative(SEXP x, R_xlen_t length, const char* name) {
  // A negative length means that any length will do, as for tilts. REAL() needs a double vector,
  // so an integer vector such as 1:3 is refused, not converted.
  if (TYPEOF(x) != REALSXP || (length >= 0 && Rf_xlength(x) != length))
    quarvel::args::fail(name, length >= 0 ? "must be a double vector of length " +
                                                std::to_string(static_cast<long long>(length))
                                          : "must be a double vector");
  std::vector<double> v(REAL(x), REAL(x) + Rf_xlength(x));
  for (double e : v)
    if (!std::isfinite(e) || e < 0) quarvel::args::fail(name, "must hold finite numbers >= 0");
  return v;
}

}  // namespace

Rcpp::List tail_pilot(SEXP table, SEXP marked, SEXP log_odds, SEXP samples) {
  using namespace quarvel;
  const TailProblem pb = read_tail_problem(table, marked, log_odds);
  const double n = args::whole_between(samples, "samples", 2, 1e12);
  // n is whole and at most 1e12, which a double holds exactly, so the cast loses nothing.
  const TailPilot p = quarvel::tail_pilot(pb, static_cast<std::int64_t>(n),
                                          RandomSource{args::r_uniform, args::r_hypergeometric});
  // R refuses a dim whose product differs from the vector's length, so the mean must hold rows *
  // cols values. The result is a double matrix, the type tail_draws demands of its mean_table.
  Rcpp::NumericVector mean = Rcpp::wrap(tail_mean_table(pb));
  mean.attr("dim") = Rcpp::IntegerVector::create(pb.rows, pb.cols);
  return Rcpp::List::create(Rcpp::Named("mean_table") = mean,
                            Rcpp::Named("log_observed") = p.log_observed,
                            Rcpp::Named("log_numerator_mean") = p.mean,
                            Rcpp::Named("log_numerator_variance") = p.variance);
}

Rcpp::List tail_draws(SEXP table, SEXP marked, SEXP log_odds, SEXP mean_table, SEXP tilts,
                      SEXP shares, SEXP samples) {
  using namespace quarvel;
  const TailProblem pb = read_tail_problem(table, marked, log_odds);
  TailMixture mix;
  // The table is read first because its cell count fixes the length expected here; the dim
  // attribute is not compared.
  mix.mean = read_nonnegative(mean_table, static_cast<R_xlen_t>(pb.cells.size()), "mean_table");
  mix.tilts = read_nonnegative(tilts, -1, "tilts");
  for (double b : mix.tilts)
    if (!(b > 0 && b <= 1)) args::fail("tilts", "must lie in (0, 1]");
  // One share more than there are tilts: tilts 0.5 and 1 need three shares, such as 0.2, 0.3 and
  // 0.5.
  mix.shares = read_nonnegative(shares, static_cast<R_xlen_t>(mix.tilts.size() + 1), "shares");
  double total = 0;
  for (double s : mix.shares) total += s;
  // The tolerance admits sums that miss 1 by rounding alone. Later shares may be 0, the first may
  // not.
  if (!(std::fabs(total - 1) <= 1e-12) || !(mix.shares[0] > 0))
    args::fail("shares", "must add up to 1, the first above 0");
  const double n = args::whole_between(samples, "samples", 1, 1e12);
  const TailChunk c = quarvel::tail_draws(pb, mix, static_cast<std::int64_t>(n),
                                          RandomSource{args::r_uniform, args::r_hypergeometric});
  // The estimate rests on these four log sums alone, and they go back to R beside it under
  // log_sums.
  const MonteCarloEstimate e =
      monte_carlo_estimate(c.log_w_hit, c.log_w_miss, c.log_w2_hit, c.log_w2_miss);
  return Rcpp::List::create(
      Rcpp::Named("p_value") = e.p_value, Rcpp::Named("std_error") = e.std_error,
      Rcpp::Named("effective_samples") = e.effective_samples,
      Rcpp::Named("samples") = c.samples, Rcpp::Named("hits") = c.hits,
      Rcpp::Named("exact_law") = false,
      Rcpp::Named("log_sums") = Rcpp::NumericVector::create(
          Rcpp::Named("w_hit") = c.log_w_hit, Rcpp::Named("w_miss") = c.log_w_miss,
          Rcpp::Named("w2_hit") = c.log_w2_hit, Rcpp::Named("w2_miss") = c.log_w2_miss));
}

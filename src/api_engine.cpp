// The engine's entry points: each validates its R arguments first (every
// failure an R error that names the argument and the problem), converts them
// to plain counts and log-odds, and only then calls the engine.
#include <Rcpp.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cstdio>
#include <cmath>
#include <string>
#include <vector>

#include "api_args.h"
#include "core_constants.h"
#include "engine_cell_law.h"
#include "engine_coefficients.h"

using namespace quarvel;

namespace {

[[noreturn]] void fail(const std::string& what) { Rcpp::stop(what); }

// The log-odds as differences to a reference: the last group's, so that
// results are those of the exp(sum_g (theta_g - theta_last) u_g) weights;
// when those overflow, differences to the midpoint, and in `shift` the
// midpoint's difference to the last (see log_column_factor).
struct LogOdds {
  std::vector<double> w;
  double shift = 0;
};

LogOdds read_log_odds(SEXP x, std::size_t groups) {
  LogOdds lo;
  lo.w = args::log_odds(x, groups, "log_odds");
  double top = -DBL_MAX, bottom = DBL_MAX;
  for (double v : lo.w) {
    top = std::max(top, v);
    bottom = std::min(bottom, v);
  }
  // only differences to the last group enter; subtracting it keeps the
  // weights of the engine near 1
  const double last = lo.w[groups - 1];
  if (std::isfinite(top - bottom)) {
    for (double& v : lo.w) v -= last;
    return lo;
  }
  // log-odds near both ends of the double range: their differences to the
  // last overflow, those to the midpoint do not (each at most half the
  // range); the results differ by (mid - last) per marked unit
  const double mid = top / 2 + bottom / 2;
  for (double& v : lo.w) v -= mid;
  lo.shift = mid - last;
  return lo;
}

struct Sizes {
  std::vector<count_t> n;
  count_t total;
};

Sizes read_sizes(SEXP sizes) {
  Sizes s{args::counts(sizes, "sizes"), 0};
  if (s.n.empty()) args::fail("sizes", "must have at least one group");
  s.total = args::total(s.n, "sizes");
  return s;
}

void check_marked_total(count_t m, count_t total) {
  if (m > total) fail("'marked' must not exceed sum(sizes)");
}

// Refuses, before anything is allocated, moments whose matrices would not
// fit: `matrices` square matrices of order `order` and `group_matrices` of
// order `groups`, 8 bytes an entry, sizes in double so that no product wraps.
void check_moment_memory(double groups, double order, double matrices, double group_matrices,
                         const std::string& what) {
  const double bytes = 8 * (matrices * order * order + group_matrices * groups * groups);
  if (bytes > kMomentMemoryLimit) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3g GB", bytes / 1e9);
    fail(what + ": their moment matrices need about " + buf + ", more than the " +
         std::to_string(static_cast<long long>(kMomentMemoryLimit / 1073741824)) +
         " GiB allowed");
  }
}

Rcpp::List moments_list(const std::vector<double>& mean, const std::vector<double>& cov,
                        int rows, int cols) {
  Rcpp::NumericMatrix mean_m(rows, cols, mean.begin());
  const int k = rows * cols;
  Rcpp::NumericMatrix cov_m(k, k, cov.begin());
  return Rcpp::List::create(Rcpp::Named("mean") = mean_m, Rcpp::Named("covariance") = cov_m);
}

}  // namespace

double log_normalizing_constant(SEXP sizes, SEXP marked, SEXP log_odds) {
  const Sizes s = read_sizes(sizes);
  const count_t m = args::count(marked, "marked");
  const LogOdds lo = read_log_odds(log_odds, s.n.size());
  check_marked_total(m, s.total);
  return log_normalizing_constant_k(s.n.data(), static_cast<int>(s.n.size()), m, lo.w.data(),
                                    lo.shift);
}

double log_table_numerator(SEXP table, SEXP marked, SEXP log_odds) {
  const args::Table t = args::table(table, "table");
  const std::vector<count_t> mk = args::column_marks(marked, t.column_totals(), "marked");
  const LogOdds lo = read_log_odds(log_odds, static_cast<std::size_t>(t.rows));
  return log_table_numerator_k(t.x.data(), t.rows, t.cols, mk.data(), lo.w.data(), lo.shift);
}

double log_table_probability(SEXP table, SEXP marked, SEXP log_odds) {
  const args::Table t = args::table(table, "table");
  const std::vector<count_t> mk = args::column_marks(marked, t.column_totals(), "marked");
  // only differences enter: the reference read_log_odds picks is as good
  const LogOdds lo = read_log_odds(log_odds, static_cast<std::size_t>(t.rows));
  return log_table_probability_k(t.x.data(), t.rows, t.cols, mk.data(), lo.w.data());
}

Rcpp::List marked_count_moments(SEXP sizes, SEXP marked, SEXP log_odds) {
  const Sizes s = read_sizes(sizes);
  const count_t m = args::count(marked, "marked");
  const std::vector<double> lw = read_log_odds(log_odds, s.n.size()).w;
  check_marked_total(m, s.total);
  const int k = static_cast<int>(s.n.size());
  // the classes' matrix (at most k x k), the groups', and R's copy
  check_moment_memory(k, k, 0, 3, "'sizes' has " + std::to_string(k) + " groups");
  const MarkedMoments mm = marked_moments_k(s.n.data(), k, m, lw.data());
  return moments_list(mm.mean, mm.cov, k, 1);
}

Rcpp::List cell_moments(SEXP sizes, SEXP col_totals, SEXP marked, SEXP log_odds) {
  const Sizes s = read_sizes(sizes);
  const std::vector<count_t> totals = args::counts(col_totals, "col_totals");
  if (totals.empty()) args::fail("col_totals", "must have at least one column");
  args::same_total(s.total, args::total(totals, "col_totals"), "sizes", "col_totals");
  const std::vector<count_t> mk = args::column_marks(marked, totals, "marked");
  const std::vector<double> lw = read_log_odds(log_odds, s.n.size()).w;
  const int k = static_cast<int>(s.n.size()), C = static_cast<int>(totals.size());
  // the classes', the groups' and the cell law's three k x k matrices, and
  // the cells' kC x kC twice (the result and R's copy)
  check_moment_memory(k, static_cast<double>(k) * C, 2, 4,
                      "'sizes' and 'col_totals' give " + std::to_string(k) + " x " +
                          std::to_string(C) + " cells");
  count_t m = 0;
  for (count_t x : mk) m += x;
  const MarkedMoments mm = marked_moments_k(s.n.data(), k, m, lw.data());
  const CellMomentsK cm = cell_moments_k(s.n.data(), k, totals.data(), mk.data(), C, mm);
  return moments_list(cm.mean, cm.cov, k, C);
}

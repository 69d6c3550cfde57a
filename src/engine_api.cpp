// The engine's entry points: each validates its R arguments first (every
// failure an R error that names the argument and the problem), converts them
// to plain counts and log-odds, and only then calls the engine.
#include <Rcpp.h>

#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "fast_engine.h"

using namespace quarvel;

namespace {

[[noreturn]] void fail(const std::string& what) { Rcpp::stop(what); }

// The elements of a count vector (integer or double, any attributes), or the
// error that says why they are not counts.
std::vector<count_t> read_counts(SEXP x, const char* name) {
  const int type = TYPEOF(x);
  if (type != INTSXP && type != REALSXP)
    fail(std::string("'") + name + "' must be a numeric vector of counts");
  const R_xlen_t n = Rf_xlength(x);
  std::vector<count_t> out(static_cast<std::size_t>(n));
  for (R_xlen_t i = 0; i < n; ++i) {
    double v;
    if (type == INTSXP) {
      const int iv = INTEGER(x)[i];
      if (iv == NA_INTEGER) fail(std::string("'") + name + "' must not contain NA or NaN");
      v = iv;
    } else {
      v = REAL(x)[i];
      if (ISNAN(v)) fail(std::string("'") + name + "' must not contain NA or NaN");
      if (!std::isfinite(v)) fail(std::string("'") + name + "' must be finite");
    }
    if (v < 0) fail(std::string("'") + name + "' must not be negative");
    if (v != std::floor(v)) fail(std::string("'") + name + "' must hold whole numbers");
    if (v > INT_MAX) fail(std::string("'") + name + "' holds a value beyond the integer range (2^31 - 1)");
    out[static_cast<std::size_t>(i)] = static_cast<count_t>(v);
  }
  return out;
}

count_t read_count(SEXP x, const char* name) {
  if (Rf_xlength(x) != 1 || (TYPEOF(x) != INTSXP && TYPEOF(x) != REALSXP))
    fail(std::string("'") + name + "' must be a single count");
  return read_counts(x, name)[0];
}

std::vector<double> read_log_odds(SEXP x, std::size_t groups) {
  if (TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP) fail("'log_odds' must be a numeric vector");
  if (static_cast<std::size_t>(Rf_xlength(x)) != groups)
    fail("'log_odds' must have one element per group (" + std::to_string(groups) + ")");
  std::vector<double> out(groups);
  for (std::size_t i = 0; i < groups; ++i) {
    const double v = TYPEOF(x) == REALSXP ? REAL(x)[i]
                     : INTEGER(x)[i] == NA_INTEGER ? NA_REAL
                                                  : INTEGER(x)[i];
    if (!std::isfinite(v)) fail("'log_odds' must be finite (no NA, NaN or Inf)");
    out[i] = v;
  }
  // only differences to the last group enter; subtracting it keeps the
  // weights of the engine near 1
  const double last = out[groups - 1];
  for (double& v : out) v -= last;
  return out;
}

count_t checked_total(const std::vector<count_t>& v, const char* what) {
  count_t t = 0;
  for (count_t x : v) t += x;
  if (t > INT_MAX) fail(std::string(what) + " exceeds the integer range (2^31 - 1)");
  return t;
}

struct Sizes {
  std::vector<count_t> n;
  count_t total;
};

Sizes read_sizes(SEXP sizes) {
  Sizes s{read_counts(sizes, "sizes"), 0};
  if (s.n.empty()) fail("'sizes' must have at least one group");
  s.total = checked_total(s.n, "sum(sizes)");
  return s;
}

void check_marked_total(count_t m, count_t total) {
  if (m > total) fail("'marked' must not exceed sum(sizes)");
}

// A table: rows groups, columns outcomes, stored column-major.
struct Table {
  int rows = 0, cols = 0;
  std::vector<count_t> x;
};

Table read_table(SEXP table) {
  SEXP dim = Rf_getAttrib(table, R_DimSymbol);
  if ((TYPEOF(table) != INTSXP && TYPEOF(table) != REALSXP) || Rf_length(dim) != 2)
    fail("'table' must be a numeric matrix (rows: groups, columns: outcomes)");
  Table t;
  t.rows = INTEGER(dim)[0];
  t.cols = INTEGER(dim)[1];
  if (t.rows < 1 || t.cols < 1) fail("'table' must have at least one row and one column");
  t.x = read_counts(table, "table");
  checked_total(t.x, "sum(table)");
  return t;
}

std::vector<count_t> read_column_marks(SEXP marked, const std::vector<count_t>& totals) {
  std::vector<count_t> mk = read_counts(marked, "marked");
  if (mk.size() != totals.size())
    fail("'marked' must have one entry per column (" + std::to_string(totals.size()) + ")");
  for (std::size_t j = 0; j < mk.size(); ++j)
    if (mk[j] > totals[j])
      fail("'marked' must not exceed the column total (column " + std::to_string(j + 1) + ")");
  return mk;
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
  const count_t m = read_count(marked, "marked");
  const std::vector<double> lw = read_log_odds(log_odds, s.n.size());
  check_marked_total(m, s.total);
  return log_normalizing_constant_k(s.n.data(), static_cast<int>(s.n.size()), m, lw.data());
}

double log_table_numerator(SEXP table, SEXP marked, SEXP log_odds) {
  const Table t = read_table(table);
  std::vector<count_t> totals(static_cast<std::size_t>(t.cols), 0);
  for (int j = 0; j < t.cols; ++j)
    for (int g = 0; g < t.rows; ++g) totals[static_cast<std::size_t>(j)] += t.x[static_cast<std::size_t>(j * t.rows + g)];
  const std::vector<count_t> mk = read_column_marks(marked, totals);
  const std::vector<double> lw = read_log_odds(log_odds, static_cast<std::size_t>(t.rows));
  return log_table_numerator_k(t.x.data(), t.rows, t.cols, mk.data(), lw.data());
}

Rcpp::List marked_count_moments(SEXP sizes, SEXP marked, SEXP log_odds) {
  const Sizes s = read_sizes(sizes);
  const count_t m = read_count(marked, "marked");
  const std::vector<double> lw = read_log_odds(log_odds, s.n.size());
  check_marked_total(m, s.total);
  const int k = static_cast<int>(s.n.size());
  const MarkedMoments mm = marked_moments_k(s.n.data(), k, m, lw.data());
  return moments_list(mm.mean, mm.cov, k, 1);
}

Rcpp::List cell_moments(SEXP sizes, SEXP col_totals, SEXP marked, SEXP log_odds) {
  const Sizes s = read_sizes(sizes);
  const std::vector<count_t> totals = read_counts(col_totals, "col_totals");
  if (totals.empty()) fail("'col_totals' must have at least one column");
  if (checked_total(totals, "sum(col_totals)") != s.total)
    fail("margins do not agree: sum(col_totals) must equal sum(sizes)");
  const std::vector<count_t> mk = read_column_marks(marked, totals);
  const std::vector<double> lw = read_log_odds(log_odds, s.n.size());
  const int k = static_cast<int>(s.n.size()), C = static_cast<int>(totals.size());
  count_t m = 0;
  for (count_t x : mk) m += x;
  const MarkedMoments mm = marked_moments_k(s.n.data(), k, m, lw.data());
  const CellMomentsK cm = cell_moments_k(s.n.data(), k, totals.data(), mk.data(), C, mm);
  return moments_list(cm.mean, cm.cov, k, C);
}

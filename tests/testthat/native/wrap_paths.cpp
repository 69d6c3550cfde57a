// Test wrappers around the path choice of the exact families, compiled with
// its sources: the same plan each family follows, with nothing reported.
#include <Rcpp.h>
#include "core_counting.cpp"
#include "positional_enumeration.cpp"
#include "positional_paths.cpp"

namespace {

// Built from a pointer into the R vector's own storage and its length; each wrapper's log_odds
// argument stays alive until the plan call has returned.
quarvel::LogOdds values(const Rcpp::NumericVector& log_odds) {
  return {log_odds.begin(), static_cast<std::size_t>(log_odds.size()), nullptr};
}

std::string path_name(quarvel::ExactPath path) {
  switch (path) {
    case quarvel::ExactPath::Trivial: return "trivial";
    case quarvel::ExactPath::ClosedForm: return "closed form";
    case quarvel::ExactPath::Engine: return "engine";
    case quarvel::ExactPath::Enumeration: return "enumeration";
  }
  // Reached only by a value outside the four cases, which then shows up in R as an empty string.
  return "";
}

std::vector<quarvel::count_t> counts(const std::vector<int>& v) {
  return std::vector<quarvel::count_t>(v.begin(), v.end());
}

}  // namespace

// [[Rcpp::export]]
std::string t_denominator_path(std::vector<int> sizes, int N, Rcpp::NumericVector log_odds, int m) {
  // The converted sizes need a name here, because n.data() must stay valid throughout the call
  // below.
  const std::vector<quarvel::count_t> n = counts(sizes);
  return path_name(quarvel::denominator_path(static_cast<int>(n.size()), n.data(), N,
                                             values(log_odds), m));
}

// cells: the free cells in column-major order (x11, x21, ..., x12, ...)
// [[Rcpp::export]]
std::string t_numerator_path(std::vector<int> cells, std::vector<int> sizes,
                             std::vector<int> totals, int N, Rcpp::NumericVector log_odds,
                             std::vector<int> marked) {
  quarvel::NumeratorTable t;
  t.rows = static_cast<int>(sizes.size());
  t.cols = static_cast<int>(totals.size());
  // Each column supplies rows - 1 consecutive cells, the last row being left out: with 3 rows, i =
  // 3 gives x[1][1], the second cell of the second column. Non-empty cells need at least 2 rows,
  // or the divisor is zero.
  for (std::size_t i = 0; i < cells.size(); ++i)
    t.x[i % (t.rows - 1)][i / (t.rows - 1)] = cells[i];
  for (int g = 0; g < t.rows; ++g) t.n[g] = sizes[g];
  // The column count comes from totals alone, so marked must have at least as many entries.
  for (int j = 0; j < t.cols; ++j) {
    t.c[j] = totals[j];
    t.marked[j] = marked[j];
  }
  t.N = N;
  return path_name(quarvel::numerator_path(t, values(log_odds)));
}

// [[Rcpp::export]]
std::string t_marked_moments_path(std::vector<int> sizes, int N, Rcpp::NumericVector log_odds,
                                  double m, double scale, bool log_space) {
  const std::vector<quarvel::count_t> n = counts(sizes);
  // m arrives as a double and the cast drops any fraction.
  return path_name(quarvel::marked_moments_path(
      static_cast<int>(n.size()), n.data(), N, values(log_odds),
      static_cast<quarvel::count_t>(m), scale,
      log_space ? quarvel::MomentSpace::Log : quarvel::MomentSpace::Linear));
}

// Test wrappers around the sampling primitives, compiled with their sources.
#include <Rcpp.h>
#include "sampling.cpp"

std::vector<sampler_real> widen(const std::vector<double>& x) {
  return std::vector<sampler_real>(x.begin(), x.end());
}

// [[Rcpp::export]]
double t_nchoosem(int n, int m) { return static_cast<double>(NChooseM(n, m)); }
// [[Rcpp::export]]
double t_good_cell(std::vector<int> rows, std::vector<int> cols, int row, int col) {
  return static_cast<double>(GoodCell(rows, static_cast<int>(rows.size()), cols,
                                      static_cast<int>(cols.size()), row, col));
}
// [[Rcpp::export]]
int t_weighted_sample(std::vector<double> w) { return WeightedSample(widen(w)); }
// [[Rcpp::export]]
std::vector<double> t_stats(std::vector<double> x) {
  const std::vector<sampler_real> v = widen(x);
  return {static_cast<double>(MeanDouble(v)), static_cast<double>(SDDouble(v)),
          static_cast<double>(SDDouble2(v))};
}
// [[Rcpp::export]]
std::vector<int> t_int_helpers(std::vector<int> v, int count, int after) {
  return {Sum1(v, count, after), SumVec(v), Min2(count, after), Max2(count, after)};
}
// [[Rcpp::export]]
double t_log_spread(double cells, double units) {
  return static_cast<double>(log_spread(static_cast<wide>(cells), static_cast<wide>(units)));
}

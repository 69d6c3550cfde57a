// Test wrappers around the sampling primitives, compiled with their sources.
#include <Rcpp.h>
#include "sampler_kernel.cpp"
#include "sampler_primitives.cpp"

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

// Tables and weights of `num_samples` draws by the proposal as the primitives
// define it: every candidate of a cell weighed by GoodCell on the margins it
// leaves, floored at 1e-300, one pick by WeightedSample, and the weight the
// product of the inverse shares of the picks. Slow (every weight from its
// binomial coefficients) and independent of the kernel's recurrences.
// [[Rcpp::export]]
Rcpp::List reference_tables(std::vector<int> row_sums, std::vector<int> col_sums,
                            int num_samples) {
  const int nrows = static_cast<int>(row_sums.size());
  const int ncols = static_cast<int>(col_sums.size());
  Rcpp::List tables(num_samples);
  Rcpp::NumericVector weights(num_samples);
  std::vector<sampler_real> w;
  for (int t = 0; t < num_samples; ++t) {
    std::vector<int> rows = row_sums, cols = col_sums;
    Rcpp::IntegerMatrix table(nrows, ncols);
    sampler_real weight = 1;
    for (int j = 0; j < ncols; ++j) {
      for (int i = 0; i < nrows; ++i) {
        const int lower = Max2(0, cols[j] - Sum1(rows, nrows, i));
        const int upper = Min2(rows[i], cols[j]);
        w.clear();
        for (int x = lower; x <= upper; ++x) {
          std::vector<int> r = rows, c = cols;
          r[i] -= x;
          c[j] -= x;
          w.push_back(std::max<sampler_real>(GoodCell(r, nrows, c, ncols, i + 1, j + 1),
                                             1e-300L));
        }
        const int k = WeightedSample(w);
        sampler_real total = 0;
        for (sampler_real v : w) total += v;
        weight = (1 / (w[k] / total)) * weight;
        rows[i] -= lower + k;
        cols[j] -= lower + k;
        table(i, j) = lower + k;
      }
    }
    tables[t] = table;
    weights[t] = static_cast<double>(weight);
  }
  return Rcpp::List::create(Rcpp::Named("tables") = tables, Rcpp::Named("weights") = weights);
}

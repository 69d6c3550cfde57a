// The table sampler as it stood before the per-candidate recurrences: spreads
// by the multiplicative loop, a per-call cache of them, every candidate's
// weight formed from three spreads. Tests and the benchmark compare the
// library against it on the same seeds; it is self-contained so that it keeps
// today's numbers whatever the library becomes.
#include <Rcpp.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace old_sampler {

using wide = std::int64_t;

long double choose_extended(wide n, wide m) {
  if (n < 0 || m < 0 || m > n) return 0;
  long double x = 1;
  for (wide i = 1; i <= m; ++i) {
    x = x * static_cast<long double>(n + 1 - i);
    x = x / static_cast<long double>(i);
  }
  return x;
}

long double spread(wide cells, wide units) { return choose_extended(cells - 1 + units, units); }

class SpreadTable {
 public:
  SpreadTable(wide cells, wide units)
      : cells_(cells),
        units_(std::min(units, (wide(1) << 20) / (cells + 1) - 1)),
        cache_(units_ < 0 ? 0 : static_cast<std::size_t>((cells_ + 1) * (units_ + 1)), -1) {}
  long double operator()(wide cells, wide units) {
    if (cells > cells_ || units > units_) return spread(cells, units);
    long double& v = cache_[static_cast<std::size_t>(cells * (units_ + 1) + units)];
    if (v == -1) v = spread(cells, units);
    return v;
  }

 private:
  wide cells_, units_;
  std::vector<long double> cache_;
};

long double sum_in_order(const std::vector<long double>& x) {
  long double s = 0;
  for (long double v : x) s += v;
  return s;
}

int weighted_sample(const std::vector<long double>& w) {
  const std::size_t n = w.size();
  const long double total = sum_in_order(w);
  if (n == 0 || total <= 0) return static_cast<int>(Rf_runif(0, static_cast<double>(n)));
  const long double u = Rf_runif(0, 1);
  long double cumulative = 0;
  for (std::size_t k = 0; k < n; ++k) {
    cumulative += w[k] / total;
    if (u <= cumulative) return static_cast<int>(k);
  }
  return static_cast<int>(n - 1);
}

// One table; returns its weight and writes the cells (column-major) when asked.
long double draw_table(const std::vector<int>& row_sums, const std::vector<int>& col_sums,
                       int* cells, SpreadTable& spreads) {
  std::vector<int> rows = row_sums, cols = col_sums;
  std::vector<long double> weights;
  const int nrows = static_cast<int>(rows.size());
  const int ncols = static_cast<int>(cols.size());
  int left = 0;
  for (int v : rows) left += v;
  long double w = 1;
  for (int j = 0; j < ncols; ++j) {
    for (int i = 0; i < nrows; ++i) {
      const int c = cols[j];
      int below_sum = 0;
      for (int k = i + 1; k < nrows; ++k) below_sum += rows[k];
      const int lower = std::max(0, c - below_sum);
      const int upper = std::min(rows[i], c);
      weights.clear();
      for (wide x = lower; x <= upper; ++x) {
        const wide below = nrows - 1 - i, right = ncols - 1 - j;
        const long double all = spreads(below + nrows * right, left - x);
        long double g = 0;
        if (all != 0) g = (spreads(below, c - x) * spreads(right, rows[i] - x)) / all;
        if (g < 1e-300L) g = 1e-300L;
        weights.push_back(g);
      }
      const int k = weighted_sample(weights);
      const int x = lower + k;
      rows[i] -= x;
      cols[j] -= x;
      left -= x;
      if (cells) cells[static_cast<std::size_t>(j) * nrows + i] = x;
      const long double t = sum_in_order(weights);
      w = (1 / (weights[k] / t)) * w;
    }
  }
  return w;
}

}  // namespace old_sampler

// Tables and weights of `num_samples` draws, as the many-table sampler gave
// them. Margins are assumed valid: the callers pass only checked ones.
// [[Rcpp::export]]
Rcpp::List old_sample_tables(std::vector<int> row_sums, std::vector<int> col_sums,
                             int num_samples) {
  const old_sampler::wide total = [&] {
    old_sampler::wide s = 0;
    for (int v : row_sums) s += v;
    return s;
  }();
  old_sampler::SpreadTable spreads(
      static_cast<old_sampler::wide>(row_sums.size()) * static_cast<old_sampler::wide>(col_sums.size()),
      total);
  Rcpp::List tables(num_samples);
  Rcpp::NumericVector weights(num_samples);
  for (int k = 0; k < num_samples; ++k) {
    Rcpp::IntegerMatrix table(static_cast<int>(row_sums.size()), static_cast<int>(col_sums.size()));
    weights[k] = static_cast<double>(old_sampler::draw_table(row_sums, col_sums, table.begin(), spreads));
    tables[k] = table;
  }
  return Rcpp::List::create(Rcpp::Named("tables") = tables, Rcpp::Named("weights") = weights);
}

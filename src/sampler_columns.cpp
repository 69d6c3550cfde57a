#include "sampler_columns.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>

namespace quarvel {
namespace sampler {

namespace {

// Every candidate of a row keeps at least this share of the largest weight,
// so every table stays drawable (the estimate is a guide, and a guide that
// underflows must not exclude a table). Far enough above the smallest double
// that a weight's factor, the sum of at most 2^31 shares over one share, stays
// inside the double range where `real` is double.
constexpr double kShareFloor = 1e-280;

// Above this the effective number of columns is taken as infinite: the row
// factors are then 1 / y! (see ColumnSampler's constructor), and lgamma's
// differences at larger arguments would carry more rounding than signal.
constexpr double kAlphaInfinite = 1e10;

// The factors of every position are tabulated, once per call, when the
// tables hold at most this many values in all (8 MiB) and each table's
// values span less than kFactorTableRange in log; beyond, each factor is
// formed from its logs where it is needed.
constexpr double kFactorTableCap = double(1 << 20);
constexpr double kFactorTableRange = 600;

}  // namespace

// The effective number of columns of the columns after each position, and
// the row factor it gives: the completions of a column leaving y_i in row i
// number about prod_i C(y_i + a - 1, y_i). Every way to complete a column
// leaves the same total sum(y) (the later columns' sums), so a factor t^y
// common to all rows changes no draw. Two are taken out: a^y, which leaves
// lgamma(y + a) - lgamma(a) - y log a - lgamma(y + 1), finite as a grows and
// tending to -lgamma(y + 1) (the ways to spread y distinct units when every
// later column holds at most one); and the factor that makes the result flat
// at the mean y, so that the factors and the guide span a small range and
// their products do not underflow where the draws are (without it, the
// factors of 10 x 10 tables with margins 1000 span e^2000).
ColumnSampler::ColumnSampler(const std::vector<int>& row_sums, const std::vector<int>& col_sums,
                             const DrawSource& source)
    : row_sums_(row_sums), col_sums_(col_sums), uniform_(source.uniform),
      poll_(sampler_budget(source)) {
  const int m = static_cast<int>(row_sums.size());
  const int n = static_cast<int>(col_sums.size());
  order_.resize(static_cast<std::size_t>(n));
  std::iota(order_.begin(), order_.end(), 0);
  std::stable_sort(order_.begin(), order_.end(),
                   [&](int a, int b) { return col_sums[a] < col_sums[b]; });
  alpha_.assign(static_cast<std::size_t>(std::max(n - 1, 0)), 1.0);
  log_gamma_alpha_.assign(alpha_.size(), 0.0);
  tilt_.assign(alpha_.size(), 0.0);
  for (int p = 0; p + 1 < n; ++p) {
    double total = 0, squares = 0;
    for (int q = p + 1; q < n; ++q) {
      const double v = col_sums[order_[q]];
      total += v;
      squares += v * v;
    }
    double a = 1;  // one column left: its completion is forced, every factor 1
    if (p + 2 < n) {
      a = squares > total
              ? (total * total - total + (total * total - squares) / std::max(m, 1)) /
                    (squares - total)
              : std::numeric_limits<double>::infinity();
      if (!(a < kAlphaInfinite)) a = std::numeric_limits<double>::infinity();
      if (a < 1e-3) a = 1e-3;  // the formula stays positive; a floor guards rounding
    }
    alpha_[p] = a;
    log_gamma_alpha_[p] = std::isfinite(a) ? std::lgamma(a) : 0;
    // d/dy of the factor is about log((y + a) / a) - log(y + 1)
    const double mean_left = total / std::max(m, 1);
    tilt_[p] = std::log(mean_left + 1) -
               (std::isfinite(a) ? std::log1p(mean_left / a) : 0.0);
  }
  const int max_row = m > 0 ? *std::max_element(row_sums.begin(), row_sums.end()) : 0;
  table_.resize(alpha_.size());
  if (static_cast<double>(alpha_.size()) * (max_row + 1.0) <= kFactorTableCap) {
    for (std::size_t p = 0; p < alpha_.size(); ++p) {
      std::vector<double>& t = table_[p];
      t.resize(static_cast<std::size_t>(max_row) + 1);
      for (int y = 0; y <= max_row; ++y) t[y] = log_factor(static_cast<int>(p), y);
      const double top = *std::max_element(t.begin(), t.end());
      const double bottom = *std::min_element(t.begin(), t.end());
      if (top - bottom < kFactorTableRange) {
        for (double& v : t) v = std::exp(v - top);
      } else {
        t.clear();
      }
    }
  }
  rows_.resize(static_cast<std::size_t>(m));
  below_.resize(static_cast<std::size_t>(m));
  guide_.resize(static_cast<std::size_t>(m));
  factors_.resize(static_cast<std::size_t>(m));
}

double ColumnSampler::scratch_bytes() const {
  double largest = 0;
  for (int v : col_sums_) largest = std::max<double>(largest, v);
  const double rows = static_cast<double>(row_sums_.size());
  return 8 * (3 * rows * (largest + 1) + (largest + 1));
}

double ColumnSampler::log_factor(int p, wide y) const {
  const double a = alpha_[p];
  const double yy = static_cast<double>(y);
  if (!std::isfinite(a)) return yy * tilt_[p] - std::lgamma(yy + 1);
  return std::lgamma(yy + a) - log_gamma_alpha_[p] - yy * std::log(a) - std::lgamma(yy + 1) +
         yy * tilt_[p];
}

// h[x] for x = 0 .. count - 1: the factor of leaving r - x in the row, up to
// a constant of the row (from the call's table where there is one, else
// divided by the largest of them).
void ColumnSampler::fill_factors(int p, wide r, wide count, std::vector<double>& h) {
  h.resize(static_cast<std::size_t>(count));
  const std::vector<double>& t = table_[p];
  if (!t.empty()) {
    for (wide x = 0; x < count; ++x) h[x] = t[r - x];
    poll_.add(count);
    return;
  }
  double top = -std::numeric_limits<double>::infinity();
  for (wide x = 0; x < count; ++x) {
    h[x] = log_factor(p, r - x);
    top = std::max(top, h[x]);
    poll_.tick();
  }
  for (wide x = 0; x < count; ++x) h[x] = std::exp(h[x] - top);
}

TableWeight ColumnSampler::draw(int* cells) {
  const int m = static_cast<int>(row_sums_.size());
  const int n = static_cast<int>(col_sums_.size());
  for (int k = 0; k < m; ++k) rows_[k] = row_sums_[k];
  TableWeight tw{1, 0};
  poll_.tick();
  for (int p = 0; p + 1 < n && m > 1; ++p) {
    const int j = order_[p];
    const wide c = col_sums_[j];
    wide below = 0;
    for (int k = m - 1; k >= 0; --k) {
      below_[k] = below;
      below += rows_[k];
    }
    // The guide: guide_[k][s] is the sum over the ways to put s units in rows
    // k .. m - 1 of the product of their factors, each row's guide scaled by
    // its largest value. Only amounts the rows above can leave are formed.
    for (int k = 0; k < m; ++k)
      fill_factors(p, rows_[k], std::min(rows_[k], c) + 1, factors_[k]);
    {
      std::vector<double>& last = guide_[m - 1];
      last.assign(static_cast<std::size_t>(std::min(c, rows_[m - 1]) + 1), 0.0);
      for (std::size_t s = 0; s < last.size(); ++s) last[s] = factors_[m - 1][s];
    }
    wide above = 0;  // what the rows above row k hold
    for (int k = 0; k + 1 < m; ++k) above += rows_[k];
    for (int k = m - 2; k >= 1; --k) {
      above -= rows_[k];
      const std::vector<double>& next = guide_[k + 1];
      std::vector<double>& g = guide_[k];
      const wide hi = std::min(c, rows_[k] + below_[k]);
      const wide lo = std::max<wide>(0, c - above);
      g.assign(static_cast<std::size_t>(hi + 1), 0.0);
      const std::vector<double>& h = factors_[k];
      const wide next_hi = static_cast<wide>(next.size()) - 1;
      for (wide x = 0; x < static_cast<wide>(h.size()); ++x) {
        const double hx = h[x];
        const wide from = std::max<wide>(0, lo - x), to = std::min(next_hi, hi - x);
        double* out = g.data() + x;
        const double* in = next.data();
        for (wide s = from; s <= to; ++s) out[s] += hx * in[s];
        poll_.add(to - from + 1);
      }
      const double top = *std::max_element(g.begin(), g.end());
      if (top > 0)
        for (double& v : g) v /= top;
    }
    // Rows from the top: each value in proportion to its factor times the
    // guide of the rows below for what it leaves them.
    wide s = c;
    for (int k = 0; k + 1 < m; ++k) {
      const wide lower = std::max<wide>(0, s - below_[k]);
      const wide upper = std::min(rows_[k], s);
      const std::vector<double>& h = factors_[k];
      const std::vector<double>& next = guide_[k + 1];
      weights_.resize(static_cast<std::size_t>(upper - lower + 1));
      double top = 0;
      for (wide x = lower; x <= upper; ++x) {
        const double v = h[x] * next[s - x];
        weights_[x - lower] = v;
        top = std::max(top, v);
        poll_.tick();
      }
      real total = 0;
      for (double& v : weights_) {
        v = top > 0 ? std::max(v / top, kShareFloor) : 1.0;
        total += v;
      }
      const real u = uniform_();
      real cumulative = 0, picked = 0;
      wide x = lower;
      for (;; ++x) {
        picked = weights_[x - lower];
        cumulative += picked / total;
        if (u <= cumulative || x == upper) break;
      }
      tw.weight = (total / picked) * tw.weight;
      tw.log_weight += std::log(total) - std::log(picked);
      rows_[k] -= x;
      s -= x;
      if (cells) cells[static_cast<std::size_t>(j) * m + k] = static_cast<int>(x);
    }
    rows_[m - 1] -= s;
    if (cells) cells[static_cast<std::size_t>(j) * m + (m - 1)] = static_cast<int>(s);
  }
  // the last column, or every column of a one-row table, takes what is left
  for (int p = (m > 1 ? std::max(n - 1, 0) : 0); p < n; ++p) {
    const int j = order_[p];
    for (int k = 0; k < m; ++k) {
      const wide x = m > 1 ? rows_[k] : col_sums_[j];
      if (cells) cells[static_cast<std::size_t>(j) * m + k] = static_cast<int>(x);
    }
  }
  return tw;
}

}  // namespace sampler
}  // namespace quarvel

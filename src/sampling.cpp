#include "sampling.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>

using Rcpp::IntegerMatrix;
using Rcpp::List;
using Rcpp::Named;
using Rcpp::NumericVector;

namespace {

using wide = std::int64_t;

// Every candidate keeps at least this proposal weight. GoodCell gives 0 in the
// forced cells (the last row of each column, the last column) and once its
// counts overflow long double; with the floor the weights of a cell never sum
// to 0, so every cell draws through the cumulative branch of WeightedSample:
// exactly one uniform per cell, and every allowed value stays drawable.
constexpr long double kWeightFloor = 1e-300L;

// Rcpp turns R's integer NA into the most negative int.
constexpr int kIntegerNA = std::numeric_limits<int>::min();
constexpr wide kIntMax = std::numeric_limits<int>::max();

// NChooseM on 64-bit arguments, by the same operations in the same order, so
// the same value wherever NChooseM's int arguments exist. The counts GoodCell
// forms (cells after this one plus units left) can pass the int range even
// when the total does not; here they cannot overflow.
long double choose_extended(wide n, wide m) {
  if (n < 0 || m < 0 || m > n) return 0;
  long double x = 1;
  for (wide i = 1; i <= m; ++i) {
    x = x * static_cast<long double>(n + 1 - i);
    x = x / static_cast<long double>(i);
  }
  return x;
}

// Ways to spread `units` over `cells` cells, margins aside: C(cells - 1 + units,
// units). 0 for no cells, even with nothing to spread (C(-1, 0) is 0).
long double spread(wide cells, wide units) {
  return choose_extended(cells - 1 + units, units);
}

// At most this many spreads are stored per call (16 MiB of long double); larger
// tables keep only their smaller unit counts.
constexpr wide kSpreadTableCap = wide(1) << 20;
// Marks a spread not computed yet: spreads are positive or 0, every factor of
// their product being at least 1.
constexpr long double kNotComputed = -1;

// The spreads of one call, each computed once. A candidate's weight takes three
// spreads whose loops run as long as what is left (up to the whole total), and
// every table of a call asks for the same few: stored, they are looked up at
// the same value instead of recomputed.
class SpreadTable {
 public:
  // Covers cells 0 .. `cells` and units 0 .. `units`, as far as the cap allows.
  SpreadTable(wide cells, wide units)
      : cells_(cells),
        units_(std::min(units, kSpreadTableCap / (cells + 1) - 1)),
        cache_(units_ < 0 ? 0 : static_cast<std::size_t>((cells_ + 1) * (units_ + 1)),
               kNotComputed) {}

  long double operator()(wide cells, wide units) {
    if (cells > cells_ || units > units_) return spread(cells, units);
    long double& v = cache_[static_cast<std::size_t>(cells * (units_ + 1) + units)];
    if (v == kNotComputed) v = spread(cells, units);
    return v;
  }

 private:
  wide cells_, units_;
  std::vector<long double> cache_;
};

// GoodCell from the only things it depends on: what is left in total, in the
// cell's row and in its column once the candidate is placed, and the cell's
// position. The samplers call this for each candidate instead of copying the
// margins and summing the copy; the value is the same.
template <class Spread>
long double good_cell_weight(Spread&& spread_of, wide total_left, wide row_left,
                             wide col_left, wide below, wide right, wide nrows) {
  const long double all = spread_of(below + nrows * right, total_left);
  if (all == 0) return 0;  // a NaN count is not 0 and carries into the weight
  return (spread_of(below, col_left) * spread_of(right, row_left)) / all;
}

long double sum_in_order(const std::vector<long double>& x) {
  long double s = 0;
  for (long double v : x) s += v;
  return s;
}

// Checks of one margin vector; returns its total, formed in 64 bits so that a
// total beyond the int range is seen rather than wrapped.
wide checked_total(const std::vector<int>& margin, const char* name) {
  wide total = 0;
  for (std::size_t k = 0; k < margin.size(); ++k) {
    if (margin[k] == kIntegerNA)
      Rcpp::stop("%s must not contain NA (entry %d)", name, k + 1);
    if (margin[k] < 0)
      Rcpp::stop("%s must not be negative (entry %d is %d)", name, k + 1, margin[k]);
    total += margin[k];
  }
  return total;
}

// Margins the sampler can fill exactly. Without these checks a row total above
// the column total would come back as tables short of their row margins, with
// weights as if they were valid; so every sampler refuses them before drawing.
void check_margins(const std::vector<int>& row_sums, const std::vector<int>& col_sums) {
  const wide rows = checked_total(row_sums, "row_sums");
  const wide cols = checked_total(col_sums, "col_sums");
  if (rows != cols)
    Rcpp::stop("row and column sums must have equal totals (%d and %d)", rows, cols);
  if (rows > kIntMax)
    Rcpp::stop("the total of the margins (%d) exceeds the int range (%d)", rows, kIntMax);
}

// Working storage of one call, reused from table to table.
struct Scratch {
  // Checked margins: their total fits in int, so no spread needs more units.
  Scratch(const std::vector<int>& row_sums, const std::vector<int>& col_sums)
      : spreads(static_cast<wide>(row_sums.size()) * static_cast<wide>(col_sums.size()),
                SumVec(row_sums)) {}

  std::vector<int> rows, cols;        // what is left of each row and column
  std::vector<long double> weights;   // proposal weights of one cell
  SpreadTable spreads;
};

// Draws one table with the given (checked) margins and returns its importance
// weight, the reciprocal of the probability of drawing it. `cells`, when not
// null, is a zeroed nrows x ncols column-major matrix that receives the table.
//
// Cells are visited column by column, top to bottom. A cell's candidates are
// the values that leave the rows below able to complete its column; with
// consistent margins there is at least one, and the last row of a column and
// the whole last column are forced.
long double draw_table(const std::vector<int>& row_sums, const std::vector<int>& col_sums,
                       int* cells, Scratch& s) {
  s.rows = row_sums;
  s.cols = col_sums;
  std::vector<int>& rows = s.rows;
  std::vector<int>& cols = s.cols;
  const int nrows = static_cast<int>(rows.size());
  const int ncols = static_cast<int>(cols.size());
  int left = SumVec(rows);  // the total still to place
  long double w = 1;
  for (int j = 0; j < ncols; ++j) {
    for (int i = 0; i < nrows; ++i) {
      const int c = cols[j];
      const int lower = Max2(0, c - Sum1(rows, nrows, i));
      const int upper = Min2(rows[i], c);
      s.weights.clear();
      for (wide x = lower; x <= upper; ++x) {
        long double g = good_cell_weight(s.spreads, left - x, rows[i] - x, c - x,
                                         nrows - 1 - i, ncols - 1 - j, nrows);
        if (g < kWeightFloor) g = kWeightFloor;  // NaN stays NaN
        s.weights.push_back(g);
      }
      const int k = WeightedSample(s.weights);
      const int x = lower + k;
      rows[i] -= x;
      cols[j] -= x;
      left -= x;
      if (cells) cells[static_cast<std::size_t>(j) * nrows + i] = x;
      const long double t = sum_in_order(s.weights);
      w = (1 / (s.weights[k] / t)) * w;
    }
  }
  return w;
}

}  // namespace

int Min2(int a, int b) { return a > b ? b : a; }

int Max2(int a, int b) { return a < b ? b : a; }

int Sum1(const std::vector<int>& values, int count, int after) {
  int s = 0;
  for (int k = after + 1; k < count; ++k) s += values[k];
  return s;
}

int SumVec(const std::vector<int>& values) {
  int s = 0;
  for (int v : values) s += v;
  return s;
}

long double MeanDouble(const std::vector<long double>& x) {
  return sum_in_order(x) / static_cast<long double>(x.size());
}

namespace {

// Sum of squared deviations from the mean, in index order.
long double squared_deviations(const std::vector<long double>& x) {
  const long double mean = MeanDouble(x);
  long double q = 0;
  for (long double v : x) {
    const long double d = v - mean;
    q += d * d;
  }
  return q;
}

}  // namespace

long double SDDouble(const std::vector<long double>& x) {
  return std::sqrt(squared_deviations(x) / static_cast<long double>(x.size()));
}

long double SDDouble2(const std::vector<long double>& x) {
  // n - 1 in signed arithmetic: an empty vector gives 0 / -1, not 0 / 2^64
  const wide n = static_cast<wide>(x.size());
  return std::sqrt(squared_deviations(x) / static_cast<long double>(n - 1));
}

long double NChooseM(int n, int m) { return choose_extended(n, m); }

long double GoodCell(const std::vector<int>& row_sums, int nrows,
                     const std::vector<int>& col_sums, int ncols, int row, int col) {
  return good_cell_weight(spread, SumVec(row_sums), row_sums[row - 1], col_sums[col - 1],
                          nrows - row, ncols - col, nrows);
}

int WeightedSample(const std::vector<long double>& cell_weights) {
  const std::size_t n = cell_weights.size();
  const long double total = sum_in_order(cell_weights);
  if (n == 0 || total <= 0) {
    // nothing to weigh by: a uniform index (NaN totals do not come here)
    return static_cast<int>(Rf_runif(0, static_cast<double>(n)));
  }
  const long double u = Rf_runif(0, 1);
  // The cumulative weights are formed on the way instead of stored; the first
  // one reached by u wins, so a tie goes to the lower index and a zero weight
  // after the first is never chosen.
  long double cumulative = 0;
  for (std::size_t k = 0; k < n; ++k) {
    cumulative += cell_weights[k] / total;
    if (u <= cumulative) return static_cast<int>(k);
  }
  // rounding can leave the last cumulative weight just below 1
  return static_cast<int>(n - 1);
}

List sample_sis_one_table(std::vector<int> row_sums, std::vector<int> col_sums,
                          int /* reserved */) {
  check_margins(row_sums, col_sums);
  Scratch s(row_sums, col_sums);
  IntegerMatrix table(static_cast<int>(row_sums.size()), static_cast<int>(col_sums.size()));
  const long double w = draw_table(row_sums, col_sums, table.begin(), s);
  return List::create(Named("table") = table, Named("weight") = static_cast<double>(w));
}

// Both many-table samplers refuse a negative count before they look at the
// margins, each with the error its negative-length allocation gives, so a call
// wrong in both ways reports the count.

List sample_sis_good_tables(std::vector<int> row_sums, std::vector<int> col_sums,
                            int num_samples, int /* reserved */) {
  // R's own text for a list of negative length, raised as a C++ exception:
  // allocating it would long-jump past the destructors of this call
  if (num_samples < 0) Rcpp::stop("negative length vectors are not allowed");
  check_margins(row_sums, col_sums);
  const int nrows = static_cast<int>(row_sums.size());
  const int ncols = static_cast<int>(col_sums.size());
  List tables(num_samples);
  NumericVector weights(num_samples);
  Scratch s(row_sums, col_sums);
  for (int k = 0; k < num_samples; ++k) {
    IntegerMatrix table(nrows, ncols);
    weights[k] = static_cast<double>(draw_table(row_sums, col_sums, table.begin(), s));
    tables[k] = table;
  }
  return List::create(Named("tables") = tables, Named("weights") = weights);
}

List estimate_tables_good_cpp(std::vector<int> row_sums, std::vector<int> col_sums,
                              int num_samples, int /* reserved */) {
  if (num_samples < 0)
    throw std::length_error("cannot create std::vector larger than max_size()");
  check_margins(row_sums, col_sums);
  std::vector<long double> weights(static_cast<std::size_t>(num_samples));
  Scratch s(row_sums, col_sums);
  for (long double& w : weights) w = draw_table(row_sums, col_sums, nullptr, s);
  // The expected weight is the number of tables; its standard error is the
  // sample standard deviation over sqrt(n). No draws: 0/0 in both.
  const long double mean = MeanDouble(weights);
  const long double se =
      SDDouble2(weights) / std::sqrt(static_cast<long double>(num_samples));
  NumericVector out(weights.size());
  for (std::size_t k = 0; k < weights.size(); ++k) out[k] = static_cast<double>(weights[k]);
  return List::create(Named("estimate") = static_cast<double>(mean),
                      Named("standard_error") = static_cast<double>(se),
                      Named("weights") = out);
}

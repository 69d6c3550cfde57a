// The column proposal of the table sampler: each column drawn whole, in
// proportion to an estimate of the number of ways to complete the table once
// it is placed.
//
// The estimate is the "effective columns" approximation of Jerdee, Kirkley
// and Newman (2022): the tables with row sums r and column sums c number
// about prod_i C(r_i + a - 1, r_i) times factors of the column sums alone, a
// being an effective number of columns formed from the column sums. After a
// column x is placed, what is left has row sums r - x and the later columns,
// so the completions of x count about prod_i C(r_i - x_i + a - 1, a - 1),
// a product over the rows with a fixed by the later columns. The column is
// drawn from that product restricted to sum(x) = c and 0 <= x <= r, exactly:
// a pass from the last row up sums the product over the ways to fill the rows
// below each row with each amount (the "guide"), and each row's value is then
// drawn in proportion to its factor times the guide of the rest. Each table's
// weight is the exact inverse of the probability of the draws made, whatever
// the quality of the estimate: a poor estimate only spreads the weights.
//
// Columns are taken from the smallest sum to the largest, so the largest is
// the one left forced at the end, and the work of the guide (about the rows
// times the column sum times the smaller of a row sum and the column sum, per
// column) falls on the smaller columns.
#ifndef QUARVEL_SAMPLING_COLUMNS_H
#define QUARVEL_SAMPLING_COLUMNS_H

#include <vector>

#include "sampler_kernel.h"

namespace quarvel {
namespace sampler {

class ColumnSampler {
 public:
  // Margins as for draw_table (checked by the caller).
  ColumnSampler(const std::vector<int>& row_sums, const std::vector<int>& col_sums,
                const DrawSource& source);

  // Draws one table into `cells` (nrows x ncols, column-major, in the order
  // of the margins given) when not null; returns its weight and log weight.
  TableWeight draw(int* cells);

  // Bytes of the working storage a draw may take: a factor and a guide value
  // per row and amount of the largest column, and the weights of one row.
  double scratch_bytes() const;

 private:
  double log_factor(int position, wide y) const;
  void fill_factors(int position, wide r, wide count, std::vector<double>& h);

  std::vector<int> row_sums_, col_sums_;
  std::vector<int> order_;           // columns, smallest sum first
  std::vector<double> alpha_;        // effective columns after each position
  std::vector<double> log_gamma_alpha_;
  std::vector<double> tilt_;                 // per unit left, in log
  std::vector<std::vector<double>> table_;  // factors by position and amount left
  double (*uniform_)();
  quarvel::WorkBudget poll_;
  // scratch, reused from table to table
  std::vector<wide> rows_, below_;
  std::vector<std::vector<double>> guide_;
  std::vector<std::vector<double>> factors_;
  std::vector<double> weights_;
};

}  // namespace sampler
}  // namespace quarvel

#endif

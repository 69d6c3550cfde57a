// The coefficient engine's weight sums of columns and tables: small columns
// by a direct product (engine_small_columns.cpp), the others from windows
// (engine_windows.cpp).
#include "engine_coefficients.h"

#include <cmath>
#include <cstddef>

#include "engine_small_columns.h"
#include "engine_windows.h"

namespace quarvel {

double log_column_factor(const count_t* cells, int groups, count_t marked, const double* log_w,
                         double shift, ProductPath path) {
  count_t total = 0;
  for (int g = 0; g < groups; ++g) total += cells[g];
  if (marked < 0 || marked > total) return kNegInf;
  if (total <= kSmallColumn && shift == 0) {
    const double r = small_column_log_factor(cells, groups, total, marked, log_w);
    if (!std::isnan(r)) return r;
  }
  const ProductTablesRelease release;
  return windowed_log_constant(cells, groups, marked, log_w, shift, path);
}

double log_table_numerator_k(const count_t* cells, int rows, int cols, const count_t* marked,
                             const double* log_w, double shift) {
  double acc = 0;
  for (int j = 0; j < cols; ++j)
    acc += log_column_factor(cells + static_cast<std::size_t>(j) * rows, rows, marked[j], log_w, shift);
  return acc;
}

}  // namespace quarvel

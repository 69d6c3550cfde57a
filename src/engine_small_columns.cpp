#include "engine_small_columns.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "engine_products.h"

namespace quarvel {

namespace {

// The direct product scales every weight by the largest; it stays free of
// underflow while the smallest scaled weight raised to the column's total
// stays above exp(-kSmallSpread) (DBL_MIN is about exp(-708)).
constexpr double kSmallSpread = 600;

// C(a, b) for 0 <= b <= a <= kSmallColumn, from Pascal's triangle (exact).
double small_binomial(count_t a, count_t b) {
  static const std::vector<double> table = [] {
    const int n = static_cast<int>(kSmallColumn) + 1;
    std::vector<double> t(static_cast<std::size_t>(n * n), 0.0);
    for (int i = 0; i < n; ++i) {
      t[static_cast<std::size_t>(i * n)] = 1;
      for (int j = 1; j <= i; ++j)
        t[static_cast<std::size_t>(i * n + j)] =
            t[static_cast<std::size_t>((i - 1) * n + j - 1)] + t[static_cast<std::size_t>((i - 1) * n + j)];
    }
    return t;
  }();
  return table[static_cast<std::size_t>(a * (kSmallColumn + 1) + b)];
}


}  // namespace

// The small path, or NaN when the weights spread too far for it.
double small_column_log_factor(const count_t* cells, int groups, count_t total, count_t marked,
                    const double* log_w) {
  double top = kNegInf, bottom = -kNegInf;
  for (int g = 0; g < groups; ++g)
    if (cells[g] > 0) {
      top = std::max(top, log_w[g]);
      bottom = std::min(bottom, log_w[g]);
    }
  if (total == 0) return 0;  // marked == 0 here: one empty assignment
  if ((top - bottom) * static_cast<double>(total) > kSmallSpread) return std::nan("");
  // coefficients of t^0 .. t^marked of prod (1 + w'_g t)^cells[g], w' = w / top
  double poly[kSmallColumn + 1] = {1};
  count_t degree = 0;
  // marked! (c - marked)! / prod cells! = multinom(c; cells) / C(c, marked),
  // every binomial exact
  double prefactor = 1 / small_binomial(total, marked);
  count_t left = total;
  for (int g = 0; g < groups; ++g) {
    const count_t n = cells[g];
    if (n == 0) continue;
    prefactor *= small_binomial(left, n);
    left -= n;
    const double w = std::exp(log_w[g] - top);
    for (count_t r = 0; r < n; ++r) {
      degree = std::min(degree + 1, marked);
      times_linear_factor(poly, static_cast<std::size_t>(degree), w);
    }
  }
  return std::log(prefactor * poly[marked]) + static_cast<double>(marked) * top;
}

}  // namespace quarvel

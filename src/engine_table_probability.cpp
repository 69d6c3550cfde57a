// The log probability of a table, from factors that are each a probability.
//
// Probabilities without cancellation.
//
// A table's log probability is the difference of a numerator and a constant
// that both grow like N log N, so formed as such it keeps about log10(N)
// fewer digits than its value deserves. Split every unit by its mark: the
// table is the sum over the three-way tables y (marked units y1 and unmarked
// y0 of each class and column) that add up to it, and one such y has the
// probability
//
//   P(y) = MH(y1) MH(y0) P_Z(u = row sums of y1),
//
// MH the multiple hypergeometric probability of a table given its margins
// and P_Z the law of the classes' marked counts u (the constant's terms over
// their sum). Take for y the anchors k_dj of the columns' own windows: the
// sum over the other y is then the product of the columns' window sums W_j
// relative to their anchors, and P_Z(u = K') the ratio of one term of the
// constant to the anchor term K of its own windows over their sum W:
//
//   P(table) = MH(within classes) MH(k) MH(x - k)
//              prod_d b(n_d, K'_d) / b(n_d, K_d) * prod_j W_j / W,
//
// b(n, k) the Binomial(n, p_d) density at the constant's tilt (any common
// tilt gives the same product, the tilts' sum being fixed at m). Every factor
// is a probability or a ratio near its peak, each Stirling term in it is
// small, and the leading terms cancel inside deviances
// bd0(x, M) = x log(x / M) + M - x, computed as Loader computes a binomial
// density, with x - M formed exactly (hypergeometric means are ratios of
// integers) or in extended precision (binomial means n p): the rounding of M
// would otherwise cost |x - M| eps, 1e-11 at a few sd of N = 2^31.
#include "engine_coefficients.h"

#include <cmath>
#include <unordered_map>
#include <vector>

#include "engine_densities.h"
#include "engine_windows.h"

namespace quarvel {

double log_table_probability_k(const count_t* cells, int rows, int cols, const count_t* marked,
                               const double* log_w) {
  const ProductTablesRelease release;
  const std::size_t R = static_cast<std::size_t>(rows), C = static_cast<std::size_t>(cols);
  std::vector<count_t> sizes(R, 0);
  count_t m = 0;
  for (std::size_t j = 0; j < C; ++j) {
    count_t cj = 0;
    for (std::size_t g = 0; g < R; ++g) {
      sizes[g] += cells[j * R + g];
      cj += cells[j * R + g];
    }
    if (marked[j] < 0 || marked[j] > cj) return kNegInf;
    m += marked[j];
  }
  ClassDesign total = make_design(sizes.data(), rows, m, log_w, ProductPath::Automatic);
  const std::size_t D = total.cls.size();
  // one log-odds among the occupied groups, or every unit alike: the marks
  // play no role and the cells follow the multiple hypergeometric law
  if (D <= 1 || m == 0 || m == total.N) return log_multi_hypergeometric(cells, rows, cols);
  // the cells of each class, and how its groups split them
  std::vector<count_t> X(D * C, 0), sub;
  long double lp = 0;
  for (std::size_t d = 0; d < D; ++d) {
    sub.clear();
    int members = 0;
    for (std::size_t g = 0; g < R; ++g)
      if (total.member[g] == static_cast<int>(d)) ++members;
    for (std::size_t j = 0; j < C; ++j)
      for (std::size_t g = 0; g < R; ++g)
        if (total.member[g] == static_cast<int>(d)) {
          X[j * D + d] += cells[j * R + g];
          if (members > 1) sub.push_back(cells[j * R + g]);
        }
    if (members > 1) lp += log_multi_hypergeometric(sub.data(), members, cols);
  }
  std::unordered_map<double, std::size_t> class_of;
  for (std::size_t d = 0; d < D; ++d) class_of.emplace(total.cls[d].log_w, d);
  // each column at its own anchors k (marked units per class), and its
  // window sum relative to them
  std::vector<count_t> k(D * C, 0), rest(D * C, 0), K(D, 0);
  for (std::size_t j = 0; j < C; ++j) {
    ClassDesign column = make_design(cells + j * R, rows, marked[j], log_w, ProductPath::Automatic);
    place_windows(column);
    for (const OddsClass& c : column.cls) k[j * D + class_of.at(c.log_w)] = c.anchor;
    lp += log_window_sum(column);
  }
  for (std::size_t i = 0; i < D * C; ++i) {
    rest[i] = X[i] - k[i];
    K[i % D] += k[i];
  }
  lp += log_multi_hypergeometric(k.data(), static_cast<int>(D), cols) +
        log_multi_hypergeometric(rest.data(), static_cast<int>(D), cols);
  // the constant's term at K over its anchors' term, and its window sum
  place_windows(total);
  lp -= log_window_sum(total);
  // The densities take the tilts t_d = v_d + s in extended precision, s from
  // the class with the most spread (whose tilt solve_tilt keeps to its last
  // bit). A rounded t_d would scale the ratio by e^((K'_d - K_d) error), and
  // K' - K reaches N; the error of each sum is exact (Knuth's two-sum) and
  // is added back, so only the common tilt's value is approximate, which
  // the product does not depend on.
  std::size_t pivot = 0;
  double best = kNegInf;
  for (std::size_t d = 0; d < D; ++d) {
    const double score = std::log(static_cast<double>(total.cls[d].size)) - std::fabs(total.cls[d].tilt);
    if (score > best) best = score, pivot = d;
  }
  const long double s = static_cast<long double>(total.cls[pivot].tilt) - total.cls[pivot].log_w;
  for (std::size_t d = 0; d < D; ++d) {
    const OddsClass& c = total.cls[d];
    if (K[d] == c.anchor) continue;
    const long double v = c.log_w, t = v + s, back = t - v;
    const long double error = (v - (t - back)) + (s - back);  // v + s - t, exactly
    lp += log_binomial_density(c.size, K[d], t) - log_binomial_density(c.size, c.anchor, t) +
          static_cast<long double>(K[d] - c.anchor) * error;
  }
  return static_cast<double>(lp);
}

}  // namespace quarvel

// The sums by parts in double: a large cell's partial sums in closed form,
// evaluated in double, its pick kept where a bound proves it the pick of
// the visit in `real`.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "sampler_cell.h"

namespace quarvel {
namespace sampler {

namespace {

// The sums by parts give any partial sum of a cell's weights in closed form.
// Evaluated in double, with the ratios of binomial coefficients as products
// of whole numbers instead of logarithms, one evaluation costs about what
// the quick visit pays for a hundred candidates. The cell's total costs two,
// a few more halve the range around the uniform's candidate, and the last
// short stretch is walked one candidate at a time. As in the quick visit, the pick
// is kept only where a bound on these sums and on the visit's own proves it
// the visit's; elsewhere the quick visit decides, with the same uniform. The
// cancellation of the one difference (kappa in SumsByParts) only widens the
// bound, so every cell whose kappa keeps it within the quick visit's own
// bound can go this way.

// The longest stretch walked after the halving. A probe costs about what a
// walk of a hundred candidates does (measured on 10 x 10 tables with margins
// 1e4: stretches of 32, 64, 128 and 256 took 0.148, 0.143, 0.136 and 0.132
// ms a table).
constexpr wide kDoubleSumsStretch = 256;

// Bounds on the log of a spread, C(cells - 1 + units, m) with m the smaller
// of cells - 1 and units, from (N / m)^m <= C(N, m) <= N^m / m! and m! >=
// sqrt(2 pi m) (m / e)^m: three logarithms where the exact log takes a
// series.
double log_weight_at_least(wide cells, wide units) {
  const wide m = std::min(cells - 1, units);
  if (m <= 0) return 0;
  const double mm = static_cast<double>(m);
  return mm * std::log(static_cast<double>(cells - 1 + units) / mm);
}
double log_weight_at_most(wide cells, wide units) {
  const wide m = std::min(cells - 1, units);
  if (m <= 0) return 0;
  const double mm = static_cast<double>(m);
  return mm * (1 + std::log(static_cast<double>(cells - 1 + units) / mm)) -
         0.5 * std::log(2 * 3.141592653589793 * mm);
}

class DoubleSums {
 public:
  DoubleSums(const CellState& s, std::vector<double>& work)
      : s_(s), b1_(s.below - 1), b2_(s.right - 1), k_(s.after - 1), d_(b1_ + b2_) {
    const std::size_t d = static_cast<std::size_t>(d_);
    const std::size_t b1 = static_cast<std::size_t>(b1_), b2 = static_cast<std::size_t>(b2_);
    work.resize(4 * (d + 2) + b1 + b2 + 2);
    inv_k_ = work.data();          // 1 / (k - 1 - i), i <= d
    inv_small_ = inv_k_ + d + 1;   // 1 / (l + 1), l < b1
    inv1_ = inv_small_ + b1 + 1;   // 1 / (c - x + j), j = 1 .. d + 1
    inv2_ = inv1_ + d + 2;         // 1 / (r - x + t + 1), t <= b2
    gamma_ = inv2_ + b2 + 1;       // gamma_i, i <= d
    for (wide i = 0; i <= d_; ++i) inv_k_[i] = 1 / static_cast<double>(k_ - 1 - i);
    for (wide l = 0; l < b1_; ++l) inv_small_[l] = 1 / static_cast<double>(l + 1);
  }

  // What one evaluation of tail_over_weight and weight_ratio costs, in
  // candidates of the quick visit (measured: the first cell of a 10 x 10
  // table with margins 1e4, 105 here, takes about 120 ns, the quick visit
  // about 1.3 ns a candidate).
  static wide probe_cost(const CellState& s, wide spread_apart) {
    const wide b1 = s.below - 1, b2 = s.right - 1;
    return 8 + (b1 + b2 + std::min(s.after - 1, spread_apart)) / 2 + (b1 + 1) * (b2 + 1) / 2;
  }

  // Roundings of one tail_over_weight: 9 d + 5 in a term, one a term in
  // their sum.
  double tail_roundings() const {
    return static_cast<double>(9 * d_ + 5 + (b1_ + 1) * (b2_ + 1));
  }
  // Roundings of one weight_ratio: two a factor, two to combine the three.
  double ratio_roundings(wide x) const {
    const wide apart = s_.upper - x;
    return static_cast<double>(2 * (std::min(b1_, apart) + std::min(b2_, apart) +
                                    std::min(k_, apart)) + 2);
  }

  // A(x) / w(x) (see SumsByParts), every term positive: the reciprocals are
  // formed once each, so a term costs multiplications only. A term carries
  // at most 9 d + 5 roundings: gamma_(l+t) 3 (l + t) + 2, U 3 a step in t and
  // in l, V 3 a step, the binomial 3 a step in l, and 3 for the product.
  double tail_over_weight(wide x) {
    const double m1 = static_cast<double>(s_.c - x), m2 = static_cast<double>(s_.r - x);
    const double n = static_cast<double>(k_ + s_.left - x), k = static_cast<double>(k_);
    for (wide j = 1; j <= d_ + 1; ++j) inv1_[j] = 1 / (m1 + static_cast<double>(j));
    for (wide t = 0; t <= b2_; ++t) inv2_[t] = 1 / (m2 + static_cast<double>(t + 1));
    gamma_[0] = n * inv_k_[0];
    for (wide i = 1; i <= d_; ++i)
      gamma_[i] = gamma_[i - 1] * (n - k + static_cast<double>(i)) * inv_k_[i];
    double sum = 0, u0 = 1, v = 1;
    for (wide t = 0; t <= b2_; ++t) {
      double u = u0, binom = 1;  // U_l(t) and C(l + t, l) at l = 0
      for (wide l = 0;; ++l) {
        sum += binom * u * v * gamma_[l + t];
        if (l == b1_) break;
        u = u * static_cast<double>(b1_ - l) * inv1_[t + l + 1];
        binom = binom * static_cast<double>(l + t + 1) * inv_small_[l];
      }
      u0 = u0 * (m1 + static_cast<double>(t + 1 + b1_)) * inv1_[t + 1];
      v = v * static_cast<double>(b2_ - t) * inv2_[t];
    }
    return sum;
  }

  // w(x) / w(upper) for x < upper, as m 2^e with m in [0.5, 1): the three
  // ratios of binomial coefficients, each a product of (top - i) / (bottom -
  // i) over its factors, whole numbers below 2^53 and exact. A ratio of
  // C(N + a, j) over C(N, j) is also that of C(N + a, a) over C(N + a - j, a),
  // so it takes the fewer of j and a factors: probes near `upper` are cheap.
  void weight_ratio(wide x, double& m, wide& e) const {
    const wide apart = s_.upper - x;
    double m1, m2, m3;
    wide e1, e2, e3;
    ratio_of_choose(b1_ + s_.c - x, apart, b1_, m1, e1);
    ratio_of_choose(b2_ + s_.r - x, apart, b2_, m2, e2);
    ratio_of_choose(k_ + s_.left - x, apart, k_, m3, e3);
    int e0 = 0;
    m = std::frexp(m1 * m2 / m3, &e0);
    e = e1 + e2 - e3 + e0;
  }

 private:
  // C(top, j) / C(top - apart, j) as m 2^e. The factors are multiplied in
  // blocks of 16, whose products (factors below 2^34) stay inside the double
  // range, in four independent chains to a side (two lanes of SSE2 each
  // where it is there, the same operations in the same order either way);
  // each block then costs one division and one product, so a factor costs
  // two roundings all told.
  static void ratio_of_choose(wide top, wide apart, wide j, double& m, wide& e) {
    m = 1;
    e = 0;
    if (apart == 0 || j == 0) return;
    wide bottom = top - apart;
    wide count = j;
    if (apart < j) {  // C(top, j) / C(top - apart, j) = C(top, apart) / C(top - j, apart)
      bottom = top - j;
      count = apart;
    }
    // factors top - f and bottom - f, whole numbers below 2^53: exact
    double t = static_cast<double>(top), b = static_cast<double>(bottom);
    for (wide i = 0; i < count; i += 16) {
      const wide in_block = std::min<wide>(count - i, 16);
      double up[4] = {1, 1, 1, 1}, down[4] = {1, 1, 1, 1};
      wide f = 0;
#ifdef __SSE2__
      __m128d up01 = _mm_set1_pd(1), up23 = up01, down01 = up01, down23 = up01;
      __m128d tv = _mm_set_pd(t - 1, t), bv = _mm_set_pd(b - 1, b);
      const __m128d two = _mm_set1_pd(2), four = _mm_set1_pd(4);
      for (; f + 4 <= in_block; f += 4) {
        up01 = _mm_mul_pd(up01, tv);
        up23 = _mm_mul_pd(up23, _mm_sub_pd(tv, two));
        down01 = _mm_mul_pd(down01, bv);
        down23 = _mm_mul_pd(down23, _mm_sub_pd(bv, two));
        tv = _mm_sub_pd(tv, four);
        bv = _mm_sub_pd(bv, four);
      }
      _mm_storeu_pd(up, up01);
      _mm_storeu_pd(up + 2, up23);
      _mm_storeu_pd(down, down01);
      _mm_storeu_pd(down + 2, down23);
#endif
      for (; f < in_block; ++f) {
        up[f & 3] *= t - static_cast<double>(f);
        down[f & 3] *= b - static_cast<double>(f);
      }
      t -= static_cast<double>(in_block);
      b -= static_cast<double>(in_block);
      int shift = 0;
      m = std::frexp(m * (((up[0] * up[1]) * (up[2] * up[3])) /
                          ((down[0] * down[1]) * (down[2] * down[3]))), &shift);
      e += shift;
    }
  }

  const CellState& s_;
  const wide b1_, b2_, k_, d_;
  double *inv_k_ = nullptr, *inv_small_ = nullptr, *inv1_ = nullptr, *inv2_ = nullptr,
         *gamma_ = nullptr;
};

}  // namespace

// Whether a cell is left to the double sums: cells of the quick visit's size
// whose few evaluations and short walk cost well under a visit of every
// candidate. Cells with no cell below or none to the right are forced.

bool double_summable(const CellState& s, const DrawPolicy& policy) {
  const wide candidates = s.upper - s.lower + 1;
  // the stretch alone must cost under half the cell: most cells stop here
  if (candidates < 2 * kDoubleSumsStretch || candidates > kQuickVisitMost) return false;
  if (!policy.double_sums || s.below < 1 || s.right < 1) return false;
  wide halvings = 0;
  for (wide v = candidates / kDoubleSumsStretch; v > 0; v >>= 1) ++halvings;
  const wide probe = DoubleSums::probe_cost(s, candidates);
  return (2 + halvings) * probe + kDoubleSumsStretch <= candidates / 2;
}

// The pick of a cell from its sums in double, for the uniform u, where it is
// proved to be the visit's pick; its factor a quotient of doubles, whose log
// in double loses nothing.
bool try_double_sums(const CellState& cell, real u, Scratch& s, CellPick& pick) {
  if (!double_summable(cell, s.policy)) return false;
  static const double log_floor = std::log(static_cast<double>(kSamplerWeightFloor));
  constexpr double eps = std::numeric_limits<double>::epsilon();
  DoubleSums sums(cell, s.sum_terms);
  const wide lo = cell.lower, hi = cell.upper, n = hi - lo;
  // the sums before lower, A(lower - 1), and the total, in units of w(upper)
  double m_low = 0;
  wide e_low = 0;
  sums.weight_ratio(lo - 1, m_low, e_low);
  const double a_low = std::ldexp(sums.tail_over_weight(lo - 1) * m_low, static_cast<int>(e_low));
  const double a_high = sums.tail_over_weight(hi);  // w(upper) / w(upper) = 1
  const double total = a_high - a_low;
  s.poll.add(n + 1);
  // A partial sum is off by at most e_sum of the total, e_sum = 1.01 kappa
  // gamma(t + r + 1) + eps (inst/design/sampler-bounds.md, "The sums in
  // double").
  const double kappa = (a_high + a_low) / total;
  const double roundings = sums.tail_roundings() + sums.ratio_roundings(lo - 1) + 1;
  const double e_sum = 1.01 * kappa * rounding_bound(roundings, eps) + eps;
  // Kept only where no worse than the quick visit's own bound for the cell
  const double g_quick = quick_share_bound(static_cast<double>(n));
  if (!(total >= 1) || !(2.0001 * e_sum <= g_quick)) return false;
  // The visit's floors move its shares by at most `floors` = 1.001 (n + 1)
  // floors over the total (sampler-bounds.md): bounded first from three
  // logarithms, from the exact logs of the spreads only where that is not
  // enough.
  const double log_excess = std::log(static_cast<double>(n + 1)) - std::log(total);
  double log_w_high = log_weight_at_least(cell.below, cell.c - hi) +
                      log_weight_at_least(cell.right, cell.r - hi) -
                      log_weight_at_most(cell.after, cell.left - hi) - log_floor;
  bool exact_log = false;
  const auto exact_log_w_high = [&] {
    exact_log = true;
    log_w_high = static_cast<double>(s.log_spreads(cell.below, cell.c - hi) +
                                     s.log_spreads(cell.right, cell.r - hi) -
                                     s.log_spreads(cell.after, cell.left - hi)) -
                 log_floor;
  };
  constexpr double kNegligibleFloors = 1.0 / 1099511627776.0 / 1099511627776.0;  // 2^-80
  if (!(log_excess - log_w_high <= std::log(kNegligibleFloors))) exact_log_w_high();
  // (n + 1) floors over the total, with room for the rounding of the logs
  const double floors = 1.001 * std::exp(log_excess - log_w_high);
  if (!(floors <= 1e-15)) return false;

  // Halve the range around the uniform's candidate: (a, b] holds it, the
  // partial sum through a known, down to a stretch of kDoubleSumsStretch.
  const double target = static_cast<double>(u) * total;
  wide a = lo - 1, b = hi;
  double sum_a = 0, m_a = m_low;
  wide e_a = e_low;
  double ratio_roundings_a = sums.ratio_roundings(lo - 1);
  while (b - a > kDoubleSumsStretch) {
    const wide mid = a + (b - a) / 2;
    double m_mid = 0;
    wide e_mid = 0;
    sums.weight_ratio(mid, m_mid, e_mid);
    const double a_mid = std::ldexp(sums.tail_over_weight(mid) * m_mid, static_cast<int>(e_mid));
    const double sum_mid = a_mid - a_low;
    if (target <= sum_mid) {
      b = mid;
    } else {
      a = mid;
      sum_a = sum_mid;
      m_a = m_mid;
      e_a = e_mid;
      ratio_roundings_a = sums.ratio_roundings(mid);
    }
  }
  // Walk the stretch: each weight from the last by one ratio (step_ratio, 5
  // roundings) and one product; the first from the probe's ratio.
  const double b1 = static_cast<double>(cell.below - 1), b2 = static_cast<double>(cell.right - 1);
  const double a1 = static_cast<double>(cell.after - 1);
  // A weight under the double range is off by at most 2^-1074 a step,
  // nothing against a total of at least 1.
  double v = std::ldexp(m_a, static_cast<int>(std::max<wide>(e_a, -1100)));
  double sum = sum_a, before = sum_a;
  wide at = a;
  bool reached = false;
  while (at < b) {
    const double c = static_cast<double>(cell.c - at), r = static_cast<double>(cell.r - at);
    const double l = static_cast<double>(cell.left - at);
    v *= step_ratio(c, r, l, b1, b2, a1);
    ++at;
    before = sum;
    sum += v;
    if (target <= sum) {
      reached = true;
      break;
    }
  }
  const double weight = v;
  if (!reached && at != hi) return false;
  // the pick's weight must stand clear of the floor, as the visit's is
  if (!(std::log(weight) + log_w_high > 1) && !exact_log) exact_log_w_high();
  if (!(std::log(weight) + log_w_high > 1)) return false;

  // g = 2.0001 (e_sum + gamma(r_a + 7 W + 8) + floors) + 4 eps, W the
  // candidates walked (sampler-bounds.md); the visit's shares within dv.
  const double walked = static_cast<double>(at - a);
  const double g = 2.0001 * (e_sum + rounding_bound(ratio_roundings_a + 7 * walked + 8, eps) + floors) +
                   4 * eps;
  const double dv = visit_share_bound(static_cast<double>(n));
  const double ud = static_cast<double>(u);
  const bool below = at == lo || before / total + g + dv < ud;
  const bool reaches = at == hi || sum / total - g - dv >= ud;
  if (!below || !reaches || !s.policy.keep_double_picks) return false;
  const real factor = static_cast<real>(total) / static_cast<real>(weight);
  pick = {at, factor, std::log(static_cast<double>(factor))};
  return true;
}

}  // namespace sampler
}  // namespace quarvel

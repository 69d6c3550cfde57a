// The sums by parts in `real`: a cell of any shape drawn from closed-form
// sums of its weights, where their rounding stays within the visit's own.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "sampler_cell.h"

namespace quarvel {
namespace sampler {

namespace {

// With B1 = below - 1, B2 = right - 1, k = after - 1 and Q_B(m) = C(m + B, B), a
// candidate x weighs w(x) = P(x) g(x): P(x) = Q_B1(c - x) Q_B2(r - x), a
// polynomial of degree d = B1 + B2, and g(x) = 1 / C(k + left - x, k). Let
// A(x) be the sum of P g over every integer up to x, the candidates and the
// virtual ones below `lower` where both are extended as they are written
// (it converges: after >= below + right + 1, so d <= k - 2). Summing by parts
// d + 1 times (each step trades g for its sum up to x, which telescopes into
// the same form with k one less, and P for its difference, one degree less)
// gives A in closed form:
//
//   A(x) / w(x) = sum over l <= B1, s <= B2 of C(l + s, l) U_l(s) V_s gamma_{l+s},
//   U_l(s) = Q_{B1-l}(c - x + l + s) / Q_B1(c - x), V_s = Q_{B2-s}(r - x + s) / Q_B2(r - x),
//   gamma_i = (n / (k - i - 1)) prod_{t <= i} (n - k + t) / (k - t), n = k + left - x,
//
// every term positive (the differences of P alternate in sign as the sums
// of g do). The candidates' partial sums are A(X) - A(lower - 1): the only
// difference taken, whose loss is at most kappa = (A(upper) + A(lower - 1)) /
// (A(upper) - A(lower - 1)) times the terms' own rounding. The weights are
// compared through w(x) / w(upper), a ratio of binomial coefficients, so no
// log of a large coefficient enters a share. A cell goes this way only when
// the error of its shares stays within the visit's own rounding (below) and
// the 1e-300 floor cannot matter (all floors together below 2^-64 of the
// sum); otherwise it is visited as always, drawing the same uniform.

// The error of a share, in units of `real`, is at most kappa (k + 3d + 8 +
// M), M the largest log ratio of the weights (inst/design/sampler-bounds.md,
// "The sums by parts in the extended type"): the cell is summed only where
// that stays within R units, the visit's own, and within max_share_error().
real max_share_error() { return extended_arithmetic() ? real(1 << 20) : real(1 << 12); }

class SumsByParts {
 public:
  SumsByParts(const CellState& s, Scratch& sc)
      : s_(s), sc_(sc), b1_(s.below - 1), b2_(s.right - 1), k_(s.after - 1),
        gamma_(static_cast<std::size_t>(b1_ + b2_ + 1)) {}

  // Prepares the sums; false where the cell must be visited instead.
  bool ready() {
    static const real log_floor = std::log(static_cast<real>(kSamplerWeightFloor));
    log_top_ = log_tail(s_.upper);
    const real delta = log_tail(s_.lower - 1) - log_top_;  // log(A(lower - 1) / A(upper))
    base_ = std::exp(delta);
    total_ = -std::expm1(delta);  // the candidates' sum over A(upper)
    const wide x = s_.lower - 1, up = s_.upper;
    const real largest_log = log_choose_ratio(b1_ + s_.c - x, b1_ + s_.c - up, b1_, sc_.poll) +
                             log_choose_ratio(b2_ + s_.r - x, b2_ + s_.r - up, b2_, sc_.poll) +
                             log_choose_ratio(k_ + s_.left - x, k_ + s_.left - up, k_, sc_.poll);
    const real units = (1 + base_) / total_ *
                       static_cast<real>(k_ + 3 * (b1_ + b2_) + 8 + largest_log);
    const real candidates = static_cast<real>(s_.upper - s_.lower + 1);
    if (!(units <= std::min(candidates, max_share_error()))) return false;
    log_total_ = log_top_ + std::log(total_);  // log(sum / w(upper))
    log_w_upper_ = sc_.log_spreads(s_.below, s_.c - s_.upper) +
                   sc_.log_spreads(s_.right, s_.r - s_.upper) -
                   sc_.log_spreads(s_.after, s_.left - s_.upper);
    return std::isfinite(log_total_) && std::isfinite(log_w_upper_) &&
           std::log(candidates) + log_floor + 64 * std::log(real(2)) <= log_w_upper_ + log_total_;
  }

  CellPick pick(real u) {
    wide a = s_.lower, b = s_.upper;
    while (a < b) {
      const wide mid = a + (b - a) / 2;
      if (u <= (std::exp(log_tail(mid) - log_top_) - base_) / total_) b = mid; else a = mid + 1;
    }
    static const real log_floor = std::log(static_cast<real>(kSamplerWeightFloor));
    const real log_ratio = log_weight_ratio(a);  // log(w(a) / w(upper))
    // a weight under the floor counts as the floor (a draw of probability
    // below 2^-64 here)
    const real log_factor = log_w_upper_ + log_ratio > log_floor
                                ? log_total_ - log_ratio
                                : log_w_upper_ + log_total_ - log_floor;
    return pick_from_log(a, log_factor);
  }

 private:
  // log(w(x) / w(upper)) for x <= upper
  real log_weight_ratio(wide x) {
    const wide up = s_.upper;
    return log_choose_ratio(b1_ + s_.c - x, b1_ + s_.c - up, b1_, sc_.poll) +
           log_choose_ratio(b2_ + s_.r - x, b2_ + s_.r - up, b2_, sc_.poll) -
           log_choose_ratio(k_ + s_.left - x, k_ + s_.left - up, k_, sc_.poll);
  }

  // log(A(x) / w(upper))
  real log_tail(wide x) {
    const real m1 = static_cast<real>(s_.c - x), m2 = static_cast<real>(s_.r - x);
    const real n = static_cast<real>(k_ + s_.left - x), kk = static_cast<real>(k_);
    const wide d = b1_ + b2_;
    gamma_[0] = n / (kk - 1);
    for (wide i = 1; i <= d; ++i)
      gamma_[i] = gamma_[i - 1] * (n - kk + static_cast<real>(i)) / (kk - static_cast<real>(i) - 1);
    real sum = 0, u0 = 1, v = 1;
    for (wide t = 0; t <= b2_; ++t) {
      const real st = static_cast<real>(t);
      real u = u0, binom = 1;  // U_l(t) and C(l + t, l) at l = 0
      for (wide l = 0;; ++l) {
        sum += binom * u * v * gamma_[l + t];
        if (l == b1_) break;
        const real sl = static_cast<real>(l);
        u = u * static_cast<real>(b1_ - l) / (m1 + st + sl + 1);
        binom = binom * (sl + st + 1) / (sl + 1);
      }
      u0 = u0 * (m1 + st + 1 + static_cast<real>(b1_)) / (m1 + st + 1);
      v = v * static_cast<real>(b2_ - t) / (m2 + st + 1);
    }
    sc_.poll.add((b1_ + 1) * (b2_ + 1));
    return std::log(sum) + log_weight_ratio(x);
  }

  const CellState& s_;
  Scratch& sc_;
  const wide b1_, b2_, k_;
  std::vector<real> gamma_;
  real log_top_ = 0, base_ = 0, total_ = 1, log_total_ = 0, log_w_upper_ = 0;
};

// Whether a cell of any shape is worth its sums: about log2(R) evaluations of
// A, each about (after + below + right) divisions for the weight ratio and
// 2 (below x right) for the terms, against the visit's 1.5 R steps; against
// R / 4 of them where the quick visit takes the cell (measured: on 10 x 10
// tables with margins 1e4 the sums took 40% longer than the quick visit,
// with margins 1e5 they took half as long).
bool summable(const CellState& s, const DrawPolicy& policy) {
  const wide candidates = s.upper - s.lower + 1;
  // the sums need a cell below and one to the right (the last row and column
  // are forced where the totals agree, as the callers check)
  if (s.below < 1 || s.right < 1 || candidates < policy.closed_forms_from) return false;
  wide bisections = 0;
  for (wide v = candidates; v > 0; v >>= 1) ++bisections;
  const wide per_evaluation = s.after + s.below + s.right + 2 * s.below * s.right;
  const bool quick_kept = policy.quick_visit && policy.keep_double_picks;
  const wide visit_cost = candidates <= kQuickVisitMost && quick_kept ? 4 : 1;
  return per_evaluation * (bisections + 2) * visit_cost <= candidates;
}

}  // namespace

bool try_sums_by_parts(const CellState& cell, real u, Scratch& s, CellPick& pick) {
  if (left_to_double_sums(cell, s.policy) || !summable(cell, s.policy)) return false;
  SumsByParts sums(cell, s);
  if (!sums.ready()) return false;
  s.poll.add(cell.upper - cell.lower + 1);
  pick = sums.pick(u);
  return true;
}

}  // namespace sampler
}  // namespace quarvel

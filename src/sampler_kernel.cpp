#include "sampler_kernel.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "core_counting.h"
#include "sampler_cell.h"

namespace quarvel {
namespace sampler {

namespace {

using quarvel::kRisingDirectFactors;
using quarvel::kRisingStirlingFrom;
using quarvel::kSamplerRescaleBits;
using quarvel::kSamplerWeightFloor;

// Where `real` is x87 long double its range reaches 2^16383, and the weights
// need nothing more; where it is double they must stay inside 2^1023.
constexpr bool kExtendedRange =
    std::numeric_limits<real>::max_exponent > std::numeric_limits<double>::max_exponent;

}  // namespace

// A candidate's weight far below the floor is rescaled by this power of two:
// kSamplerRescaleBits (8192) in long double; half the exponent range (512)
// where `real` is double, so that a rescaled value, times a ratio within 2^62
// of 1, stays normal, and exp of a log weight below 512 log 2 stays finite.
// Under valgrind, long double is computed with the range of double although
// the type says otherwise, and 2^8192 is out of range: there the levels of
// double serve, found once by trying the range.
int rescale_bits() {
  static const int bits = [] {
    constexpr int declared = std::min(kSamplerRescaleBits, std::numeric_limits<real>::max_exponent / 2);
    // 2^1000 squared is exact in long double and out of range in double
    // (where valgrind gives the largest long double, not infinity)
    volatile real x = std::ldexp(real(1), 1000);
    const real square = x * x;
    return square / x == x ? declared : std::numeric_limits<double>::max_exponent / 2;
  }();
  return bits;
}

// --- binomial coefficients ----------------------------------------------------

// n choose m by the multiplicative rule, on 64-bit arguments: the counts formed
// from margins (cells after this one plus units left) can pass the int range
// even when the total does not.
// Where long double has only the range of double at run time (valgrind), a
// product past that range does not become infinity but the largest long
// double, which the next division brings back to a finite and wrong value,
// and which std::isfinite takes for finite. There the rule stops at the range
// of double and reports an overflow, which its callers test by
// within_range and handle as they handle a true one: from the other side
// (choose_extended) or from logs (GoodCell).
namespace {

bool narrow_range() {
  static const bool narrow = kExtendedRange && rescale_bits() < kSamplerRescaleBits;
  return narrow;
}

}  // namespace

// Whether `real` computes with the x87's range and precision at run time: not
// in the double build, nor under valgrind, which computes long double as
// double. Where it does not, the visit takes the compensated steps and sums
// of the double build, which keep it within 1e-12 of the x87 visit.
bool extended_arithmetic() {
  static const bool extended = kExtendedRange && !narrow_range();
  return extended;
}

namespace {

real choose_multiplicative(wide n, wide m) {
  static const real top = static_cast<real>(std::numeric_limits<double>::max());
  const bool narrow = narrow_range();
  real x = 1;
  for (wide i = 1; i <= m; ++i) {
    x = x * static_cast<real>(n + 1 - i);
    if (narrow && !(x <= top)) return std::numeric_limits<real>::infinity();
    x = x / static_cast<real>(i);
  }
  return x;
}

real rising_product(wide a, wide k) {
  real p = 1;
  for (wide i = 0; i < k; ++i) p *= static_cast<real>(a + i);
  return p;
}

// log(a (a + 1) ... (a + k - 1)) = log Gamma(a + k) - log Gamma(a), for a >= 1.
// lgamma itself is no use here: at a near 2^31 its value is about 4e10, whose
// last bit is worth 4e-9, while the difference wanted can be a few units.
real log_rising(wide a, wide k) {
  if (k <= kRisingDirectFactors) return std::log(rising_product(a, k));
  if (a < kRisingStirlingFrom) {
    // the first factors directly (fewer than 32, each below 64), until the
    // series is accurate
    const wide d = std::min(k, kRisingStirlingFrom - a);
    return std::log(rising_product(a, d)) + log_rising(a + d, k - d);
  }
  // Stirling: log Gamma(x) = (x - 1/2) log x - x + log(2 pi) / 2 + S(x), and
  // the difference at w = a + k and z = a regrouped so that nothing of the
  // size of w log w is formed and cancelled: (z - 1/2) log1p(k / z) + k log w
  // - k + S(w) - S(z).
  const real z = static_cast<real>(a), kk = static_cast<real>(k);
  const real w = z + kk;
  return (z - real(0.5)) * std::log1p(kk / z) + kk * std::log(w) - kk + stirling_series(w) - stirling_series(z);
}

}  // namespace


// The multiplicative rule passes through C(n, i) for every i up to m, so for
// m above n / 2 it climbs over C(n, n / 2) and can overflow although C(n, m)
// itself is modest (C(40002, 40000) is about 8e8, C(40002, 20001) about
// 1e12040). Only then is the coefficient formed from the other side, whose
// intermediates never exceed the result; everywhere else the bits are those
// of the rule.
bool within_range(real v) {
  static const real top = static_cast<real>(std::numeric_limits<double>::max());
  return std::isfinite(v) && (!narrow_range() || v <= top);
}

real choose_extended(wide n, wide m) {
  if (n < 0 || m < 0 || m > n) return 0;
  const real x = choose_multiplicative(n, m);
  if (within_range(x) || n - m >= m) return x;  // a true overflow stays +Inf
  return choose_multiplicative(n, n - m);
}

// Ways to spread `units` over `cells` cells, margins aside: C(cells - 1 + units,
// units). 0 for no cells, even with nothing to spread (C(-1, 0) is 0).
real spread(wide cells, wide units) {
  return choose_extended(cells - 1 + units, units);
}

// log of spread(cells, units) for cells >= 1: C(n, m) with n = cells - 1 +
// units is the rising product of its m largest factors over m!, m the smaller
// of cells - 1 and units, so the work is bounded whatever the margins.
real log_spread(wide cells, wide units) {
  const wide m = std::min(cells - 1, units);
  const wide n = cells - 1 + units;
  return log_rising(n - m + 1, m) - log_rising(1, m);
}

// log_spread for the margins of one call. Small totals are the common case,
// and there the logs and series of log_spread cost more than the candidates
// of a cell: log C(n, m) is then read as LF(n) - LF(m) - LF(n - m) from log
// factorials computed once per call (lgamma, each good to a few units in the
// last place of a value below 8e5, so the difference to about 1e-13). Only
// the scale of a cell's weights comes from here, and that matters only
// against the 1e-300 floor. Larger totals take log_spread directly.
LogSpreads::LogSpreads(wide cells, wide total)
    : log_factorial_(cells + total + 1 <= quarvel::kLogFactorialTableCap ? cells + total : -1,
                     quarvel::kLogFactorialTableCap) {}

real LogSpreads::operator()(wide cells, wide units) {
  const wide n = cells - 1 + units;
  // In double, log factorials near 1e4 carry 1e-12 of rounding, which the
  // difference keeps; log_spread forms the difference without them.
  if (!extended_arithmetic() || !log_factorial_.holds(n)) return log_spread(cells, units);
  return log_factorial_.log_choose(n, units);
}

// log(C(big, j) / C(small, j)) for big >= small >= j >= 1: the sum over i < j
// of log1p(q_i), q_i = (big - small) / (small - i). The product of the 1 + q_i
// less 1 is carried as p <- p + q_i (1 + p), all terms positive, and its
// log1p taken once per block of factors: relative accuracy of a few units
// whatever the size of q_i, with one division per factor instead of one
// logarithm. Blocks end before p passes 2^64 (a factor is below 2^32), far
// inside the range of double.
real log_choose_ratio(wide big, wide small, wide j, quarvel::WorkBudget& poll) {
  static const real block_top = std::ldexp(real(1), 64);
  const real d = static_cast<real>(big - small);
  real sum = 0, p = 0;
  for (wide i = 0; i < j; ++i) {
    p += d / static_cast<real>(small - i) * (1 + p);
    if (p >= block_top) {
      sum += std::log1p(p);
      p = 0;
    }
  }
  poll.add(j);
  return sum + std::log1p(p);
}

namespace {

// The ways the policy names, in the library's order: the closed forms in
// `real` first (they leave to the sums in double the cells those take),
// then the sums in double, then the quick visit.
std::vector<TryPick> strategies_of(const DrawPolicy& policy) {
  std::vector<TryPick> ways = {&try_telescoping, &try_sums_by_parts};
  if (policy.double_sums) ways.push_back(&try_double_sums);
  if (policy.quick_visit) ways.push_back(&try_quick_visit);
  return ways;
}

}  // namespace

Scratch::Scratch(const std::vector<int>& row_sums, const std::vector<int>& col_sums,
                 const DrawSource& source, const DrawPolicy& policy)
    : uniform(source.uniform),
      poll(sampler_budget(source)),
      policy(policy),
      strategies(strategies_of(policy)),
      log_spreads(static_cast<wide>(row_sums.size()) * static_cast<wide>(col_sums.size()), [&] {
        wide total = 0;
        for (int v : row_sums) total += v;
        return total;
      }()) {}

// Draws one table with the given (checked) margins. `cells`, when not null, is
// an nrows x ncols column-major matrix that receives the table.
//
// Cells are visited column by column, top to bottom. A cell's candidates are
// the values that leave the rows below able to complete its column; with
// consistent margins there is at least one, and the last row of a column and
// the whole last column are forced. Each cell draws one uniform, and picks
// the first candidate whose cumulative share of the weights reaches it
// (WeightedSample's rule); its factor of the weight is the sum of the weights
// over the weight of the pick. The ways of the policy are offered the cell
// in turn, and the visit of every candidate in `real` decides where they all
// decline: the same rule for the same uniform, a pick of the closed forms
// differing only where the uniform lies within rounding of a boundary, a
// pick of the ways in double never.
TableWeight draw_table(const std::vector<int>& row_sums, const std::vector<int>& col_sums,
                       int* cells, Scratch& s) {
  s.rows = row_sums;
  s.cols = col_sums;
  std::vector<int>& rows = s.rows;
  std::vector<int>& cols = s.cols;
  const int nrows = static_cast<int>(rows.size());
  const int ncols = static_cast<int>(cols.size());
  wide left = 0;  // the total still to place
  for (int v : rows) left += v;
  TableWeight tw{1, 0};
  s.poll.tick();  // a table without cells is work too: 1e8 of them take seconds
  for (int j = 0; j < ncols; ++j) {
    wide below_sum = left;  // what the rows below the current one hold
    for (int i = 0; i < nrows; ++i) {
      below_sum -= rows[i];
      const wide c = cols[j];
      CellState cell{std::max<wide>(0, c - below_sum), std::min<wide>(rows[i], c), c, rows[i], left,
                     nrows - 1 - i, ncols - 1 - j,
                     (nrows - 1 - i) + static_cast<wide>(nrows) * (ncols - 1 - j)};
      wide x = cell.lower;
      if (cell.lower == cell.upper) {
        // one candidate: drawn with probability 1, the weight unchanged
        s.uniform();
        s.poll.tick();
      } else {
        // drawn before the weights: one uniform a cell, whichever way picks
        const real u = s.uniform();
        CellPick pick{0, 1, 0};
        bool picked = false;
        for (TryPick try_pick : s.strategies)
          if ((picked = try_pick(cell, u, s, pick))) break;
        if (!picked) pick = visit_pick(cell, u, s);
        x = pick.x;
        tw.weight = pick.factor * tw.weight;
        tw.log_weight += pick.log_factor;
      }
      rows[i] -= static_cast<int>(x);
      cols[j] -= static_cast<int>(x);
      left -= x;
      if (cells) cells[static_cast<std::size_t>(j) * nrows + i] = static_cast<int>(x);
    }
  }
  return tw;
}

}  // namespace sampler
}  // namespace quarvel

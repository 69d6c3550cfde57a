#include "sampler_kernel.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "core_counting.h"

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

// 2^-64: the unit in which a cell's weights are summed, in floors (see
// CandidateWeights). 2^64 is exact in double.
constexpr real kWeightUnit = real(1) / real(18446744073709551616.0);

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
bool narrow_range() {
  static const bool narrow = kExtendedRange && rescale_bits() < kSamplerRescaleBits;
  return narrow;
}

// Whether `real` computes with the x87's range and precision at run time: not
// in the double build, nor under valgrind, which computes long double as
// double. Where it does not, the visit takes the compensated steps and sums
// of the double build, which keep it within 1e-12 of the x87 visit.
bool extended_arithmetic() {
  static const bool extended = kExtendedRange && !narrow_range();
  return extended;
}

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

// Cells with fewer candidates than this keep their weights from the summing
// pass for the pick (64 KiB of long double at most).
constexpr wide kKeptCandidates = 4096;

// log factorials are at least 0, so a negative value marks one not formed yet
constexpr real kNotComputed = -1;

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
    : lf_(cells + total + 1 <= quarvel::kLogFactorialTableCap
              ? static_cast<std::size_t>(cells + total + 1) : 0,
          kNotComputed) {}

real LogSpreads::operator()(wide cells, wide units) {
  const wide n = cells - 1 + units;
  // In double, log factorials near 1e4 carry 1e-12 of rounding, which the
  // difference keeps; log_spread forms the difference without them.
  if (!extended_arithmetic() || static_cast<std::size_t>(n) >= lf_.size()) return log_spread(cells, units);
  return log_factorial(n) - log_factorial(units) - log_factorial(cells - 1);
}

real LogSpreads::log_factorial(wide n) {
  real& v = lf_[static_cast<std::size_t>(n)];
  if (v == kNotComputed) v = std::lgamma(static_cast<real>(n) + 1);
  return v;
}

namespace {

// --- the proposal of one cell ---------------------------------------------------

// What a cell's candidates depend on: what is left of its column (c), of its
// row (r) and in total (left) before the candidate is placed, and how many
// empty cells stay below it, to its right in its row, and after it in all.
struct CellState {
  wide lower, upper;
  wide c, r, left;
  wide below, right, after;
};

// The floored proposal weights of a cell's candidates lower, lower + 1, ...,
// upper, one after the other, each from the last by one ratio: placing one
// unit more leaves one unit less in the column, the row and the total, and the
// three spreads of the weight (column below, row to the right, all later
// cells) change by the factors (c - x) / (below - 1 + c - x), (r - x) /
// (right - 1 + r - x) and (after - 1 + left - x) / (left - x). Only the first
// candidate's weight is formed from its spreads, in logs, so the work per
// candidate is constant and nothing overflows.
//
// Weights are kept in units of the floor, where only their ratios matter and
// the floor is 1. Far below the floor the running value is rescaled by exact
// powers of two (its "level"), so it neither underflows nor loses the
// precision it needs to climb back over the floor later in the cell. Only
// cells with at least two candidates come here: they have cells below and to
// the right (the last row of a column and the last column are forced), so
// every spread is at least 1 and every ratio is defined.
//
// A weight is at most 1 (1e300 floors): the ways to fill the cells below and
// to the right of the cell, each filling extended by putting the rest of the
// total in one further cell, are distinct ways to fill all later cells. A
// cell has fewer than 2^31 candidates, so their sum stays below 2^31 * 1e300
// floors, which passes the double range; weights are therefore handed out in
// units of 2^64 floors (kWeightUnit). A power of two changes no rounding, so
// the sums, draws and weights keep every bit they had in floor units.
class CandidateWeights {
 public:
  CandidateWeights(const CellState& s, LogSpreads& log_spread_of) : s_(s) {
    static const real log_floor = std::log(static_cast<real>(kSamplerWeightFloor));
    static const real log_rescale = rescale_bits() * std::log(real(2));
    const wide x = s.lower;
    const real log_weight = log_spread_of(s.below, s.c - x) +
                                   log_spread_of(s.right, s.r - x) -
                                   log_spread_of(s.after, s.left - x) - log_floor;
    start_level_ = log_weight >= 0 ? 0 : static_cast<int>(std::floor(log_weight / log_rescale));
    start_value_ = std::exp(log_weight - start_level_ * log_rescale);
    reset();
  }

  void reset() {
    c_ = static_cast<real>(s_.c - s_.lower);
    r_ = static_cast<real>(s_.r - s_.lower);
    left_ = static_cast<real>(s_.left - s_.lower);
    value_ = start_value_;
    value_low_ = 0;
    level_ = start_level_;
  }

  // The floored weight of the current candidate, in units of kWeightUnit.
  real weight() const { return (level_ == 0 && value_ > 1 ? value_ : 1) * kWeightUnit; }

  // The first candidate's weight before the floor, in units of kWeightUnit,
  // as m 2^e with m in [0.5, 1) rounded once to double: its exponent can lie
  // far below the double range.
  void start_in_units(double& m, wide& e) const {
    int e0 = 0;
    m = static_cast<double>(std::frexp(start_value_, &e0));
    e = e0 + static_cast<wide>(start_level_) * rescale_bits() - 64;
  }

  // Moves to the next candidate; the caller stops at `upper`. The counts left
  // are whole numbers below 2^53, exact in double and long double alike, so
  // they are stepped there instead of converted at every step. kExtended is
  // extended_arithmetic(), fixed for the whole visit: a test of it at every
  // step doubled the time of the x87 visit.
  template <bool kExtended>
  void advance() {
    if (kExtended) {
      const real up = c_ * r_ * (after_less_one_ + left_);
      const real down = (below_less_one_ + c_) * (right_less_one_ + r_) * left_;
      value_ *= up / down;
    } else {
      advance_double_double();
    }
    c_ -= 1;
    r_ -= 1;
    left_ -= 1;
    // One rescaling suffices per step: a ratio lies between 1 / (below *
    // right) and `after`, both within 2^62 of 1, far inside the rescaling.
    const int bits = bits_;
    const real rescale_low = rescale_low_;
    if (value_ < rescale_low) {
      value_ = std::ldexp(value_, bits);
      value_low_ = std::ldexp(value_low_, bits);
      --level_;
    } else if (level_ < 0 && value_ >= 1) {
      value_ = std::ldexp(value_, -bits);
      value_low_ = std::ldexp(value_low_, -bits);
      ++level_;
    }
  }

 private:
  // Where `real` computes as double, a million steps rounded in double drift
  // by about 1e-12 from the extended build. There the value is carried as an
  // unevaluated sum value_ + value_low_ and each ratio formed from exact
  // products (fma), so the steps add next to nothing; the candidate's weight
  // is value_, the sum rounded once. The steps are taken in double, whose fma
  // is exact where that of long double computed as double would not be.
  void advance_double_double() {
    // every factor is a whole number below 2^53, exact; each product is kept
    // as its rounded value and its rounding error
    const double cc = static_cast<double>(c_), rr = static_cast<double>(r_);
    const double ll = static_cast<double>(left_), v = static_cast<double>(value_);
    const double v_low = static_cast<double>(value_low_);
    const double p = cc * rr, p_low = std::fma(cc, rr, -p);
    const double q = static_cast<double>(after_less_one_) + ll;
    const double up = p * q, up_low = std::fma(p, q, -up) + p_low * q;
    const double b = static_cast<double>(below_less_one_) + cc;
    const double e = static_cast<double>(right_less_one_) + rr;
    const double d = b * e, d_low = std::fma(b, e, -d);
    const double down = d * ll, down_low = std::fma(d, ll, -down) + d_low * ll;
    const double ratio = up / down;
    const double ratio_low = (std::fma(-ratio, down, up) + up_low - ratio * down_low) / down;
    const double hi = v * ratio;
    const double lo = std::fma(v, ratio, -hi) + v * ratio_low + v_low * ratio;
    const double sum = hi + lo;
    value_ = sum;
    value_low_ = lo - (sum - hi);
  }

  const CellState& s_;
  const real below_less_one_ = static_cast<real>(s_.below - 1);
  const real right_less_one_ = static_cast<real>(s_.right - 1);
  const real after_less_one_ = static_cast<real>(s_.after - 1);
  const int bits_ = rescale_bits();
  const real rescale_low_ = std::ldexp(real(1), -bits_);
  real start_value_ = 1, value_ = 1, value_low_ = 0;
  int start_level_ = 0, level_ = 0;
  real c_ = 0, r_ = 0, left_ = 0;  // column, row and total left at the candidate
};

// --- the quick visit ------------------------------------------------------------

// The visit in long double costs about 10 ns a candidate: x87 divisions and
// 80-bit stores, none of which vectorize. The same weights in double, each
// ratio formed two candidates at a time, cost about 1.5 ns. Their partial
// sums locate the uniform; a proved bound on their error and on the visit's
// own then tells whether the visit would pick the same candidate. Where it
// would, that candidate is the pick and its factor comes from the double
// sums (within about 1e-13 of the visit's). Where the bound cannot tell (the
// uniform within about n * 1e-15 of a boundary, so a cell in 1e9 or fewer),
// the visit decides, with the same uniform. The tables are therefore the
// visit's, always.

// Cells of more candidates are visited in long double as before: the two
// buffers of the quick visit stay below 16 MiB.
constexpr wide kQuickVisitMost = wide(1) << 20;

// Weights are in units of 2^-64 floors (the floor is 2^-64 and the largest
// weight 1e300 floors, about 5.4e280). Below this a running weight in double
// would lose bits to gradual underflow, and the weights are stepped again with
// levels (weigh_with_levels).
constexpr double kQuickSmallest = 1e-290;

// Candidate i's weight before the floor is the start times the first i
// ratios. Each of these fills w (the ratios on entry) with the floored
// weights, and sums with their partial sums, and returns the total.

// Two candidates a step, so that the chains of products and of sums wait for
// one multiplication and one addition per two candidates: v2 = v q_i
// q_(i+1) rounds once more than two steps of one, and its share of the sum
// adds one rounding, both inside the bound of quick_pick. NaN where a running
// weight fell below kQuickSmallest.
double weigh_in_range(double start, wide n, double* w, double* sums) {
  const double floor = static_cast<double>(kWeightUnit);
  double v = start, total = 0, smallest = start;
  w[n] = 1;  // no ratio follows the last candidate: read by the last pair, not used
  wide i = 0;
  for (; i + 1 <= n; i += 2) {
    const double q0 = w[i], q1 = w[i + 1];
    const double v1 = v * q0, v2 = v * (q0 * q1);
    const double f0 = v > floor ? v : floor, f1 = v1 > floor ? v1 : floor;
    w[i] = f0;
    w[i + 1] = f1;
    sums[i] = total + f0;
    total += f0 + f1;
    sums[i + 1] = total;
    v = v2;
    smallest = std::min(smallest, std::min(v1, v2));
  }
  if (i == n) {  // an odd number of candidates: the last alone
    const double f = v > floor ? v : floor;
    total += f;
    sums[n] = total;
    w[n] = f;
  }
  return smallest >= kQuickSmallest ? total : std::numeric_limits<double>::quiet_NaN();
}

// The weights of a start m 2^e far below the floor, one candidate a step,
// the running value kept as v 2^(512 level) as the visit keeps it: a level
// below 0 means a value under 2^-512, far under the floor, and a ratio
// (within 2^62 of 1) never takes v out of the normal range between two
// rescalings by exact powers of two. The same roundings as weigh_in_range.
double weigh_with_levels(double m, wide e, wide n, double* w, double* sums) {
  constexpr int kLevelBits = 512;
  static const double level_low = std::ldexp(1.0, -kLevelBits);
  const double floor = static_cast<double>(kWeightUnit);
  wide level = 0;
  if (e < -kLevelBits) {
    // e - 512 level in [-512, 0): the start below 1, its level below 0
    const wide shifted = e + kLevelBits;  // negative
    level = -((-shifted + kLevelBits - 1) / kLevelBits);
  }
  double v = std::ldexp(m, static_cast<int>(e - level * kLevelBits));
  double total = 0;
  for (wide i = 0;; ++i) {
    const double f = level == 0 && v > floor ? v : floor;
    total += f;
    sums[i] = total;
    if (i == n) {
      w[i] = f;
      break;
    }
    const double ratio = w[i];
    w[i] = f;
    v *= ratio;
    if (v < level_low) {
      v = std::ldexp(v, kLevelBits);
      --level;
    } else if (level < 0 && v >= 1) {
      v = std::ldexp(v, -kLevelBits);
      ++level;
    }
  }
  return total;
}

// The ratio of the weight of x + 1 to that of x, from what is left at x of
// the column (c), the row (r) and in total (l): 5 roundings.
inline double step_ratio(double c, double r, double l, double b1, double b2, double a1) {
  return (c * r * (a1 + l)) / ((b1 + c) * (b2 + r) * l);
}

// The ratio of candidate i + 1's weight to candidate i's, for i < n, into
// q[0 .. n - 1]: every sum and difference here is a whole number below 2^53,
// exact; the two products of each side and the quotient round, 5 roundings.
// Two at a time where SSE2 is there (every x86-64); the same IEEE operations
// in the same order either way, so the same bits.
void quick_ratios(const CellState& s, wide n, double* q) {
  const double c0 = static_cast<double>(s.c - s.lower), r0 = static_cast<double>(s.r - s.lower);
  const double l0 = static_cast<double>(s.left - s.lower);
  const double b1 = static_cast<double>(s.below - 1), b2 = static_cast<double>(s.right - 1);
  const double a1 = static_cast<double>(s.after - 1);
  wide i = 0;
#ifdef __SSE2__
  __m128d c = _mm_set_pd(c0 - 1, c0), r = _mm_set_pd(r0 - 1, r0), l = _mm_set_pd(l0 - 1, l0);
  const __m128d two = _mm_set1_pd(2), vb1 = _mm_set1_pd(b1), vb2 = _mm_set1_pd(b2),
                va1 = _mm_set1_pd(a1);
  for (; i + 2 <= n; i += 2) {
    const __m128d up = _mm_mul_pd(_mm_mul_pd(c, r), _mm_add_pd(va1, l));
    const __m128d down = _mm_mul_pd(_mm_mul_pd(_mm_add_pd(vb1, c), _mm_add_pd(vb2, r)), l);
    _mm_storeu_pd(q + i, _mm_div_pd(up, down));
    c = _mm_sub_pd(c, two);
    r = _mm_sub_pd(r, two);
    l = _mm_sub_pd(l, two);
  }
#endif
  for (; i < n; ++i) {
    const double d = static_cast<double>(i);
    const double c = c0 - d, r = r0 - d, l = l0 - d;
    q[i] = step_ratio(c, r, l, b1, b2, a1);
  }
}

// gamma_m = m u / (1 - m u) with u the unit roundoff of a type whose machine
// epsilon is `eps`: the bound on the relative error of m roundings.
double rounding_bound(double m, double eps) {
  const double mu = m * eps / 2;
  return mu / (1 - mu);
}

// How far a share of the quick visit over n + 1 candidates can be from the
// exact share, relative to it (see quick_pick).
double quick_share_bound(double n) {
  return 2.0001 * rounding_bound(7 * n + 4, std::numeric_limits<double>::epsilon());
}

// How far a cumulative share of the visit in `real` over n + 1 candidates
// can be from the exact share: a weight carries at most 6n roundings of
// `real`, its total n more, and a cumulative share 1 for each share and n
// for their sum, within 8n + 2 on either side of the quotient. In double,
// where the visit compensates its steps and its total, this holds with room
// to spare. 8 units of double cover the rounding of the callers' tests.
double visit_share_bound(double n) {
  return 2.0001 * rounding_bound(8 * n + 2, static_cast<double>(std::numeric_limits<real>::epsilon())) +
         8 * std::numeric_limits<double>::epsilon();
}

// The quick visit of a cell whose first candidate weighs m 2^e (see
// CandidateWeights::start_in_units), for the uniform u. True with the pick and
// its factor (the sum of the weights over the pick's) where the pick is
// proved to be the visit's; false, with nothing drawn, where the visit must
// decide.
bool quick_pick(const CellState& cell, double m, wide e, real u, Scratch& s, wide& x, real& factor) {
  const wide n = cell.upper - cell.lower;
  if (n + 1 > kQuickVisitMost) return false;
  s.quick_weights.resize(static_cast<std::size_t>(n + 1));
  s.quick_sums.resize(static_cast<std::size_t>(n + 1));
  double* w = s.quick_weights.data();
  double* sums = s.quick_sums.data();
  quick_ratios(cell, n, w);
  // e of at least -960 puts the start above 1e-289
  double total = e >= -960 ? weigh_in_range(std::ldexp(m, static_cast<int>(e)), n, w, sums)
                           : std::numeric_limits<double>::quiet_NaN();
  if (std::isnan(total)) {
    quick_ratios(cell, n, w);
    total = weigh_with_levels(m, e, n, w, sums);
  }
  s.poll.add(n + 1);
  if (!std::isfinite(total)) return false;

  // the first candidate whose partial sum reaches u of the total
  const double target = static_cast<double>(u) * total;
  const wide at = std::lower_bound(sums, sums + n, target) - sums;

  // Against the exact shares of the floored weights that the visit's own
  // start and the exact ratios give: a partial sum in double carries at most
  // 7n + 4 roundings (5 a ratio and 1 a product along the chain, 1 for the
  // start, n + 2 in the sum; levels are exact powers of two, and the floor
  // only shrinks an error), and so does the total, so a share of them is off
  // by at most g of itself. The visit's shares are within dv of the exact
  // ones (visit_share_bound).
  const double nn = static_cast<double>(n);
  const double g = quick_share_bound(nn);
  const double dv = visit_share_bound(nn);
  const double ud = static_cast<double>(u);
  const bool below = at == 0 || (sums[at - 1] / total) * (1 + g) + dv < ud;
  const bool reaches = at == n || (sums[at] / total) * (1 - g) - dv >= ud;
  if (!below || !reaches || cell_visit_mode() == 2) return false;
  x = cell.lower + at;
  factor = static_cast<real>(total) / static_cast<real>(w[at]);
  return true;
}

// --- cells whose weights telescope -------------------------------------------------

// A cell with one empty cell below it and one to its right (the next-to-last
// row and column still free; the only free cell of a 2 x 2 table) has spreads
// of 1 below and to the right, so a candidate x weighs 1 / C(m(x) + 1, k),
// with k = after - 1 (at least 2: `after` counts the row of cells below the
// next column too), j = k - 1 and m(x) = j + left - x, which falls as x
// grows. From 1 / C(n, k) = (k / j) (1 / C(n - 1, j) - 1 / C(n, j)) the sum of
// the weights over x1 .. x2 is E(x2) - E(x1 - 1), E(x) = (k / j) / C(m(x), j):
// any partial sum of the weights costs j logarithms, and the candidate that
// the uniform reaches is found by bisection over these sums.
//
// Every quantity is kept relative to E(upper) and formed from ratios of
// binomial coefficients, each the sum of j terms log1p(d / (n - i)), all
// positive: no difference of two large logs, so the partial sums carry a
// relative error of a few j units of `real`, against the R units that the
// visit of R candidates accumulates. A weight at the 1e-300 floor counts as
// the floor, as in the visit; the weights grow with x, so the floored ones
// come first.

struct CellPick {
  wide x;
  real log_factor;  // log of the sum of the weights over the weight of the pick
};

// log(C(big, j) / C(small, j)) for big >= small >= j >= 1: the sum over i < j
// of log1p(q_i), q_i = (big - small) / (small - i). The product of the 1 + q_i
// less 1 is carried as p <- p + q_i (1 + p), all terms positive, and its
// log1p taken once per block of factors: relative accuracy of a few units
// whatever the size of q_i, with one division per factor instead of one
// logarithm. Blocks end before p passes 2^64 (a factor is below 2^32), far
// inside the range of double.
real log_choose_ratio(wide big, wide small, wide j, WorkPoll& poll) {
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

// Whether a cell is drawn from the telescoping sums rather than by the visit.
bool telescopes(const CellState& s) {
  const wide candidates = s.upper - s.lower + 1;
  if (s.below != 1 || s.right != 1 || candidates < cell_sum_from()) return false;
  wide bisections = 0;  // bits of the count of candidates
  for (wide v = candidates; v > 0; v >>= 1) ++bisections;
  return (s.after - 2) * bisections * quarvel::kCellSumCandidatesPerStep <= candidates;
}

CellPick telescoping_pick(const CellState& s, real u, Scratch& sc) {
  static const real log_floor = std::log(static_cast<real>(kSamplerWeightFloor));
  const wide lo = s.lower, hi = s.upper, k = s.after - 1, j = k - 1;
  const wide candidates = hi - lo + 1;
  const auto m = [&](wide x) { return j + s.left - x; };
  const auto log_weight = [&](wide x) {
    sc.poll.tick();
    return -sc.log_spreads(s.after, s.left - x);
  };
  // The first candidate whose share reaches u, given the cumulative shares
  // (non-decreasing); the last one if rounding leaves u above them all.
  const auto first_reaching = [&](auto share) {
    wide a = lo, b = hi;
    while (a < b) {
      const wide mid = a + (b - a) / 2;
      if (u <= share(mid)) b = mid; else a = mid + 1;
    }
    return a;
  };
  if (!(log_weight(hi) > log_floor)) {
    // every weight at the floor: all candidates equally likely
    const wide x = first_reaching([&](wide y) {
      return static_cast<real>(y - lo + 1) / static_cast<real>(candidates);
    });
    return {x, std::log(static_cast<real>(candidates))};
  }
  // the first candidate above the floor
  wide start = lo;
  if (!(log_weight(lo) > log_floor)) {
    wide a = lo + 1, b = hi;
    while (a < b) {
      const wide mid = a + (b - a) / 2;
      if (log_weight(mid) > log_floor) b = mid; else a = mid + 1;
    }
    start = a;
  }
  const wide floored = start - lo;
  // E(upper), and the floor in its units (below 1: E(upper) passes the
  // weight of `upper`, which passes the floor)
  const real log_e_upper = std::log(static_cast<real>(k) / static_cast<real>(j)) -
                           sc.log_spreads(k, s.left - hi);
  const real floor_share = floored > 0 ? std::exp(log_floor - log_e_upper) : 0;
  // the weights above the floor up to y, in units of E(upper)
  const auto summed = [&](wide y) {
    if (y < start) return real(0);
    return std::exp(-log_choose_ratio(m(y), m(hi), j, sc.poll)) *
           -std::expm1(-log_choose_ratio(m(start) + 1, m(y), j, sc.poll));
  };
  const real total = summed(hi) + floor_share * static_cast<real>(floored);
  const wide x = first_reaching([&](wide y) {
    return (floor_share * static_cast<real>(std::min(y - lo + 1, floored)) + summed(y)) / total;
  });
  // the pick's weight in units of E(upper): the floor, or
  // (j / (m(x) + 1)) C(m(upper), j) / C(m(x), j)
  const real log_factor =
      x < start ? std::log(total) + log_e_upper - log_floor
                : std::log(total) + std::log(static_cast<real>(m(x) + 1) / static_cast<real>(j)) +
                      log_choose_ratio(m(x), m(hi), j, sc.poll);
  return {x, log_factor};
}

// --- cells of any shape: sums by parts --------------------------------------------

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

// The error of a share, in units of `real`: the terms of A carry a few k + d
// units, and the ratio w(x) / w(upper) as many units as its log is large (at
// most M, the sum of the three log ratios of binomials at lower - 1, each
// largest there); the one difference multiplies this by kappa. The cell is
// summed only where kappa (k + 3d + 8 + M) stays within the rounding of the
// visit's sum of R shares, R units, so that a pick can differ from the
// visit's only where the visit's own rounding could move it too; and within
// max_share_error() units in any case, which keeps the weight within 1e-12 of
// the visit's (2^20 units of long double are 6e-14; 2^12 of double, 5e-13).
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
    return {a, log_factor};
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
bool summable(const CellState& s) {
  const wide candidates = s.upper - s.lower + 1;
  // the sums need a cell below and one to the right (the last row and column
  // are forced where the totals agree, as the callers check)
  if (s.below < 1 || s.right < 1 || candidates < cell_sum_from()) return false;
  wide bisections = 0;
  for (wide v = candidates; v > 0; v >>= 1) ++bisections;
  const wide per_evaluation = s.after + s.below + s.right + 2 * s.below * s.right;
  const int mode = cell_visit_mode();
  const wide visit_cost = candidates <= kQuickVisitMost && (mode == 1 || mode == 3) ? 4 : 1;
  return per_evaluation * (bisections + 2) * visit_cost <= candidates;
}

// --- large cells summed in double ------------------------------------------------

// The sums by parts give any partial sum of a cell's weights in closed form.
// Evaluated in double, with the ratios of binomial coefficients as products
// of whole numbers instead of logarithms, one evaluation costs about what
// the quick visit pays for a hundred candidates. The cell's total costs two,
// a few more halve the range around the uniform's candidate, and the last
// short stretch is walked one candidate at a time. As in quick_pick, the pick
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

// Whether a cell is left to the double sums: cells of the quick visit's size
// whose few evaluations and short walk cost well under a visit of every
// candidate. Cells with no cell below or none to the right are forced.
bool double_summable(const CellState& s) {
  const wide candidates = s.upper - s.lower + 1;
  // the stretch alone must cost under half the cell: most cells stop here
  if (candidates < 2 * kDoubleSumsStretch || candidates > kQuickVisitMost) return false;
  if (cell_visit_mode() == 0 || cell_visit_mode() == 3 || s.below < 1 || s.right < 1) return false;
  wide halvings = 0;
  for (wide v = candidates / kDoubleSumsStretch; v > 0; v >>= 1) ++halvings;
  const wide probe = DoubleSums::probe_cost(s, candidates);
  return (2 + halvings) * probe + kDoubleSumsStretch <= candidates / 2;
}

// The pick of a cell from its sums in double, for the uniform u: true with
// the pick and its factor where proved to be the visit's pick, false (nothing
// drawn) where the quick visit must decide.
bool double_sums_pick(const CellState& cell, real u, Scratch& s, wide& x, real& factor) {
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
  // Each product S(x) w(x) / w(upper) carries at most t + r + 1 roundings
  // (t of the sum, r of the ratio, 1 of their product; a product under the
  // double range loses at most 2^-1074, nothing against a total of at least
  // w(upper)). A partial sum, A(x) - A(lower - 1), is therefore off by at
  // most gamma(t + r + 1) (A(x) + A(lower - 1)), at most kappa of the total
  // (A increases), plus the rounding of the difference; so is the total.
  const double kappa = (a_high + a_low) / total;
  const double roundings = sums.tail_roundings() + sums.ratio_roundings(lo - 1) + 1;
  const double e_sum = 1.01 * kappa * rounding_bound(roundings, eps) + eps;
  // Kept only where no worse than the quick visit's own bound for the cell
  const double g_quick = quick_share_bound(static_cast<double>(n));
  if (!(total >= 1) || !(2.0001 * e_sum <= g_quick)) return false;
  // The visit floors each weight at the floor: its partial shares then move
  // by at most 2 (n + 1) floors over the total, and its total by (n + 1)
  // floors, which the bound takes in. A lower bound on log w(upper) in floors
  // from three logarithms shows that share negligible in most cells; the
  // exact logs of the spreads (good to about 1e-13 of themselves) are taken
  // only where it does not.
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
  // A partial sum at a probe carries the bound of the total (kappa covers
  // any x, and a probe's ratio rounds no more than that at lower - 1 does).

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

  // The walked weights carry the probe ratio's roundings, 6 a step and 1 a
  // sum: within gamma(r + 7 W + 8) of the walk's own part of the total.
  const double walked = static_cast<double>(at - a);
  const double g = 2.0001 * (e_sum + rounding_bound(ratio_roundings_a + 7 * walked + 8, eps) + floors) +
                   4 * eps;
  const double dv = visit_share_bound(static_cast<double>(n));
  const double ud = static_cast<double>(u);
  const bool below = at == lo || before / total + g + dv < ud;
  const bool reaches = at == hi || sum / total - g - dv >= ud;
  if (!below || !reaches || cell_visit_mode() == 2) return false;
  x = at;
  factor = static_cast<real>(total) / static_cast<real>(weight);
  return true;
}

// Draws a cell of many candidates from closed-form sums of its weights where
// they hold: true with the pick (its uniform drawn), false where the cell is
// to be visited (no uniform drawn). The candidates count as work whichever
// way they are weighed, so a call of many such cells looks for interrupts as
// the visit did; the sums add their own few steps.
bool closed_form_pick(const CellState& cell, Scratch& s, CellPick& pick) {
  if (telescopes(cell)) {
    s.poll.add(cell.upper - cell.lower + 1);
    pick = telescoping_pick(cell, s.uniform(), s);
    return true;
  }
  if (!summable(cell)) return false;
  SumsByParts sums(cell, s);
  if (!sums.ready()) return false;
  s.poll.add(cell.upper - cell.lower + 1);
  pick = sums.pick(s.uniform());
  return true;
}

// The visit in `real` of a cell's candidates, for the uniform u already
// drawn: the pick, its factor multiplied into tw. The weights are stepped in
// a copy of `weights` local to the loops, which keeps the running values in
// registers; stepped through a reference they went through memory at every
// candidate, and the visit took 1.7 times as long.
template <bool kExtended>
wide extended_visit(const CellState& cell, const CandidateWeights& weights, real u, Scratch& s,
                    TableWeight& tw) {
  CandidateWeights g = weights;
  wide x = cell.lower;
  // The pick needs the weights again, up to it: kept from the first
  // pass where the cell is short enough, else stepped again (a cell
  // can have a billion candidates). The same values either way.
  const bool keep = cell.upper - cell.lower < kKeptCandidates;
  if (keep) s.weights.resize(static_cast<std::size_t>(cell.upper - cell.lower + 1));
  // in double, a compensated sum: a million candidates summed plainly
  // would lose about 1e-13 to rounding
  real total = 0, lost = 0;
  for (wide y = cell.lower;; ++y) {
    const real w0 = g.weight();
    if (keep) s.weights[static_cast<std::size_t>(y - cell.lower)] = w0;
    if (kExtended) {
      total += w0;
    } else {
      const real w = w0 - lost;
      const real t = total + w;
      lost = (t - total) - w;
      total = t;
    }
    s.poll.tick();
    if (y == cell.upper) break;
    g.template advance<kExtended>();
  }
  if (!keep) g.reset();
  real cumulative = 0, picked = 0;
  for (x = cell.lower;; ++x) {
    picked = keep ? s.weights[static_cast<std::size_t>(x - cell.lower)] : g.weight();
    cumulative += picked / total;
    s.poll.tick();
    // rounding can leave the last cumulative share just below 1
    if (u <= cumulative || x == cell.upper) break;
    if (!keep) g.template advance<kExtended>();
  }
  if (kExtended) {
    const real factor = 1 / (picked / total);
    tw.weight = factor * tw.weight;
    tw.log_weight += std::log(factor);
  } else {
    // In double, picked / total can fall below the normal range (a
    // weight at the floor against a sum near 1e290 units): the factor
    // is formed as one quotient, and its log from the share where the
    // share is normal (the logs of sum and pick, near 650 each, would
    // lose 1e-13 to their difference), from the two logs where not.
    // The weight only grows, so once past the double range it stays
    // +Inf, as the long double weight rounded to double would be.
    const real share = picked / total;
    tw.weight = (total / picked) * tw.weight;
    tw.log_weight -= share >= std::numeric_limits<real>::min()
                         ? std::log(share) : std::log(picked) - std::log(total);
  }
  return x;
}

// The cell's pick by weighing every candidate: in double where quick_pick
// proves the visit's pick, else by the visit in `real`, for the uniform u
// already drawn. Multiplies the pick's factor into tw.
inline wide visit_pick(const CellState& cell, real u, Scratch& s, TableWeight& tw) {
  wide x = cell.lower;
  real quick_factor = 1;
  CandidateWeights g(cell, s.log_spreads);
  double start_m = 0;
  wide start_e = 0;
  g.start_in_units(start_m, start_e);
  if (cell_visit_mode() != 0 && quick_pick(cell, start_m, start_e, u, s, x, quick_factor)) {
    tw.weight = quick_factor * tw.weight;
    // a quotient of doubles, good to double's rounding: its log in double
    // loses nothing more, and costs a fifth of the log in long double
    tw.log_weight += std::log(static_cast<double>(quick_factor));
  } else {
    x = extended_arithmetic() ? extended_visit<true>(cell, g, u, s, tw)
                              : extended_visit<false>(cell, g, u, s, tw);
  }
  return x;
}

}  // namespace

Scratch::Scratch(const std::vector<int>& row_sums, const std::vector<int>& col_sums,
                 const DrawSource& source)
    : uniform(source.uniform),
      poll(source.check_interrupt),
      log_spreads(static_cast<wide>(row_sums.size()) * static_cast<wide>(col_sums.size()), [&] {
        wide total = 0;
        for (int v : row_sums) total += v;
        return total;
      }()) {}

int& cell_visit_mode() {
  static int mode = 1;
  return mode;
}

wide& cell_sum_from() {
  static wide from = quarvel::kCellSumFrom;
  return from;
}

// Draws one table with the given (checked) margins. `cells`, when not null, is
// an nrows x ncols column-major matrix that receives the table.
//
// Cells are visited column by column, top to bottom. A cell's candidates are
// the values that leave the rows below able to complete its column; with
// consistent margins there is at least one, and the last row of a column and
// the whole last column are forced. Each cell draws one uniform, and picks
// the first candidate whose cumulative share of the weights reaches it
// (WeightedSample's rule); its factor of the weight is the sum of the weights
// over the weight of the pick. The weights are generated twice, once for the
// sum and once up to the pick, instead of stored: a cell can have a billion
// candidates. A cell of many candidates is drawn from closed-form sums of its
// weights instead where they hold (closed_form_pick): the same rule for the
// same uniform, the pick differing only where the uniform lies within
// rounding of a boundary. Other cells are weighed first in double (quick_pick),
// and visited in `real` only where that cannot prove the visit's pick.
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
      CellPick pick{0, 0};
      // a large cell summed in double does without the closed forms in `real`,
      // except where the tests force every fallback
      const bool summed = cell.lower != cell.upper && double_summable(cell);
      if (cell.lower == cell.upper) {
        // one candidate: drawn with probability 1, the weight unchanged
        s.uniform();
        s.poll.tick();
      } else if ((!summed || cell_visit_mode() == 2) && closed_form_pick(cell, s, pick)) {
        x = pick.x;
        tw.weight = std::exp(pick.log_factor) * tw.weight;
        tw.log_weight += pick.log_factor;
      } else {
        // drawn before the weights: one uniform a cell, whichever way picks
        const real u = s.uniform();
        real factor = 1;
        if (summed && double_sums_pick(cell, u, s, x, factor)) {
          // the factor is a quotient of doubles: its log in double loses nothing
          tw.weight = factor * tw.weight;
          tw.log_weight += std::log(static_cast<double>(factor));
        } else {
          x = visit_pick(cell, u, s, tw);
        }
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

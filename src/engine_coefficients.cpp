// The coefficient engine (see engine_coefficients.h for what it computes).
//
// Write the groups with equal log-odds as one class d of size N_d (their
// marked units split among them by Vandermonde's identity). Counting the
// assignments by the marked units k_d each class receives,
//
//   Z = prod_d multinom(N_d; its groups' sizes)
//       * sum_{k_1 + ... + k_D = m} multinom(m; k) multinom(N - m; N - k) e^{v.k},
//
// every factor a count of choices, so no large quantities cancel. Relative to
// one anchor k* with sum k* = m, a term is prod_d b_d(k_d) with
// b_d(k) = C(N_d, k) e^{v_d k} / (C(N_d, k*_d) e^{v_d k*_d}): the sum is the
// value at m of the convolution of D log-concave sequences. Each b_d is
// multiplied by e^{s (k - k*_d)}, which leaves every term with sum k = m
// unchanged; s is chosen so that the tilted sequences are binomial laws whose
// means add up to m, so the anchor lies at their modes, each sequence can be
// cut to a window around its mode, and the term at m is not small against
// the mass of the whole product (see the window bound below).
#include "engine_coefficients.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "core_counting.h"
#include "core_interrupts.h"
#include "engine_products.h"

namespace quarvel {

namespace {

// Columns with at most this many units take the direct polynomial product:
// every binomial of the prefactor is then an exact double (C(48, 24) < 2^53).
constexpr count_t kSmallColumn = 48;

// The direct product scales every weight by the largest; it stays free of
// underflow while the smallest scaled weight raised to the column's total
// stays above exp(-kSmallSpread) (DBL_MIN is about exp(-708)).
constexpr double kSmallSpread = 600;

// Means below this are recomputed as ratios of point probabilities (see
// marked_moments_direct): the windows' cut leaves them an absolute accuracy
// of about 1e-20, which is 1e-14 relative at this size.
constexpr double kTinyMean = 1e-6;

// ... and when every group but one has such a mean, the covariances of
// those groups come from ratios of point probabilities too, one per pair:
// up to this many groups (a few thousand evaluations at most).
constexpr std::size_t kTinyPairGroups = 64;

// Moments of three or more classes come from spectra (class_moments_spectral)
// once their windows are this wide together; below, the few products of
// short windows cost less than the transforms.
constexpr std::size_t kSpectralMomentsFromWidth = 256;

// The tilt is bisected until no double lies inside its bracket; this many
// steps narrow the widest bracket (2e308) to the smallest subnormal.
constexpr int kTiltMaxSteps = 2200;

// A tilted log-odds beyond this leaves its class all marked or all
// unmarked for every purpose here (e^-11000 is far below any kept term), and
// keeps the long double ratios of the window walk finite (LDBL_MAX ~ e^11356).
constexpr double kSaturatedLogOdds = 11000;

// ---------------------------------------------------------------------------
// Small columns: the coefficient by a direct polynomial product.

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

// The small path, or NaN when the weights spread too far for it.
double small_column(const count_t* cells, int groups, count_t total, count_t marked,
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
      for (count_t i = degree; i >= 1; --i) poly[i] += w * poly[i - 1];
    }
  }
  return std::log(prefactor * poly[marked]) + static_cast<double>(marked) * top;
}

// ---------------------------------------------------------------------------
// The windowed engine.

struct Class {
  count_t size = 0;
  double log_w = 0;
  double tilt = 0;     // log_w + s, formed without the rounding of a large s
  count_t anchor = 0;  // k*_d
  Window b;            // b_d, its largest value 1
};

// The tilted share of marked units of a class of size n: n / (1 + e^-t).
double tilted_mean(count_t n, double t) { return static_cast<double>(n) / (1 + std::exp(-t)); }

// Bisects for the root of the increasing `excess` in [lo, hi] until no
// double lies between the ends: the tilt is then right to its last bit, so
// the anchors sum to m without a remainder to spread. Each step halves the
// bracket, so a bracket of width w around a root of size r takes about
// log2(w / ulp(r)) steps, at most ~2100 from the widest.
template <class F>
double bisect(double lo, double hi, F excess) {
  for (int step = 0; step < kTiltMaxSteps; ++step) {
    // halves first: a bracket from -1.7e308 to 1.7e308 is wider than DBL_MAX
    const double mid = lo / 2 + hi / 2;
    if (mid <= lo || mid >= hi) break;
    if (excess(mid) < 0) lo = mid; else hi = mid;
  }
  return lo / 2 + hi / 2;
}

// Sets the tilt t_d = v_d + s of every class, with s such that
// sum_d N_d / (1 + exp(-t_d)) = m, 0 < m < N. At s = logit(m/N) - max v
// every class's share is at most m/N, at logit(m/N) - min v at least m/N,
// so that bracket holds the root.
//
// With log-odds differences of thousands or more, s is as large as they are
// and v_d + s in double would carry the rounding of s (1e-13 at 1e3, 0.1 at
// 1e15) into the only classes that matter, those left partly marked; one
// unit's shift of their anchors multiplies a window by e^|v|. So s is found
// twice: roughly, to pick the class with the most spread as the pivot, then
// as sigma = s + v_pivot with offsets o_d = v_d - v_pivot, which are exact
// for the pivot (0) and for every class near it (Sterbenz), so the classes
// that matter get t_d = o_d + sigma to the last bit of a number of size 1.
void solve_tilt(std::vector<Class>& cls, count_t m, count_t N) {
  const double base = std::log(static_cast<double>(m)) - std::log(static_cast<double>(N - m));
  // an offset beyond the double range (log-odds near both of its ends) is
  // held at half of it: the class stays saturated, and sums stay finite
  auto offset = [](const Class& c, double shift) {
    return std::max(-DBL_MAX / 2, std::min(DBL_MAX / 2, c.log_w - shift));
  };
  auto solve = [&](double shift) {
    double omin = offset(cls[0], shift), omax = omin;
    for (const Class& c : cls) {
      omin = std::min(omin, offset(c, shift));
      omax = std::max(omax, offset(c, shift));
    }
    return bisect(base - omax, base - omin, [&](double sigma) {
      double mean = 0;
      for (const Class& c : cls) mean += tilted_mean(c.size, offset(c, shift) + sigma);
      return mean - static_cast<double>(m);
    });
  };
  const double s = solve(0);
  // the pivot: the largest log of the spread N_d p (1 - p) ~ log N_d - |t_d|
  std::size_t pivot = 0;
  double best = kNegInf;
  for (std::size_t d = 0; d < cls.size(); ++d) {
    const double score = std::log(static_cast<double>(cls[d].size)) - std::fabs(cls[d].log_w + s);
    if (score > best) best = score, pivot = d;
  }
  const double shift = cls[pivot].log_w;
  const double sigma = solve(shift);
  for (Class& c : cls) c.tilt = offset(c, shift) + sigma;
}

// Integer anchors k*_d, 0 <= k*_d <= N_d, summing to m, each the rounded
// tilted mean: floors first, then the remainder one unit at a time to the
// largest fractional parts (or taken from the smallest, should the floors of
// rounded means overshoot). With the tilt right to its last bit, the
// remainder is below the number of classes and no class moves more than one
// unit from its floor.
void place_anchors(std::vector<Class>& cls, count_t m) {
  const std::size_t D = cls.size();
  std::vector<double> frac(D);
  std::vector<std::size_t> order(D);
  count_t placed = 0;
  for (std::size_t d = 0; d < D; ++d) {
    const double mu = tilted_mean(cls[d].size, cls[d].tilt);
    const double f = std::floor(mu);
    cls[d].anchor = std::min<count_t>(cls[d].size, std::max<count_t>(0, static_cast<count_t>(f)));
    frac[d] = mu - f;
    placed += cls[d].anchor;
    order[d] = d;
  }
  const bool up = placed < m;
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    return up ? frac[x] > frac[y] : frac[x] < frac[y];
  });
  // 0 <= m <= N: some class always has room, so every pass moves a unit
  while (placed != m)
    for (std::size_t d : order) {
      if (placed == m) break;
      Class& c = cls[d];
      if (up ? c.anchor == c.size : c.anchor == 0) continue;
      c.anchor += up ? 1 : -1;
      placed += up ? 1 : -1;
    }
}

// The tilted sequence of one class, cut where the dropped mass on each side
// is below `cut` times the kept mass. Walking away from the mode the ratio
// r_k = t_{k+1} / t_k of a log-concave sequence only falls, so once r_k < 1
// the tail beyond t_k is at most t_k r_k / (1 - r_k) (a geometric series):
// the walk stops when that bound is below the cut. Values are scaled so that
// the largest is 1; the log of the scaling, log(t_mode / t_anchor), is
// returned.
//
// The walk starts at the tilted mode, not at the anchor: every term is then
// at most 1 and nothing can overflow, however steep the sequence. The mode
// is found from the anchor by the signs of log r_k, summed on the way into
// the scaling (in logs, with the unclipped tilt: a class whose ratios are
// e^1e15 must still be scaled by exactly that).
double build_window(Class& c, double cut) {
  const count_t n = c.size;
  auto log_ratio = [&](count_t k) {  // log(t_{k+1} / t_k), 0 <= k < n
    return std::log(static_cast<double>(n - k) / static_cast<double>(k + 1)) + c.tilt;
  };
  InterruptPoll poll;
  count_t mode = c.anchor;
  double log_scale = 0;
  while (mode < n && log_ratio(mode) > 0) {
    poll.tick();
    log_scale += log_ratio(mode++);
  }
  while (mode > 0 && log_ratio(mode - 1) < 0) {
    poll.tick();
    log_scale -= log_ratio(--mode);
  }
  const double t = std::max(-kSaturatedLogOdds, std::min(kSaturatedLogOdds, c.tilt));
  const long double e = std::exp(static_cast<long double>(t));
  const long double N = static_cast<long double>(n);
  std::vector<long double> up, down;  // t_{mode+1}, ... and t_{mode-1}, ...
  long double kept = 1, term = 1;
  for (count_t k = mode; k < n; ++k) {
    poll.tick();
    const long double r = (N - static_cast<long double>(k)) / static_cast<long double>(k + 1) * e;
    if (r < 1 && term * r / (1 - r) <= cut * kept) break;
    term *= r;
    up.push_back(term);
    kept += term;
  }
  term = 1;
  for (count_t k = mode; k > 0; --k) {
    poll.tick();
    // t_{k-1} / t_k
    const long double r = static_cast<long double>(k) / ((N - static_cast<long double>(k) + 1) * e);
    if (r < 1 && term * r / (1 - r) <= cut * kept) break;
    term *= r;
    down.push_back(term);
    kept += term;
  }
  // a tie at the mode (r = 1) can put a neighbour a rounding above it
  long double top = 1;
  for (long double x : up) top = std::max(top, x);
  for (long double x : down) top = std::max(top, x);
  c.b.lo = mode - static_cast<count_t>(down.size());
  c.b.v.assign(down.size() + 1 + up.size(), 0.0);
  std::size_t i = 0;
  for (auto it = down.rbegin(); it != down.rend(); ++it) c.b.v[i++] = static_cast<double>(*it / top);
  c.b.v[i++] = static_cast<double>(1 / top);
  for (long double x : up) c.b.v[i++] = static_cast<double>(x / top);
  return log_scale + static_cast<double>(std::log(top));
}

// Cuts from each end of w the terms whose mass, summed from that end, stays
// within `cut` times the whole (the same rule as for the classes' windows).
void trim(Window& w, double cut) {
  long double total = 0;
  for (double x : w.v) total += x;
  const long double allowed = cut * total;
  std::size_t first = 0, last = w.v.size();
  for (long double dropped = 0; first + 1 < last && dropped + w.v[first] <= allowed; ++first)
    dropped += w.v[first];
  for (long double dropped = 0; last - 1 > first && dropped + w.v[last - 1] <= allowed; --last)
    dropped += w.v[last - 1];
  if (first == 0 && last == w.v.size()) return;
  w.v.erase(w.v.begin() + static_cast<std::ptrdiff_t>(last), w.v.end());
  w.v.erase(w.v.begin(), w.v.begin() + static_cast<std::ptrdiff_t>(first));
  w.lo += static_cast<count_t>(first);
}

// a * b on [lo, hi], scaled back to a largest |value| of 1 (the log of the
// scaling added to log_scale; `top`, when given, receives the scaling), then
// cut like a class's window when `cut` > 0 (positive sequences only).
Window scaled_product(const Window& a, const Window& b, count_t lo, count_t hi, double cut,
                      double* top = nullptr) {
  Window c = multiply(a, b, lo, hi);
  double t = 0;
  for (double x : c.v) t = std::max(t, std::fabs(x));
  if (top) *top = t;
  if (t == 0) {  // nothing reaches the range: an empty window
    c.lo = lo;
    c.v.clear();
    return c;
  }
  for (double& x : c.v) x /= t;
  c.log_scale += std::log(t);
  if (cut > 0) trim(c, cut);
  return c;
}

// The window holding the single value 1 at 0: the empty product.
Window unit_window() {
  Window w;
  w.v.assign(1, 1.0);
  return w;
}

// The convolution of the windows of the classes listed in `which`, on the
// indices [out_lo, out_hi] only (each partial product is kept only where the
// classes still to come can reach that range).
//
// Every window has its largest value 1 but sums to more, so a product of
// thousands of classes would overflow: each partial product is scaled back
// to a largest value of 1, the log of the scaling kept in log_scale. It is
// also cut like a class's window (relative mass `cut` from each end): the
// window bound of prepare() holds for any factor of the product, and without
// the cut a product of many classes grows as the sum of their widths instead
// of with its spread.
//
// The widest windows come first: the partial products are then wide only
// while their factors are, and a narrow window joins last, on the few
// indices it can complete to the range. Taken early, it would be multiplied
// into a product as wide as the big classes, a product the transform may
// not take (its peak lies far below the norms of so unequal factors), and
// the direct sum costs the two widths multiplied (100 s for a class of 1e5
// units beside two of 1e9).
Window convolve(const std::vector<Class>& cls, std::vector<int> which,
                count_t out_lo, count_t out_hi, double cut) {
  std::stable_sort(which.begin(), which.end(),
                   [&](int x, int y) { return cls[x].b.v.size() > cls[y].b.v.size(); });
  Window cur = unit_window();
  std::vector<count_t> rest_lo(which.size() + 1, 0), rest_hi(which.size() + 1, 0);
  for (std::size_t i = which.size(); i-- > 0;) {
    rest_lo[i] = rest_lo[i + 1] + cls[which[i]].b.lo;
    rest_hi[i] = rest_hi[i + 1] + cls[which[i]].b.hi();
  }
  for (std::size_t i = 0; i < which.size(); ++i) {
    cur = scaled_product(cur, cls[which[i]].b, out_lo - rest_hi[i + 1], out_hi - rest_lo[i + 1],
                         i + 1 < which.size() ? cut : 0);
    if (cur.v.empty()) {
      cur.lo = out_lo;
      return cur;
    }
  }
  return cur;
}

// The classes of a design: groups merged by equal log-odds (empty groups
// dropped); member[g] is the class of group g, or -1.
struct Design {
  std::vector<Class> cls;
  std::vector<int> member;
  count_t N = 0, m = 0;
  double log_prefix = 0;  // log of the anchor's term and of the class splits
  double cut = 0;         // the relative mass a window may drop at each end
  double shift = 0;       // added to every log-odds in the anchor's term only
  double log_windows = 0; // the windows' scalings, log(t_mode / t_anchor) summed
};

Design make_design(const count_t* sizes, int groups, count_t marked, const double* log_w) {
  Design d;
  d.member.assign(static_cast<std::size_t>(groups), -1);
  // classes by log-odds, in order of first appearance; a hash lookup keeps
  // this linear when (as in the exact test) every group has its own odds
  std::unordered_map<double, int> class_of;
  InterruptPoll poll;
  for (int g = 0; g < groups; ++g) {
    poll.tick();
    d.N += sizes[g];
    if (sizes[g] == 0) continue;
    int found = static_cast<int>(d.cls.size());
    const auto seen = class_of.emplace(log_w[g], found);
    if (seen.second) {
      d.cls.push_back(Class{});
      d.cls.back().log_w = log_w[g];
    } else {
      found = seen.first->second;
    }
    // the ways to split the class's units among its groups
    d.log_prefix += log_choose_accurate(d.cls[found].size + sizes[g], sizes[g]);
    d.cls[found].size += sizes[g];
    d.member[static_cast<std::size_t>(g)] = found;
  }
  d.m = marked;
  return d;
}

// Anchors and windows, and the log of the anchor's term (times the class
// splits and the windows' scalings). 0 <= m <= N.
void prepare(Design& d) {
  const count_t m = d.m, N = d.N;
  const std::size_t D = d.cls.size();
  if (m == 0 || m == N) {
    for (Class& c : d.cls) c.anchor = m == 0 ? 0 : c.size;
  } else if (D == 1) {
    d.cls[0].anchor = m;
  } else {
    solve_tilt(d.cls, m, N);
    place_anchors(d.cls, m);
  }
  // Window bound. With the tilt, the product of the tilted sequences (each
  // summing to B_d) is B = prod B_d times the law of a sum of independent
  // binomials with mean m, whose value at m is at least 1 / (N + 1) (the mode
  // of a sum of Bernoulli variables is within one of its mean; we allow a
  // factor 2 for the rounding of the tilt: B / (2 (N + 1))). Cutting a relative
  // mass eps from one side of a factor of the product (a class, or the
  // product of several) changes the value at m by at most eps B, so cuts of
  // 2^-60 / (8 (N + 1) D) on each of the 2 D sides of the classes and of the
  // fewer than D partial products keep the total dropped mass below 2^-60 of
  // the kept value.
  const double cut = std::ldexp(1.0, -60) / (8 * (static_cast<double>(N) + 1) * static_cast<double>(D));
  d.cut = cut;
  // With one class, or every unit marked or none, the anchors are the only
  // split there is: one-point windows.
  const bool fixed = D == 1 || m == 0 || m == N;
  count_t mleft = m, uleft = N - m;
  for (Class& c : d.cls) {
    if (fixed) {
      c.b.lo = c.anchor;
      c.b.v.assign(1, 1.0);
    } else {
      const double scale = build_window(c, cut);
      d.log_windows += scale;
      d.log_prefix += scale;
    }
    d.log_prefix += log_choose_accurate(mleft, c.anchor) +
                    log_choose_accurate(uleft, c.size - c.anchor) +
                    (c.anchor == 0 ? 0 : (c.log_w + d.shift) * static_cast<double>(c.anchor));
    mleft -= c.anchor;
    uleft -= c.size - c.anchor;
  }
  // the tilt cancels in every term with sum k = m, so it enters nowhere else
}

std::vector<int> all_but(std::size_t D, int skip1, int skip2) {
  std::vector<int> w;
  for (std::size_t d = 0; d < D; ++d)
    if (static_cast<int>(d) != skip1 && static_cast<int>(d) != skip2) w.push_back(static_cast<int>(d));
  return w;
}

double general_log_constant(const count_t* sizes, int groups, count_t marked, const double* log_w,
                            double shift) {
  Design d = make_design(sizes, groups, marked, log_w);
  d.shift = shift;
  if (marked < 0 || marked > d.N) return kNegInf;
  prepare(d);
  const Window at = convolve(d.cls, all_but(d.cls.size(), -1, -1), marked, marked, d.cut);
  return d.log_prefix + at.log_scale + std::log(window_at(at, marked));
}

}  // namespace

double log_column_factor(const count_t* cells, int groups, count_t marked, const double* log_w,
                         double shift) {
  count_t total = 0;
  for (int g = 0; g < groups; ++g) total += cells[g];
  if (marked < 0 || marked > total) return kNegInf;
  if (total <= kSmallColumn && shift == 0) {
    const double r = small_column(cells, groups, total, marked, log_w);
    if (!std::isnan(r)) return r;
  }
  return general_log_constant(cells, groups, marked, log_w, shift);
}

double log_table_numerator_k(const count_t* cells, int rows, int cols, const count_t* marked,
                             const double* log_w, double shift) {
  double acc = 0;
  for (int j = 0; j < cols; ++j)
    acc += log_column_factor(cells + static_cast<std::size_t>(j) * rows, rows, marked[j], log_w, shift);
  return acc;
}

// ---------------------------------------------------------------------------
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

namespace {

constexpr long double kLog2PiL = 1.837877066409345483560659472811235279723L;

// The deviance x log(x / M) + M - x of x >= 0 from M >= 0, given x - M and
// x + M to full relative accuracy, and log(x / M) on demand (far from M,
// where the two terms are not close and the direct form keeps its relative
// accuracy). Near M, with v = (x - M) / (x + M), x log(x / M) = 2 x atanh(v),
// so bd0 = (x - M) v + 2 x (v^3 / 3 + v^5 / 5 + ...): no cancellation, and
// for |v| < 0.1 each term is a hundredth of the one before.
template <class LogRatio>
long double deviance(long double x, long double diff, long double sum, LogRatio log_ratio) {
  if (x == 0) return sum;  // M itself
  const long double v = diff / sum;
  if (std::fabs(v) < 0.1L) {
    const long double v2 = v * v;
    long double acc = diff * v, term = 2 * x * v;
    for (int j = 1; j < 100; ++j) {
      term *= v2;
      const long double next = acc + term / (2 * j + 1);
      if (next == acc) break;
      acc = next;
    }
    return acc;
  }
  return x * log_ratio() - diff;
}

// log of C(n, k) p^k q^(n - k), p = 1 / (1 + e^-t), in Loader's form. The
// means n p and n q are formed in extended precision, so their rounding
// costs |k - n p| 5e-20 of the log.
long double log_binomial_density(count_t n, count_t k, long double t) {
  const LogLogistic<long double> ls = log_logistic(t);
  const long double dn = static_cast<long double>(n);
  if (k == 0) return dn * ls.log_q;
  if (k == n) return dn * ls.log_p;
  const long double dk = static_cast<long double>(k), dj = static_cast<long double>(n - k);
  const long double np = dn * std::exp(ls.log_p), nq = dn * std::exp(ls.log_q), log_n = std::log(dn);
  const long double small = static_cast<long double>(stirling_error(n)) - stirling_error(k) -
                            stirling_error(n - k) + 0.5L * (std::log(dn / (dk * dj)) - kLog2PiL);
  return small - deviance(dk, dk - np, dk + np, [&] { return std::log(dk) - log_n - ls.log_p; }) -
         deviance(dj, dj - nq, dj + nq, [&] { return std::log(dj) - log_n - ls.log_q; });
}

// log of prod_g r_g! prod_j c_j! / (N! prod_gj x_gj!), the probability of
// the rows x cols table x (column-major) given its margins. With
// log n! = n log n - n + [n > 0] (log(2 pi n) / 2 + stirlerr(n)), the first
// two terms sum to -sum_gj bd0(x_gj, r_g c_j / N) (the margins balance), and
// the rest are small. x - M and x + M are (x N -+ r c) / N, whose numerators
// are exact in the 64-bit significand of long double (below 2^63).
double log_multi_hypergeometric(const count_t* x, int rows, int cols) {
  std::vector<count_t> r(static_cast<std::size_t>(rows), 0), c(static_cast<std::size_t>(cols), 0);
  count_t N = 0;
  for (int j = 0; j < cols; ++j)
    for (int g = 0; g < rows; ++g) {
      const count_t v = x[static_cast<std::size_t>(j) * static_cast<std::size_t>(rows) + static_cast<std::size_t>(g)];
      r[static_cast<std::size_t>(g)] += v;
      c[static_cast<std::size_t>(j)] += v;
      N += v;
    }
  if (N == 0) return 0;
  long double small = 0;
  auto add = [&](count_t n, int sign) {
    if (n > 0)
      small += sign * (0.5L * (kLog2PiL + std::log(static_cast<long double>(n))) + stirling_error(n));
  };
  for (count_t v : r) add(v, 1);
  for (count_t v : c) add(v, 1);
  add(N, -1);
  const long double dN = static_cast<long double>(N);
  long double dev = 0;
  InterruptPoll poll;
  for (int j = 0; j < cols; ++j)
    for (int g = 0; g < rows; ++g, poll.tick()) {
      const count_t v = x[static_cast<std::size_t>(j) * static_cast<std::size_t>(rows) + static_cast<std::size_t>(g)];
      add(v, -1);
      const count_t rg = r[static_cast<std::size_t>(g)], cj = c[static_cast<std::size_t>(j)];
      if (rg == 0 || cj == 0) continue;  // then v = 0 and its expectation 0
      const long double xN = static_cast<long double>(v) * dN,
                        rc = static_cast<long double>(rg) * static_cast<long double>(cj);
      dev += deviance(static_cast<long double>(v), (xN - rc) / dN, (xN + rc) / dN,
                      [&] { return std::log(xN / rc); });
    }
  return static_cast<double>(small - dev);
}

// The log of a prepared design's window sum at m relative to its anchors'
// term: the ratio of its coefficient to that term, which no common tilt
// changes.
double log_window_sum(const Design& d) {
  const Window at = convolve(d.cls, all_but(d.cls.size(), -1, -1), d.m, d.m, d.cut);
  return d.log_windows + at.log_scale + std::log(window_at(at, d.m));
}

// log P(S = m) for a prepared design, S the sum over its classes of
// independent Binomial(N_d, p_d), p_d from the tilt `tilt_of` gives each
// class's log-odds: the product of the classes' densities at their anchors
// times the windows' sum at m relative to the anchors.
double log_point_probability(const Design& d, const std::unordered_map<double, double>& tilt_of) {
  long double v = log_window_sum(d);
  for (const Class& c : d.cls) v += log_binomial_density(c.size, c.anchor, tilt_of.at(c.log_w));
  return static_cast<double>(v);
}

}  // namespace

namespace {

// The moments of the classes' marked counts k_d about their anchors, from
// leave-one-out and leave-two-out products. A class's mean and variance are
// sums over its window of b_c(x) R_c(m - x), R_c the product of every other
// class's window; with prefix products P_i = b_0 ... b_i and suffix products
// S_i = b_i ... b_(D-1), R_c = P_(c-1) S_(c+1). A pair's cross moment is the
// value at m of the product with both classes' windows weighted by their
// offsets: for each c, the prefix products with b_c weighted extend one
// class at a time, and each e > c takes its leave-e-out product from them
// and S_(e+1), and weights b_e in the last sum. That is O(D^2) products of
// windows instead of a convolution of D - 2 windows for each of the D^2 / 2
// pairs.
//
// The weight inside the products is the offset from the window's low end,
// x - lo_c >= 0, not from the anchor: a product of positive bell-shaped
// sequences peaks near the product of their Euclidean norms, so the FFT's
// rounding stays relative to the values read, where signed weights cancel
// against a much wider factor and leave the rounding as large as the result
// (and the peak test in multiply would send them to the direct sum). The
// anchor's offset comes back exactly: E[(k_c - lo_c)(k_e - a_e)] is the
// covariance plus (a_c - lo_c + shift_c) shift_e, |shift_e| < 1, which
// costs at most a factor W_c / (sd_c sd_e |rho|) of the last bits.
//
// The weighted prefix products are scaled by exactly the factors of the
// plain ones, so a cross moment and the constant it is divided by (the
// same leave-e-out sum, unweighted) share one scale and no log of a scale
// enters their ratio. shift[c] = E[k_c] - a_c; cov is D x D, central.
void class_moments(const Design& d, std::vector<double>& shift, std::vector<double>& cov) {
  const std::vector<Class>& cls = d.cls;
  const std::size_t D = cls.size();
  const count_t m = d.m;
  InterruptPoll poll;
  // the extent the classes after i (before i) can add: after_*[i] sums
  // classes i .. D - 1, before_*[i] classes 0 .. i - 1
  std::vector<count_t> after_lo(D + 1, 0), after_hi(D + 1, 0), before_lo(D + 1, 0), before_hi(D + 1, 0);
  for (std::size_t i = D; i-- > 0;) {
    after_lo[i] = after_lo[i + 1] + cls[i].b.lo;
    after_hi[i] = after_hi[i + 1] + cls[i].b.hi();
  }
  for (std::size_t i = 0; i < D; ++i) {
    before_lo[i + 1] = before_lo[i] + cls[i].b.lo;
    before_hi[i + 1] = before_hi[i] + cls[i].b.hi();
  }
  const Window unit = unit_window();
  // prefix[i] on the range the classes after i can complete to m, suffix[i]
  // on the range those before i can; ptop[i] the scaling of prefix step i
  std::vector<Window> prefix(D), suffix(D);
  std::vector<double> ptop(D, 1.0);
  for (std::size_t i = 0; i + 1 < D; ++i)
    prefix[i] = scaled_product(i == 0 ? unit : prefix[i - 1], cls[i].b, m - after_hi[i + 1],
                               m - after_lo[i + 1], d.cut, &ptop[i]);
  for (std::size_t i = D; i-- > 1;)
    suffix[i] = scaled_product(cls[i].b, i + 1 == D ? unit : suffix[i + 1], m - before_hi[i],
                               m - before_lo[i], d.cut);
  // R_c on [m - hi_c, m - lo_c], and the constant s0 it gives (in R_c's scale)
  auto leave_out = [&](std::size_t c) {
    return multiply(c == 0 ? unit : prefix[c - 1], c + 1 == D ? unit : suffix[c + 1],
                    m - cls[c].b.hi(), m - cls[c].b.lo);
  };
  std::vector<long double> s0(D, 0);
  for (std::size_t c = 0; c < D; ++c) {
    const Class& k = cls[c];
    const Window rest = leave_out(c);
    long double t0 = 0, t1 = 0, t2 = 0;
    for (count_t x = k.b.lo; x <= k.b.hi(); ++x, poll.tick()) {
      const long double t = static_cast<long double>(k.b.v[static_cast<std::size_t>(x - k.b.lo)]) *
                            window_at(rest, m - x);
      const long double off = static_cast<long double>(x - k.anchor);
      t0 += t;
      t1 += t * off;
      t2 += t * off * off;
    }
    const long double mu = t1 / t0;
    s0[c] = t0;
    shift[c] = static_cast<double>(mu);
    cov[c * D + c] = static_cast<double>(t2 / t0 - mu * mu);
  }
  if (D == 2) {
    cov[1] = cov[2] = -cov[0];  // k_2 = m - k_1
    return;
  }
  for (std::size_t c = 0; c + 1 < D; ++c) {
    const Class& kc = cls[c];
    Window weighted = kc.b;
    for (count_t x = kc.b.lo; x <= kc.b.hi(); ++x)
      weighted.v[static_cast<std::size_t>(x - kc.b.lo)] *= static_cast<double>(x - kc.b.lo);
    // q: P_c with b_c weighted, in the scale of P_c
    Window q = multiply(c == 0 ? unit : prefix[c - 1], weighted, m - after_hi[c + 1], m - after_lo[c + 1]);
    for (double& x : q.v) x /= ptop[c];
    for (std::size_t e = c + 1; e < D; ++e) {
      const Class& ke = cls[e];
      // the leave-e-out product with b_c weighted, in the scale of R_e
      const Window v = multiply(q, e + 1 == D ? unit : suffix[e + 1], m - ke.b.hi(), m - ke.b.lo);
      long double s11 = 0;
      for (count_t y = ke.b.lo; y <= ke.b.hi(); ++y, poll.tick())
        s11 += static_cast<long double>(ke.b.v[static_cast<std::size_t>(y - ke.b.lo)]) *
               window_at(v, m - y) * static_cast<long double>(y - ke.anchor);
      const long double from_low = static_cast<long double>(kc.anchor - kc.b.lo) + shift[c];
      cov[c * D + e] = cov[e * D + c] = static_cast<double>(s11 / s0[e] - from_low * shift[e]);
      if (e + 1 < D) {
        q = multiply(q, ke.b, m - after_hi[e + 1], m - after_lo[e + 1]);
        for (double& x : q.v) x /= ptop[e];
      }
    }
  }
}

// The same moments from spectra, for three or more classes with long
// windows. Every quantity class_moments reads is one value, at m, of a
// product of the classes' windows with one or two of them weighted by their
// offsets from the anchor, so with each window transformed once (plain and
// weighted by x - a_c and (x - a_c)^2, at one length L) each is a sum over
// the half spectrum of a pointwise product: Z = sum of all the windows'
// product, t1_c and t2_c with class c weighted, t11_ce with c and e
// weighted. Prefix and suffix products of spectra make that O(D^2 L) after
// 3 D / 2 transforms, where the products of windows took O(D^2) transforms.
//
// L exceeds the distance from m to either end of the full product's
// support, so the cyclic product at m is the linear one. The sums are
// Parseval's: each term's rounding is relative to the spectra's sizes, and
// the terms that carry the value are the low frequencies, where a product
// of bell-shaped windows' spectra is near its peak, so the values come back
// with the accuracy of the weighted sums of class_moments (the tests compare
// the two, and both with exact rationals). Each class's spectra are divided
// by the sum of its window, which every value read shares and the ratios
// below cancel, so no product of many classes overflows.
//
// Returns false, leaving shift and cov alone, where the transform would be
// longer than kSpectrumMaxLength.
bool class_moments_spectral(const Design& d, std::vector<double>& shift, std::vector<double>& cov) {
  const std::vector<Class>& cls = d.cls;
  const std::size_t D = cls.size();
  count_t lo = 0, hi = 0;
  std::size_t widest = 0;
  for (const Class& c : cls) {
    lo += c.b.lo;
    hi += c.b.hi();
    widest = std::max(widest, c.b.v.size());
  }
  const std::size_t p = static_cast<std::size_t>(d.m - lo);
  const std::size_t need = std::max<std::size_t>({widest, p + 1, static_cast<std::size_t>(hi - d.m) + 1, 2});
  std::size_t L = 2;
  while (L < need) L <<= 1;
  if (L > kSpectrumMaxLength) return false;
  InterruptPoll poll;
  const std::size_t K = L / 2 + 1;
  std::vector<Spectrum> B(D), B1(D), B2(D);
  std::vector<double> plain, once, twice, spare;
  for (std::size_t c = 0; c < D; ++c) {
    const Window& b = cls[c].b;
    plain = b.v;
    once = b.v;
    twice = b.v;
    long double total = 0;
    for (std::size_t i = 0; i < b.v.size(); ++i, poll.tick()) {
      const double off = static_cast<double>(b.lo + static_cast<count_t>(i) - cls[c].anchor);
      total += b.v[i];
      once[i] *= off;
      twice[i] *= off * off;
    }
    for (std::vector<double>* v : {&plain, &once, &twice})
      for (double& x : *v) x /= static_cast<double>(total);
    real_spectra(plain, once, L, B[c], B1[c]);
    // the squared weights in pairs of classes: one transform for two
    if (c % 2 == 0) {
      spare = twice;
      Spectrum unused;
      if (c + 1 == D) real_spectra(spare, std::vector<double>(), L, B2[c], unused);
    } else {
      real_spectra(spare, twice, L, B2[c - 1], B2[c]);
    }
  }
  // the value at m of the sequence whose half spectrum is x * y * z: the
  // phase that moves index p to 0 rides on the suffix products below
  auto value3 = [&](const Spectrum& x, const Spectrum& y, const Spectrum& z) {
    auto term = [&](std::size_t k) {
      const double xr = x.re[k] * y.re[k] - x.im[k] * y.im[k];
      const double xi = x.re[k] * y.im[k] + x.im[k] * y.re[k];
      return xr * z.re[k] - xi * z.im[k];
    };
    // four running sums: independent additions run side by side, and each
    // sums a quarter of the terms
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    std::size_t k = 1;
    for (; k + 4 < K; k += 4) {
      s0 += term(k);
      s1 += term(k + 1);
      s2 += term(k + 2);
      s3 += term(k + 3);
    }
    for (; k + 1 < K; ++k) s0 += term(k);
    poll.tick();
    // the terms of 0 and L / 2 appear once in the full spectrum, the others
    // with their conjugates
    const long double sum = static_cast<long double>(term(0)) + term(K - 1) +
                            2 * ((static_cast<long double>(s0) + s1) + (static_cast<long double>(s2) + s3));
    return sum / static_cast<long double>(L);
  };
  auto times = [&](Spectrum& x, const Spectrum& y) {
    for (std::size_t k = 0; k < K; ++k) {
      const double r = x.re[k] * y.re[k] - x.im[k] * y.im[k];
      x.im[k] = x.re[k] * y.im[k] + x.im[k] * y.re[k];
      x.re[k] = r;
    }
    poll.tick();
  };
  // suffix[c] = B_c ... B_(D-1) times the phase; suffix[D] the phase alone
  std::vector<Spectrum> suffix(D + 1);
  suffix[D] = phase(p, L);
  for (std::size_t c = D; c-- > 0;) {
    suffix[c] = suffix[c + 1];
    times(suffix[c], B[c]);
  }
  Spectrum one;
  one.re.assign(K, 1.0);
  one.im.assign(K, 0.0);
  const long double Z = value3(one, one, suffix[0]);
  Spectrum prefix = one, rest, q;  // prefix = B_0 ... B_(c-1)
  std::vector<long double> t1(D);
  for (std::size_t c = 0; c < D; ++c) {
    rest = prefix;
    times(rest, suffix[c + 1]);
    t1[c] = value3(B1[c], rest, one);
    const long double t2 = value3(B2[c], rest, one);
    const long double mu = t1[c] / Z;
    shift[c] = static_cast<double>(mu);
    cov[c * D + c] = static_cast<double>(t2 / Z - mu * mu);
    times(prefix, B[c]);
  }
  prefix = one;
  for (std::size_t c = 0; c + 1 < D; ++c) {
    q = prefix;
    times(q, B1[c]);  // B_0 ... B_(c-1) with class c weighted
    for (std::size_t e = c + 1; e < D; ++e) {
      const long double t11 = value3(q, B1[e], suffix[e + 1]);
      cov[c * D + e] = cov[e * D + c] = static_cast<double>(t11 / Z - (t1[c] / Z) * (t1[e] / Z));
      if (e + 1 < D) times(q, B[e]);
    }
    times(prefix, B[c]);
  }
  return true;
}

// Double-double numbers (hi + lo, |lo| <= ulp(hi) / 2): about 2^-104 of
// relative rounding per operation, at a few double operations each.
struct Twofold {
  double hi = 0, lo = 0;
};

Twofold quick_two_sum(double a, double b) {
  const double s = a + b;
  return {s, b - (s - a)};
}

Twofold operator+(Twofold a, Twofold b) {
  const double s = a.hi + b.hi, bb = s - a.hi;
  const double e = (a.hi - (s - bb)) + (b.hi - bb);
  const double t = a.lo + b.lo, tb = t - a.lo;
  const double f = (a.lo - (t - tb)) + (b.lo - tb);
  Twofold r = quick_two_sum(s, e + t);
  return quick_two_sum(r.hi, r.lo + f);
}

Twofold operator*(Twofold a, Twofold b) {
  const double p = a.hi * b.hi;
  const double e = std::fma(a.hi, b.hi, -p) + (a.hi * b.lo + a.lo * b.hi);
  return quick_two_sum(p, e);
}

Twofold operator/(Twofold a, double b) {
  const double q = a.hi / b;
  const double rem = (std::fma(-q, b, a.hi)) + a.lo;
  return quick_two_sum(q, rem / b);
}

constexpr double kTwofoldEpsilon = 1e-31;

// At most this many products of double-double numbers for one curvature.
constexpr double kTwofoldCurvatureWork = 2e7;

// A class's tilted binomial sequence in double-double, relative to its
// anchor, cut where the mass left out on each side is below 1e-50 of the
// kept mass (the walk of build_window, with its odds e^tilt).
struct TwofoldWindow {
  count_t lo = 0;
  std::vector<Twofold> v;
};

TwofoldWindow twofold_window(const Class& c) {
  const double t = std::max(-kSaturatedLogOdds, std::min(kSaturatedLogOdds, c.tilt));
  const long double ol = std::exp(static_cast<long double>(t));
  const Twofold o{static_cast<double>(ol), static_cast<double>(ol - static_cast<double>(ol))};
  const double n = static_cast<double>(c.size), cut = 1e-50;
  std::vector<Twofold> up, down;
  Twofold term{1, 0};
  double kept = 1;
  InterruptPoll poll;
  for (count_t k = c.anchor; k < c.size; ++k, poll.tick()) {
    const Twofold r = (o * Twofold{n - static_cast<double>(k), 0}) / static_cast<double>(k + 1);
    if (r.hi < 1 && term.hi * r.hi / (1 - r.hi) <= cut * kept) break;
    term = term * r;
    up.push_back(term);
    kept += term.hi;
  }
  // k / ((n - k + 1) o), with the odds' reciprocal in double-double (one
  // Newton step from that of o.hi)
  const Twofold inv = Twofold{1, 0} / o.hi;
  const Twofold o_inv = inv * (Twofold{2, 0} + Twofold{-1, 0} * (o * inv));
  term = Twofold{1, 0};
  for (count_t k = c.anchor; k > 0; --k, poll.tick()) {
    const Twofold r = (o_inv * Twofold{static_cast<double>(k), 0}) / (n - static_cast<double>(k) + 1);
    if (r.hi < 1 && term.hi * r.hi / (1 - r.hi) <= cut * kept) break;
    term = term * r;
    down.push_back(term);
    kept += term.hi;
  }
  TwofoldWindow w;
  w.lo = c.anchor - static_cast<count_t>(down.size());
  w.v.assign(down.rbegin(), down.rend());
  w.v.push_back(Twofold{1, 0});
  w.v.insert(w.v.end(), up.begin(), up.end());
  return w;
}

TwofoldWindow twofold_product(const TwofoldWindow& a, const TwofoldWindow& b) {
  TwofoldWindow c;
  c.lo = a.lo + b.lo;
  c.v.assign(a.v.size() + b.v.size() - 1, Twofold{});
  InterruptPoll poll;
  for (std::size_t i = 0; i < a.v.size(); ++i, poll.tick())
    for (std::size_t j = 0; j < b.v.size(); ++j) c.v[i + j] = c.v[i + j] + a.v[i] * b.v[j];
  return c;
}

// The log-curvature of the next function's law, from its classes' sequences
// in double-double multiplied out directly: the three values of f carry
// about (walk length) 1e-31 of relative rounding, so that the second
// difference of their logs, formed as log1p((f0 f2 - f1^2) / f1^2), keeps
// its relative accuracy down to curvatures of 1e-20. False where the
// products would take more than kTwofoldCurvatureWork.
bool twofold_log_curvature(const Design& d, count_t z, long double* curve, double* bound) {
  const std::size_t D = d.cls.size();
  std::vector<TwofoldWindow> w(D);
  std::size_t longest = 0;
  for (std::size_t c = 0; c < D; ++c) {
    // these windows reach about 1.5 times as far as the double ones
    if (1.5 * static_cast<double>(d.cls[c].b.v.size()) * static_cast<double>(D) > kTwofoldCurvatureWork)
      return false;
  }
  // the widest taken out, the others multiplied narrowest first
  std::vector<std::size_t> order(D);
  for (std::size_t c = 0; c < D; ++c) order[c] = c;
  std::sort(order.begin(), order.end(),
            [&](std::size_t x, std::size_t y) { return d.cls[x].b.v.size() > d.cls[y].b.v.size(); });
  double work = 3 * static_cast<double>(d.cls[order[0]].b.v.size()), width = 1;
  for (std::size_t i = D; i-- > 1;) {
    work += 2.25 * width * static_cast<double>(d.cls[order[i]].b.v.size());
    width += static_cast<double>(d.cls[order[i]].b.v.size());
  }
  if (work > kTwofoldCurvatureWork) return false;
  for (std::size_t c = 0; c < D; ++c) {
    w[c] = twofold_window(d.cls[c]);
    longest = std::max(longest, w[c].v.size());
  }
  TwofoldWindow rest;
  rest.v.assign(1, Twofold{1, 0});
  for (std::size_t i = D; i-- > 1;) rest = twofold_product(rest, w[order[i]]);
  const TwofoldWindow& wide = w[order[0]];
  Twofold f[3];
  for (int i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < rest.v.size(); ++j) {
      const count_t x = z - i - (rest.lo + static_cast<count_t>(j)) - wide.lo;
      if (x >= 0 && x < static_cast<count_t>(wide.v.size()))
        f[i] = f[i] + rest.v[j] * wide.v[static_cast<std::size_t>(x)];
    }
  if (!(f[1].hi > 0)) return false;
  const Twofold sq = f[1] * f[1], diff = f[0] * f[2] + Twofold{-1, 0} * sq;
  const long double bend = (static_cast<long double>(diff.hi) + diff.lo) /
                           (static_cast<long double>(sq.hi) + sq.lo);
  *curve = std::log1p(bend);
  // each value's rounding: the walks (longest steps), the products (D
  // terms deep) and the sums; and the cut, 1e-50 of each class's mass a
  // side, against values at least 1 / (2 (N + 1)) of the product's mass
  // (the window bound of prepare())
  const double rel = kTwofoldEpsilon * (static_cast<double>(longest) + 4 * static_cast<double>(D) +
                                        static_cast<double>(rest.v.size())) +
                     8e-50 * static_cast<double>(D) * (static_cast<double>(d.N) + 1);
  *bound = 8 * rel + 2 * static_cast<double>(LDBL_EPSILON) * std::fabs(static_cast<double>(*curve));
  return true;
}

// The log-curvature log f(z) + log f(z - 2) - 2 log f(z - 1) of the law f
// of the sum of a prepared design's (tilted) classes, and a bound on its
// absolute error; false where the form below does not apply.
//
// As a difference of three logs of f, each rounded, it is off by about
// 4e-16, which is all of a curvature of -1 / var (3e-3 at 1e4 units). Take
// out the class P of largest variance: f(z) = sum_j R(j) b_P(z - j), R the
// product of the other windows, and with j0 the mode of R
//
//   f(z) = R(j0) b_P(z - j0) (1 + e(z)),
//   e(z) = sum_(j != j0) R(j) / R(j0) * b_P(z - j) / b_P(z - j0).
//
// The binomial's own curvature at y = z - j0 is the closed form
// log1p(-(N_P + 1) / (y (N_P - y + 2))), the ratios of b_P are products of
// (x + 1) / ((N_P - x) o), o its tilted odds, and only the log1p(e) terms
// are differenced. An error in a value of R is the same at the three points,
// so it enters only through the second difference in z of its ratio; where
// R is narrow beside b_P (the other classes nearly fixed) that is a tiny
// fraction of the curvature, where it is wide the bound says so.
bool log_curvature(const Design& d, count_t z, long double* curve, double* bound) {
  const std::size_t D = d.cls.size();
  if (D == 0) return false;
  if (twofold_log_curvature(d, z, curve, bound)) return true;
  std::size_t P = 0;
  double best = -1;
  for (std::size_t c = 0; c < D; ++c) {
    const double a = std::exp(-std::fabs(d.cls[c].tilt));
    const double var = static_cast<double>(d.cls[c].size) * a / ((1 + a) * (1 + a));
    if (var > best) best = var, P = c;
  }
  const Class& piv = d.cls[P];
  count_t lo = 0, hi = 0;
  for (std::size_t c = 0; c < D; ++c)
    if (c != P) lo += d.cls[c].b.lo, hi += d.cls[c].b.hi();
  const Window R = convolve(d.cls, all_but(D, static_cast<int>(P), -1), lo, hi, d.cut);
  if (R.v.empty()) return false;
  std::size_t top = 0;
  for (std::size_t i = 1; i < R.v.size(); ++i)
    if (R.v[i] > R.v[top]) top = i;
  const count_t j0 = R.lo + static_cast<count_t>(top), n = piv.size, y = z - j0;
  if (y < 2 || y > n) return false;
  const double t = std::max(-kSaturatedLogOdds, std::min(kSaturatedLogOdds, piv.tilt));
  const long double o = std::exp(static_cast<long double>(t)), Rt = R.v[top];
  const long double dn = static_cast<long double>(n);
  // rho[i][j - R.lo] = b_P(z - i - j) / b_P(z - i - j0)
  std::vector<long double> rho[3];
  long double e[3];
  for (int i = 0; i < 3; ++i) {
    const count_t zi = z - i;
    rho[i].assign(R.v.size(), 0);
    long double r = 1, sum = 0;
    for (count_t j = j0 + 1; j <= R.hi() && zi - j >= 0; ++j) {
      const long double x = static_cast<long double>(zi - j);  // b_P(x) / b_P(x + 1)
      r *= (x + 1) / ((dn - x) * o);
      rho[i][static_cast<std::size_t>(j - R.lo)] = r;
      sum += R.v[static_cast<std::size_t>(j - R.lo)] / Rt * r;
    }
    r = 1;
    for (count_t j = j0 - 1; j >= R.lo && zi - j <= n; --j) {
      const long double x = static_cast<long double>(zi - j);  // b_P(x) / b_P(x - 1)
      r *= (dn - x + 1) * o / x;
      rho[i][static_cast<std::size_t>(j - R.lo)] = r;
      sum += R.v[static_cast<std::size_t>(j - R.lo)] / Rt * r;
    }
    if (!std::isfinite(static_cast<double>(sum))) return false;
    e[i] = sum;
  }
  const long double dy = static_cast<long double>(y);
  const long double own = std::log1p(-(dn + 1) / (dy * (dn - dy + 2)));
  *curve = own + std::log1p(e[0]) + std::log1p(e[2]) - 2 * std::log1p(e[1]);
  // R's values to 1e-14 of its peak (the products' rounding), the long
  // double sums, and the mass the windows dropped
  long double spread = 0;
  for (std::size_t i = 0; i < R.v.size(); ++i)
    spread += std::fabs(rho[0][i] + rho[2][i] - 2 * rho[1][i]);
  *bound = static_cast<double>(4e-19L * std::fabs(own) + 1e-14L * spread +
                               1e-18L * (1 + e[0] + e[1] + e[2]) +
                               8 * static_cast<long double>(d.cut) * (1 + e[1]));
  return true;
}

MarkedMoments marked_moments_direct(const count_t* sizes, int groups, count_t marked,
                                    const double* log_w) {
  Design d = make_design(sizes, groups, marked, log_w);
  prepare(d);
  const std::size_t D = d.cls.size();
  const count_t m = d.m;
  // every loop below grows with the classes or their windows: one poll for all
  InterruptPoll poll;
  // class moments about the anchors: mean offset and central covariance
  std::vector<double> shift(D, 0.0), cov(D * D, 0.0);
  // Three or more classes with long windows take their products from
  // spectra; short windows, two classes (one product), and the direct
  // reference take the products of windows.
  const bool long_windows = [&] {
    std::size_t width = 0;
    for (const Class& c : d.cls) width += c.b.v.size();
    return width >= kSpectralMomentsFromWidth;
  }();
  const bool spectral = D >= 3 && long_windows && product_path() == ProductPath::Automatic &&
                        class_moments_spectral(d, shift, cov);
  if (!spectral && D >= 2) class_moments(d, shift, cov);
  // The variance of the class with the widest window carries the rounding
  // of that window's spread squared, and its true spread may be far smaller
  // (1500 units whose count the others fix to a variance of 1e-3: 6e-11
  // relative). The counts sum to m, so it is minus the sum of the class's
  // covariances with the others, each <= 0 (independent log-concave counts
  // given their sum are negatively associated): a sum without cancellation,
  // whose rounding is that spread times the others' spreads.
  if (D >= 3) {
    std::size_t wide = 0;
    for (std::size_t c = 1; c < D; ++c)
      if (d.cls[c].b.v.size() > d.cls[wide].b.v.size()) wide = c;
    long double row = 0;
    for (std::size_t e = 0; e < D; ++e)
      if (e != wide) row += cov[wide * D + e];
    cov[wide * D + wide] = static_cast<double>(-row);
  }
  // groups from classes: within a class of N_d units holding k marked, group
  // g (f = n_g / N_d of the class) holds a hypergeometric share of them.
  // Indices of the groups x groups matrix in 64-bit: 65536 groups square to
  // 2^32.
  const std::size_t G = static_cast<std::size_t>(groups);
  MarkedMoments out;
  out.mean.assign(G, 0.0);
  out.unmarked.assign(G, 0.0);
  out.cov.assign(G * G, 0.0);
  std::vector<double> f(G, 0.0), within(D, 0.0);
  for (std::size_t c = 0; c < D; ++c) {
    const double Nd = static_cast<double>(d.cls[c].size);
    const double e = static_cast<double>(d.cls[c].anchor) + shift[c];
    // E[k (N_d - k)] / (N_d - 1), the scale of the within-class split
    within[c] = d.cls[c].size > 1 ? (e * (Nd - e) - cov[c * D + c]) / (Nd - 1) : 0;
  }
  for (std::size_t g = 0; g < G; ++g) {
    const int c = d.member[g];
    if (c < 0) continue;
    f[g] = static_cast<double>(sizes[g]) / static_cast<double>(d.cls[static_cast<std::size_t>(c)].size);
    out.mean[g] = f[g] * (static_cast<double>(d.cls[static_cast<std::size_t>(c)].anchor) +
                          shift[static_cast<std::size_t>(c)]);
    // from the anchor's complement, not as n_g minus the mean
    out.unmarked[g] = f[g] * (static_cast<double>(d.cls[static_cast<std::size_t>(c)].size -
                                                  d.cls[static_cast<std::size_t>(c)].anchor) -
                              shift[static_cast<std::size_t>(c)]);
  }
  for (std::size_t g = 0; g < G; ++g)
    for (std::size_t h = 0; h < G; ++h, poll.tick()) {
      const int c = d.member[g], e = d.member[h];
      if (c < 0 || e < 0) continue;
      double v = f[g] * f[h] * cov[static_cast<std::size_t>(c) * D + static_cast<std::size_t>(e)];
      if (c == e) v += (g == h ? f[g] * (1 - f[g]) : -f[g] * f[h]) * within[static_cast<std::size_t>(c)];
      out.cov[g * G + h] = v;
    }
  // Means below kTinyMean: the windows drop mass of about 1e-20 relative,
  // which is all of such a mean (6.9e-27 came back as 0). As factorial
  // moments they are ratios of point probabilities, each with full relative
  // accuracy: E[u_g] = n_g p_g P(S' = m - 1) / P(S = m) with one unit of
  // group g taken out of S', and E[u_g (u_g - 1)] likewise with two, so the
  // variance E[u_g (u_g - 1)] + E[u_g] - E[u_g]^2 keeps its relative accuracy
  // too (the square is the smaller still). Other covariances keep the
  // windows' accuracy but in the case below.
  if (D >= 2 && m > 0 && m < d.N) {
    std::unordered_map<double, double> tilt_of;
    for (const Class& c : d.cls) tilt_of.emplace(c.log_w, c.tilt);
    double log_total = kNegInf;
    std::vector<count_t> less(sizes, sizes + groups);
    auto log_point = [&](count_t units) {
      Design sub = make_design(less.data(), groups, units, log_w);
      prepare(sub);
      return log_point_probability(sub, tilt_of);
    };
    for (std::size_t g = 0; g < G; ++g) {
      if (!(out.mean[g] < kTinyMean) || sizes[g] == 0) continue;
      if (log_total == kNegInf) log_total = log_point(m);
      const double t = tilt_of.at(log_w[g]);
      const double log_p = log_logistic(t).log_p;
      const double ng = static_cast<double>(sizes[g]);
      less[g] = sizes[g] - 1;
      const double e = std::exp(std::log(ng) + log_p + log_point(m - 1) - log_total);
      double f2 = 0;
      if (sizes[g] >= 2 && m >= 2) {
        less[g] = sizes[g] - 2;
        f2 = std::exp(std::log(ng) + std::log(ng - 1) + 2 * log_p + log_point(m - 2) - log_total);
      }
      less[g] = sizes[g];
      out.mean[g] = e;
      out.cov[g * G + g] = f2 + e - e * e;
    }
    // Tiny means of the unmarked units likewise: E[n_g - u_g] = n_g q_g
    // P(S' = m) / P(S = m), one unmarked unit of group g taken out of S'.
    for (std::size_t g = 0; g < G; ++g) {
      if (!(out.unmarked[g] < kTinyMean) || sizes[g] == 0) continue;
      if (log_total == kNegInf) log_total = log_point(m);
      const double t = tilt_of.at(log_w[g]);
      const double log_q = log_logistic(t).log_q;
      less[g] = sizes[g] - 1;
      out.unmarked[g] = std::exp(std::log(static_cast<double>(sizes[g])) + log_q + log_point(m) - log_total);
      less[g] = sizes[g];
    }
    // A covariance with a group of tiny mean is as small as that mean, as is
    // one between two groups nearly all marked or unmarked, and the windows
    // give those to 1e-20 absolute only (3.6e-25 came back 0). With
    // t_j = P(T = m - j), T the sum without one unit of group h and one of
    // group k, the factorial moments E[u_h u_k] = n_h n_k p_h p_k t_2 / P and
    // E[u_h] = n_h p_h (q_k t_1 + p_k t_2) / P (P = P(S = m)) give
    //
    //   Cov(u_h, u_k) = n_h n_k p_h q_h p_k q_k (t_0 t_2 - t_1^2) / P^2,
    //
    // the terms with p_h p_k cancelling exactly. What is left is T's
    // log-curvature at m - 1, expm1(log t_0 + log t_2 - 2 log t_1): from
    // log_curvature where it applies, else from the three logs, with a
    // relative error of 4e-16 / |d| for a curvature d (which is large where
    // a steep group dominates T and 1 / var(T) where wide groups do). Each
    // pair takes the formula where its bound is below the windows' 1e-20.
    auto log_q_of = [&](std::size_t g) {
      return log_logistic(tilt_of.at(log_w[g])).log_q;
    };
    auto log_p_of = [&](std::size_t g) {
      return log_logistic(tilt_of.at(log_w[g])).log_p;
    };
    // the covariance of a pair, and the bound on its error
    auto pair_covariance = [&](std::size_t h, std::size_t k, double* bound) {
      if (m - 1 > d.N - 2) {  // T cannot reach m - 1: one of u_h, u_k is fixed
        *bound = 0;
        return 0.0;
      }
      --less[h];
      --less[k];
      Design at = make_design(less.data(), groups, m - 1, log_w);
      prepare(at);
      const double lt1 = log_point_probability(at, tilt_of);
      long double curve = 0;
      double curve_error = 0;
      if (!(m >= 2 && m <= d.N - 2 && log_curvature(at, m, &curve, &curve_error))) {
        const double lt0 = m <= d.N - 2 ? log_point(m) : kNegInf;
        const double lt2 = m >= 2 ? log_point(m - 2) : kNegInf;
        curve = static_cast<long double>(lt0) + lt2 - 2 * static_cast<long double>(lt1);
        curve_error = 4e-16;
      }
      less[h] = sizes[h];
      less[k] = sizes[k];
      if (lt1 == kNegInf) {  // m - 1 out of T's reach
        *bound = 0;
        return 0.0;
      }
      const double c = std::exp(std::log(static_cast<double>(sizes[h])) +
                                std::log(static_cast<double>(sizes[k])) + log_p_of(h) +
                                log_q_of(h) + log_p_of(k) + log_q_of(k) + 2 * lt1 -
                                2 * log_total) *
                       static_cast<double>(std::expm1(curve));
      *bound = std::fabs(c) * (4e-16 + curve_error * (1 + 1 / std::fabs(static_cast<double>(curve))));
      return c;
    };
    if (G <= kTinyPairGroups)
      for (std::size_t h = 0; h < G; ++h)
        for (std::size_t k = h + 1; k < G; ++k) {
          if (sizes[h] == 0 || sizes[k] == 0 ||
              !(std::min(out.mean[h], out.mean[k]) < kTinyMean ||
                std::fabs(out.cov[h * G + k]) < kTinyMean))
            continue;
          if (log_total == kNegInf) log_total = log_point(m);
          double bound = 0;
          const double c = pair_covariance(h, k, &bound);
          if (bound < 1e-20 + 1e-15 * std::fabs(out.cov[h * G + k]))
            out.cov[h * G + k] = out.cov[k * G + h] = c;
        }
    // One group holding almost every mark, the others' means all tiny: its
    // variance is that of the others' sum, 1e-13 or less, which the windows
    // give only to 1e-20 absolute. The others' covariances come from the
    // formula above, so the sums below keep the relative accuracy of the
    // variances.
    std::size_t top = 0;
    double rest = 0;
    for (std::size_t g = 0; g < G; ++g)
      if (out.mean[g] > out.mean[top]) top = g;
    for (std::size_t g = 0; g < G; ++g)
      if (g != top) rest += out.mean[g];
    if (log_total != kNegInf && rest < kTinyMean && G <= kTinyPairGroups) {
      for (std::size_t h = 0; h < G; ++h)
        for (std::size_t k = h + 1; k < G; ++k) {
          if (h == top || k == top || sizes[h] == 0 || sizes[k] == 0) continue;
          double bound = 0;
          out.cov[h * G + k] = out.cov[k * G + h] = pair_covariance(h, k, &bound);
        }
      // u_top = m - (the others' sum): its row is minus the sum of theirs
      double var_top = 0;
      for (std::size_t h = 0; h < G; ++h) {
        if (h == top) continue;
        double row = 0;
        for (std::size_t k = 0; k < G; ++k)
          if (k != top) row += out.cov[h * G + k];
        out.cov[h * G + top] = out.cov[top * G + h] = -row;
        var_top += row;
      }
      out.cov[top * G + top] = var_top;
    }
  }
  return out;
}

}  // namespace

// With more than half the units marked, the moments come from the unmarked
// units, n_g - u_g, whose law is the same with the log-odds negated: their
// windows sit at the small counts, where the sums of offsets lose nothing
// (the variances of a 2 x C column differed by 1e-5 relative at M near N).
// The covariances are the same, and each mean is n_g minus the mirror's.
MarkedMoments marked_moments_k(const count_t* sizes, int groups, count_t marked,
                               const double* log_w) {
  count_t N = 0;
  for (int g = 0; g < groups; ++g) N += sizes[g];
  if (2 * marked <= N) return marked_moments_direct(sizes, groups, marked, log_w);
  const std::size_t G = static_cast<std::size_t>(groups);
  std::vector<double> negated(G);
  for (std::size_t g = 0; g < G; ++g) negated[g] = -log_w[g];
  MarkedMoments mm = marked_moments_direct(sizes, groups, N - marked, negated.data());
  std::swap(mm.mean, mm.unmarked);
  return mm;
}

double log_table_probability_k(const count_t* cells, int rows, int cols, const count_t* marked,
                               const double* log_w) {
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
  Design total = make_design(sizes.data(), rows, m, log_w);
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
    Design column = make_design(cells + j * R, rows, marked[j], log_w);
    prepare(column);
    for (const Class& c : column.cls) k[j * D + class_of.at(c.log_w)] = c.anchor;
    lp += log_window_sum(column);
  }
  for (std::size_t i = 0; i < D * C; ++i) {
    rest[i] = X[i] - k[i];
    K[i % D] += k[i];
  }
  lp += log_multi_hypergeometric(k.data(), static_cast<int>(D), cols) +
        log_multi_hypergeometric(rest.data(), static_cast<int>(D), cols);
  // the constant's term at K over its anchors' term, and its window sum
  prepare(total);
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
    const Class& c = total.cls[d];
    if (K[d] == c.anchor) continue;
    const long double v = c.log_w, t = v + s, back = t - v;
    const long double error = (v - (t - back)) + (s - back);  // v + s - t, exactly
    lp += log_binomial_density(c.size, K[d], t) - log_binomial_density(c.size, c.anchor, t) +
          static_cast<long double>(K[d] - c.anchor) * error;
  }
  return static_cast<double>(lp);
}

}  // namespace quarvel

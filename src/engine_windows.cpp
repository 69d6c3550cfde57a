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
#include "engine_windows.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <unordered_map>

#include "core_counting.h"
#include "core_interrupts.h"

namespace quarvel {

namespace {

// The tilt is bisected until no double lies inside its bracket; this many
// steps narrow the widest bracket (2e308) to the smallest subnormal.
constexpr int kTiltMaxSteps = 2200;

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
void solve_tilt(std::vector<OddsClass>& cls, count_t m, count_t N) {
  const double base = std::log(static_cast<double>(m)) - std::log(static_cast<double>(N - m));
  // an offset beyond the double range (log-odds near both of its ends) is
  // held at half of it: the class stays saturated, and sums stay finite
  auto offset = [](const OddsClass& c, double shift) {
    return std::max(-DBL_MAX / 2, std::min(DBL_MAX / 2, c.log_w - shift));
  };
  auto solve = [&](double shift) {
    double omin = offset(cls[0], shift), omax = omin;
    for (const OddsClass& c : cls) {
      omin = std::min(omin, offset(c, shift));
      omax = std::max(omax, offset(c, shift));
    }
    return bisect(base - omax, base - omin, [&](double sigma) {
      double mean = 0;
      for (const OddsClass& c : cls) mean += tilted_mean(c.size, offset(c, shift) + sigma);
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
  for (OddsClass& c : cls) c.tilt = offset(c, shift) + sigma;
}

// Integer anchors k*_d, 0 <= k*_d <= N_d, summing to m, each the rounded
// tilted mean: floors first, then the remainder one unit at a time to the
// largest fractional parts (or taken from the smallest, should the floors of
// rounded means overshoot). With the tilt right to its last bit, the
// remainder is below the number of classes and no class moves more than one
// unit from its floor.
void place_anchors(std::vector<OddsClass>& cls, count_t m) {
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
      OddsClass& c = cls[d];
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
double build_window(OddsClass& c, double cut) {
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
void trim_window(Window& w, double cut) {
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

}  // namespace

// a * b on [lo, hi], scaled back to a largest |value| of 1 (the log of the
// scaling added to log_scale; `top`, when given, receives the scaling), then
// cut like a class's window when `cut` > 0 (positive sequences only).
Window scaled_product(const Window& a, const Window& b, count_t lo, count_t hi, double cut,
                      ProductPath path, double* top) {
  Window c = multiply(a, b, lo, hi, path);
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
  if (cut > 0) trim_window(c, cut);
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
// window bound of place_windows() holds for any factor of the product, and without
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
Window convolve_classes(const std::vector<OddsClass>& cls, std::vector<int> which,
                        count_t out_lo, count_t out_hi, double cut, ProductPath path) {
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
                         i + 1 < which.size() ? cut : 0, path);
    if (cur.v.empty()) {
      cur.lo = out_lo;
      return cur;
    }
  }
  return cur;
}

ClassDesign make_design(const count_t* sizes, int groups, count_t marked, const double* log_w,
                        ProductPath path) {
  ClassDesign d;
  d.path = path;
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
      d.cls.push_back(OddsClass{});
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
void place_windows(ClassDesign& d) {
  const count_t m = d.m, N = d.N;
  const std::size_t D = d.cls.size();
  if (m == 0 || m == N) {
    for (OddsClass& c : d.cls) c.anchor = m == 0 ? 0 : c.size;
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
  for (OddsClass& c : d.cls) {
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

std::vector<int> classes_except(std::size_t D, int skip1, int skip2) {
  std::vector<int> w;
  for (std::size_t d = 0; d < D; ++d)
    if (static_cast<int>(d) != skip1 && static_cast<int>(d) != skip2) w.push_back(static_cast<int>(d));
  return w;
}

double windowed_log_constant(const count_t* sizes, int groups, count_t marked, const double* log_w,
                             double shift, ProductPath path) {
  ClassDesign d = make_design(sizes, groups, marked, log_w, path);
  d.shift = shift;
  if (marked < 0 || marked > d.N) return kNegInf;
  place_windows(d);
  const Window at = convolve_classes(d.cls, classes_except(d.cls.size(), -1, -1), marked, marked, d.cut, d.path);
  return d.log_prefix + at.log_scale + std::log(window_at(at, marked));
}

// The log of a prepared design's window sum at m relative to its anchors'
// term: the ratio of its coefficient to that term, which no common tilt
// changes.
double log_window_sum(const ClassDesign& d) {
  const Window at = convolve_classes(d.cls, classes_except(d.cls.size(), -1, -1), d.m, d.m, d.cut, d.path);
  return d.log_windows + at.log_scale + std::log(window_at(at, d.m));
}

}  // namespace quarvel

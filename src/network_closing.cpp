// The layer before the last two columns at equal log-odds, in closed form:
// the bounds of its nodes (closing_bounds) and the sums of their completions
// run by run (closing_walk), without a walk of every child.
#include <algorithm>
#include <cmath>

#include "core_odometer.h"
#include "network_space.h"

namespace quarvel {

namespace {

// closing_bounds takes the smallest completion over the vertices up to
// this many rows (rows * 2^(rows - 1) of them), a bound beyond.
constexpr int kClosingVertexRows = 6;

// The closed-form bounds are widened by this relative to the size of the
// log terms they sum (their rounding is some 1e-16 of that).
constexpr double kClosingSlack = 1e-12;

// closing_walk stops a tail where a term is below this share of the tail
// so far (the terms fall faster than geometrically), and forms the tails as
// the run's sum less its central part only while they are at least
// kClosingCancel of the run.
constexpr long double kClosingNegligible = 1e-21L;
constexpr long double kClosingCancel = 1e-5L;

// The closed layer's table of log-factorials in long double keeps at most
// this many entries (1 MiB); larger arguments are computed on each call.
constexpr std::int64_t kClosingLogFactorialCap = 1 << 16;

}  // namespace

// The bounds of node r before the last two columns at equal log-odds,
// without walking its children. A child v (the next column) and its
// completion r - v have the log value
//   s - sum_g log r_g! + sum_g log C(r_g, v_g),
// s the two columns' constants: the log-sum over v is log C(M, c) in
// place of the last sum (Vandermonde), M the units left and c the next
// column's total. The last sum is concave and separable in v, so its
// largest value is where no unit moved from one row to another gains
// (found from the proportional split by such moves, compared exactly in
// integers), and its smallest is at a vertex of {sum v = c, 0 <= v <= r}:
// every row but one at 0 or r_g. A walk of the node's children, some
// N^(rows - 1) of them, took nearly all of the build's work (3 x 3
// tables, N = 1,000: 3.4e9 of 3.5e9 units); the bounds are widened by
// a hair for the rounding of their sums, so a past is summed or dropped
// at the node only where every child would have summed or dropped it.
Bounds NodeSpace::closing_bounds(const int* r) {
  const int j = cols_ - 2;
  const std::int64_t c = col_totals_[j];
  std::int64_t M = 0;
  double base = factors_.one_weight_factor(j) + factors_.one_weight_factor(j + 1);
  for (int g = 0; g < rows_; ++g) {
    M += r[g];
    base -= lf_(r[g]);
  }
  auto h = [&](int g, std::int64_t v) { return lf_.log_choose(r[g], v); };
  // the total in long double: its log-factorials near log M! would carry
  // rounding of some 1e-13 each into every past summed with it
  long double exact = static_cast<long double>(factors_.one_weight_factor(j)) + factors_.one_weight_factor(j + 1) +
                      closing_lf(M) - closing_lf(c) - closing_lf(M - c);
  for (int g = 0; g < rows_; ++g) exact -= closing_lf(r[g]);
  const double total = static_cast<double>(exact);
  // largest: proportional start, the units short added, then moves
  std::vector<std::int64_t>& v = closing_v_;
  v.assign(rows_, 0);
  std::int64_t placed = 0;
  for (int g = 0; g < rows_ && M > 0; ++g) {
    v[g] = c * r[g] / M;
    placed += v[g];
  }
  // adding a unit to row g multiplies C(r_g, v_g) by (r_g - v_g) / (v_g + 1);
  // taking one from row h divides C(r_h, v_h) by (r_h - v_h + 1) / v_h
  auto add_better = [&](int a, int b) {  // row a gains more from a unit than row b
    return (r[a] - v[a]) * (v[b] + 1) > (r[b] - v[b]) * (v[a] + 1);
  };
  for (; placed < c; ++placed) {
    int best = -1;
    for (int g = 0; g < rows_; ++g)
      if (v[g] < r[g] && (best < 0 || add_better(g, best))) best = g;
    ++v[best];
  }
  for (;;) {
    int up = -1, down = -1;
    for (int g = 0; g < rows_; ++g) {
      if (v[g] < r[g] && (up < 0 || add_better(g, up))) up = g;
      // the row that loses least by giving a unit: largest v / (r - v + 1)
      if (v[g] > 0 && (down < 0 || v[g] * (r[down] - v[down] + 1) >
                                       v[down] * (r[g] - v[g] + 1)))
        down = g;
    }
    if (up < 0 || down < 0 || up == down) break;
    // the move gains when (r_u - v_u) / (v_u + 1) * v_d / (r_d - v_d + 1) > 1
    if ((r[up] - v[up]) * v[down] <= (v[up] + 1) * (r[down] - v[down] + 1)) break;
    ++v[up];
    --v[down];
  }
  double longest = 0;
  for (int g = 0; g < rows_; ++g) longest += h(g, v[g]);
  // smallest: over the vertices, or with many rows each row's own
  // smallest (a lower bound)
  double shortest = 0;
  if (rows_ <= kClosingVertexRows) {
    shortest = -kNegInf;
    for (int free = 0; free < rows_; ++free) {
      const int others = rows_ - 1;
      for (int mask = 0; mask < (1 << others); ++mask) {
        // rows at 0 or at r_g add log C(r_g, .) = 0: only the free row counts
        std::int64_t rest = c;
        for (int i = 0, g = 0; g < rows_; ++g)
          if (g != free && (mask >> i++ & 1)) rest -= r[g];
        if (rest >= 0 && rest <= r[free]) shortest = std::min(shortest, h(free, rest));
      }
    }
  } else {
    for (int g = 0; g < rows_; ++g) {
      const std::int64_t lo = std::max<std::int64_t>(0, c - (M - r[g]));
      const std::int64_t hi = std::min<std::int64_t>(r[g], c);
      shortest += std::min(h(g, lo), h(g, hi));
    }
  }
  const double slack = kClosingSlack * (1 + std::fabs(base) + std::fabs(total - base));
  return Bounds{total, base + longest + slack, base + shortest - slack};
}

// Whether the test sums the completions of a node of layer j holding
// `pasts` pasts by closing_walk instead of walking its children: only
// where its passes over the runs, some 4 + 2 log2(c) steps each and more
// for the pasts the run cuts, cost less than the walk of every child,
// `rows` units each.
bool NodeSpace::closing_walks(int j, const int* r, std::size_t pasts) {
  if (!closed_layer(j) || rows_ < 2) return false;
  const int c = col_totals_[j];
  const int ra = r[rows_ - 2], rb = r[rows_ - 1];
  // runs: the vectors of the rows before the last two, summing to at
  // least c - ra - rb and at most c
  double runs = 1;
  if (rows_ > 2) {
    const Key head(r, r + rows_ - 2);
    runs = 0;
    const int first = std::max(0, c - ra - rb);
    if (head.size() > 4) {  // the running sums leave every total's count in ways
      bounded_count(c, head, closing_ways_);
      for (int t = first; t <= c; ++t) runs += closing_ways_[t];
    } else {
      for (int t = first; t <= c; ++t) runs += bounded_count(t, head, closing_ways_);
    }
  }
  const Key node(r, r + rows_);
  return runs * (4 + 2 * std::log2(c + 2.0)) * (1 + 0.25 * (static_cast<double>(pasts) - 1)) <
         rows_ * bounded_count(c, node, closing_ways_);
}

// The completions of node r (two columns left, equal log-odds) that each
// past in `pasts` (sorted, merged; `prefix` the log-sums of their masses)
// makes at most as probable as the observed table, added to `below`,
// without a walk of every child. In the terms of closing_bounds a child v
// has the value base + H(v); the entries of the rows before the last two
// (the head) fix w, the units the last two rows share, and along the
// run of their split, v_a = w - v_b, the terms
//   G(v_a) = log C(r_a, v_a) + log C(r_b, w - v_a)
// are log-concave (hypergeometric in v_a), with their mode and their sum
// C(r_a + r_b, w) in closed form. So a past for which the run's mode is
// at most the threshold counts the whole run (the pasts so, a prefix of
// the sorted ones, at once by their summed mass), one for which neither
// end of the run is at most it counts none of it (a suffix), and for the
// rest two binary searches find where the threshold cuts the run, and
// only the side with fewer entries is summed, by the ratio of
// neighbouring terms; when that is the central part, the tails are the
// run's sum less it, or (when they are below kClosingCancel of the run,
// where that difference would lose bits) summed too. Everything in long
// double from exact log-factorials: the p-value keeps its bits to some
// 1e-16.
void NodeSpace::closing_walk(const int* r, const std::vector<Past>& pasts,
                             const std::vector<double>& prefix, double threshold,
                             LogSum& below) {
  const int j = cols_ - 2;
  const std::int64_t c = col_totals_[j];
  long double base = static_cast<long double>(factors_.one_weight_factor(j)) + factors_.one_weight_factor(j + 1);
  for (int g = 0; g < rows_; ++g) base -= closing_lf(r[g]);
  const int head = rows_ - 2;
  const std::int64_t ra = r[head], rb = r[head + 1];
  auto lc = [&](std::int64_t n, std::int64_t k) {
    return closing_lf(n) - closing_lf(k) - closing_lf(n - k);
  };
  const std::size_t P = pasts.size();
  std::vector<long double>& T = closing_t_;  // the threshold for H, per past
  T.resize(P);
  for (std::size_t i = 0; i < P; ++i)
    T[i] = static_cast<long double>(threshold) - pasts[i].key - base;
  std::vector<LogSum>& cut = closing_cut_;  // per past, its share of the runs it cuts
  cut.assign(P, LogSum());
  LogSum whole;  // the runs counted whole, times the mass of their pasts
  double steps = 0;

  // one run: h0 the head's log C terms, w the units of the last two rows
  auto run = [&](long double h0, std::int64_t w) {
    const std::int64_t lo = std::max<std::int64_t>(0, w - rb), hi = std::min(ra, w);
    auto G = [&](std::int64_t v) { return lc(ra, v) + lc(rb, w - v); };
    std::int64_t mode = (w + 1) * (ra + 1) / (ra + rb + 2);
    mode = std::min(hi, std::max(lo, mode));
    const long double top = G(mode), least = std::min(G(lo), G(hi));
    const long double run_total = lc(ra + rb, w);
    // charged run by run, so that the limit and an interrupt stop a
    // node with very many runs part way
    spend(steps);
    steps = 6;
    // pasts [0, full) count the run whole, [none, P) none of it
    const std::size_t full = static_cast<std::size_t>(
        std::partition_point(T.begin(), T.end(), [&](long double t) { return top <= t - h0; }) -
        T.begin());
    const std::size_t none = static_cast<std::size_t>(
        std::partition_point(T.begin() + full, T.end(),
                             [&](long double t) { return least <= t - h0; }) - T.begin());
    if (full > 0) whole.add(prefix[full] + static_cast<double>(h0 + run_total));
    // terms relative to the mode's; up: e(v + 1) / e(v)
    auto up = [&](std::int64_t v) {
      return static_cast<long double>((ra - v) * (w - v)) /
             static_cast<long double>((v + 1) * (rb - w + v + 1));
    };
    for (std::size_t i = full; i < none; ++i) {
      const long double Tv = T[i] - h0;
      // a: the first entry above the threshold (G rises up to the mode),
      // b: the last (it falls after)
      std::int64_t a_lo = lo, a_hi = mode;
      while (a_lo < a_hi) {
        const std::int64_t mid = a_lo + (a_hi - a_lo) / 2;
        if (G(mid) > Tv) a_hi = mid; else a_lo = mid + 1;
        ++steps;
      }
      std::int64_t b_lo = mode, b_hi = hi;
      while (b_lo < b_hi) {
        const std::int64_t mid = b_hi - (b_hi - b_lo) / 2;
        if (G(mid) > Tv) b_lo = mid; else b_hi = mid - 1;
        ++steps;
      }
      const std::int64_t a = a_lo, b = b_lo;
      const std::int64_t n_tail = (a - lo) + (hi - b), n_mid = b - a + 1;
      if (n_tail == 0) continue;
      // the tails from their inner ends outward, while a term still
      // counts against what they hold
      auto tails = [&]() {
        long double t = 0;
        if (a > lo) {
          long double e = std::exp(G(a - 1) - top);
          for (std::int64_t v = a - 1; v >= lo; --v) {
            t += e;
            ++steps;
            if (v == lo) break;
            const long double next = e / up(v - 1);
            if (next <= t * kClosingNegligible) break;
            e = next;
          }
        }
        if (b < hi) {
          long double e = std::exp(G(b + 1) - top);
          for (std::int64_t v = b + 1; v <= hi; ++v) {
            t += e;
            ++steps;
            if (v == hi) break;
            const long double next = e * up(v);
            if (next <= t * kClosingNegligible) break;
            e = next;
          }
        }
        return t;
      };
      long double t;
      if (n_tail <= n_mid) {
        t = tails();
      } else {
        long double e = std::exp(G(a) - top), mid = 0;
        for (std::int64_t v = a; v <= b; ++v) {
          mid += e;
          e *= up(v);
        }
        steps += static_cast<double>(n_mid);
        const long double all = std::exp(run_total - top);
        t = all - mid;
        if (!(t >= kClosingCancel * all)) t = tails();
      }
      if (t > 0) cut[i].add(static_cast<double>(h0 + top + std::log(t)));
    }
  };

  if (head == 0) {
    run(0.0L, c);
  } else {
    // the head's entries by the odometer, each row's from its smallest up
    std::vector<std::int64_t>& left = closing_left_;
    std::vector<long double>& h = closing_h_;
    left.assign(head + 1, 0);
    h.assign(head + 1, 0.0L);
    std::vector<std::int64_t> room(head + 1, ra + rb);  // units the rows after g can take
    for (int g = head - 1; g >= 0; --g) room[g] = room[g + 1] + r[g];
    left[0] = c;
    BoundedOdometer<std::int64_t> od(head);
    od.walk(
        OdometerOrder::Upward,
        [&](int g, std::int64_t& lo, std::int64_t& hi) {
          fixed_sum_range<std::int64_t>(left[g], room[g + 1], r[g], lo, hi);
        },
        [&](int g) {
          h[g + 1] = h[g] + lc(r[g], od[g]);
          left[g + 1] = left[g] - od[g];
        },
        [&]() { run(h[head], left[head]); }, []() {});
  }
  if (whole.value() != kNegInf) below.add(static_cast<double>(base) + whole.value());
  for (std::size_t i = 0; i < P; ++i)
    if (cut[i].value() != kNegInf)
      below.add(pasts[i].log_mass + static_cast<double>(base) + cut[i].value());
  counts_.closed += static_cast<double>(P);
  spend(steps);
}

void NodeSpace::make_closing_lf() {
  std::int64_t units = 0;
  for (int v : root_) units += v;
  closing_lf_.reset(new BasicLogFactorial<long double>(units, kClosingLogFactorialCap + 1));
}

}  // namespace quarvel

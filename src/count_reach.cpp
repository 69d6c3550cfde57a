#include "count_reach.h"

#include "core_interrupts.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace quarvel {

namespace {

// Steps (rows x values x sums) each floor below may take: a floor may be
// coarse and stay true, so large margins are scaled down to this.
constexpr double kFloorSteps = 2e7;

// by_sum[t]: the sorted vectors 0 <= s_1 <= ... <= s_m, s_i <= bound[i], with
// sum t, for t = 0 .. top, in double (only their size matters). After row i,
// ending[v][t] counts the vectors whose last entry is v; its running sum over
// v gives the next row's counts: a vector ending in v extends one ending in
// at most v.
std::vector<double> sorted_vectors_by_sum(const std::vector<std::int64_t>& bound, std::int64_t top) {
  const std::int64_t width = *std::max_element(bound.begin(), bound.end()) + 1;
  const std::size_t T = static_cast<std::size_t>(top) + 1;
  // up_to[v * T + t]: vectors so far ending in at most v, with sum t
  std::vector<double> up_to(static_cast<std::size_t>(width) * T, 0), next(up_to.size());
  for (std::size_t v = 0; v < static_cast<std::size_t>(width); ++v) up_to[v * T] = 1;  // empty vector
  InterruptPoll poll;
  for (const std::int64_t b : bound) {
    std::fill(next.begin(), next.end(), 0);
    for (std::int64_t v = 0; v < width; ++v) {
      double* out = &next[static_cast<std::size_t>(v) * T];
      const double* below = v > 0 ? &next[static_cast<std::size_t>(v - 1) * T] : nullptr;
      if (v <= b) {
        const double* from = &up_to[static_cast<std::size_t>(v) * T];
        for (std::size_t t = static_cast<std::size_t>(v); t < T; ++t) out[t] = from[t - v];
      }
      if (below)
        for (std::size_t t = 0; t < T; ++t) out[t] += below[t];
      poll.tick();
    }
    up_to.swap(next);
  }
  return std::vector<double>(up_to.end() - static_cast<std::ptrdiff_t>(T), up_to.end());
}

// by_sum[t]: the vectors (unsorted) with 0 <= s_i <= bound[i] and sum t, for
// t = 0 .. top: the coefficients of prod_i (1 + x + ... + x^bound[i]).
std::vector<double> vectors_by_sum(const std::vector<std::int64_t>& bound, std::int64_t top) {
  const std::size_t T = static_cast<std::size_t>(top) + 1;
  std::vector<double> f(T, 0), prefix(T + 1);
  f[0] = 1;
  InterruptPoll poll;
  for (const std::int64_t b : bound) {
    prefix[0] = 0;
    for (std::size_t t = 0; t < T; ++t) prefix[t + 1] = prefix[t] + f[t];
    for (std::size_t t = 0; t < T; ++t) {
      const std::size_t low = t >= static_cast<std::size_t>(b) + 1 ? t - b : 0;
      f[t] = prefix[t + 1] - prefix[low];
      poll.tick();
    }
  }
  return f;
}

// The rows scaled by g so that a vector of the scaled problem, times g with
// the remainder of the sum on the last row, is one of the original's: the
// last row keeps room for the remainder.
std::vector<std::int64_t> scaled_bounds(const std::vector<int>& rows, std::int64_t g) {
  std::vector<std::int64_t> bound(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) bound[i] = rows[i] / g;
  bound.back() = std::max<std::int64_t>(0, (rows.back() - (g - 1)) / g);
  return bound;
}

}  // namespace

ProgrammeFloor programme_floor(std::vector<int> rows, const std::vector<int>& cols) {
  ProgrammeFloor out;
  const std::size_t n = cols.size();
  if (n < 4 || rows.size() < 2) return out;  // no layer between the second and the last two
  std::sort(rows.begin(), rows.end());
  std::int64_t total = 0;
  for (const int c : cols) total += c;
  // the sums of the layers 2 .. n - 2: what is left after the first t columns
  std::vector<std::int64_t> left;
  std::int64_t placed = std::int64_t(cols[0]) + cols[1];
  for (std::size_t t = 2; t + 2 <= n; ++t) {
    left.push_back(total - placed);
    placed += cols[t];
  }
  const std::int64_t top = *std::max_element(left.begin(), left.end());
  // Two floors for each layer, the larger taken: the sorted vectors,
  // counted exactly on margins scaled down by g (a sorted vector of the
  // scaled problem, times g with the remainder on its largest entry, is one
  // of the original's; the bounds bind positions of the sorted vector, so
  // they need not stay sorted); and all vectors, a multiset being at most
  // m! of them, on margins scaled by h.
  const double m = static_cast<double>(rows.size());
  const double steps = m * (static_cast<double>(rows.back()) + 1) * (top + 1);
  const std::int64_t g =
      std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(std::sqrt(steps / kFloorSteps))));
  const std::vector<double> sorted = sorted_vectors_by_sum(scaled_bounds(rows, g), top / g);
  const std::int64_t h =
      std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(m * (top + 1) / kFloorSteps)));
  const std::vector<double> all = vectors_by_sum(scaled_bounds(rows, h), top / h);
  const double orderings = std::exp(std::lgamma(m + 1));
  for (const std::int64_t t : left) {
    double layer = std::max(sorted[static_cast<std::size_t>(t / g)],
                            std::floor(all[static_cast<std::size_t>(t / h)] / orderings));
    // past the double range (Inf, or NaN from Inf - Inf): out of any reach
    if (!(layer <= std::numeric_limits<double>::max())) layer = std::numeric_limits<double>::infinity();
    out.states += layer;
    out.largest = std::max(out.largest, layer);
  }
  return out;
}

}  // namespace quarvel

#include "count_two_way.h"

#include "core_interrupts.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace quarvel {

namespace {

using modular::u64;

// The coefficient of t^c in prod_i (1 + ... + t^r_i), for each prime: after
// row i, g[s] = f[s] + ... + f[s - r_i], a difference of prefix sums.
std::vector<u64> by_polynomial(const std::vector<std::int64_t>& rows, std::int64_t c,
                               const std::vector<u64>& primes) {
  std::vector<u64> out;
  std::vector<u64> f(static_cast<std::size_t>(c) + 1), prefix(f.size() + 1);
  InterruptPoll poll;
  for (const u64 p : primes) {
    std::fill(f.begin(), f.end(), 0);
    f[0] = 1;
    for (const std::int64_t r : rows) {
      prefix[0] = 0;
      for (std::size_t s = 0; s < f.size(); ++s) {
        prefix[s + 1] = prefix[s] + f[s];
        if (prefix[s + 1] >= p) prefix[s + 1] -= p;
      }
      for (std::size_t s = 0; s < f.size(); ++s) {
        const std::size_t low = s >= static_cast<std::size_t>(r) ? s - r : 0;
        f[s] = (prefix[s + 1] + p - prefix[low]) % p;
        poll.tick();
      }
    }
    out.push_back(f.back());
  }
  return out;
}

}  // namespace

TwoColumnCount count_two_columns(const std::vector<int>& rows_in, int c1, int c2,
                                 double work_limit, double memory_limit) {
  TwoColumnCount out;
  // x and r - x in the first column give the same tables: the smaller sum
  // is shared out, and no row gives more than all of it
  const std::int64_t c = std::min(c1, c2);
  std::vector<std::int64_t> rows;
  int below = 0;  // rows that can be overfilled: r + 1 <= c
  for (const int r : rows_in) {
    rows.push_back(std::min<std::int64_t>(r, c));
    if (r < c) ++below;
  }
  const int m = static_cast<int>(rows.size());
  // C(c + m - 1, m - 1) bounds the count: the primes' product must pass it
  const double log2_bound =
      m > 1 ? (std::lgamma(c + m * 1.0) - std::lgamma(c + 1.0) - std::lgamma(m * 1.0)) / std::log(2.0)
            : 0;
  const std::vector<u64> primes = modular::primes_below_2_61(modular::primes_for(log2_bound));
  const double k = static_cast<double>(primes.size());
  const double sets_cost = std::ldexp(1.0, std::min(below, 1000)) * m * k;
  const double polynomial_cost = static_cast<double>(m) * (c + 1) * k;
  const bool sets = sets_cost <= polynomial_cost;
  out.work = sets ? sets_cost : polynomial_cost;
  // the polynomial holds one residue per degree 0 .. c, one prime at a time
  if (!sets && 16.0 * (c + 2) > memory_limit) {
    out.over_memory = true;
    return out;
  }
  if (out.work > work_limit) return out;
  InterruptPoll poll;
  const std::vector<u64> residues =
      sets ? modular::bounded_shares(rows, c, primes, modular::inverse_factorials(m, primes),
                                     [&poll] { poll.tick(); })
           : by_polynomial(rows, c, primes);
  out.count = modular::from_residues(residues, primes);
  out.done = true;
  return out;
}

}  // namespace quarvel

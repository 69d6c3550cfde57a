// Exact integer counts computed modulo a few primes below 2^61 and rebuilt
// from their residues (Chinese remainders) as exact integers: the arithmetic
// both exact table counts share. Nothing here is rounded.
#ifndef QUARVEL_COUNT_MODULAR_H
#define QUARVEL_COUNT_MODULAR_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace quarvel {
namespace modular {

using u64 = std::uint64_t;
__extension__ typedef unsigned __int128 u128;

inline u64 mul_mod(u64 a, u64 b, u64 p) { return static_cast<u64>(static_cast<u128>(a) * b % p); }

u64 pow_mod(u64 a, u64 e, u64 p);

// The k largest primes below 2^61: their product passes 2^(60 k), and sums
// of two residues stay below 2^62, so nothing overflows 64 bits.
std::vector<u64> primes_below_2_61(int k);

// How many of those primes a count below 2^log2_bound needs.
inline int primes_for(double log2_bound) {
  return static_cast<int>(log2_bound / 60) + 1;
}

// Little-endian base-2^32 digits; only what the reconstruction needs.
struct Natural {
  std::vector<std::uint32_t> d;

  void mul_add(u64 m, u64 a) {  // *this = *this * m + a, m and a below 2^62
    u128 carry = a;
    for (std::uint32_t& x : d) {
      carry += static_cast<u128>(x) * m;
      x = static_cast<std::uint32_t>(carry);
      carry >>= 32;
    }
    while (carry) {
      d.push_back(static_cast<std::uint32_t>(carry));
      carry >>= 32;
    }
  }

  std::uint32_t div_small(std::uint32_t q) {  // *this /= q, returns the remainder
    u64 r = 0;
    for (std::size_t i = d.size(); i-- > 0;) {
      const u64 cur = (r << 32) | d[i];
      d[i] = static_cast<std::uint32_t>(cur / q);
      r = cur % q;
    }
    while (!d.empty() && d.back() == 0) d.pop_back();
    return static_cast<std::uint32_t>(r);
  }

  std::string decimal() const {
    if (d.empty()) return "0";
    Natural t = *this;
    std::vector<std::uint32_t> chunks;  // base 10^9, least significant first
    while (!t.d.empty()) chunks.push_back(t.div_small(1000000000u));
    std::string out = std::to_string(chunks.back());
    for (std::size_t i = chunks.size() - 1; i-- > 0;) {
      const std::string c = std::to_string(chunks[i]);
      out += std::string(9 - c.size(), '0') + c;
    }
    return out;
  }

  // Natural log from the three leading digits: good to 2^-64 relative.
  double log() const {
    if (d.empty()) return -std::numeric_limits<double>::infinity();
    const std::size_t n = d.size();
    double top = 0;
    const std::size_t lead = std::min<std::size_t>(3, n);
    for (std::size_t i = 0; i < lead; ++i) top = top * 4294967296.0 + d[n - 1 - i];
    return std::log(top) + static_cast<double>(32 * (n - lead)) * std::log(2.0);
  }
};

// The integer whose residues modulo `p` are `r`, below the product of `p`.
Natural from_residues(const std::vector<u64>& r, const std::vector<u64>& p);

// 1 / (m - 1)! modulo each prime (m >= 1): the factor that turns the product
// (t + 1) ... (t + m - 1) into C(t + m - 1, m - 1).
std::vector<u64> inverse_factorials(int m, const std::vector<u64>& primes);

// The ways to share c units among m = s.size() rows that hold at most s[i]
// each, modulo each prime (inv_fact from inverse_factorials(m, primes)), by
// inclusion and exclusion over the rows that would take more than they hold:
//   sum over sets J of (-1)^|J| C(c - sum_J (s_j + 1) + m - 1, m - 1),
// whose terms are the sets with sum_J (s_j + 1) <= c. The sets are walked
// with an explicit stack (rows may be many); term() runs before each term
// is formed, for the caller's work count and polling. Sums modulo a prime
// are exact, so the order of the terms does not matter.
template <class Term>
std::vector<u64> bounded_shares(const std::vector<std::int64_t>& s, std::int64_t c,
                                const std::vector<u64>& primes, const std::vector<u64>& inv_fact,
                                Term&& term) {
  const int m = static_cast<int>(s.size());
  const std::size_t k = primes.size();
  std::vector<u64> sum(k, 0);
  struct Frame {  // next row, what is left of c, parity
    int from;
    std::int64_t left;
    bool odd;
  };
  std::vector<Frame> stack{{0, c, false}};
  while (!stack.empty()) {
    const Frame f = stack.back();
    stack.pop_back();
    term();
    for (std::size_t r = 0; r < k; ++r) {
      const u64 p = primes[r];
      u64 b = inv_fact[r];
      for (int i = 1; i < m; ++i) b = mul_mod(b, static_cast<u64>(f.left + i) % p, p);
      sum[r] = f.odd ? (sum[r] + p - b) % p : (sum[r] + b) % p;
    }
    for (int j = f.from; j < m; ++j)
      if (f.left - (s[j] + 1) >= 0) stack.push_back({j + 1, f.left - (s[j] + 1), !f.odd});
  }
  return sum;
}

}  // namespace modular
}  // namespace quarvel

#endif

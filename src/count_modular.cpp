#include "count_modular.h"

namespace quarvel {
namespace modular {

u64 pow_mod(u64 a, u64 e, u64 p) {
  u64 r = 1;
  for (a %= p; e; e >>= 1, a = mul_mod(a, a, p))
    if (e & 1) r = mul_mod(r, a, p);
  return r;
}

std::vector<u64> inverse_factorials(int m, const std::vector<u64>& primes) {
  std::vector<u64> out;
  for (const u64 p : primes) {
    u64 f = 1;
    for (int i = 2; i < m; ++i) f = mul_mod(f, static_cast<u64>(i), p);
    out.push_back(pow_mod(f, p - 2, p));
  }
  return out;
}

namespace {

// Miller-Rabin with the first twelve primes as bases: exact for every n
// below 3.3e24, far above 2^61.
bool is_prime(u64 n) {
  static const u64 bases[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37};
  u64 d = n - 1;
  int s = 0;
  while ((d & 1) == 0) { d >>= 1; ++s; }
  for (u64 a : bases) {
    if (a % n == 0) continue;
    u64 x = pow_mod(a, d, n);
    if (x == 1 || x == n - 1) continue;
    bool composite = true;
    for (int i = 1; i < s && composite; ++i) {
      x = mul_mod(x, x, n);
      if (x == n - 1) composite = false;
    }
    if (composite) return false;
  }
  return true;
}

}  // namespace

std::vector<u64> primes_below_2_61(int k) {
  std::vector<u64> out;
  for (u64 n = (u64(1) << 61) - 1; static_cast<int>(out.size()) < k; n -= 2)
    if (is_prime(n)) out.push_back(n);
  return out;
}

// --- the count as an exact integer -------------------------------------------------

// Garner's mixed-radix form of the residues, then Horner in exact digits.
Natural from_residues(const std::vector<u64>& r, const std::vector<u64>& p) {
  const std::size_t k = p.size();
  std::vector<u64> v(k);
  for (std::size_t i = 0; i < k; ++i) {
    u64 t = r[i];
    for (std::size_t j = 0; j < i; ++j) {
      t = (t + p[i] - v[j] % p[i]) % p[i];
      t = mul_mod(t, pow_mod(p[j] % p[i], p[i] - 2, p[i]), p[i]);
    }
    v[i] = t;
  }
  Natural x;
  for (std::size_t i = k; i-- > 0;) x.mul_add(p[i], v[i]);  // x * p_i + v_i, from v_(k-1)
  return x;
}

}  // namespace modular
}  // namespace quarvel

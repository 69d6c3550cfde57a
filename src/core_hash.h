// The hash of a vector of counts, for the hash maps keyed by row sums,
// class sums or columns.
#ifndef QUARVEL_CORE_HASH_H
#define QUARVEL_CORE_HASH_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quarvel {

// FNV-1a over the values, then a finalizer: small counts change only the low
// bits of FNV-1a, and the buckets of a map are chosen by the low bits of the
// whole hash, so the high bits are mixed down. Each value enters as its
// unsigned 64-bit pattern; a non-negative count therefore hashes alike in
// int and in 64-bit vectors.
template <class Count>
std::size_t hash_counts(const Count* v, std::size_t n) {
  std::uint64_t h = 1469598103934665603ULL;
  for (std::size_t i = 0; i < n; ++i) {
    h ^= static_cast<std::uint64_t>(static_cast<std::int64_t>(v[i]));
    h *= 1099511628211ULL;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return static_cast<std::size_t>(h);
}

// The hasher of std::unordered_map<std::vector<Count>, ...>.
struct CountVectorHash {
  template <class Count>
  std::size_t operator()(const std::vector<Count>& v) const {
    return hash_counts(v.data(), v.size());
  }
};

}  // namespace quarvel

#endif

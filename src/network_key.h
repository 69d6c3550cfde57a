// A node of the network, or a column's class sums: a vector of counts, and
// its hash for the network's maps.
#ifndef QUARVEL_NETWORK_KEY_H
#define QUARVEL_NETWORK_KEY_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quarvel {

using Key = std::vector<int>;

struct KeyHash {
  std::size_t operator()(const Key& k) const {
    std::uint64_t h = 1469598103934665603ULL;  // FNV-1a over the 32-bit values
    for (int v : k) {
      h ^= static_cast<std::uint32_t>(v);
      h *= 1099511628211ULL;
    }
    // small counts change only the low bits above; mix the high ones down
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return static_cast<std::size_t>(h);
  }
};

}  // namespace quarvel

#endif

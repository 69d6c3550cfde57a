// What the network's stores hold: nodes (a vector of counts, also a
// column's class sums, with its hash for the maps), pasts and bounds.
#ifndef QUARVEL_NETWORK_TYPES_H
#define QUARVEL_NETWORK_TYPES_H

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

// Log-sum, largest and smallest of the completions of a node.
struct Bounds {
  double total, longest, shortest;
};

// Paths that reached a node: `key` their log past (the sum of their edges),
// `log_mass` the log-sum of exp(past) over the paths merged under that key.
struct Past {
  double key, log_mass;
};

}  // namespace quarvel

#endif

// What the network's stores hold: nodes (a vector of counts, also a
// column's class sums; hashed by CountVectorHash), pasts and bounds.
#ifndef QUARVEL_NETWORK_TYPES_H
#define QUARVEL_NETWORK_TYPES_H

#include <vector>

#include "core_hash.h"

namespace quarvel {

using Key = std::vector<int>;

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

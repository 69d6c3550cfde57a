#include "network_space_hashed.h"

#include <cmath>
#include <cstdint>

namespace quarvel {

// The nodes of a layer are every vector of row sums left that fits under
// the root's, in canonical order (any row and column sums of equal total
// have a table, and sorting keeps one vector under another): listed
// directly instead of found by walking every edge into the layer.
void HashedLayout::begin_backward_pass(bool) {
  const int cols = s_.cols_;
  nodes_.assign(cols, {});
  if (cols >= 2) nodes_[0].push_back(s_.root_);
  std::int64_t left = 0;
  for (int v : s_.root_) left += v;
  for (int j = 0; j + 2 < cols; ++j) {
    left -= s_.col_totals_[j];
    s_.bounded_vectors(static_cast<int>(left), nodes_[j + 1]);
  }
}

Bounds HashedLayout::node_bounds(int j, const Key& r, bool) {
  LogSum total;
  double longest = kNegInf, shortest = -kNegInf;
  s_.for_each_child(j, r, [&](double f, double log_copies, const Key& child) {
    const Bounds b = s_.bounds(j + 1, child);
    total.add(f + log_copies + b.total);
    longest = std::max(longest, f + b.longest);
    shortest = std::min(shortest, f + b.shortest);
  });
  return Bounds{total.value(), longest, shortest};
}

void HashedLayout::end_layer(int j) {
  s_.release(static_cast<double>(nodes_[j].size()) * listed_key_bytes(s_.rows_));
  std::vector<Key>().swap(nodes_[j]);
}

void HashedLayout::begin_draws() {
  draw_nodes_.assign(s_.cols_, {});
  draw_room_ = s_.draw_room(2 * sizeof(double) + s_.rows_ * sizeof(int));
}

// A scan of a node's children costs a walk of the odometer and a lookup per
// child (thousands per node on a 5 x 5), and the draws return to the same
// nodes again and again: the running sums of a node's children are kept on
// its first visit, and later visits find the child by a binary search. Only
// the nodes draws reach are kept, while the room lasts; past it a node's
// children are scanned afresh each time, with the same result.
const HashedLayout::DrawNode* HashedLayout::scan(int j) {
  std::unordered_map<Key, DrawNode, CountVectorHash>& index = draw_nodes_[j];
  scan_.cum.clear();
  scan_.f.clear();
  scan_.child.clear();
  double top = kNegInf;
  s_.for_each_child(j, r_, [&](double f, double log_copies, const Key& child) {
    const double t = f + log_copies + s_.bounds(j + 1, child).total;
    top = std::max(top, t);
    scan_.cum.push_back(t);
    scan_.f.push_back(f);
    scan_.child.insert(scan_.child.end(), child.begin(), child.end());
  });
  // running sums of the weights scaled by the largest: one exp per child,
  // where a running log-sum takes a log as well
  double sum = 0;
  for (double& c : scan_.cum) c = sum += std::exp(c - top);
  // kept in vectors of their own size: one growing array would copy
  // everything kept so far at each doubling
  const double count = static_cast<double>(scan_.cum.size());
  if (count <= draw_room_) {
    draw_room_ -= count;
    return &index.emplace(r_, scan_).first->second;
  }
  return &scan_;
}

}  // namespace quarvel

// The hashed layout of the node space: a node is its vector of row sums,
// with the rows of each class sorted (so that permuted nodes are one), found
// by hashing; its children come from NodeSpace::for_each_child. It serves
// every network; see network_space.h for the interface both layouts share.
#ifndef QUARVEL_NETWORK_SPACE_HASHED_H
#define QUARVEL_NETWORK_SPACE_HASHED_H

#include <algorithm>
#include <cstddef>
#include <unordered_map>
#include <vector>

#include "network_space.h"

namespace quarvel {

class HashedLayout {
 public:
  explicit HashedLayout(NodeSpace& space) : s_(space) {}

  // ---- the backward pass
  // The nodes of every layer are listed before any bound is summed.
  void begin_backward_pass(bool totals_only);
  void begin_layer(int) {}
  template <class Visit>
  void for_each_node(int j, Visit&& visit) {
    for (const Key& r : nodes_[j]) visit(r);
  }
  // The log-sum, largest and smallest completion of node r over its children.
  Bounds node_bounds(int j, const Key& r, bool totals_only);
  void store(int j, const Key& r, const Bounds& b) { s_.store_bounds(j, r, b); }
  void end_layer(int j);

  // ---- the expansion of pasts
  using PastLayer = std::unordered_map<Key, std::vector<Past>, CountVectorHash>;
  void begin_expansion() {}
  void add_root(PastLayer& layer) {
    layer[s_.root_].push_back({0, 0});
    s_.hold(past_entry_bytes() + sizeof(Past));
  }
  const int* node_sums(int, PastLayer::value_type& node) { return node.first.data(); }
  // visit(f, log_copies, child, child's bounds) for every edge of the node.
  template <class Visit>
  void for_each_edge(int j, PastLayer::value_type& node, const int*, Visit&& visit) {
    s_.for_each_child(j, node.first, [&](double f, double log_copies, const Key& child) {
      visit(f, log_copies, child, s_.bounds(j + 1, child));
    });
  }
  std::vector<Past>& pasts_at(PastLayer& next, const Key& child) {
    const std::size_t nodes = next.size();
    std::vector<Past>& dst = next[child];
    if (next.size() != nodes) s_.hold(past_entry_bytes());
    return dst;
  }
  void end_layer(PastLayer& layer, PastLayer&) {
    s_.release(static_cast<double>(layer.size()) * past_entry_bytes());
  }

  // ---- the exact draws
  struct DrawNode;
  void begin_draws();
  void draw_start() { r_ = s_.root_; }
  const DrawNode* draw_node(int j) {
    auto it = draw_nodes_[j].find(r_);
    return it != draw_nodes_[j].end() ? &it->second : scan(j);
  }
  double draw_total(const DrawNode* node) const;
  double draw_step(int j, const DrawNode* node, double target);
  double draw_last() { return s_.log_factor(s_.cols_ - 1, r_.data()); }

  // The children of a node the exact draws have reached: the running sums
  // of their weights (scaled by the largest), their log factors and their
  // row sums (rows per child).
  struct DrawNode {
    std::vector<double> cum, f;
    std::vector<int> child;
  };

 private:
  // The children of the draw's node r_ before column j, kept while the
  // room lasts.
  const DrawNode* scan(int j);
  double past_entry_bytes() const { return map_entry_bytes(s_.rows_, sizeof(std::vector<Past>)); }

  NodeSpace& s_;
  std::vector<std::vector<Key>> nodes_;  // the listed nodes of each layer
  // per layer, the nodes the draws keep
  std::vector<std::unordered_map<Key, DrawNode, CountVectorHash>> draw_nodes_;
  DrawNode scan_;  // the node just scanned, when there is no room to keep it
  double draw_room_ = 0;  // children that may still be kept
  Key r_;  // the draw's node
};

inline double HashedLayout::draw_total(const DrawNode* node) const {
  return node->cum[node->cum.size() - 1];
}

// The first child whose running sum reaches the target (a child of weight
// zero adds nothing, so it is never the first).
inline double HashedLayout::draw_step(int, const DrawNode* node, double target) {
  const double* cum = node->cum.data();
  const std::size_t count = node->cum.size();
  std::size_t pick = static_cast<std::size_t>(std::lower_bound(cum, cum + count, target) - cum);
  // the last child stands in when rounding leaves the target unmet
  if (pick == count) pick = count - 1;
  const int* child = node->child.data() + pick * s_.rows_;
  r_.assign(child, child + s_.rows_);
  return node->f[pick];
}

}  // namespace quarvel

#endif

// The flat layout of the node space: every row its own class, dense node
// and factor tables (NodeSpace::flat_layout_fits). A column v of node r
// (code k) leads to the node of code k - sum_g node_stride[g] v_g and has
// the factor at index sum_g stride[g] v_g of its column's table: both
// linear in v, so the children of a node are a walk of two indices over two
// arrays, with no key built, sorted or hashed. Node totals are summed in
// linear scale, each layer's relative to its largest and each column's
// factors relative to theirs: a product and an add per edge instead of an
// exp. See network_space.h for the interface both layouts share.
#ifndef QUARVEL_NETWORK_SPACE_FLAT_H
#define QUARVEL_NETWORK_SPACE_FLAT_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "network_space.h"

namespace quarvel {

class FlatLayout {
 public:
  explicit FlatLayout(NodeSpace& space) : s_(space) {}

  // ---- the backward pass
  // Every column's factors first (one table each) and the last layer, then
  // the layers from the last back, each node's total a linear sum over its
  // children (in log space again where that sum falls below kFlatSumFloor).
  // The work charged is that of the hashed layout's walk: an edge per
  // child, a node of a listed layer as an edge.
  void begin_backward_pass(bool totals_only);
  void begin_layer(int j);
  template <class Visit>
  void for_each_node(int j, Visit&& visit) {
    if (j == 0) {
      visit(static_cast<const Key&>(s_.root_));
    } else {
      s_.bounded_vectors(layer_total_[j], visit);
    }
  }
  Bounds node_bounds(int j, const Key& r, bool totals_only);
  void store(int j, const Key& r, const Bounds& b) { s_.dense_memo_[j][s_.node_code(r)] = b; }
  void end_layer(int j) {
    if (j > 0) scale_layer(j);
  }
  // The linear totals serve only the backward pass and the draws.
  void release_linear_totals();

  // ---- the expansion of pasts: a layer is a list of codes and their
  // pasts, found by a slot per code instead of a hash of row sums
  using PastLayer = std::vector<std::pair<std::size_t, std::vector<Past>>>;
  void begin_expansion() {
    s_.hold(static_cast<double>(s_.node_codes_) * sizeof(std::int32_t));
    slot_of_.assign(s_.node_codes_, -1);
  }
  void add_root(PastLayer& layer) {
    layer.emplace_back(s_.node_code(s_.root_), std::vector<Past>{{0, 0}});
    s_.hold(past_entry_bytes() + sizeof(Past));
  }
  const int* node_sums(int j, PastLayer::value_type& node) {
    node_r_.resize(static_cast<std::size_t>(s_.rows_));
    decode(j, node.first, node_r_);
    return node_r_.data();
  }
  // visit(f, log_copies = 0, child's code, child's bounds) for every edge;
  // an edge costs a pass over its rows, as in the hashed layout, charged
  // once the node's edges are walked.
  template <class Visit>
  void for_each_edge(int j, PastLayer::value_type& node, const int* r, Visit&& visit) {
    const double* factor = flat_f_[j].data();
    const std::vector<Bounds>& after = s_.dense_memo_[j + 1];
    double count = 0;
    flat_children(j, r, node.first, [&](std::size_t fi, std::size_t nc) {
      ++count;
      visit(factor[fi], 0.0, nc, after[nc]);
    });
    s_.spend(s_.rows_ * count);
  }
  std::vector<Past>& pasts_at(PastLayer& next, std::size_t child) {
    std::int32_t& at = slot_of_[child];
    if (at < 0) {
      at = static_cast<std::int32_t>(next.size());
      next.emplace_back(child, std::vector<Past>());
      s_.hold(past_entry_bytes());
    }
    return next[static_cast<std::size_t>(at)].second;
  }
  void end_layer(PastLayer& layer, PastLayer& next) {
    for (const auto& node : next) slot_of_[node.first] = -1;
    s_.release(static_cast<double>(layer.size()) * past_entry_bytes());
  }

  // ---- the exact draws: the same children in the same order as the
  // hashed layout's, the same inversion
  struct FlatRef;
  void begin_draws();
  void draw_start();
  FlatRef draw_node(int j);
  double draw_total(const FlatRef& node) const { return node.end[node.count - 1]; }
  double draw_step(int j, const FlatRef& node, double target);
  double draw_last();

  // A kept node's runs of children (see flat_scan).
  struct FlatRef {
    const double* end;
    const std::uint32_t* code;
    std::size_t count;
    double top;
  };

 private:
  // a node's runs of children (see flat_runs): the running sum at the end
  // of each and the node code of its first child (its length follows from
  // that child)
  struct FlatNode {
    std::vector<double> end;
    std::vector<std::uint32_t> code;
    double top = kNaN;  // weights relative to exp(top) from the log totals
  };

  // an entry of a layer of pasts, counted twice for the growth of its list
  static double past_entry_bytes() { return 2 * sizeof(PastLayer::value_type); }

  std::size_t factor_index(int j, const int* v) const {
    const std::vector<std::size_t>& fs = s_.factors_.stride(j);
    std::size_t at = 0;
    for (int g = 0; g < s_.rows_; ++g) at += fs[g] * static_cast<std::size_t>(v[g]);
    return at;
  }

  // run(factor index, child's node code, n) for every run of columns of node
  // r (code `code`) before column j that differ only in their last two rows,
  // in the order of for_each_child (rows first to last, each from its largest
  // value down): the run's i-th column (i < n) has factor index
  // fi - i * stride[rows - 2] and leads to node code nc + i * node_stride[rows - 2]
  // (the last row takes what is left, and neither index holds it).
  template <class Run>
  void flat_runs(int j, const int* r, std::size_t code, Run&& run) {
    const int a = s_.rows_ - 2;
    const std::size_t* fs = s_.factors_.stride(j).data();
    const std::size_t* ns = s_.node_stride_.data();
    std::vector<int>& room = flat_room_;
    std::vector<int>& left = flat_left_;
    std::vector<int>& lo = flat_lo_;
    std::vector<int>& next = flat_next_;
    std::vector<std::size_t>& fi_at = flat_fi_at_;
    std::vector<std::size_t>& nc_at = flat_nc_at_;
    room.assign(s_.rows_ + 1, 0);
    for (int g = s_.rows_ - 1; g >= 0; --g) room[g] = room[g + 1] + r[g];
    left.assign(s_.rows_, 0);
    lo.assign(s_.rows_, 0);
    next.assign(s_.rows_, 0);
    fi_at.assign(s_.rows_, 0);
    nc_at.assign(s_.rows_, 0);
    auto open_row = [&](int g) {
      lo[g] = std::max(0, left[g] - room[g + 1]);
      next[g] = std::min(r[g], left[g]);
    };
    left[0] = s_.col_totals_[j];
    if (a > 0) open_row(0);
    int g = 0;
    while (g >= 0) {
      if (g == a) {
        s_.budget_.tick();
        const int units = left[a];
        const int hi = std::min(r[a], units), low = std::max(0, units - r[a + 1]);
        if (hi >= low)
          run(fi_at[a] + fs[a] * static_cast<std::size_t>(hi),
              code - nc_at[a] - ns[a] * static_cast<std::size_t>(hi), hi - low + 1);
        --g;
        continue;
      }
      if (next[g] < lo[g]) {
        --g;
        continue;
      }
      const int x = next[g]--;
      left[g + 1] = left[g] - x;
      fi_at[g + 1] = fi_at[g] + fs[g] * static_cast<std::size_t>(x);
      nc_at[g + 1] = nc_at[g] + ns[g] * static_cast<std::size_t>(x);
      ++g;
      if (g < a) open_row(g);
    }
  }

  // visit(factor index, child's node code) for every column, in order.
  template <class Visit>
  void flat_children(int j, const int* r, std::size_t code, Visit&& visit) {
    const std::size_t fstep = s_.factors_.stride(j)[s_.rows_ - 2], nstep = s_.node_stride_[s_.rows_ - 2];
    flat_runs(j, r, code, [&](std::size_t fi, std::size_t nc, int n) {
      for (int i = 0; i < n; ++i, fi -= fstep, nc += nstep) visit(fi, nc);
    });
  }

  void scale_layer(int j);
  void flat_scan(int j, const Key& r, std::size_t code, FlatNode& out);
  FlatRef keep_flat(const FlatNode& scan);
  // The node of code `code` in layer j, into s.
  void decode(int j, std::size_t code, Key& s) const;

  NodeSpace& s_;
  // per column the log factors by factor index and their exp relative to
  // the largest (flat_f_top_); per layer the totals' exp relative to the
  // layer's largest (flat_t_top_); the units left before each column
  std::vector<std::vector<double>> flat_f_, flat_ef_, flat_et_;
  std::vector<double> flat_f_top_, flat_t_top_;
  std::vector<int> layer_total_;
  std::vector<std::int32_t> slot_of_;  // the expansion's index of a code in the next layer
  Key node_r_;                          // the expansion's node, decoded
  // the draws' kept nodes: per layer, a node code's index into flat_nodes_,
  // or -1; their runs in chunks
  std::vector<std::vector<std::int32_t>> flat_slot_;
  std::vector<std::vector<FlatRef>> flat_nodes_;
  std::vector<std::unique_ptr<double[]>> flat_end_chunks_;
  std::vector<std::unique_ptr<std::uint32_t[]>> flat_code_chunks_;
  double* flat_end_tail_ = nullptr;
  std::uint32_t* flat_code_tail_ = nullptr;
  std::size_t flat_chunk_left_ = 0;
  FlatNode flat_scan_;
  double draw_room_ = 0;  // runs that may still be kept
  std::size_t code_ = 0;  // the draw's node code
  // scratch of flat_runs and the draws
  std::vector<int> flat_room_, flat_left_, flat_lo_, flat_next_;
  std::vector<std::size_t> flat_fi_at_, flat_nc_at_;
  Key flat_r_, flat_child_;
};

inline void FlatLayout::decode(int j, std::size_t code, Key& s) const {
  int rest = layer_total_[j];
  for (int g = 0; g + 1 < s_.rows_; ++g) {
    s[g] = static_cast<int>(code / s_.node_stride_[g] % (static_cast<std::size_t>(s_.root_[g]) + 1));
    rest -= s[g];
  }
  s[s_.rows_ - 1] = rest;
}

inline void FlatLayout::draw_start() {
  flat_r_ = s_.root_;
  flat_child_.assign(s_.rows_, 0);
  code_ = s_.node_code(flat_r_);
}

inline FlatLayout::FlatRef FlatLayout::draw_node(int j) {
  std::vector<std::int32_t>& slots = flat_slot_[j];
  if (slots.empty()) slots.assign(s_.node_codes_, -1);
  std::int32_t& slot = slots[code_];
  if (slot >= 0) return flat_nodes_[j][static_cast<std::size_t>(slot)];
  flat_scan(j, flat_r_, code_, flat_scan_);
  FlatRef node{flat_scan_.end.data(), flat_scan_.code.data(), flat_scan_.end.size(),
               flat_scan_.top};
  const double count = static_cast<double>(node.count);
  if (count <= draw_room_) {
    draw_room_ -= count;
    slot = static_cast<std::int32_t>(flat_nodes_[j].size());
    node = keep_flat(flat_scan_);
    flat_nodes_[j].push_back(node);
  }
  return node;
}

// The first child whose running sum reaches the target: its run is the
// first whose end reaches it.
inline double FlatLayout::draw_step(int j, const FlatRef& node, double target) {
  Key& r = flat_r_;
  Key& child = flat_child_;
  const double* end = node.end;
  std::size_t k = static_cast<std::size_t>(std::lower_bound(end, end + node.count, target) - end);
  if (k == node.count) k = node.count - 1;  // rounding left the target unmet
  // the run's first column, from its child's code; the run's length from
  // the units its last two rows share
  std::size_t nc = node.code[k];
  decode(j + 1, nc, child);
  const std::vector<std::size_t>& fs = s_.factors_.stride(j);
  std::size_t fi = 0;
  for (int g = 0; g < s_.rows_; ++g) fi += fs[g] * static_cast<std::size_t>(r[g] - child[g]);
  const int a = s_.rows_ - 2;
  const int va = r[a] - child[a], units = va + r[a + 1] - child[a + 1];
  const int length = va - std::max(0, units - r[a + 1]) + 1;
  const std::size_t fstep = fs[a], nstep = s_.node_stride_[a];
  double sum = k == 0 ? 0 : end[k - 1];
  const double* f = flat_f_[j].data();
  const bool linear = std::isnan(node.top);
  const double* ef = flat_ef_[j].data();
  const double* et = flat_et_[j + 1].data();
  const std::vector<Bounds>& below = s_.dense_memo_[j + 1];
  // the last of the run stands in when rounding leaves the target unmet
  for (int i = 0; i + 1 < length; ++i, fi -= fstep, nc += nstep) {
    sum += linear ? ef[fi] * et[nc] : std::exp(f[fi] + below[nc].total - node.top);
    if (sum >= target) break;
  }
  decode(j + 1, nc, r);
  code_ = nc;
  return f[fi];
}

inline double FlatLayout::draw_last() {
  return flat_f_[s_.cols_ - 1][factor_index(s_.cols_ - 1, flat_r_.data())];
}

}  // namespace quarvel

#endif

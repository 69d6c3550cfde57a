// The expansion of pasts: the exact test's p-value, written once for both
// layouts. A path whose past plus the largest completion of its node is at
// most the threshold adds its whole subtree, one whose past plus the
// smallest completion is above it drops the subtree, and only the rest is
// expanded; pasts that reach the same node with the same log value are
// expanded once.
#include <algorithm>
#include <cmath>
#include <utility>

#include "network_passes.h"

namespace quarvel {

template <class Layout>
double Network::expand_pasts(Layout& layout, double threshold) {
  NodeSpace& s = space_;
  PastCounts& counts = s.counts_;
  LogSum below;
  // Adds, drops or keeps the paths with past `key` (mass `log_mass`) at a
  // node with bounds b; true when they must be expanded.
  auto undecided = [&](double key, double log_mass, const Bounds& b) {
    if (key + b.longest <= threshold) {
      below.add(log_mass + b.total);  // every completion counts
      return false;
    }
    return key + b.shortest <= threshold;  // else none does: drop
  };
  std::vector<Past> open;
  std::vector<double> prefix;
  double scratch = 0;  // bytes held by open and prefix
  // Sorted by past, the paths a child adds in full form a prefix and those
  // it drops a suffix (a sum of a past and a constant does not decrease as
  // the past grows): two binary searches, and the prefix's mass from running
  // log-sums. Returns the range of `open` to expand.
  auto split = [&](double f, double log_copies, const Bounds& b) {
    const auto first_open =
        std::partition_point(open.begin(), open.end(),
                             [&](const Past& p) { return (p.key + f) + b.longest <= threshold; });
    const auto first_dropped = std::partition_point(
        first_open, open.end(),
        [&](const Past& p) { return (p.key + f) + b.shortest <= threshold; });
    const std::size_t added = static_cast<std::size_t>(first_open - open.begin());
    if (added > 0) below.add(prefix[added] + f + log_copies + b.total);
    counts.summed += static_cast<double>(added);
    counts.dropped += static_cast<double>(open.end() - first_dropped);
    counts.expanded += static_cast<double>(first_dropped - first_open);
    return std::make_pair(first_open, first_dropped);
  };
  auto open_node = [&](std::vector<Past>& pasts) {
    s.release(static_cast<double>(pasts.capacity()) * sizeof(Past));
    open.swap(pasts);
    std::vector<Past>().swap(pasts);
    const double before = static_cast<double>(open.size());
    merge_by_key(open);
    counts.merged += before - static_cast<double>(open.size());
    s.spend(static_cast<double>(open.size()));
    prefix.assign(open.size() + 1, kNegInf);
    const double now = static_cast<double>(open.capacity()) * sizeof(Past) +
                       static_cast<double>(prefix.capacity()) * sizeof(double);
    s.hold(now - scratch);
    scratch = now;
    for (std::size_t i = 0; i < open.size(); ++i, s.budget_.tick())
      prefix[i + 1] = log_add_exp(prefix[i], open[i].log_mass);
  };
  // Copies the range of pasts, moved by the edge's factor, to dst, charging
  // what dst grows by.
  auto carry = [&](std::vector<Past>& dst, std::vector<Past>::const_iterator from,
                   std::vector<Past>::const_iterator to, double f, double log_mass_step) {
    const std::size_t capacity = dst.capacity();
    for (auto p = from; p != to; ++p) dst.push_back({p->key + f, p->log_mass + log_mass_step});
    s.hold(static_cast<double>(dst.capacity() - capacity) * sizeof(Past));
    s.spend(static_cast<double>(to - from));
  };

  using PastLayer = typename Layout::PastLayer;
  PastLayer layer;
  layout.begin_expansion();
  if (undecided(0, 0, s.bounds(0, s.root_))) layout.add_root(layer);
  // No past reaches the last layer: its bounds are exact, so every past is
  // added or dropped on the edge into it.
  for (int j = 0; j + 1 < s.cols_ && !layer.empty(); ++j) {
    PastLayer next;
    for (auto& node : layer) {
      open_node(node.second);
      const int* r = layout.node_sums(j, node);
      if (s.closing_walks(j, r, open.size())) {
        s.closing_walk(r, open, prefix, threshold, below);
        continue;
      }
      layout.for_each_edge(j, node, r,
                           [&](double f, double log_copies, const auto& child, const Bounds& b) {
                             const auto range = split(f, log_copies, b);
                             if (range.first == range.second) return;
                             carry(layout.pasts_at(next, child), range.first, range.second, f,
                                   f + log_copies);
                           });
    }
    layout.end_layer(layer, next);
    layer.swap(next);
    // nodes of column j are never asked for again
    s.release_layer(j);
  }
  return below.value();
}

NetworkResult Network::test(double log_observed) {
  NetworkResult res;
  NetworkBudget& budget = space_.budget_;
  try {
    budget.set_counting(true);
    build_bounds(false);
    flat_layout_.release_linear_totals();
    const double log_d = space_.bounds(0, space_.root_).total;
    const double threshold = log_observed + std::log1p(kTieRelativeError);
    const double log_below =
        flat_ ? expand_pasts(flat_layout_, threshold) : expand_pasts(hashed_, threshold);
    res.completed = true;
    res.log_normalizing = log_d;
    res.log_probability = log_observed - log_d;
    // p <= 1 exactly; rounding of the two log-sums must not push it above
    res.log_p_value = std::min(0.0, log_below - log_d);
  } catch (const WorkLimitReached&) {
    res.memory_exceeded = false;
  } catch (const MemoryLimitReached&) {
    res.memory_exceeded = true;
  } catch (const std::bad_alloc&) {
    res.memory_exceeded = true;
  }
  if (!res.completed) {
    budget.set_counting(false);
    res.log_p_value = kNaN;
    res.log_probability = kNaN;
    res.log_normalizing = kNaN;
  }
  res.work = budget.work();
  res.memory = budget.peak_memory();
  res.pasts = space_.counts_;
  return res;
}

}  // namespace quarvel

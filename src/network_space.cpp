#include "network_space.h"

#include <utility>

namespace quarvel {

namespace {

// Entries of the arrays of node bounds over all layers (at 24 bytes each,
// 100 MB).
constexpr double kDenseNodeCap = 1 << 22;

// The flat layout stores a child as its node code in 32 bits;
// kDenseNodeCap keeps every code far below that.
constexpr std::size_t kFlatCodeCap = std::size_t(1) << 31;

// Entries of the flat layout's factor tables over all columns (two doubles
// each, 128 MiB): beyond, the hashed layout, whose caches hold one.
constexpr double kFlatFactorCap = 1 << 23;

// Memory the exact draws may keep for the children of the nodes they reach.
constexpr double kDrawCacheBytes = 1 << 30;

}  // namespace

double NodeSpace::draw_room(double entry_bytes) const {
  return std::min({budget_.work() / rows_, kDrawCacheBytes / entry_bytes,
                   std::max(0.0, budget_.memory_limit() - budget_.memory()) / entry_bytes});
}

NodeSpace::NodeSpace(std::vector<int> row_sums, std::vector<int> class_end,
                     std::vector<double> class_log_w, std::vector<int> col_totals,
                     std::vector<int> col_marked, double work_limit, double memory_limit)
    : rows_(static_cast<int>(row_sums.size())),
      cols_(static_cast<int>(col_totals.size())),
      root_(std::move(row_sums)),
      class_end_(std::move(class_end)),
      col_totals_(std::move(col_totals)),
      col_marked_(std::move(col_marked)),
      budget_(work_limit, memory_limit),
      lf_(largest_count()),
      factors_(root_, class_end_, std::move(class_log_w), col_totals_, col_marked_, lf_, budget_),
      memo_(cols_) {
  canonical(root_);
  if (cols_ >= 3) {
    double codes = 1;
    for (int g = 0; g + 1 < rows_; ++g) codes *= root_[g] + 1.0;
    if (codes * (cols_ - 1) <= kDenseNodeCap) {
      node_codes_ = static_cast<std::size_t>(codes);
      node_stride_.assign(rows_, 0);
      std::size_t step = 1;
      for (int g = 0; g + 1 < rows_; ++g) {
        node_stride_[g] = step;
        step *= static_cast<std::size_t>(root_[g]) + 1;
      }
      dense_memo_.resize(cols_);
    }
  }
}

bool NodeSpace::flat_layout_fits() const {
  bool flat = !node_stride_.empty() && static_cast<int>(class_end_.size()) == rows_ &&
              node_codes_ <= kFlatCodeCap;
  double factor_entries = 0;
  for (int j = 0; flat && j < cols_; ++j) {
    flat = factors_.dense(j);
    factor_entries += static_cast<double>(factors_.dense_size(j));
  }
  return flat && factor_entries <= kFlatFactorCap;
}

std::int64_t NodeSpace::largest_count() const {
  std::int64_t n = 0;
  for (int c : col_totals_) n = std::max<std::int64_t>(n, c);
  return n;
}

void NodeSpace::release_layer(int j) {
  release(static_cast<double>(memo_[j].size()) * map_entry_bytes(rows_, sizeof(Bounds)));
  std::unordered_map<Key, Bounds, CountVectorHash>().swap(memo_[j]);
  if (dense_memo_.empty()) return;
  release(static_cast<double>(dense_memo_[j].size()) * sizeof(Bounds));
  std::vector<Bounds>().swap(dense_memo_[j]);
}

// By inclusion and exclusion over the rows whose bound is passed (few rows)
// or by a running sum over the rows (many), in double.
double NodeSpace::bounded_count(int total, const Key& bound, std::vector<double>& ways) const {
  const int k = static_cast<int>(bound.size());
  if (k <= 4) {
    double n = 0;
    for (int set = 0; set < (1 << k); ++set) {
      std::int64_t t = total;
      int sign = 1;
      for (int g = 0; g < k; ++g)
        if (set >> g & 1) {
          t -= bound[g] + 1;
          sign = -sign;
        }
      if (t < 0) continue;
      double ways_t = 1;  // C(t + k - 1, k - 1)
      for (int i = 1; i < k; ++i) ways_t *= static_cast<double>(t + i) / i;
      n += sign * ways_t;
    }
    return std::max(0.0, std::round(n));
  }
  ways.assign(static_cast<std::size_t>(total) + 1, 0);
  ways[0] = 1;
  for (int g = 0; g < k; ++g) {
    // ways'[t] = sum_{v <= bound_g} ways[t - v], from the running sums
    double run = 0;
    std::vector<double> prefix(ways);
    for (int t = 0; t <= total; ++t) {
      run += prefix[t];
      if (t - bound[g] - 1 >= 0) run -= prefix[t - bound[g] - 1];
      ways[t] = run;
    }
  }
  return ways[total];
}

}  // namespace quarvel

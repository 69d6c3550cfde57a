#include "network_space_flat.h"

#include <cmath>

namespace quarvel {

namespace {

// A node's total summed in linear scale (each term a product of two numbers
// of at most 1) is kept when it is at least this: a term that underflowed,
// or lost bits as a subnormal, is then off by at most some 1e-323 each, a
// few million of them below 1e-40 of the sum. Below it the node is summed
// again in log space.
constexpr double kFlatSumFloor = 1e-280;

// The draws keep the children of the nodes they reach as runs (see
// flat_scan), in chunks of this many runs (12 MiB).
constexpr std::size_t kFlatChunk = std::size_t(1) << 20;

}  // namespace

void FlatLayout::begin_backward_pass(bool) {
  const int C = s_.cols_;
  layer_total_.assign(C, 0);
  std::int64_t left = 0;
  for (int v : s_.root_) left += v;
  for (int j = 0; j < C; ++j) {
    layer_total_[j] = static_cast<int>(left);
    left -= s_.col_totals_[j];
  }
  flat_f_.assign(C, {});
  flat_ef_.assign(C, {});
  flat_f_top_.assign(C, 0);
  for (int j = 0; j < C; ++j) {
    std::vector<double>& f = flat_f_[j];
    s_.hold(2.0 * static_cast<double>(s_.factors_.dense_size(j)) * sizeof(double));  // f and ef
    f.assign(s_.factors_.dense_size(j), kNegInf);
    double top = kNegInf;
    s_.bounded_vectors(s_.col_totals_[j], [&](const Key& v) {
      const double x = s_.log_factor(j, v.data());
      f[factor_index(j, v.data())] = x;
      top = std::max(top, x);
    });
    if (top == kNegInf) top = 0;
    flat_f_top_[j] = top;
    std::vector<double>& ef = flat_ef_[j];
    ef.resize(f.size());
    for (std::size_t i = 0; i < f.size(); ++i) ef[i] = std::exp(f[i] - top);
  }
  flat_et_.assign(C, {});
  flat_t_top_.assign(C, 0);
  {  // the last layer: the last column takes what is left
    std::vector<Bounds>& last = s_.dense_memo_[C - 1];
    s_.hold(static_cast<double>(s_.node_codes_) * sizeof(Bounds));
    last.assign(s_.node_codes_, Bounds{kNaN, kNaN, kNaN});
    s_.bounded_vectors(layer_total_[C - 1], [&](const Key& s) {
      const double x = flat_f_[C - 1][factor_index(C - 1, s.data())];
      last[s_.node_code(s)] = Bounds{x, x, x};
    });
    scale_layer(C - 1);
  }
}

void FlatLayout::begin_layer(int j) {
  s_.hold(static_cast<double>(s_.node_codes_) * sizeof(Bounds));
  s_.dense_memo_[j].assign(s_.node_codes_, Bounds{kNaN, kNaN, kNaN});
}

Bounds FlatLayout::node_bounds(int j, const Key& r, bool totals_only) {
  const std::vector<Bounds>& below = s_.dense_memo_[j + 1];
  const double* ef = flat_ef_[j].data();
  const double* f = flat_f_[j].data();
  const double* et = flat_et_[j + 1].data();
  const double shift = flat_f_top_[j] + flat_t_top_[j + 1];
  const std::size_t code = s_.node_code(r);
  double sum = 0, count = 0, longest = kNaN, shortest = kNaN;
  if (totals_only) {
    flat_children(j, r.data(), code, [&](std::size_t fi, std::size_t nc) {
      sum += ef[fi] * et[nc];
      ++count;
    });
  } else {
    longest = kNegInf;
    shortest = -kNegInf;
    flat_children(j, r.data(), code, [&](std::size_t fi, std::size_t nc) {
      sum += ef[fi] * et[nc];
      ++count;
      const Bounds& b = below[nc];
      longest = std::max(longest, f[fi] + b.longest);
      shortest = std::min(shortest, f[fi] + b.shortest);
    });
  }
  s_.spend(s_.rows_ * count);
  double total;
  if (sum >= kFlatSumFloor) {
    total = shift + std::log(sum);
  } else {
    LogSum exact;
    flat_children(j, r.data(), code, [&](std::size_t fi, std::size_t nc) {
      exact.add(f[fi] + below[nc].total);
    });
    total = exact.value();
  }
  return Bounds{total, longest, shortest};
}

void FlatLayout::release_linear_totals() {
  for (const std::vector<double>& et : flat_et_)
    s_.release(static_cast<double>(et.size()) * sizeof(double));
  std::vector<std::vector<double>>().swap(flat_et_);
}

// The linear totals of layer j relative to its largest.
void FlatLayout::scale_layer(int j) {
  const std::vector<Bounds>& layer = s_.dense_memo_[j];
  double top = kNegInf;
  for (const Bounds& b : layer)
    if (b.total > top) top = b.total;  // NaN (no node) never compares greater
  if (top == kNegInf) top = 0;
  flat_t_top_[j] = top;
  std::vector<double>& et = flat_et_[j];
  s_.hold(static_cast<double>(s_.node_codes_) * sizeof(double));
  et.assign(s_.node_codes_, 0);
  for (std::size_t k = 0; k < s_.node_codes_; ++k)
    if (layer[k].total > kNegInf) et[k] = std::exp(layer[k].total - top);
}

// The children of node r (code `code`) before column j as runs (see
// flat_runs), each with the running sum of the children's weights at its
// end: linear weights relative to the layers' largest, or, where their sum
// falls below kFlatSumFloor, weights relative to the node's largest from
// the log totals (out.top, else NaN). A draw finds the run by a binary
// search on the ends and the child by summing the run's weights again from
// the end of the run before, the same sums in the same order: the child
// the running sums of every child would give, kept in a sixteenth of the
// memory or less.
void FlatLayout::flat_scan(int j, const Key& r, std::size_t code, FlatNode& out) {
  out.end.clear();
  out.code.clear();
  out.top = kNaN;
  const double* ef = flat_ef_[j].data();
  const double* et = flat_et_[j + 1].data();
  const std::size_t fstep = s_.factors_.stride(j)[s_.rows_ - 2], nstep = s_.node_stride_[s_.rows_ - 2];
  double sum = 0;
  flat_runs(j, r.data(), code, [&](std::size_t fi, std::size_t nc, int n) {
    out.code.push_back(static_cast<std::uint32_t>(nc));
    for (int i = 0; i < n; ++i, fi -= fstep, nc += nstep) sum += ef[fi] * et[nc];
    out.end.push_back(sum);
  });
  if (sum >= kFlatSumFloor) return;
  const double* f = flat_f_[j].data();
  const std::vector<Bounds>& below = s_.dense_memo_[j + 1];
  double top = kNegInf;
  flat_children(j, r.data(), code, [&](std::size_t fi, std::size_t nc) {
    top = std::max(top, f[fi] + below[nc].total);
  });
  out.top = top;
  sum = 0;
  std::size_t k = 0;
  flat_runs(j, r.data(), code, [&](std::size_t fi, std::size_t nc, int n) {
    for (int i = 0; i < n; ++i, fi -= fstep, nc += nstep)
      sum += std::exp(f[fi] + below[nc].total - top);
    out.end[k++] = sum;
  });
}

// A copy of a scanned node's runs in the pool of kept nodes: chunks of
// kFlatChunk runs (or one node's, when larger), so that keeping a node
// allocates nothing of its own.
FlatLayout::FlatRef FlatLayout::keep_flat(const FlatNode& scan) {
  const std::size_t count = scan.end.size();
  if (count > flat_chunk_left_) {
    const std::size_t size = std::max(kFlatChunk, count);
    flat_end_chunks_.emplace_back(new double[size]);
    flat_code_chunks_.emplace_back(new std::uint32_t[size]);
    flat_end_tail_ = flat_end_chunks_.back().get();
    flat_code_tail_ = flat_code_chunks_.back().get();
    flat_chunk_left_ = size;
  }
  std::copy(scan.end.begin(), scan.end.end(), flat_end_tail_);
  std::copy(scan.code.begin(), scan.code.end(), flat_code_tail_);
  const FlatRef kept{flat_end_tail_, flat_code_tail_, count, scan.top};
  flat_end_tail_ += count;
  flat_code_tail_ += count;
  flat_chunk_left_ -= count;
  return kept;
}

void FlatLayout::begin_draws() {
  flat_slot_.assign(s_.cols_, {});
  flat_nodes_.assign(s_.cols_, {});
  draw_room_ = s_.draw_room(sizeof(double) + sizeof(std::uint32_t));
}

}  // namespace quarvel

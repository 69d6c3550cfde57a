// The prediction of a network's size and work from its margins, before
// anything is built.
#include <algorithm>
#include <cmath>

#include "network_passes.h"

namespace quarvel {

namespace {

// The share of the closed layer's edges (see closing_bounds) the test
// walks, for the prediction: 2 to 5% on the 3 x 3 tables of
// bench/bench-test-family.R at N = 300 to 1,500.
// Small networks leave most of their nodes undecided: up to
// kClosingWalkAll edges every one is counted.
constexpr double kClosingWalkShare = 0.03;
constexpr double kClosingWalkAll = 1e6;
// closing_walk's share of undecided nodes and its work per run of their
// children: on the 3 x 3 tables of bench/bench-test-family.R at N = 1,000
// to 3,000, 1 to 2.5% of the closed layer's nodes were undecided, each
// some 10 units per unit of the column's total.
constexpr double kClosingUndecided = 0.02;
constexpr double kClosingRunSteps = 10;

// The prediction lists at most this many nodes (a few hundred ms); beyond,
// its figures are lower bounds.
constexpr double kPredictNodeCap = 1 << 21;

// Pasts the test carries per edge of the network, for the prediction, by
// the number of rows: on the linear-by-linear tables of bench/bench-test.R
// (N = 50 to 500, equal and two or three distinct log-odds) the share ran
// from 1e-5 to 1e-3 at three rows, was 3e-3 at four, 0.8 to 3 at five and
// six, and from 0.4 to past 1,000 at two (2 x 10, N = 500): the pasts are
// what the margins tell least.
double predicted_pasts_per_edge(int rows) {
  return rows == 3 ? 1e-3 : rows == 4 ? 1e-2 : 1;
}

}  // namespace

// The network's size from its margins (see NetworkPrediction): the nodes
// of each layer the build lists, by the same odometer, and the children
// of each counted, not walked. Stops counting past kPredictNodeCap nodes.
NetworkPrediction Network::predict() {
  NodeSpace& s = space_;
  NetworkPrediction p;
  struct Cap {};
  std::vector<double> ways;
  std::int64_t left = 0;
  for (int v : s.root_) left += v;
  double listed = 0, columns = 0;
  std::vector<double> layer_nodes(s.cols_, 0);
  std::vector<double> layer_edges(s.cols_, 0);
  try {
    for (int j = 0; j + 1 < s.cols_; ++j) {
      if (j > 0) left -= s.col_totals_[j - 1];
      double layer = 0;
      auto node = [&](const Key& r) {
        if (p.nodes >= kPredictNodeCap) throw Cap();
        ++layer;
        ++p.nodes;
        layer_edges[j] += s.bounded_count(s.col_totals_[j], r, ways);
      };
      if (j == 0) {
        node(s.root_);
      } else {
        s.bounded_vectors(static_cast<int>(left), node);
        listed += layer;
      }
      layer_nodes[j] = layer;
      p.largest_layer = std::max(p.largest_layer, layer);
      p.edges += layer_edges[j];
    }
  } catch (const Cap&) {
    p.complete = false;
    p.edges = 0;  // the edges counted so far, the layer cut short included
    for (double e : layer_edges) p.edges += e;
  }
  // the factors: every column vector of the flat layout's tables, and the
  // engine's or the bulk's work per split of a column among the classes
  double factor_work = 0;
  const int K = s.factors_.classes();
  for (int j = 0; j < s.cols_; ++j) {
    if (flat_) columns += s.bounded_count(s.col_totals_[j], s.root_, ways);
    if (K >= 2) factor_work += s.factors_.predicted_work(j, layer_edges[j]);
  }
  // the layer of closed-form bounds costs a unit per node in the build;
  // the test walks the children of the nodes its pasts leave undecided
  double closed_edges = 0, closed_nodes = 0;
  if (s.cols_ >= 2 && s.closed_layer(s.cols_ - 2)) {
    closed_edges = layer_edges[s.cols_ - 2];
    closed_nodes = s.cols_ == 2 ? 1 : layer_nodes[s.cols_ - 2];
  }
  p.build_work = s.rows_ * (listed + p.edges - closed_edges + closed_nodes + columns) + factor_work;
  double bytes = 0;
  for (int j = 0; j < s.cols_; ++j)
    bytes += static_cast<double>(s.factors_.dense_size(j)) * sizeof(double);
  const double codes = static_cast<double>(s.node_codes_);
  if (flat_) {
    bytes += 2 * columns * sizeof(double) + s.cols_ * codes * (sizeof(Bounds) + sizeof(double));
  } else if (!s.node_stride_.empty()) {
    bytes += s.cols_ * codes * sizeof(Bounds) + listed * listed_key_bytes(s.rows_);
  } else {
    bytes += (listed + 1) * (map_entry_bytes(s.rows_, sizeof(Bounds)) + listed_key_bytes(s.rows_));
  }
  p.build_memory = bytes;
  // The pasts (see predicted_pasts_per_edge): each is charged once and
  // walks an edge of `rows` units; the largest layer's hold most of them
  // at once, each in a list that grows by half again.
  // no past is carried along the closed layer's edges (they end at the
  // last column, where every past is decided), but small networks walk
  // them and meet a past at each
  p.pasts = predicted_pasts_per_edge(s.rows_) *
            (p.edges - closed_edges + std::min(closed_edges, kClosingWalkAll));
  double walked =
      s.rows_ * std::min(closed_edges, std::max(kClosingWalkShare * closed_edges, kClosingWalkAll));
  if (closed_edges > 0 && s.rows_ <= 3)  // closing_walk: a pass over the runs instead
    walked = std::min(walked, std::min(closed_nodes, std::max(kClosingUndecided * closed_nodes,
                                                              kClosingWalkAll / 1000)) *
                                  kClosingRunSteps * (s.col_totals_[s.cols_ - 2] + 1.0));
  p.work = p.build_work + (s.rows_ + 1) * p.pasts + walked;
  p.memory = p.build_memory + p.pasts * 1.5 * sizeof(Past) +
             p.largest_layer * map_entry_bytes(s.rows_, sizeof(std::vector<Past>));
  return p;
}

}  // namespace quarvel

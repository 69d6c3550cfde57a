#include "network.h"
#include "network_two_rows.h"

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>
#include <cmath>
#include <functional>
#include <unordered_map>
#include <utility>

#include "core_constants.h"
#include "core_counting.h"
#include "engine_coefficients.h"
#include "network_column_factors.h"
#include "core_interrupts.h"

namespace quarvel {


namespace {

// A node of the network: the row sums still to fill.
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

struct WorkLimitReached {};
struct MemoryLimitReached {};

// Bytes a block of the heap costs beyond what it holds (glibc's header and
// rounding to 16), for the estimate of the stores' memory.
constexpr double kHeapBlockBytes = 16;

// The largest log numerator of the observed table that the tests accept.
constexpr double kNetworkLogScaleLimit = 1e9;

// The smallest log weight of a class relative to the largest (see prepare).
constexpr double kNetworkLogWeightFloor = 1e250;

// Two-class factors are filled in runs of this many neighbouring class sums
// (see network_column_factors.h): a run costs three direct sums and a step per factor.
constexpr std::int64_t kTwoClassRun = 1024;

// Entries of the arrays of node bounds over all layers (at 24 bytes each,
// 100 MB).
constexpr double kDenseNodeCap = 1 << 22;

// Memory the exact draws may keep for the children of the nodes they reach.
constexpr double kDrawCacheBytes = 1 << 30;

// Entries of the table of merged column factors of one column (8 MiB).
constexpr double kDenseFactorCap = 1 << 20;

// The flat layout (see build_flat) stores a child as its node code in 32
// bits; kDenseNodeCap keeps every code far below that.
constexpr std::size_t kFlatCodeCap = std::size_t(1) << 31;

// Entries of the flat layout's factor tables over all columns (two doubles
// each, 128 MiB): beyond, the general walk, whose caches hold one.
constexpr double kFlatFactorCap = 1 << 23;

// A node's total summed in linear scale (each term a product of two numbers
// of at most 1) is kept when it is at least this: a term that underflowed,
// or lost bits as a subnormal, is then off by at most some 1e-323 each, a
// few million of them below 1e-40 of the sum. Below it the node is summed
// again in log space.
constexpr double kFlatSumFloor = 1e-280;

// The draws keep the children of the nodes they reach as runs (see
// flat_scan), in chunks of this many runs (12 MiB).
constexpr std::size_t kFlatChunk = std::size_t(1) << 20;

// Units of network work per operation of class_factors_in_bulk (a multiply
// and an add in long double, some 2 ns against 0.05 us for a unit).
constexpr double kBulkOpCost = 0.05;

// A column's factors in bulk are kept when they meet the engine's at the
// split first asked for within this, relative to 1 + |value| (each is some
// units in the last place of double from its own side).
constexpr double kBulkCheck = 1e-11;

// Two classes take the direct sums and the recurrence of network_column_factors.h
// while their weights' ratio and its inverse stay far inside long double's
// range (exp(700) < 1e305), so that no ratio of neighbouring terms
// overflows; beyond, the engine.
constexpr double kTwoClassDirectMaxLogRatio = 700;

// Work of the flat layout that costs the time of one unit of the sorted
// nodes' walk, at equal log-odds and at most kApartMaxRows rows (3 x 3
// tables, N = 300: 7.6e8 units per CPU second on the flat layout, 8e7 on
// the sorted nodes; 2 x 5, N = 1,000: 1.1e8 against 4.5e7).
constexpr double kFlatEdgeSpeedup = 3;
constexpr std::size_t kApartMaxRows = 3;

// closing_bounds takes the smallest completion over the vertices up to
// this many rows (rows * 2^(rows - 1) of them), a bound beyond.
constexpr int kClosingVertexRows = 6;

// The closed-form bounds are widened by this relative to the size of the
// log terms they sum (their rounding is some 1e-16 of that).
constexpr double kClosingSlack = 1e-12;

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

// closing_walk stops a tail where a term is below this share of the tail
// so far (the terms fall faster than geometrically), and forms the tails as
// the run's sum less its central part only while they are at least
// kClosingCancel of the run.
constexpr long double kClosingNegligible = 1e-21L;
constexpr long double kClosingCancel = 1e-5L;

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

class Network {
 public:
  // rows: groups sorted so that equal log-odds are adjacent; class_end[c] is
  // one past the last row of class c. Columns in processing order.
  Network(std::vector<int> row_sums, std::vector<int> class_end,
          std::vector<double> class_log_w, std::vector<int> col_totals,
          std::vector<int> col_marked, double work_limit, double memory_limit)
      : rows_(static_cast<int>(row_sums.size())),
        cols_(static_cast<int>(col_totals.size())),
        root_(std::move(row_sums)),
        class_end_(std::move(class_end)),
        class_log_w_(std::move(class_log_w)),
        col_totals_(std::move(col_totals)),
        col_marked_(std::move(col_marked)),
        work_limit_(work_limit),
        memory_limit_(memory_limit),
        lf_(largest_count()),
        class_of_(rows_),
        coef_(cols_),
        memo_(cols_) {
    for (std::size_t c = 0, g = 0; c < class_end_.size(); ++c)
      for (; g < static_cast<std::size_t>(class_end_[c]); ++g) class_of_[g] = static_cast<int>(c);
    // one class: the coefficient is the same for every column vector
    sums_.assign(class_end_.size(), 0);
    if (class_end_.size() == 1) {
      for (int j = 0; j < cols_; ++j) single_.push_back(merged_factor(j, {col_totals_[j]}));
    } else {
      std::vector<std::int64_t> room(class_end_.size(), 0);
      for (int g = 0; g < rows_; ++g) room[class_of_[g]] += root_[g];
      class_room_ = room;
      for (int j = 0; j < cols_; ++j) {
        double size = 1;
        for (std::size_t c = 0; c + 1 < room.size(); ++c) {
          coef_[j].radix.push_back(
              static_cast<std::size_t>(std::min<std::int64_t>(room[c], col_totals_[j])) + 1);
          size *= static_cast<double>(coef_[j].radix.back());
        }
        if (size <= kDenseFactorCap) {
          coef_[j].dense.assign(static_cast<std::size_t>(size), kNaN);
          hold(size * sizeof(double));
          std::vector<std::size_t>& stride = coef_[j].stride;
          stride.assign(room.size(), 0);
          std::size_t step = 1;
          for (std::size_t c = room.size() - 1; c-- > 0;) {
            stride[c] = step;
            step *= coef_[j].radix[c];
          }
        }
        // two classes: the first class's sum runs from what the second
        // cannot hold to what the first can
        coef_[j].first_lo = std::max<std::int64_t>(0, col_totals_[j] - room.back());
      }
      // Classes of one weight (rows kept apart at equal log-odds, see
      // network_of): the coefficient is that of one class, C(c, m) w^m, the
      // same for every split; the dense tables above serve only as the
      // flat layout's index.
      const bool uniform =
          std::adjacent_find(class_log_w_.begin(), class_log_w_.end(),
                             std::not_equal_to<double>()) == class_log_w_.end();
      if (uniform) {
        for (int j = 0; j < cols_; ++j) single_.push_back(merged_factor(j, {col_totals_[j]}));
      } else if (class_end_.size() == 2 &&
          std::fabs(class_log_w_[0] - class_log_w_[1]) <= kTwoClassDirectMaxLogRatio)
        for (int j = 0; j < cols_; ++j)
          two_class_.emplace_back(col_totals_[j], col_marked_[j], class_log_w_[0],
                                  class_log_w_[1], lf_);
    }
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
    // Every row its own class, node codes and factor indices dense: a child's
    // node code and its column's factor index are then linear in the column
    // (no canonical reordering, no tied rows), which build_flat and
    // draw_flat use.
    flat_ = !node_stride_.empty() && static_cast<int>(class_end_.size()) == rows_ &&
            node_codes_ <= kFlatCodeCap;
    double factor_entries = 0;
    for (int j = 0; flat_ && j < cols_; ++j) {
      flat_ = !coef_[j].dense.empty();
      factor_entries += static_cast<double>(coef_[j].dense.size());
    }
    flat_ = flat_ && factor_entries <= kFlatFactorCap;
  }

  // log F_j(v), the column factor of column j holding v (in row order).
  double log_factor(int j, const int* v) {
    double x = 0;
    for (int g = 0; g < rows_; ++g) x -= lf_(v[g]);
    if (!single_.empty()) return x + single_[j];
    // The coefficient depends on v only through the class sums (groups of
    // equal odds merge by Vandermonde's identity): cache it per column and
    // class sums, in a table indexed by the sums when it is small enough.
    std::fill(sums_.begin(), sums_.end(), 0);
    for (int g = 0; g < rows_; ++g) sums_[class_of_[g]] += v[g];
    ColumnCache& cache = coef_[j];
    if (!cache.dense.empty()) {
      std::size_t at = 0;
      for (std::size_t c = 0; c + 1 < sums_.size(); ++c)
        at = at * cache.radix[c] + static_cast<std::size_t>(sums_[c]);
      double& slot = cache.dense[at];
      if (std::isnan(slot)) {
        if (!two_class_.empty()) {
          fill_two_class_run(j, sums_[0]);
        } else if (!fill_class_bulk(j, at)) {
          slot = merged_factor(j, sums_);
        }
      }
      return x + slot;
    }
    auto it = cache.sparse.find(sums_);
    if (it == cache.sparse.end()) {
      it = cache.sparse.emplace(sums_, merged_factor(j, sums_)).first;
      hold(map_entry_bytes(sizeof(double)));
    }
    return x + it->second;
  }

  // Node totals for sampling from the exact law: false when building them
  // needs more than the work limit (they are then released). The draws keep
  // children of the nodes they reach (see draw_exact): never more than the
  // edges the build visited, each counted against the limit, so the limit
  // bounds their memory as it bounds the totals', and never more than
  // kDrawCacheBytes.
  bool prepare_sampling() {
    try {
      running_ = true;
      build_bounds(true);
      running_ = false;
      draw_nodes_.assign(cols_, {});
      if (flat_) {
        flat_slot_.assign(cols_, {});
        flat_nodes_.assign(cols_, {});
      }
      const double entry_bytes = flat_ ? sizeof(double) + sizeof(std::uint32_t)
                                       : 2 * sizeof(double) + rows_ * sizeof(int);
      draw_room_ = std::min({work_ / rows_, kDrawCacheBytes / entry_bytes,
                             std::max(0.0, memory_limit_ - memory_) / entry_bytes});
      return true;
    } catch (const WorkLimitReached&) {
    } catch (const MemoryLimitReached&) {
    } catch (const std::bad_alloc&) {
    }
    running_ = false;
    release_layers();
    return false;
  }

  // One table from the model's exact law (after prepare_sampling): from the
  // root, each column is chosen with probability its edge times the total of
  // the node it leads to over the sum of that over the node's children (the
  // total of the node it leaves), by inversion of one uniform over the
  // children in the order for_each_child visits them.
  // Returns the table's log numerator (the sum of its edges). Rows of one
  // class are interchangeable and the nodes are stored up to their order, so
  // the table is drawn up to that order, which leaves its probability
  // unchanged.
  //
  // A scan of a node's children costs a walk of the odometer and a lookup
  // per child (thousands per node on a 5 x 5), and the draws return to the
  // same nodes again and again: the running sums of a node's children are
  // kept on its first visit, and later visits find the child by a binary
  // search. Only the nodes draws reach are kept, while the room lasts; past
  // it a node's children are scanned afresh each time, with the same result.
  template <class Uniform>
  double draw_exact(Uniform& unif) {
    if (flat_) return draw_flat(unif);
    Key r = root_;
    double path = 0;
    for (int j = 0; j + 1 < cols_; ++j) {
      poll_.tick();
      std::unordered_map<Key, DrawNode, KeyHash>& index = draw_nodes_[j];
      auto it = index.find(r);
      const DrawNode* node = &scan_;
      if (it != index.end()) {
        node = &it->second;
      } else {
        scan_.cum.clear();
        scan_.f.clear();
        scan_.child.clear();
        double top = kNegInf;
        for_each_child(j, r, [&](double f, double log_copies, const Key& child) {
          const double t = f + log_copies + bounds(j + 1, child).total;
          top = std::max(top, t);
          scan_.cum.push_back(t);
          scan_.f.push_back(f);
          scan_.child.insert(scan_.child.end(), child.begin(), child.end());
        });
        // running sums of the weights scaled by the largest: one exp per
        // child, where a running log-sum takes a log as well
        double sum = 0;
        for (double& c : scan_.cum) c = sum += std::exp(c - top);
        // kept in vectors of their own size: one growing array would copy
        // everything kept so far at each doubling
        const double count = static_cast<double>(scan_.cum.size());
        if (count <= draw_room_) {
          draw_room_ -= count;
          node = &index.emplace(r, scan_).first->second;
        }
      }
      const double* cum = node->cum.data();
      const std::size_t count = node->cum.size();
      // the first child whose running sum reaches u times the node's sum (a
      // child of weight zero adds nothing, so it is never the first)
      const double target = unif() * cum[count - 1];
      std::size_t pick = static_cast<std::size_t>(std::lower_bound(cum, cum + count, target) - cum);
      // the last child stands in when rounding leaves the target unmet
      if (pick == count) pick = count - 1;
      path += node->f[pick];
      const int* child = node->child.data() + pick * rows_;
      r.assign(child, child + rows_);
    }
    return path + log_factor(cols_ - 1, r.data());
  }

  // One table from the hypergeometric law with the same margins (the model
  // without bias), cell by cell from each cell's conditional law given the
  // cells before it. `path` is its log numerator under the model and
  // `log_weight` the log of the ratio of its probability under the model to
  // that under the hypergeometric law, both up to constants common to every
  // table. The ratio depends on a column only through its class sums, so the
  // column cache serves it.
  template <class Hypergeometric>
  void draw_hypergeometric(Hypergeometric& rhyper, double& path, double& log_weight) {
    std::vector<int> left(root_.begin(), root_.end()), v(rows_);
    path = 0;
    log_weight = 0;
    for (int j = 0; j < cols_; ++j) {
      poll_.tick();
      if (j + 1 == cols_) {
        v = left;
      } else {
        std::int64_t rest = 0;
        for (int g = 0; g < rows_; ++g) rest += left[g];
        int to_place = col_totals_[j];
        for (int g = 0; g < rows_; ++g) {
          rest -= left[g];
          v[g] = g + 1 == rows_ || to_place == 0
                     ? to_place
                     : static_cast<int>(rhyper(left[g], static_cast<double>(rest), to_place));
          to_place -= v[g];
        }
      }
      const double f = log_factor(j, v.data());
      path += f;
      log_weight += f;
      for (int g = 0; g < rows_; ++g) {
        log_weight += lf_(v[g]);
        left[g] -= v[g];
      }
    }
  }

  // Log-sum, largest and smallest completion of node r before column j
  // (after build_bounds).
  Bounds bounds(int j, const Key& r) {
    if (j == cols_ - 1) {  // the last column takes what is left
      if (!node_stride_.empty()) {  // asked once per edge into the layer: keep it
        std::vector<Bounds>& layer = dense_memo_[j];
        if (layer.empty()) {
          hold(static_cast<double>(node_codes_) * sizeof(Bounds));
          layer.assign(node_codes_, Bounds{kNaN, kNaN, kNaN});
        }
        Bounds& b = layer[node_code(r)];
        if (std::isnan(b.total)) {
          const double f = log_factor(j, r.data());
          b = Bounds{f, f, f};
        }
        return b;
      }
      const double f = log_factor(j, r.data());
      return {f, f, f};
    }
    if (!node_stride_.empty()) return dense_memo_[j][node_code(r)];
    return memo_[j].find(r)->second;
  }

  // The dynamic programme over the remaining columns, layer by layer (not by
  // recursion: a table may have very many columns): the nodes each layer
  // reaches, then their bounds from the last layer back to the first.
  // totals_only: the samplers need no longest or shortest completion (they
  // are left NaN on the flat layout).
  void build_bounds(bool totals_only = false) {
    if (flat_) {
      build_flat(totals_only);
      return;
    }
    std::vector<std::vector<Key>> nodes(cols_);
    if (cols_ >= 2) nodes[0].push_back(root_);
    // The nodes of a layer are every vector of row sums left that fits
    // under the root's, in canonical order (any row and column sums of equal
    // total have a table, and sorting keeps one vector under another):
    // listed directly instead of found by walking every edge into the layer.
    std::int64_t left = 0;
    for (int v : root_) left += v;
    for (int j = 0; j + 2 < cols_; ++j) {
      left -= col_totals_[j];
      bounded_vectors(static_cast<int>(left), nodes[j + 1]);
    }
    for (int j = cols_ - 2; j >= 0; --j) {
      for (const Key& r : nodes[j]) {
        if (closed_layer(j)) {
          spend(rows_);
          store_bounds(j, r, closing_bounds(r.data()));
          continue;
        }
        LogSum total;
        double longest = kNegInf, shortest = -kNegInf;
        for_each_child(j, r, [&](double f, double log_copies, const Key& child) {
          const Bounds b = bounds(j + 1, child);
          total.add(f + log_copies + b.total);
          longest = std::max(longest, f + b.longest);
          shortest = std::min(shortest, f + b.shortest);
        });
        store_bounds(j, r, Bounds{total.value(), longest, shortest});
      }
      release(static_cast<double>(nodes[j].size()) * listed_key_bytes());
      std::vector<Key>().swap(nodes[j]);
    }
  }

  void store_bounds(int j, const Key& r, const Bounds& b) {
    if (!node_stride_.empty()) {
      std::vector<Bounds>& layer = dense_memo_[j];
      if (layer.empty()) {
        hold(static_cast<double>(node_codes_) * sizeof(Bounds));
        layer.resize(node_codes_);
      }
      layer[node_code(r)] = b;
    } else {
      memo_[j].emplace(r, b);
      hold(map_entry_bytes(sizeof(Bounds)));
    }
  }

  // Whether the bounds of layer j come in closed form (closing_bounds):
  // two columns left, at equal log-odds.
  bool closed_layer(int j) const { return j == cols_ - 2 && !single_.empty(); }

  // The bounds of node r before the last two columns at equal log-odds,
  // without walking its children. A child v (the next column) and its
  // completion r - v have the log value
  //   s - sum_g log r_g! + sum_g log C(r_g, v_g),
  // s the two columns' constants: the log-sum over v is log C(M, c) in
  // place of the last sum (Vandermonde), M the units left and c the next
  // column's total. The last sum is concave and separable in v, so its
  // largest value is where no unit moved from one row to another gains
  // (found from the proportional split by such moves, compared exactly in
  // integers), and its smallest is at a vertex of {sum v = c, 0 <= v <= r}:
  // every row but one at 0 or r_g. A walk of the node's children, some
  // N^(rows - 1) of them, took nearly all of the build's work (3 x 3
  // tables, N = 1,000: 3.4e9 of 3.5e9 units); the bounds are widened by
  // a hair for the rounding of their sums, so a past is summed or dropped
  // at the node only where every child would have summed or dropped it.
  Bounds closing_bounds(const int* r) {
    const int j = cols_ - 2;
    const std::int64_t c = col_totals_[j];
    std::int64_t M = 0;
    double base = single_[j] + single_[j + 1];
    for (int g = 0; g < rows_; ++g) {
      M += r[g];
      base -= lf_(r[g]);
    }
    auto h = [&](int g, std::int64_t v) { return lf_.log_choose(r[g], v); };
    // the total in long double: its log-factorials near log M! would carry
    // rounding of some 1e-13 each into every past summed with it
    long double exact = static_cast<long double>(single_[j]) + single_[j + 1] +
                        closing_lf(M) - closing_lf(c) - closing_lf(M - c);
    for (int g = 0; g < rows_; ++g) exact -= closing_lf(r[g]);
    const double total = static_cast<double>(exact);
    // largest: proportional start, the units short added, then moves
    std::vector<std::int64_t>& v = closing_v_;
    v.assign(rows_, 0);
    std::int64_t placed = 0;
    for (int g = 0; g < rows_ && M > 0; ++g) {
      v[g] = c * r[g] / M;
      placed += v[g];
    }
    // adding a unit to row g multiplies C(r_g, v_g) by (r_g - v_g) / (v_g + 1);
    // taking one from row h divides C(r_h, v_h) by (r_h - v_h + 1) / v_h
    auto add_better = [&](int a, int b) {  // row a gains more from a unit than row b
      return (r[a] - v[a]) * (v[b] + 1) > (r[b] - v[b]) * (v[a] + 1);
    };
    for (; placed < c; ++placed) {
      int best = -1;
      for (int g = 0; g < rows_; ++g)
        if (v[g] < r[g] && (best < 0 || add_better(g, best))) best = g;
      ++v[best];
    }
    for (;;) {
      int up = -1, down = -1;
      for (int g = 0; g < rows_; ++g) {
        if (v[g] < r[g] && (up < 0 || add_better(g, up))) up = g;
        // the row that loses least by giving a unit: largest v / (r - v + 1)
        if (v[g] > 0 && (down < 0 || v[g] * (r[down] - v[down] + 1) >
                                         v[down] * (r[g] - v[g] + 1)))
          down = g;
      }
      if (up < 0 || down < 0 || up == down) break;
      // the move gains when (r_u - v_u) / (v_u + 1) * v_d / (r_d - v_d + 1) > 1
      if ((r[up] - v[up]) * v[down] <= (v[up] + 1) * (r[down] - v[down] + 1)) break;
      ++v[up];
      --v[down];
    }
    double longest = 0;
    for (int g = 0; g < rows_; ++g) longest += h(g, v[g]);
    // smallest: over the vertices, or with many rows each row's own
    // smallest (a lower bound)
    double shortest = 0;
    if (rows_ <= kClosingVertexRows) {
      shortest = -kNegInf;
      for (int free = 0; free < rows_; ++free) {
        const int others = rows_ - 1;
        for (int mask = 0; mask < (1 << others); ++mask) {
          // rows at 0 or at r_g add log C(r_g, .) = 0: only the free row counts
          std::int64_t rest = c;
          for (int i = 0, g = 0; g < rows_; ++g)
            if (g != free && (mask >> i++ & 1)) rest -= r[g];
          if (rest >= 0 && rest <= r[free]) shortest = std::min(shortest, h(free, rest));
        }
      }
    } else {
      for (int g = 0; g < rows_; ++g) {
        const std::int64_t lo = std::max<std::int64_t>(0, c - (M - r[g]));
        const std::int64_t hi = std::min<std::int64_t>(r[g], c);
        shortest += std::min(h(g, lo), h(g, hi));
      }
    }
    const double slack = kClosingSlack * (1 + std::fabs(base) + std::fabs(total - base));
    return Bounds{total, base + longest + slack, base + shortest - slack};
  }

  // Whether the test sums the completions of a node of layer j holding
  // `pasts` pasts by closing_walk instead of walking its children: only
  // where its passes over the runs, some 4 + 2 log2(c) steps each and more
  // for the pasts the run cuts, cost less than the walk of every child,
  // `rows` units each.
  bool closing_walks(int j, const int* r, std::size_t pasts) {
    if (!closed_layer(j) || rows_ < 2) return false;
    const int c = col_totals_[j];
    const int ra = r[rows_ - 2], rb = r[rows_ - 1];
    // runs: the vectors of the rows before the last two, summing to at
    // least c - ra - rb and at most c
    double runs = 1;
    if (rows_ > 2) {
      const Key head(r, r + rows_ - 2);
      runs = 0;
      const int first = std::max(0, c - ra - rb);
      if (head.size() > 4) {  // the running sums leave every total's count in ways
        bounded_count(c, head, closing_ways_);
        for (int t = first; t <= c; ++t) runs += closing_ways_[t];
      } else {
        for (int t = first; t <= c; ++t) runs += bounded_count(t, head, closing_ways_);
      }
    }
    const Key node(r, r + rows_);
    return runs * (4 + 2 * std::log2(c + 2.0)) * (1 + 0.25 * (static_cast<double>(pasts) - 1)) <
           rows_ * bounded_count(c, node, closing_ways_);
  }

  // The completions of node r (two columns left, equal log-odds) that each
  // past in `pasts` (sorted, merged; `prefix` the log-sums of their masses)
  // makes at most as probable as the observed table, added to `below`,
  // without a walk of every child. In the terms of closing_bounds a child v
  // has the value base + H(v); the entries of the rows before the last two
  // (the head) fix w, the units the last two rows share, and along the
  // run of their split, v_a = w - v_b, the terms
  //   G(v_a) = log C(r_a, v_a) + log C(r_b, w - v_a)
  // are log-concave (hypergeometric in v_a), with their mode and their sum
  // C(r_a + r_b, w) in closed form. So a past for which the run's mode is
  // at most the threshold counts the whole run (the pasts so, a prefix of
  // the sorted ones, at once by their summed mass), one for which neither
  // end of the run is at most it counts none of it (a suffix), and for the
  // rest two binary searches find where the threshold cuts the run, and
  // only the side with fewer entries is summed, by the ratio of
  // neighbouring terms; when that is the central part, the tails are the
  // run's sum less it, or (when they are below kClosingCancel of the run,
  // where that difference would lose bits) summed too. Everything in long
  // double from exact log-factorials: the p-value keeps its bits to some
  // 1e-16.
  void closing_walk(const int* r, const std::vector<Past>& pasts,
                    const std::vector<double>& prefix, double threshold, LogSum& below) {
    const int j = cols_ - 2;
    const std::int64_t c = col_totals_[j];
    long double base = static_cast<long double>(single_[j]) + single_[j + 1];
    for (int g = 0; g < rows_; ++g) base -= closing_lf(r[g]);
    const int head = rows_ - 2;
    const std::int64_t ra = r[head], rb = r[head + 1];
    auto lc = [&](std::int64_t n, std::int64_t k) {
      return closing_lf(n) - closing_lf(k) - closing_lf(n - k);
    };
    const std::size_t P = pasts.size();
    std::vector<long double>& T = closing_t_;  // the threshold for H, per past
    T.resize(P);
    for (std::size_t i = 0; i < P; ++i)
      T[i] = static_cast<long double>(threshold) - pasts[i].key - base;
    std::vector<LogSum>& cut = closing_cut_;  // per past, its share of the runs it cuts
    cut.assign(P, LogSum());
    LogSum whole;  // the runs counted whole, times the mass of their pasts
    double steps = 0;

    // one run: h0 the head's log C terms, w the units of the last two rows
    auto run = [&](long double h0, std::int64_t w) {
      const std::int64_t lo = std::max<std::int64_t>(0, w - rb), hi = std::min(ra, w);
      auto G = [&](std::int64_t v) { return lc(ra, v) + lc(rb, w - v); };
      std::int64_t mode = (w + 1) * (ra + 1) / (ra + rb + 2);
      mode = std::min(hi, std::max(lo, mode));
      const long double top = G(mode), least = std::min(G(lo), G(hi));
      const long double run_total = lc(ra + rb, w);
      // charged run by run, so that the limit and an interrupt stop a
      // node with very many runs part way
      spend(steps);
      steps = 6;
      // pasts [0, full) count the run whole, [none, P) none of it
      const std::size_t full = static_cast<std::size_t>(
          std::partition_point(T.begin(), T.end(), [&](long double t) { return top <= t - h0; }) -
          T.begin());
      const std::size_t none = static_cast<std::size_t>(
          std::partition_point(T.begin() + full, T.end(),
                               [&](long double t) { return least <= t - h0; }) - T.begin());
      if (full > 0) whole.add(prefix[full] + static_cast<double>(h0 + run_total));
      // terms relative to the mode's; up: e(v + 1) / e(v)
      auto up = [&](std::int64_t v) {
        return static_cast<long double>((ra - v) * (w - v)) /
               static_cast<long double>((v + 1) * (rb - w + v + 1));
      };
      for (std::size_t i = full; i < none; ++i) {
        const long double Tv = T[i] - h0;
        // a: the first entry above the threshold (G rises up to the mode),
        // b: the last (it falls after)
        std::int64_t a_lo = lo, a_hi = mode;
        while (a_lo < a_hi) {
          const std::int64_t mid = a_lo + (a_hi - a_lo) / 2;
          if (G(mid) > Tv) a_hi = mid; else a_lo = mid + 1;
          ++steps;
        }
        std::int64_t b_lo = mode, b_hi = hi;
        while (b_lo < b_hi) {
          const std::int64_t mid = b_hi - (b_hi - b_lo) / 2;
          if (G(mid) > Tv) b_lo = mid; else b_hi = mid - 1;
          ++steps;
        }
        const std::int64_t a = a_lo, b = b_lo;
        const std::int64_t n_tail = (a - lo) + (hi - b), n_mid = b - a + 1;
        if (n_tail == 0) continue;
        // the tails from their inner ends outward, while a term still
        // counts against what they hold
        auto tails = [&]() {
          long double t = 0;
          if (a > lo) {
            long double e = std::exp(G(a - 1) - top);
            for (std::int64_t v = a - 1; v >= lo; --v) {
              t += e;
              ++steps;
              if (v == lo) break;
              const long double next = e / up(v - 1);
              if (next <= t * kClosingNegligible) break;
              e = next;
            }
          }
          if (b < hi) {
            long double e = std::exp(G(b + 1) - top);
            for (std::int64_t v = b + 1; v <= hi; ++v) {
              t += e;
              ++steps;
              if (v == hi) break;
              const long double next = e * up(v);
              if (next <= t * kClosingNegligible) break;
              e = next;
            }
          }
          return t;
        };
        long double t;
        if (n_tail <= n_mid) {
          t = tails();
        } else {
          long double e = std::exp(G(a) - top), mid = 0;
          for (std::int64_t v = a; v <= b; ++v) {
            mid += e;
            e *= up(v);
          }
          steps += static_cast<double>(n_mid);
          const long double all = std::exp(run_total - top);
          t = all - mid;
          if (!(t >= kClosingCancel * all)) t = tails();
        }
        if (t > 0) cut[i].add(static_cast<double>(h0 + top + std::log(t)));
      }
    };

    if (head == 0) {
      run(0.0L, c);
    } else {
      // the head's entries by an odometer, each row's from its smallest up
      std::vector<std::int64_t>& left = closing_left_;
      std::vector<std::int64_t>& val = closing_val_;
      std::vector<std::int64_t>& hi = closing_hi_;
      std::vector<long double>& h = closing_h_;
      left.assign(head + 1, 0);
      val.assign(head, 0);
      hi.assign(head, 0);
      h.assign(head + 1, 0.0L);
      std::vector<std::int64_t> room(head + 1, ra + rb);  // units the rows after g can take
      for (int g = head - 1; g >= 0; --g) room[g] = room[g + 1] + r[g];
      auto open_row = [&](int g) {
        val[g] = std::max<std::int64_t>(0, left[g] - room[g + 1]);
        hi[g] = std::min<std::int64_t>(r[g], left[g]);
      };
      left[0] = c;
      open_row(0);
      int g = 0;
      while (g >= 0) {
        if (val[g] > hi[g]) {
          if (--g >= 0) ++val[g];
          continue;
        }
        h[g + 1] = h[g] + lc(r[g], val[g]);
        left[g + 1] = left[g] - val[g];
        if (g + 1 == head) {
          run(h[head], left[head]);
          ++val[g];
        } else {
          open_row(++g);
        }
      }
    }
    if (whole.value() != kNegInf) below.add(static_cast<double>(base) + whole.value());
    for (std::size_t i = 0; i < P; ++i)
      if (cut[i].value() != kNegInf)
        below.add(pasts[i].log_mass + static_cast<double>(base) + cut[i].value());
    counts_.closed += static_cast<double>(P);
    spend(steps);
  }

  // log n! in long double, kept for the units of the root.
  long double closing_lf(std::int64_t n) {
    if (closing_lf_.empty()) {
      std::int64_t units = 0;
      for (int v : root_) units += v;
      closing_lf_.assign(static_cast<std::size_t>(std::min<std::int64_t>(units, 1 << 16)) + 1,
                         -1.0L);
    }
    if (n >= static_cast<std::int64_t>(closing_lf_.size()))
      return std::lgamma(static_cast<long double>(n) + 1);
    long double& x = closing_lf_[static_cast<std::size_t>(n)];
    if (x < 0) x = std::lgamma(static_cast<long double>(n) + 1);
    return x;
  }

  NetworkResult run(double log_observed) {
    NetworkResult res;
    try {
      running_ = true;
      build_bounds();
      release_flat();
      const double log_d = bounds(0, root_).total;
      const double threshold = log_observed + std::log1p(kTieRelativeError);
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
      // Sorted by past, the paths a child adds in full form a prefix and
      // those it drops a suffix (a sum of a past and a constant does not
      // decrease as the past grows): two binary searches, and the prefix's
      // mass from running log-sums. Returns the range of `open` to expand.
      auto split = [&](double f, double log_copies, const Bounds& b) {
        const auto first_open = std::partition_point(
            open.begin(), open.end(),
            [&](const Past& p) { return (p.key + f) + b.longest <= threshold; });
        const auto first_dropped = std::partition_point(
            first_open, open.end(),
            [&](const Past& p) { return (p.key + f) + b.shortest <= threshold; });
        const std::size_t added = static_cast<std::size_t>(first_open - open.begin());
        if (added > 0) below.add(prefix[added] + f + log_copies + b.total);
        counts_.summed += static_cast<double>(added);
        counts_.dropped += static_cast<double>(open.end() - first_dropped);
        counts_.expanded += static_cast<double>(first_dropped - first_open);
        return std::make_pair(first_open, first_dropped);
      };
      auto open_node = [&](std::vector<Past>& pasts) {
        release(static_cast<double>(pasts.capacity()) * sizeof(Past));
        open.swap(pasts);
        std::vector<Past>().swap(pasts);
        const double before = static_cast<double>(open.size());
        merge(open);
        counts_.merged += before - static_cast<double>(open.size());
        spend(static_cast<double>(open.size()));
        prefix.assign(open.size() + 1, kNegInf);
        const double now = static_cast<double>(open.capacity()) * sizeof(Past) +
                           static_cast<double>(prefix.capacity()) * sizeof(double);
        hold(now - scratch);
        scratch = now;
        for (std::size_t i = 0; i < open.size(); ++i, poll_.tick())
          prefix[i + 1] = log_add_exp(prefix[i], open[i].log_mass);
      };
      // Copies the range of pasts, moved by the edge's factor, to dst,
      // charging what dst grows by.
      auto carry = [&](std::vector<Past>& dst, std::vector<Past>::const_iterator from,
                       std::vector<Past>::const_iterator to, double f, double log_mass_step) {
        const std::size_t capacity = dst.capacity();
        for (auto p = from; p != to; ++p) dst.push_back({p->key + f, p->log_mass + log_mass_step});
        hold(static_cast<double>(dst.capacity() - capacity) * sizeof(Past));
        spend(static_cast<double>(to - from));
      };
      if (flat_) {
        // The same expansion over node codes: a layer is a list of codes
        // and their pasts, found by a slot per code instead of a hash of
        // row sums, and the children come from flat_children.
        using FlatLayer = std::vector<std::pair<std::size_t, std::vector<Past>>>;
        // an entry of a layer, counted twice for the growth of its list
        const double entry_bytes = 2 * sizeof(FlatLayer::value_type);
        FlatLayer layer, next;
        hold(static_cast<double>(node_codes_) * sizeof(std::int32_t));
        std::vector<std::int32_t> slot_of(node_codes_, -1);
        if (undecided(0, 0, bounds(0, root_))) {
          layer.emplace_back(node_code(root_), std::vector<Past>{{0, 0}});
          hold(entry_bytes + sizeof(Past));
        }
        Key r(static_cast<std::size_t>(rows_));
        for (int j = 0; j + 1 < cols_ && !layer.empty(); ++j) {
          next.clear();
          const double* factor = flat_f_[j].data();
          const std::vector<Bounds>& after = dense_memo_[j + 1];
          for (auto& node : layer) {
            open_node(node.second);
            flat_decode(j, node.first, r);
            if (closing_walks(j, r.data(), open.size())) {
              closing_walk(r.data(), open, prefix, threshold, below);
              continue;
            }
            double count = 0;
            flat_children(j, r.data(), node.first, [&](std::size_t fi, std::size_t nc) {
              ++count;
              const double f = factor[fi];
              const auto range = split(f, 0, after[nc]);
              if (range.first == range.second) return;
              std::int32_t& at = slot_of[nc];
              if (at < 0) {
                at = static_cast<std::int32_t>(next.size());
                next.emplace_back(nc, std::vector<Past>());
                hold(entry_bytes);
              }
              carry(next[static_cast<std::size_t>(at)].second, range.first, range.second, f, f);
            });
            spend(rows_ * count);  // an edge costs a pass over its rows, as in leaf
          }
          for (const auto& node : next) slot_of[node.first] = -1;
          release(static_cast<double>(layer.size()) * entry_bytes);
          layer.swap(next);
          release_layer(j);
        }
        layer.clear();
      }
      using Layer = std::unordered_map<Key, std::vector<Past>, KeyHash>;
      const double entry_bytes = map_entry_bytes(sizeof(std::vector<Past>));
      Layer layer;
      if (!flat_ && undecided(0, 0, bounds(0, root_))) {
        layer[root_].push_back({0, 0});
        hold(entry_bytes + sizeof(Past));
      }
      for (int j = 0; j < cols_ && !layer.empty(); ++j) {
        Layer next;
        for (auto& node : layer) {
          open_node(node.second);
          if (closing_walks(j, node.first.data(), open.size())) {
            closing_walk(node.first.data(), open, prefix, threshold, below);
            continue;
          }
          for_each_child(j, node.first, [&](double f, double log_copies, const Key& child) {
            const auto range = split(f, log_copies, bounds(j + 1, child));
            if (range.first == range.second) return;
            const std::size_t nodes = next.size();
            std::vector<Past>& dst = next[child];
            if (next.size() != nodes) hold(entry_bytes);
            carry(dst, range.first, range.second, f, f + log_copies);
          });
        }
        release(static_cast<double>(layer.size()) * entry_bytes);
        layer.swap(next);
        // nodes of column j are never asked for again
        release_layer(j);
      }
      res.completed = true;
      res.log_normalizing = log_d;
      res.log_probability = log_observed - log_d;
      // p <= 1 exactly; rounding of the two log-sums must not push it above
      res.log_p_value = std::min(0.0, below.value() - log_d);
    } catch (const WorkLimitReached&) {
      stopped(res, false);
    } catch (const MemoryLimitReached&) {
      stopped(res, true);
    } catch (const std::bad_alloc&) {
      stopped(res, true);
    }
    res.work = work_;
    res.memory = peak_memory_;
    res.pasts = counts_;
    return res;
  }

  // Whether the network takes the flat layout (see build_flat).
  bool flat() const { return flat_; }

  // The network's size from its margins (see NetworkPrediction): the nodes
  // of each layer the build lists, by the same odometer, and the children
  // of each counted, not walked. Stops counting past kPredictNodeCap nodes.
  NetworkPrediction predict() {
    NetworkPrediction p;
    struct Cap {};
    std::vector<double> ways;
    std::int64_t left = 0;
    for (int v : root_) left += v;
    double listed = 0, columns = 0;
    layer_nodes_.assign(cols_, 0);
    std::vector<double> layer_edges(cols_, 0);
    try {
      for (int j = 0; j + 1 < cols_; ++j) {
        if (j > 0) left -= col_totals_[j - 1];
        double layer = 0;
        auto node = [&](const Key& r) {
          if (p.nodes >= kPredictNodeCap) throw Cap();
          ++layer;
          ++p.nodes;
          layer_edges[j] += bounded_count(col_totals_[j], r, ways);
        };
        if (j == 0) {
          node(root_);
        } else {
          bounded_vectors(static_cast<int>(left), node);
          listed += layer;
        }
        layer_nodes_[j] = layer;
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
    const int K = static_cast<int>(class_end_.size());
    for (int j = 0; j < cols_; ++j) {
      const double size = coef_[j].dense.empty() ? 0 : static_cast<double>(coef_[j].dense.size());
      const double m = col_marked_[j], c = col_totals_[j];
      if (flat_) columns += bounded_count(col_totals_[j], root_, ways);
      if (K == 2 && !two_class_.empty()) {
        factor_work += size + 3 * (m + 1) * std::ceil(size / kTwoClassRun);
      } else if (K >= 3 && size > 0) {
        factor_work += 2 * (m + 1) * size * kBulkOpCost;
      } else if (K >= 2) {
        const double splits = size > 0 ? size : std::min(layer_edges[j], 1e12);
        factor_work += splits * (K + (K <= 2 ? 10 * std::sqrt(c) : 2 * c * (K - 2)));
      }
    }
    // the layer of closed-form bounds costs a unit per node in the build;
    // the test walks the children of the nodes its pasts leave undecided
    double closed_edges = 0, closed_nodes = 0;
    if (cols_ >= 2 && closed_layer(cols_ - 2)) {
      closed_edges = layer_edges[cols_ - 2];
      closed_nodes = cols_ == 2 ? 1 : layer_nodes_[cols_ - 2];
    }
    p.build_work = rows_ * (listed + p.edges - closed_edges + closed_nodes + columns) + factor_work;
    double bytes = 0;
    for (const ColumnCache& cc : coef_) bytes += static_cast<double>(cc.dense.size()) * sizeof(double);
    const double codes = static_cast<double>(node_codes_);
    if (flat_) {
      bytes += 2 * columns * sizeof(double) + cols_ * codes * (sizeof(Bounds) + sizeof(double));
    } else if (!node_stride_.empty()) {
      bytes += cols_ * codes * sizeof(Bounds) + listed * listed_key_bytes();
    } else {
      bytes += (listed + 1) * (map_entry_bytes(sizeof(Bounds)) + listed_key_bytes());
    }
    p.build_memory = bytes;
    // The pasts (see predicted_pasts_per_edge): each is charged once and
    // walks an edge of `rows` units; the largest layer's hold most of them
    // at once, each in a list that grows by half again.
    // no past is carried along the closed layer's edges (they end at the
    // last column, where every past is decided), but small networks walk
    // them and meet a past at each
    p.pasts = predicted_pasts_per_edge(rows_) *
              (p.edges - closed_edges + std::min(closed_edges, kClosingWalkAll));
    double walked =
        rows_ * std::min(closed_edges, std::max(kClosingWalkShare * closed_edges, kClosingWalkAll));
    if (closed_edges > 0 && rows_ <= 3)  // closing_walk: a pass over the runs instead
      walked = std::min(walked, std::min(closed_nodes, std::max(kClosingUndecided * closed_nodes,
                                                                kClosingWalkAll / 1000)) *
                                    kClosingRunSteps * (col_totals_[cols_ - 2] + 1.0));
    p.work = p.build_work + (rows_ + 1) * p.pasts + walked;
    p.memory = p.build_memory + p.pasts * 1.5 * sizeof(Past) +
               p.largest_layer * map_entry_bytes(sizeof(std::vector<Past>));
    return p;
  }

 private:
  int rows_, cols_;
  Key root_;
  std::vector<int> class_end_;
  std::vector<double> class_log_w_;
  std::vector<int> col_totals_, col_marked_;
  double work_limit_;
  double work_ = 0;
  // the estimate of the bytes the stores hold, its largest value so far,
  // and the budget it may not pass while the work counts
  double memory_limit_;
  double memory_ = 0, peak_memory_ = 0;
  PastCounts counts_;
  bool running_ = false;  // work counts (and may run out) only inside run()
  InterruptPoll poll_;
  LogFactorial lf_;
  std::vector<int> class_of_;
  std::vector<double> single_;
  std::vector<double> layer_nodes_;  // predict's nodes per layer
  std::vector<std::int64_t> closing_v_;  // scratch of closing_bounds
  std::vector<double> closing_ways_;  // scratch of closing_walks
  // scratch of closing_walk
  std::vector<long double> closing_t_, closing_h_;
  std::vector<LogSum> closing_cut_;
  std::vector<std::int64_t> closing_left_, closing_val_, closing_hi_;
  std::vector<long double> closing_lf_;  // its log-factorials (-1: not yet)
  // Merged column factors by class sums: a table over all sums a column can
  // hold when that has at most kDenseFactorCap entries, else a hash map.
  struct ColumnCache {
    std::vector<std::size_t> radix;
    std::vector<double> dense;
    std::unordered_map<Key, double, KeyHash> sparse;
    std::int64_t first_lo = 0;  // two classes: the smallest sum of the first
    bool bulk_tried = false;    // three or more: fill_class_bulk has run
    // the dense index is sum_c stride[c] * (class sum c); the last class's
    // sum follows from the others (stride 0)
    std::vector<std::size_t> stride;
  };
  std::vector<ColumnCache> coef_;
  std::vector<TwoClassColumn> two_class_;  // per column, when two classes
  std::vector<std::int64_t> class_room_;    // units of each class in the root
  Key sums_;  // the class sums of the column log_factor is asked for
  std::vector<std::unordered_map<Key, Bounds, KeyHash>> memo_;
  // Every row its own class and few enough vectors of row sums: the bounds
  // of a layer in an array indexed by the sums of all rows but the last
  // (which the layer's total fixes) in mixed radix, not in a hash map (whose
  // lookups, one per edge, took two thirds of the time of a 5 x 5).
  std::vector<std::size_t> node_stride_;
  std::size_t node_codes_ = 0;
  // The children of the nodes the exact draws have reached (see
  // draw_exact): per layer, each node's running sums of its children's
  // weights (scaled by the largest), their log factors and their row sums
  // (rows_ per child).
  struct DrawNode {
    std::vector<double> cum, f;
    std::vector<int> child;
  };
  std::vector<std::unordered_map<Key, DrawNode, KeyHash>> draw_nodes_;
  DrawNode scan_;  // the node just scanned, when there is no room to keep it
  double draw_room_ = 0;  // children (runs, on the flat layout) that may still be kept
  std::vector<std::vector<Bounds>> dense_memo_;
  // The flat layout (see build_flat): per column the log factors by factor
  // index and their exp relative to the largest (flat_f_top_); per layer the
  // totals' exp relative to the layer's largest (flat_t_top_); the units
  // left before each column; the draws' kept nodes (per layer, a node code's
  // index into flat_nodes_, or -1).
  bool flat_ = false;
  std::vector<std::vector<double>> flat_f_, flat_ef_, flat_et_;
  std::vector<double> flat_f_top_, flat_t_top_;
  std::vector<int> layer_total_;
  // a node's runs of children (see flat_runs): the running sum at the end
  // of each and the node code of its first child (its length follows from
  // that child)
  struct FlatNode {
    std::vector<double> end;
    std::vector<std::uint32_t> code;
    double top = kNaN;  // weights relative to exp(top) from the log totals
  };
  struct FlatRef {
    const double* end;
    const std::uint32_t* code;
    std::size_t count;
    double top;
  };
  std::vector<std::vector<std::int32_t>> flat_slot_;
  std::vector<std::vector<FlatRef>> flat_nodes_;
  std::vector<std::unique_ptr<double[]>> flat_end_chunks_;
  std::vector<std::unique_ptr<std::uint32_t[]>> flat_code_chunks_;
  double* flat_end_tail_ = nullptr;
  std::uint32_t* flat_code_tail_ = nullptr;
  std::size_t flat_chunk_left_ = 0;
  FlatNode flat_scan_;
  // scratch of flat_children and draw_flat
  std::vector<int> flat_room_, flat_left_, flat_lo_, flat_next_;
  std::vector<std::size_t> flat_fi_at_, flat_nc_at_;
  Key flat_r_, flat_child_;

  std::size_t node_code(const Key& r) const {
    std::size_t at = 0;
    for (int g = 0; g + 1 < rows_; ++g) at += node_stride_[g] * static_cast<std::size_t>(r[g]);
    return at;
  }

  void release_layers() {
    for (int j = 0; j < cols_; ++j) release_layer(j);
    release_flat();
  }

  // The bounds of layer j, once no node of it is asked for again.
  void release_layer(int j) {
    release(static_cast<double>(memo_[j].size()) * map_entry_bytes(sizeof(Bounds)));
    std::unordered_map<Key, Bounds, KeyHash>().swap(memo_[j]);
    if (dense_memo_.empty()) return;
    release(static_cast<double>(dense_memo_[j].size()) * sizeof(Bounds));
    std::vector<Bounds>().swap(dense_memo_[j]);
  }

  // The flat layout's linear totals serve only the build and the draws.
  void release_flat() {
    for (const std::vector<double>& et : flat_et_)
      release(static_cast<double>(et.size()) * sizeof(double));
    std::vector<std::vector<double>>().swap(flat_et_);
  }

  // The number of vectors v with sum `total` and 0 <= v_g <= bound[g], by
  // inclusion and exclusion over the rows whose bound is passed (few rows)
  // or by a running sum over the rows (many), in double.
  double bounded_count(int total, const Key& bound, std::vector<double>& ways) const {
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

  // The bytes of a row-sum vector's own block.
  double key_heap_bytes() const {
    return kHeapBlockBytes + std::ceil(rows_ * sizeof(int) / kHeapBlockBytes) * kHeapBlockBytes;
  }

  // The bytes of an entry of a hash map from row sums (or class sums, no
  // longer than the rows) to a value of `value` bytes: the node (its link,
  // key, value and cached hash) in a block of its own, the key's block and
  // about one bucket.
  double map_entry_bytes(std::size_t value) const {
    return kHeapBlockBytes + 2 * sizeof(void*) + sizeof(Key) + static_cast<double>(value) +
           sizeof(std::size_t) + key_heap_bytes();
  }

  // The bytes of a row-sum vector in a list of them, the list's growth
  // counted by half again.
  double listed_key_bytes() const { return 1.5 * sizeof(Key) + key_heap_bytes(); }

  // The estimate of the stores' memory grows by `bytes`: past the budget
  // while the work counts, the test or the build stops as at the work limit.
  void hold(double bytes) {
    memory_ += bytes;
    peak_memory_ = std::max(peak_memory_, memory_);
    if (running_ && memory_ > memory_limit_) throw MemoryLimitReached();
  }
  void release(double bytes) { memory_ -= bytes; }

  // The result of a test stopped by its work or its memory limit.
  void stopped(NetworkResult& res, bool memory) {
    running_ = false;
    res.completed = false;
    res.memory_exceeded = memory;
    res.log_p_value = kNaN;
    res.log_probability = kNaN;
    res.log_normalizing = kNaN;
  }

  // ---- The flat layout: every row its own class, dense node and factor
  // tables (flat_). A column v of node r (code k) leads to the node of code
  // k - sum_g node_stride_[g] v_g and has the factor at index
  // sum_g stride[g] v_g of its column's table: both linear in v, so the
  // children of a node are a walk of two indices over two arrays, with no
  // key built, sorted or hashed. Node totals are summed in linear scale,
  // each layer's relative to its largest and each column's factors relative
  // to theirs: a product and an add per edge instead of an exp. ----

  std::size_t factor_index(int j, const int* v) const {
    const std::vector<std::size_t>& fs = coef_[j].stride;
    std::size_t at = 0;
    for (int g = 0; g < rows_; ++g) at += fs[g] * static_cast<std::size_t>(v[g]);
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
    const int a = rows_ - 2;
    const std::size_t* fs = coef_[j].stride.data();
    const std::size_t* ns = node_stride_.data();
    std::vector<int>& room = flat_room_;
    std::vector<int>& left = flat_left_;
    std::vector<int>& lo = flat_lo_;
    std::vector<int>& next = flat_next_;
    std::vector<std::size_t>& fi_at = flat_fi_at_;
    std::vector<std::size_t>& nc_at = flat_nc_at_;
    room.assign(rows_ + 1, 0);
    for (int g = rows_ - 1; g >= 0; --g) room[g] = room[g + 1] + r[g];
    left.assign(rows_, 0);
    lo.assign(rows_, 0);
    next.assign(rows_, 0);
    fi_at.assign(rows_, 0);
    nc_at.assign(rows_, 0);
    auto open_row = [&](int g) {
      lo[g] = std::max(0, left[g] - room[g + 1]);
      next[g] = std::min(r[g], left[g]);
    };
    left[0] = col_totals_[j];
    if (a > 0) open_row(0);
    int g = 0;
    while (g >= 0) {
      if (g == a) {
        poll_.tick();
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
    const std::size_t fstep = coef_[j].stride[rows_ - 2], nstep = node_stride_[rows_ - 2];
    flat_runs(j, r, code, [&](std::size_t fi, std::size_t nc, int n) {
      for (int i = 0; i < n; ++i, fi -= fstep, nc += nstep) visit(fi, nc);
    });
  }

  // build_bounds on the flat layout: every column's factors first (one
  // table each), then the layers from the last back, each node's total a
  // linear sum over its children (in log space again where that sum falls
  // below kFlatSumFloor). The work charged is that of the general walk: an
  // edge per child, a node of a listed layer as an edge.
  void build_flat(bool totals_only) {
    const int C = cols_;
    layer_total_.assign(C, 0);
    std::int64_t left = 0;
    for (int v : root_) left += v;
    for (int j = 0; j < C; ++j) {
      layer_total_[j] = static_cast<int>(left);
      left -= col_totals_[j];
    }
    flat_f_.assign(C, {});
    flat_ef_.assign(C, {});
    flat_f_top_.assign(C, 0);
    for (int j = 0; j < C; ++j) {
      std::vector<double>& f = flat_f_[j];
      hold(2.0 * static_cast<double>(coef_[j].dense.size()) * sizeof(double));  // f and ef
      f.assign(coef_[j].dense.size(), kNegInf);
      double top = kNegInf;
      bounded_vectors(col_totals_[j], [&](const Key& v) {
        const double x = log_factor(j, v.data());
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
    const Bounds unknown{kNaN, kNaN, kNaN};
    {  // the last layer: the last column takes what is left
      std::vector<Bounds>& last = dense_memo_[C - 1];
      hold(static_cast<double>(node_codes_) * sizeof(Bounds));
      last.assign(node_codes_, unknown);
      bounded_vectors(layer_total_[C - 1], [&](const Key& s) {
        const double x = flat_f_[C - 1][factor_index(C - 1, s.data())];
        last[node_code(s)] = Bounds{x, x, x};
      });
      scale_layer(C - 1);
    }
    for (int j = C - 2; j >= 0; --j) {
      std::vector<Bounds>& layer = dense_memo_[j];
      hold(static_cast<double>(node_codes_) * sizeof(Bounds));
      layer.assign(node_codes_, unknown);
      const std::vector<Bounds>& below = dense_memo_[j + 1];
      const double* ef = flat_ef_[j].data();
      const double* f = flat_f_[j].data();
      const double* et = flat_et_[j + 1].data();
      const double shift = flat_f_top_[j] + flat_t_top_[j + 1];
      const bool closed = closed_layer(j);
      auto node = [&](const Key& r) {
        const std::size_t code = node_code(r);
        if (closed) {
          spend(rows_);
          layer[code] = closing_bounds(r.data());
          return;
        }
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
        spend(rows_ * count);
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
        layer[code] = Bounds{total, longest, shortest};
      };
      if (j == 0) {
        node(root_);
      } else {
        bounded_vectors(layer_total_[j], node);
        scale_layer(j);
      }
    }
  }

  // The linear totals of layer j relative to its largest.
  void scale_layer(int j) {
    const std::vector<Bounds>& layer = dense_memo_[j];
    double top = kNegInf;
    for (const Bounds& b : layer)
      if (b.total > top) top = b.total;  // NaN (no node) never compares greater
    if (top == kNegInf) top = 0;
    flat_t_top_[j] = top;
    std::vector<double>& et = flat_et_[j];
    hold(static_cast<double>(node_codes_) * sizeof(double));
    et.assign(node_codes_, 0);
    for (std::size_t k = 0; k < node_codes_; ++k)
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
  void flat_scan(int j, const Key& r, std::size_t code, FlatNode& out) {
    out.end.clear();
    out.code.clear();
    out.top = kNaN;
    const double* ef = flat_ef_[j].data();
    const double* et = flat_et_[j + 1].data();
    const std::size_t fstep = coef_[j].stride[rows_ - 2], nstep = node_stride_[rows_ - 2];
    double sum = 0;
    flat_runs(j, r.data(), code, [&](std::size_t fi, std::size_t nc, int n) {
      out.code.push_back(static_cast<std::uint32_t>(nc));
      for (int i = 0; i < n; ++i, fi -= fstep, nc += nstep) sum += ef[fi] * et[nc];
      out.end.push_back(sum);
    });
    if (sum >= kFlatSumFloor) return;
    const double* f = flat_f_[j].data();
    const std::vector<Bounds>& below = dense_memo_[j + 1];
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
  FlatRef keep_flat(const FlatNode& scan) {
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

  // The node of code `code` in layer j, into s.
  void flat_decode(int j, std::size_t code, Key& s) const {
    int rest = layer_total_[j];
    for (int g = 0; g + 1 < rows_; ++g) {
      s[g] = static_cast<int>(code / node_stride_[g] % (static_cast<std::size_t>(root_[g]) + 1));
      rest -= s[g];
    }
    s[rows_ - 1] = rest;
  }

  // draw_exact on the flat layout: the same children in the same order, the
  // same inversion.
  template <class Uniform>
  double draw_flat(Uniform& unif) {
    Key& r = flat_r_;
    Key& child = flat_child_;
    r = root_;
    child.assign(rows_, 0);
    std::size_t code = node_code(r);
    double path = 0;
    for (int j = 0; j + 1 < cols_; ++j) {
      poll_.tick();
      std::vector<std::int32_t>& slots = flat_slot_[j];
      if (slots.empty()) slots.assign(node_codes_, -1);
      FlatRef node;
      std::int32_t& slot = slots[code];
      if (slot >= 0) {
        node = flat_nodes_[j][static_cast<std::size_t>(slot)];
      } else {
        flat_scan(j, r, code, flat_scan_);
        node = FlatRef{flat_scan_.end.data(), flat_scan_.code.data(), flat_scan_.end.size(),
                       flat_scan_.top};
        const double count = static_cast<double>(node.count);
        if (count <= draw_room_) {
          draw_room_ -= count;
          slot = static_cast<std::int32_t>(flat_nodes_[j].size());
          node = keep_flat(flat_scan_);
          flat_nodes_[j].push_back(node);
        }
      }
      // the first child whose running sum reaches u times the node's sum:
      // its run is the first whose end reaches it
      const double* end = node.end;
      const double target = unif() * end[node.count - 1];
      std::size_t k = static_cast<std::size_t>(std::lower_bound(end, end + node.count, target) - end);
      if (k == node.count) k = node.count - 1;  // rounding left the target unmet
      // the run's first column, from its child's code; the run's length from
      // the units its last two rows share
      std::size_t nc = node.code[k];
      flat_decode(j + 1, nc, child);
      const std::vector<std::size_t>& fs = coef_[j].stride;
      std::size_t fi = 0;
      for (int g = 0; g < rows_; ++g) fi += fs[g] * static_cast<std::size_t>(r[g] - child[g]);
      const int a = rows_ - 2;
      const int va = r[a] - child[a], units = va + r[a + 1] - child[a + 1];
      const int length = va - std::max(0, units - r[a + 1]) + 1;
      const std::size_t fstep = fs[a], nstep = node_stride_[a];
      double sum = k == 0 ? 0 : end[k - 1];
      const double* f = flat_f_[j].data();
      const bool linear = std::isnan(node.top);
      const double* ef = flat_ef_[j].data();
      const double* et = flat_et_[j + 1].data();
      const std::vector<Bounds>& below = dense_memo_[j + 1];
      // the last of the run stands in when rounding leaves the target unmet
      for (int i = 0; i + 1 < length; ++i, fi -= fstep, nc += nstep) {
        sum += linear ? ef[fi] * et[nc] : std::exp(f[fi] + below[nc].total - node.top);
        if (sum >= target) break;
      }
      path += f[fi];
      flat_decode(j + 1, nc, r);
      code = nc;
    }
    return path + flat_f_[cols_ - 1][factor_index(cols_ - 1, r.data())];
  }

  std::int64_t largest_count() const {
    std::int64_t n = 0;
    for (int c : col_totals_) n = std::max<std::int64_t>(n, c);
    return n;
  }

  // Fills the dense cache of column j (two classes) for the run of first
  // class sums around `first`: the factors a node's children need, and those
  // of the nodes near it, together.
  void fill_two_class_run(int j, std::int64_t first) {
    ColumnCache& cache = coef_[j];
    const std::int64_t top = static_cast<std::int64_t>(cache.dense.size()) - 1;
    const std::int64_t lo = std::max(cache.first_lo, first / kTwoClassRun * kTwoClassRun);
    const std::int64_t hi = std::min(top, first / kTwoClassRun * kTwoClassRun + kTwoClassRun - 1);
    double work = 0;
    two_class_[j].fill(lo, hi, cache.dense.data() + lo, work);
    spend(work);
  }

  // Fills the dense cache of column j (three or more classes) with every
  // split of its units among the classes at once (class_factors_in_bulk),
  // once per column and only while the work counts: false when that is
  // refused, would pass the work limit, or misses the engine's value at the
  // split asked for (sums_, at index `at`) by more than kBulkCheck; the
  // cache is then as before and the factors come one at a time.
  bool fill_class_bulk(int j, std::size_t at) {
    ColumnCache& cache = coef_[j];
    const int K = static_cast<int>(class_end_.size());
    if (K < 3 || cache.bulk_tried || !running_) return false;
    cache.bulk_tried = true;
    const std::int64_t c = col_totals_[j], m = col_marked_[j];
    // at most two steps of m + 1 operations per split
    const double estimate = 2 * (static_cast<double>(m) + 1) *
                            static_cast<double>(cache.dense.size()) * kBulkOpCost;
    if (work_ + estimate > work_limit_) return false;
    std::vector<std::int64_t> room(static_cast<std::size_t>(K));
    for (int d = 0; d < K; ++d) room[d] = std::min<std::int64_t>(class_room_[d], c);
    double work = 0;
    if (!class_factors_in_bulk(c, m, class_log_w_.data(), room.data(), K, cache.stride.data(),
                               lf_(m) + lf_(c - m), cache.dense.data(), kBulkOpCost, work))
      return false;
    spend(work);
    const double bulk = cache.dense[at], direct = merged_factor(j, sums_);
    if (std::fabs(bulk - direct) <= kBulkCheck * (1 + std::fabs(direct))) return true;
    std::fill(cache.dense.begin(), cache.dense.end(), kNaN);
    return false;
  }

  // The column factor of the classes as single groups, with their own
  // factorials taken back out (log_factor subtracts those of the rows).
  double merged_factor(int j, const Key& sums) {
    if (!two_class_.empty()) {
      double work = 0;
      const double f = two_class_[j].direct(sums[0], work);
      spend(work);
      return f;
    }
    // The engine's coefficient is charged at its cost in units of the
    // network's own work (an edge of a two-row table is one unit, some 0.05
    // us): a pass over the column's c units per class beyond the second
    // (measured: 0.27 us per unit and class, about two units of work each),
    // or with two classes a window of some sqrt(c) terms. A few units per
    // call let the limit run for minutes at many distinct log-odds; at this
    // charge 2e7 units take one to two seconds on the published tables of
    // bench/bench-test.R.
    if (running_) {
      const double k = static_cast<double>(sums.size());
      const double c = static_cast<double>(col_totals_[j]);
      spend(k + (sums.size() <= 2 ? 10 * std::sqrt(c) : 2 * c * (k - 2)));
    }
    std::vector<count_t> s(sums.begin(), sums.end());
    double x = log_column_factor(s.data(), static_cast<int>(s.size()),
                                          col_marked_[j], class_log_w_.data());
    for (count_t v : s) x += lf_(v);
    return x;
  }

  // Work counts against the limit only while the test runs or its bounds are
  // built; the samplers' walks afterwards are bounded by their draws.
  void spend(double units) {
    poll_.tick();
    if (!running_) return;
    work_ += units;
    if (work_ > work_limit_) throw WorkLimitReached();
  }

  // Rows of equal odds are interchangeable: a node is stored with the row
  // sums of each class in increasing order, so that permuted nodes are one.
  void canonical(Key& r) const {
    int begin = 0;
    for (int end : class_end_) {
      if (end - begin > 1) std::sort(r.begin() + begin, r.begin() + end);
      begin = end;
    }
  }

  // Every vector s with 0 <= s_g <= root_g and sum `total`, non-decreasing
  // within each class (canonical), by an odometer.
  void bounded_vectors(int total, std::vector<Key>& out) {
    bounded_vectors(total, [&](const Key& s) {
      out.push_back(s);
      hold(listed_key_bytes());
    });
  }

  template <class Visit>
  void bounded_vectors(int total, Visit&& out) {
    std::vector<int> room(rows_ + 1, 0), next(rows_, 0), lo(rows_, 0), left(rows_ + 1, 0);
    for (int g = rows_ - 1; g >= 0; --g) room[g] = room[g + 1] + root_[g];
    Key s(rows_, 0);
    auto open_row = [&](int g) {
      lo[g] = std::max(0, left[g] - room[g + 1]);
      if (g > 0 && class_of_[g] == class_of_[g - 1]) lo[g] = std::max(lo[g], s[g - 1]);
      next[g] = std::min(root_[g], left[g]);
    };
    left[0] = total;
    open_row(0);
    int g = 0;
    while (g >= 0) {
      poll_.tick();
      if (g == rows_ - 1) {
        if (left[g] >= lo[g] && left[g] <= next[g]) {
          s[g] = left[g];
          spend(rows_);  // as an edge: the listing holds as many nodes as the walk found
          out(static_cast<const Key&>(s));
        }
        --g;
        continue;
      }
      if (next[g] < lo[g]) {
        --g;
        continue;
      }
      s[g] = next[g]--;
      left[g + 1] = left[g] - s[g];
      ++g;
      open_row(g);
    }
  }

  // Every column v (sum col_totals_[j], 0 <= v_g <= r_g) as its log factor,
  // the log of its number of copies and the node it leads to. Rows of one
  // class with equal sums left are interchangeable, so only one ordering of
  // their entries is visited (non-increasing), standing for all its
  // distinct permutations: they reach the same node with the same factor.
  template <class Visit>
  void for_each_child(int j, const Key& r, Visit&& visit, bool factors = true) {
    Walk w;
    w.r = &r;
    w.factors = factors;
    w.log_part.assign(rows_ + 1, 0);
    w.at.assign(rows_ + 1, 0);
    w.room.assign(rows_ + 1, 0);
    for (int g = rows_ - 1; g >= 0; --g) w.room[g] = w.room[g + 1] + r[g];
    w.tied.assign(rows_, 0);
    for (int g = 1; g < rows_; ++g)
      w.tied[g] = class_of_[g] == class_of_[g - 1] && r[g] == r[g - 1];
    w.v.assign(rows_, 0);
    w.child.assign(rows_, 0);
    fill_children(w, j, visit);
  }

  // log_part[g] and at[g]: minus the log-factorials of the entries of rows
  // before g, and their share of the index into the column's dense cache,
  // kept along the odometer so that a leaf adds no pass over its rows.
  struct Walk {
    const Key* r;
    bool factors;
    std::vector<int> room, tied, v;
    std::vector<double> log_part;
    std::vector<std::size_t> at;
    Key child;
  };

  void set_entry(Walk& w, int j, int g, int value) {
    w.v[g] = value;
    if (!w.factors) return;
    w.log_part[g + 1] = w.log_part[g] - lf_(value);
    const ColumnCache& cache = coef_[j];
    if (!cache.stride.empty())
      w.at[g + 1] = w.at[g] + cache.stride[class_of_[g]] * static_cast<std::size_t>(value);
  }

  // log_factor of the column the walk has filled.
  double walk_factor(Walk& w, int j) {
    const double x = w.log_part[rows_];
    if (!single_.empty()) return x + single_[j];
    ColumnCache& cache = coef_[j];
    if (!cache.dense.empty()) {
      const double slot = cache.dense[w.at[rows_]];
      if (!std::isnan(slot)) return x + slot;
    }
    return log_factor(j, w.v.data());  // fills the cache: the same bits
  }

  // Rows are filled first to last by an explicit stack (an odometer), not by
  // recursion: a table may have very many rows.
  template <class Visit>
  void fill_children(Walk& w, int j, Visit& visit) {
    const Key& r = *w.r;
    std::vector<int> left(rows_, 0), lo(rows_, 0), next(rows_, 0);
    auto open_row = [&](int g) {
      lo[g] = std::max(0, left[g] - w.room[g + 1]);
      int hi = std::min(r[g], left[g]);
      if (w.tied[g]) hi = std::min(hi, w.v[g - 1]);
      next[g] = hi;  // values run downward from hi to lo
    };
    left[0] = col_totals_[j];
    open_row(0);
    int g = 0;
    while (g >= 0) {
      // rows whose values lead to no column still take steps: poll them too
      poll_.tick();
      if (g == rows_ - 1) {  // the last row takes what is left, if it may
        if (left[g] >= lo[g] && left[g] <= next[g]) {
          set_entry(w, j, g, left[g]);
          leaf(w, j, visit);
        }
        --g;
        continue;
      }
      if (next[g] < lo[g]) {  // this row's values are used up
        --g;
        continue;
      }
      set_entry(w, j, g, next[g]--);
      left[g + 1] = left[g] - w.v[g];
      ++g;
      open_row(g);
    }
  }

  template <class Visit>
  void leaf(Walk& w, int j, Visit& visit) {
    const Key& r = *w.r;
    spend(rows_);  // an edge costs a pass over its rows
    double log_copies = 0;
    for (int a = 0; a < rows_;) {  // each run of tied rows: L! / prod(k!)
      int b = a + 1;
      while (b < rows_ && w.tied[b]) ++b;
      if (b - a > 1) {
        log_copies += lf_(b - a);
        for (int c = a; c < b;) {
          int d = c + 1;
          while (d < b && w.v[d] == w.v[c]) ++d;
          log_copies -= lf_(d - c);
          c = d;
        }
      }
      a = b;
    }
    for (int h = 0; h < rows_; ++h) w.child[h] = r[h] - w.v[h];
    canonical(w.child);
    visit(w.factors ? walk_factor(w, j) : 0.0, log_copies, static_cast<const Key&>(w.child));
  }

  static void merge(std::vector<Past>& pasts) { merge_by_key(pasts); }
};

}  // namespace

namespace {

// The network's rows, columns and classes for a problem: the rows and
// columns that carry a choice, rows sorted so that classes of equal
// log-odds are runs, and the table transposed where that is allowed and
// makes the nodes shorter. `at(n, e)` is the observed cell of node-side
// entry n and edge-side entry e. Empty when only one table has the margins.
struct Layout {
  bool empty = true, transpose = false;
  std::vector<int> node_side, edge_side;
  std::vector<int> row_sums, class_end, col_totals, col_marked;
  std::vector<double> log_w;
};

Layout layout(const NetworkProblem& pb) {
  const int R = pb.rows, C = pb.cols;
  auto cell = [&](int g, int j) { return pb.cells[static_cast<std::size_t>(j) * R + g]; };
  Layout out;

  // Classes of equal log-odds; weights relative to the largest log-odds, so
  // that no log weight is positive. Relative to another group's, a
  // difference of 1e13 made each column's log factor carry a term near 1e20,
  // whose rounding (some 1e4) swamped the differences the test compares.
  // A weight below exp(-1e250) is zero to every sum here; the floor keeps a
  // difference of the whole double range (and its products with counts)
  // finite.
  std::vector<int> order(R);
  for (int g = 0; g < R; ++g) order[g] = g;
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return pb.log_odds[a] < pb.log_odds[b]; });
  const double top = pb.log_odds[order[R - 1]];
  std::vector<int> class_of(R);
  std::vector<double> class_log_w;
  for (int i = 0; i < R; ++i) {
    if (i == 0 || pb.log_odds[order[i]] != pb.log_odds[order[i - 1]])
      class_log_w.push_back(std::max(pb.log_odds[order[i]] - top, -kNetworkLogWeightFloor));
    class_of[order[i]] = static_cast<int>(class_log_w.size()) - 1;
  }
  const int K = static_cast<int>(class_log_w.size());

  // Rows and columns with no units carry no choice and a factor 1: drop them.
  std::vector<int> rows_kept;
  for (int i = 0; i < R; ++i) {
    std::int64_t n = 0;
    for (int j = 0; j < C; ++j) n += cell(order[i], j);
    if (n > 0) rows_kept.push_back(order[i]);
  }
  std::vector<int> cols_kept;
  for (int j = 0; j < C; ++j) {
    std::int64_t c = 0;
    for (int g = 0; g < R; ++g) c += cell(g, j);
    if (c > 0) cols_kept.push_back(j);
  }
  // one table has these margins: it is the observed one
  if (rows_kept.size() <= 1 || cols_kept.size() <= 1) return out;
  out.empty = false;

  // Without bias the rows are interchangeable with the columns too (the
  // law is the multivariate hypergeometric, symmetric in the two): keep the
  // shorter side as the rows, since a node holds one count per row.
  out.transpose = K == 1 && rows_kept.size() > cols_kept.size();
  const bool transpose = out.transpose;
  out.node_side = transpose ? cols_kept : rows_kept;
  out.edge_side = transpose ? rows_kept : cols_kept;
  const std::vector<int>& node_side = out.node_side;
  std::vector<int>& edge_side = out.edge_side;
  auto at = [&](int n, int e) { return transpose ? cell(e, n) : cell(n, e); };
  // Columns from the smallest total to the largest: the early layers, where
  // every past is still undecided, then hold few nodes, and the wide
  // columns come where the bounds decide most pasts at once. On 2 x 10 and
  // 5 x 5 tables the largest column first carried 1.7 to 5 times the pasts.
  std::vector<std::int64_t> edge_total(static_cast<std::size_t>(transpose ? R : C), 0);
  for (int e : edge_side)
    for (int n : node_side) edge_total[e] += at(n, e);
  std::stable_sort(edge_side.begin(), edge_side.end(),
                   [&](int a, int b) { return edge_total[a] < edge_total[b]; });

  for (std::size_t i = 0; i < node_side.size(); ++i) {
    std::int64_t n = 0;
    for (int e : edge_side) n += at(node_side[i], e);
    out.row_sums.push_back(static_cast<int>(n));
    // rows_kept follows the sorted order, so each class is one run of rows
    const bool class_ends = transpose ? i + 1 == node_side.size()
                            : i + 1 == node_side.size() ||
                                  class_of[node_side[i + 1]] != class_of[node_side[i]];
    if (class_ends) {
      out.class_end.push_back(static_cast<int>(i) + 1);
      out.log_w.push_back(transpose ? 0.0 : class_log_w[class_of[node_side[i]]]);
    }
  }
  for (int e : edge_side) {
    std::int64_t c = 0;
    for (int n : node_side) c += at(n, e);
    out.col_totals.push_back(static_cast<int>(c));
    // without bias the marks only scale every table alike: none are needed
    out.col_marked.push_back(transpose || K == 1 ? 0 : static_cast<int>(pb.marked[e]));
  }
  return out;
}

std::unique_ptr<Network> network_of(const Layout& l, const NetworkProblem& pb) {
  std::unique_ptr<Network> net(new Network(l.row_sums, l.class_end, l.log_w, l.col_totals,
                                           l.col_marked, pb.work_limit, pb.memory_limit));
  // At equal log-odds the rows of one class are sorted in each node, so
  // that permuted nodes are one; kept apart instead, every row its own class
  // of the same weight, the network has up to rows! times the nodes but
  // takes the flat layout, whose edges cost a product and an add instead of
  // a log-sum. That pays at two and three rows (3 x 3, N = 300: 0.040 s
  // against 0.163 s), not at four and more, where the sorted nodes are
  // fewer by more than the flat edges are cheaper (4 x 4, N = 100: 0.163 s
  // against 0.105 s). The predicted work chooses, within the work limit.
  if (l.class_end.size() == 1 && l.row_sums.size() > 1 && l.row_sums.size() <= kApartMaxRows) {
    const int rows = static_cast<int>(l.row_sums.size());
    std::vector<int> own(static_cast<std::size_t>(rows));
    for (int g = 0; g < rows; ++g) own[g] = g + 1;
    std::unique_ptr<Network> apart(
        new Network(l.row_sums, own, std::vector<double>(own.size(), l.log_w[0]), l.col_totals,
                    l.col_marked, pb.work_limit, pb.memory_limit));
    if (apart->flat()) {
      const NetworkPrediction a = apart->predict(), s = net->predict();
      if (a.complete && a.work <= pb.work_limit && a.work <= kFlatEdgeSpeedup * s.work)
        net = std::move(apart);
    }
  }
  return net;
}

// A problem made ready for the network: the observed table's log numerator
// and the log normalizing constant from the engine, and the network over the
// rows and columns that carry a choice, with the observed table's log
// numerator in the network's own terms. `net` is empty when only one table
// has the margins.
struct Prepared {
  double log_observed = 0, log_normalizing = 0, log_observed_net = 0;
  std::unique_ptr<Network> net;
  Layout lay;
};

// The share of the work limit that the two-row programme's bounds may take
// before the network is left to decide instead.
constexpr double kTwoRowSweepShare = 0.25;

Prepared prepare(const NetworkProblem& pb) {
  const int R = pb.rows, C = pb.cols;
  auto cell = [&](int g, int j) { return pb.cells[static_cast<std::size_t>(j) * R + g]; };
  Prepared out;

  // The observed table's log numerator and the log normalizing constant, from
  // the engine as log_table_numerator and log_normalizing_constant give them:
  // accurate to a few units in the last place at any size, where the
  // network's own sums carry the rounding of log-factorials near log N!.
  std::vector<double> group_log_w(static_cast<std::size_t>(R));
  for (int g = 0; g < R; ++g) group_log_w[g] = pb.log_odds[g] - pb.log_odds[R - 1];
  out.log_observed =
      log_table_numerator_k(pb.cells.data(), R, C, pb.marked.data(), group_log_w.data());
  std::vector<count_t> sizes(static_cast<std::size_t>(R), 0);
  count_t marked_total = 0;
  for (int j = 0; j < C; ++j) {
    for (int g = 0; g < R; ++g) sizes[g] += cell(g, j);
    marked_total += pb.marked[j];
  }
  out.log_normalizing =
      log_normalizing_constant_k(sizes.data(), R, marked_total, group_log_w.data());

  out.lay = layout(pb);
  const Layout& l = out.lay;
  if (l.empty) return out;
  auto at = [&](int n, int e) { return l.transpose ? cell(e, n) : cell(n, e); };

  // The observed table in the network's orientation, for its log numerator
  // there (it differs from log_observed by a constant when marks are dropped).
  out.net = network_of(l, pb);
  std::vector<int> v(l.node_side.size());
  for (std::size_t e = 0; e < l.edge_side.size(); ++e) {
    for (std::size_t i = 0; i < l.node_side.size(); ++i)
      v[i] = static_cast<int>(at(l.node_side[i], l.edge_side[e]));
    out.log_observed_net += out.net->log_factor(static_cast<int>(e), v.data());
  }
  // The tests order tables by their log numerators to a relative 1e-7 of
  // their probabilities; a log near 1e9 already carries rounding of 2e-7.
  // Only log-odds that differ by some 1e8 and more (marks forced into a
  // group that repels them by odds of exp(1e8)) or counts beyond any the
  // network can walk reach it: an error says so instead of a wrong order.
  if (!(std::fabs(out.log_observed_net) <= kNetworkLogScaleLimit))
    throw std::domain_error(
        "the table's log numerator is too large to order the tables in double precision: "
        "'log_odds' that differ by more than about 1e8 cannot be tested");
  return out;
}

}  // namespace

NetworkPrediction network_predict(const NetworkProblem& pb) {
  const Layout l = layout(pb);
  if (l.empty) return NetworkPrediction();
  return network_of(l, pb)->predict();
}

NetworkResult network_exact_test(const NetworkProblem& pb) {
  Prepared pr = prepare(pb);
  NetworkResult res;
  if (!pr.net) {
    res.completed = true;
    res.log_p_value = 0;
    res.log_probability = 0;
    res.log_normalizing = pr.log_normalizing;
    return res;
  }
  // Two rows: one running sum, met in the middle (network_two_rows.h),
  // with the network's own column factors. Its bounds walk every first-row
  // count of every column, which a column of millions of units makes
  // dearer than the whole network (whose closing sums take the last two
  // columns run by run): there, and where no middle splits three columns,
  // the network.
  double sweep = 0;
  for (int c : pr.lay.col_totals) sweep += 2.0 * (c + 1.0) * (pr.lay.row_sums[0] + 1.0);
  if (pr.lay.node_side.size() == 2 && pr.lay.edge_side.size() >= 3 &&
      sweep <= kTwoRowSweepShare * pb.work_limit) {
    std::vector<std::vector<double>> log_f(pr.lay.col_totals.size());
    for (std::size_t e = 0; e < log_f.size(); ++e) {
      const int c = pr.lay.col_totals[e];
      for (int a = 0; a <= c; ++a) {
        const int v[2] = {a, c - a};
        log_f[e].push_back(pr.net->log_factor(static_cast<int>(e), v));
      }
    }
    res = two_row_exact_test(log_f, pr.lay.row_sums[0], pr.log_observed_net, pb.work_limit,
                             pb.memory_limit);
  } else {
    res = pr.net->run(pr.log_observed_net);
  }
  if (res.completed) {
    res.log_normalizing = pr.log_normalizing;
    res.log_probability = pr.log_observed - pr.log_normalizing;
  }
  return res;
}

MonteCarloResult network_monte_carlo(const NetworkProblem& pb, std::int64_t samples,
                                     const RandomSource& random) {
  Prepared pr = prepare(pb);
  MonteCarloResult res;
  res.log_probability = pr.log_observed - pr.log_normalizing;
  res.log_normalizing = pr.log_normalizing;
  res.samples = static_cast<double>(samples);
  LogSum w_hit, w_miss, w2_hit, w2_miss;
  if (!pr.net) {  // the observed table is the only one: every draw is it
    res.exact_law = true;
    w_hit.add(std::log(res.samples));
    w2_hit.add(std::log(res.samples));
    res.hits = res.samples;
  } else {
    Network& net = *pr.net;
    const double threshold = pr.log_observed_net + std::log1p(kTieRelativeError);
    res.exact_law = net.prepare_sampling();
    auto unif = [&]() { return random.uniform(); };
    auto rhyper = [&](double white, double black, double drawn) {
      return random.hypergeometric(white, black, drawn);
    };
    // Self-normalised importance sampling (all weights 1 for the exact
    // law): the sums of w and w^2 over the tables at most as probable as the
    // observed one (hits) and over the others, as log-sums so that no weight
    // overflows.
    for (std::int64_t i = 0; i < samples; ++i) {
      double path = 0, log_w = 0;
      if (res.exact_law)
        path = net.draw_exact(unif);
      else
        net.draw_hypergeometric(rhyper, path, log_w);
      const bool hit = path <= threshold;
      res.hits += hit;
      LogSum& w = hit ? w_hit : w_miss;
      LogSum& w2 = hit ? w2_hit : w2_miss;
      w.add(log_w);
      w2.add(2 * log_w);
    }
  }
  res.log_w_hit = w_hit.value();
  res.log_w_miss = w_miss.value();
  res.log_w2_hit = w2_hit.value();
  res.log_w2_miss = w2_miss.value();
  const MonteCarloEstimate e = monte_carlo_estimate(res.log_w_hit, res.log_w_miss,
                                                    res.log_w2_hit, res.log_w2_miss);
  res.p_value = e.p_value;
  res.std_error = e.std_error;
  res.effective_samples = e.effective_samples;
  return res;
}

MonteCarloEstimate monte_carlo_estimate(double log_w_hit, double log_w_miss, double log_w2_hit,
                                        double log_w2_miss) {
  MonteCarloEstimate e;
  const double log_w_all = log_add_exp(log_w_hit, log_w_miss);
  if (log_w_all == kNegInf) return {kNaN, kNaN, 0};  // no draws
  const double p = std::exp(log_w_hit - log_w_all);
  e.p_value = p;
  // delta-method variance of a ratio estimate, sum w^2 (I - p)^2 / (sum w)^2,
  // with the hits and the others apart so that no difference of near-equal
  // sums is formed; for unit weights it is p (1 - p) / n
  const double var = (1 - p) * (1 - p) * std::exp(log_w2_hit - 2 * log_w_all) +
                     p * p * std::exp(log_w2_miss - 2 * log_w_all);
  e.std_error = std::sqrt(var);
  e.effective_samples = std::exp(2 * log_w_all - log_add_exp(log_w2_hit, log_w2_miss));
  return e;
}

}  // namespace quarvel

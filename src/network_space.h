// The node space of the network: what both layouts share.
//
// The probability of a table y factorises over its columns,
//   P(y) = prod_j F_j(y_.j) / D,
// so the tables are the paths of a layered network: the node after column j
// is the vector of row sums still to fill, and the edge for column j carries
// log F_j of the column it places. NodeSpace holds the margins, the classes
// of equal log-odds, the column factors, the budget, the bounds of the nodes
// (log-sum, largest and smallest completion; in a hash map by row sums, or
// in an array by node code when the codes are few), the listing of a
// layer's nodes and the walk of a node's children, and the closed form of
// the layer before the last two columns at equal log-odds.
//
// Two layouts implement the node space for the passes (network_build.cpp,
// network_pasts.cpp, network_draw.cpp), which are written once against
// them: HashedLayout (network_space_hashed.h), nodes as row sums with rows
// of one class sorted, and FlatLayout (network_space_flat.h), every row its
// own class and nodes as dense codes. Each layout provides
//   backward pass:  begin_backward_pass(totals_only), begin_layer(j),
//                   for_each_node(j, visit(const Key&)),
//                   node_bounds(j, r, totals_only), store(j, r, bounds),
//                   end_layer(j);
//   pasts:          PastLayer (pairs of a node and its pasts),
//                   begin_expansion(), add_root(layer), node_sums(j, node),
//                   for_each_edge(j, node, sums, visit(f, log_copies, child,
//                   child's bounds)), pasts_at(next, child),
//                   end_layer(layer, next);
//   exact draws:    begin_draws(), draw_start(), draw_node(j),
//                   draw_total(node), draw_step(j, node, target) (the
//                   edge's log factor; moves to the child), draw_last().
#ifndef QUARVEL_NETWORK_SPACE_H
#define QUARVEL_NETWORK_SPACE_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core_constants.h"
#include "core_counting.h"
#include "core_log_factorial.h"
#include "core_odometer.h"
#include "network.h"
#include "network_budget.h"
#include "network_column_factors.h"
#include "network_types.h"

namespace quarvel {

class NodeSpace {
 public:
  // rows: groups sorted so that equal log-odds are adjacent; class_end[c] is
  // one past the last row of class c. Columns in processing order.
  NodeSpace(std::vector<int> row_sums, std::vector<int> class_end,
            std::vector<double> class_log_w, std::vector<int> col_totals,
            std::vector<int> col_marked, double work_limit, double memory_limit);

  // Every row its own class, node codes and factor indices dense: a child's
  // node code and its column's factor index are then linear in the column
  // (no canonical reordering, no tied rows), which the flat layout uses.
  bool flat_layout_fits() const;

  double log_factor(int j, const int* v) { return factors_.log_factor(j, v); }

  // The children the exact draws may keep, at `entry_bytes` each: never
  // more than the edges the build visited (each counted against the work
  // limit, so the limit bounds their memory as it bounds the totals'), nor
  // than the memory left, nor than kDrawCacheBytes.
  double draw_room(double entry_bytes) const;

  void spend(double units) { budget_.spend(units); }
  void hold(double bytes) { budget_.hold(bytes); }
  void release(double bytes) { budget_.release(bytes); }

  std::size_t node_code(const Key& r) const {
    std::size_t at = 0;
    for (int g = 0; g + 1 < rows_; ++g) at += node_stride_[g] * static_cast<std::size_t>(r[g]);
    return at;
  }

  // Log-sum, largest and smallest completion of node r before column j
  // (after the backward pass).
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
      hold(map_entry_bytes(rows_, sizeof(Bounds)));
    }
  }

  // The bounds of layer j, once no node of it is asked for again.
  void release_layer(int j);

  // Whether the bounds of layer j come in closed form (closing_bounds):
  // two columns left, at equal log-odds.
  bool closed_layer(int j) const { return j == cols_ - 2 && factors_.one_weight(); }
  // network_closing.cpp
  Bounds closing_bounds(const int* r);
  bool closing_walks(int j, const int* r, std::size_t pasts);
  void closing_walk(const int* r, const std::vector<Past>& pasts,
                    const std::vector<double>& prefix, double threshold, LogSum& below);

  // The number of vectors v with sum `total` and 0 <= v_g <= bound[g].
  double bounded_count(int total, const Key& bound, std::vector<double>& ways) const;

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
      hold(listed_key_bytes(rows_));
    });
  }

  // The odometer walks every row but the last, which takes what is left.
  template <class Visit>
  void bounded_vectors(int total, Visit&& out) {
    const int last = rows_ - 1;
    std::vector<int> room(rows_ + 1, 0), left(rows_ + 1, 0);
    for (int g = rows_ - 1; g >= 0; --g) room[g] = room[g + 1] + root_[g];
    Key s(rows_, 0);
    auto range = [&](int g, int& lo, int& hi) {
      fixed_sum_range(left[g], room[g + 1], root_[g], lo, hi);
      if (g > 0 && factors_.class_of(g) == factors_.class_of(g - 1)) lo = std::max(lo, s[g - 1]);
    };
    left[0] = total;
    BoundedOdometer<int> od(last);
    od.walk(
        OdometerOrder::Downward, range,
        [&](int g) {
          s[g] = od[g];
          left[g + 1] = left[g] - s[g];
        },
        [&]() {
          budget_.tick();
          int lo, hi;
          range(last, lo, hi);
          if (left[last] >= lo && left[last] <= hi) {
            s[last] = left[last];
            spend(rows_);  // as an edge: the listing holds as many nodes as the walk found
            out(static_cast<const Key&>(s));
          }
        },
        [&]() { budget_.tick(); });
  }

  // Every column v (sum col_totals_[j], 0 <= v_g <= r_g) as its log factor,
  // the log of its number of copies and the node it leads to. Rows of one
  // class with equal sums left are interchangeable, so only one ordering of
  // their entries is visited (non-increasing), standing for all its
  // distinct permutations: they reach the same node with the same factor.
  template <class Visit>
  void for_each_child(int j, const Key& r, Visit&& visit) {
    Walk w;
    w.r = &r;
    w.log_part.assign(rows_ + 1, 0);
    w.at.assign(rows_ + 1, 0);
    w.room.assign(rows_ + 1, 0);
    for (int g = rows_ - 1; g >= 0; --g) w.room[g] = w.room[g + 1] + r[g];
    w.tied.assign(rows_, 0);
    for (int g = 1; g < rows_; ++g)
      w.tied[g] = factors_.class_of(g) == factors_.class_of(g - 1) && r[g] == r[g - 1];
    w.v.assign(rows_, 0);
    w.child.assign(rows_, 0);
    fill_children(w, j, visit);
  }

  int rows_, cols_;
  Key root_;
  std::vector<int> class_end_;
  std::vector<int> col_totals_, col_marked_;
  NetworkBudget budget_;
  LogFactorial lf_;
  ColumnFactors factors_;
  PastCounts counts_;
  std::vector<std::unordered_map<Key, Bounds, CountVectorHash>> memo_;
  // Every row its own class and few enough vectors of row sums: the bounds
  // of a layer in an array indexed by the sums of all rows but the last
  // (which the layer's total fixes) in mixed radix, not in a hash map (whose
  // lookups, one per edge, took two thirds of the time of a 5 x 5).
  std::vector<std::size_t> node_stride_;
  std::size_t node_codes_ = 0;
  std::vector<std::vector<Bounds>> dense_memo_;

 private:
  std::int64_t largest_count() const;
  // log n! in long double, kept for the units of the root (the table is
  // made on first use).
  long double closing_lf(std::int64_t n) {
    if (!closing_lf_) make_closing_lf();
    return (*closing_lf_)(n);
  }
  void make_closing_lf();

  // The walk of a node's children: log_part[g] and at[g] are minus the
  // log-factorials of the entries of rows before g and their share of the
  // index into the column's dense cache, kept along the odometer so that a
  // leaf adds no pass over its rows.
  struct Walk {
    const Key* r;
    std::vector<int> room, tied, v;
    std::vector<double> log_part;
    std::vector<std::size_t> at;
    Key child;
  };

  void set_entry(Walk& w, int j, int g, int value) {
    w.v[g] = value;
    w.log_part[g + 1] = w.log_part[g] - lf_(value);
    const std::vector<std::size_t>& stride = factors_.stride(j);
    if (!stride.empty())
      w.at[g + 1] = w.at[g] + stride[factors_.class_of(g)] * static_cast<std::size_t>(value);
  }

  // log_factor of the column the walk has filled.
  double walk_factor(Walk& w, int j) {
    const double x = w.log_part[rows_];
    if (factors_.one_weight()) return x + factors_.one_weight_factor(j);
    if (factors_.dense(j)) {
      const double slot = factors_.dense_table(j)[w.at[rows_]];
      if (!std::isnan(slot)) return x + slot;
    }
    return log_factor(j, w.v.data());  // fills the cache: the same bits
  }

  // Rows are filled first to last by an explicit stack (not by recursion: a
  // table may have very many rows), each from its largest value down; the
  // last row takes what is left. Written out rather than on BoundedOdometer:
  // this is the network's hottest loop, and the generic walk costs some 5%
  // more instructions here.
  template <class Visit>
  void fill_children(Walk& w, int j, Visit& visit) {
    const Key& r = *w.r;
    std::vector<int> left(rows_, 0), lo(rows_, 0), next(rows_, 0);
    auto open_row = [&](int g) {
      fixed_sum_range(left[g], w.room[g + 1], r[g], lo[g], next[g]);
      if (w.tied[g]) next[g] = std::min(next[g], w.v[g - 1]);
    };
    left[0] = col_totals_[j];
    open_row(0);
    int g = 0;
    while (g >= 0) {
      // rows whose values lead to no column still take steps: poll them too
      budget_.tick();
      if (g == rows_ - 1) {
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
    visit(walk_factor(w, j), log_copies, static_cast<const Key&>(w.child));
  }

  // scratch of the closed layer (network_closing.cpp)
  std::vector<std::int64_t> closing_v_;
  std::vector<double> closing_ways_;
  std::vector<long double> closing_t_, closing_h_;
  std::vector<LogSum> closing_cut_;
  std::vector<std::int64_t> closing_left_;
  // its log-factorials in long double, made on first use
  std::unique_ptr<BasicLogFactorial<long double>> closing_lf_;
};

}  // namespace quarvel

#endif

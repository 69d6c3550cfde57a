// A network over its node space, in one of the two layouts, and the passes
// over it, each written once against the layouts' shared interface
// (network_space.h):
//   - the backward pass (network_build.cpp): for every node, the log-sum,
//     the largest and the smallest of its completions, from the last layer
//     back to the first (not by recursion: a table may have very many
//     columns);
//   - the expansion of pasts (network_pasts.cpp): the exact test's p-value,
//     the pasts carried forward layer by layer, each added whole, dropped or
//     expanded by the bounds of the node it reaches;
//   - the exact draws (network_draw.cpp): tables from the model's law, by
//     inversion over the children of each node reached;
// with the draws from the hypergeometric law (network_draw.cpp) and the
// prediction of the network's size and work from its margins
// (network_predict.cpp).
#ifndef QUARVEL_NETWORK_PASSES_H
#define QUARVEL_NETWORK_PASSES_H

#include <vector>

#include "network.h"
#include "network_space.h"
#include "network_space_flat.h"
#include "network_space_hashed.h"

namespace quarvel {

class Network {
 public:
  // rows: groups sorted so that equal log-odds are adjacent; class_end[c] is
  // one past the last row of class c. Columns in processing order. The
  // layout is the flat one wherever it fits.
  Network(std::vector<int> row_sums, std::vector<int> class_end,
          std::vector<double> class_log_w, std::vector<int> col_totals,
          std::vector<int> col_marked, double work_limit, double memory_limit)
      : space_(std::move(row_sums), std::move(class_end), std::move(class_log_w),
               std::move(col_totals), std::move(col_marked), work_limit, memory_limit),
        hashed_(space_),
        flat_layout_(space_),
        flat_(space_.flat_layout_fits()) {}

  bool flat() const { return flat_; }

  // log F_j(v), the column factor of column j holding v (in row order).
  double log_factor(int j, const int* v) { return space_.log_factor(j, v); }

  // The p-value of the observed table (log numerator `log_observed` in the
  // network's terms): the sum of P(y) over the paths with
  // log value <= log_observed + log1p(kTieRelativeError).
  NetworkResult test(double log_observed);

  // Node totals for sampling from the exact law: false when building them
  // needs more than the work limit (they are then released).
  bool prepare_sampling();

  // One table from the model's exact law (after prepare_sampling): from the
  // root, each column is chosen with probability its edge times the total of
  // the node it leads to over the sum of that over the node's children (the
  // total of the node it leaves), by inversion of one uniform over the
  // children in the order the walk of children visits them. Returns the
  // table's log numerator (the sum of its edges). Rows of one class are
  // interchangeable and the nodes are stored up to their order, so the
  // table is drawn up to that order, which leaves its probability unchanged.
  double draw_exact(double (*uniform)());

  // One table from the hypergeometric law with the same margins (the model
  // without bias), cell by cell from each cell's conditional law given the
  // cells before it. `path` is its log numerator under the model and
  // `log_weight` the log of the ratio of its probability under the model to
  // that under the hypergeometric law, both up to constants common to every
  // table.
  void draw_hypergeometric(double (*hypergeometric)(double, double, double), double& path,
                           double& log_weight);

  // The network's size from its margins (see NetworkPrediction).
  NetworkPrediction predict();

 private:
  void build_bounds(bool totals_only);
  template <class Layout>
  void backward_pass(Layout& layout, bool totals_only);
  template <class Layout>
  double expand_pasts(Layout& layout, double threshold);
  template <class Layout>
  double draw_exact_in(Layout& layout, double (*uniform)());
  void release_layers();

  NodeSpace space_;
  HashedLayout hashed_;
  FlatLayout flat_layout_;
  bool flat_;
};

}  // namespace quarvel

#endif

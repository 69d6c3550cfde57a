// A problem made ready for the network: which of the table's rows and
// columns become the network's rows and columns, in which order and
// orientation; the observed table's log numerator; and the network itself,
// in the layout its predicted work favours.
#ifndef QUARVEL_NETWORK_PROBLEM_H
#define QUARVEL_NETWORK_PROBLEM_H

#include <memory>
#include <vector>

#include "network.h"
#include "network_passes.h"

namespace quarvel {

// The network's rows, columns and classes for a problem: the rows and
// columns that carry a choice, rows sorted so that classes of equal
// log-odds are runs, and the table transposed where that is allowed and
// makes the nodes shorter: node_side holds the table's rows (or columns,
// transposed) that become the network's rows, edge_side those that become
// its columns. Empty when only one table has the margins.
struct NetworkShape {
  bool empty = true, transpose = false;
  std::vector<int> node_side, edge_side;
  std::vector<int> row_sums, class_end, col_totals, col_marked;
  std::vector<double> log_w;
};


// A problem made ready for the network: the observed table's log numerator
// and the log normalizing constant from the engine, and the network over the
// rows and columns that carry a choice, with the observed table's log
// numerator in the network's own terms. `net` is empty when only one table
// has the margins.
struct PreparedProblem {
  double log_observed = 0, log_normalizing = 0, log_observed_net = 0;
  std::unique_ptr<Network> net;
  NetworkShape shape;
};

PreparedProblem prepare_problem(const NetworkProblem& problem);

}  // namespace quarvel

#endif

// The exact test of a table against all tables with its margins under the
// biased-assignment model, by a network algorithm.
//
// The probability of a table y factorises over its columns,
//   P(y) = prod_j F_j(y_.j) / D,
// so the tables are the paths of a layered network: the node after column j
// is the vector of row sums still to fill, and the edge for column j carries
// log F_j of the column it places. A dynamic programme over the remaining
// columns gives, for every node, the log-sum, the largest and the smallest of
// its completions; a path whose past plus the largest completion is at most
// the threshold adds its whole subtree, one whose past plus the smallest
// completion is above it drops the subtree, and only the rest is expanded.
// Pasts that reach the same node with the same log value are expanded once.
// Tables of two rows (after empty rows go) take the programme over one
// running sum of network_two_rows.h, with this network's column factors.
//
// The files: network_problem.* (the problem made ready: orientation, order,
// layout), network_space* (the node space and its hashed and flat layouts),
// network_closing.cpp (the closed layer), network_passes.h with
// network_build.cpp, network_pasts.cpp, network_draw.cpp (the backward pass,
// the expansion of pasts, the draws) and network_predict.cpp,
// network_column_factors.* (the column factors), network_budget.h (work and
// memory limits), network_types.h (nodes, pasts, bounds).
//
// The kernel takes and gives plain numbers and knows nothing of R objects: a
// problem it cannot decide is a std::domain_error, which the entry points
// (api_network.cpp, where the arguments are read and checked) turn into an R
// error; it polls for a user interrupt through core_interrupts.h.
#ifndef QUARVEL_NETWORK_H
#define QUARVEL_NETWORK_H

#include <cstdint>
#include <limits>
#include <vector>

namespace quarvel {

struct NetworkProblem {
  int rows = 0, cols = 0;
  std::vector<std::int64_t> cells;   // rows x cols, column-major
  std::vector<std::int64_t> marked;  // marked units per column
  std::vector<double> log_odds;      // one per row
  double work_limit = 0;             // node and edge visits allowed
  // Bytes the network's stores may hold at once (node bounds, pasts, cached
  // column factors, the draws' kept nodes): the build and the test stop when
  // their estimate would pass it, as they stop at the work limit.
  double memory_limit = std::numeric_limits<double>::infinity();
};

// How often each rule of the test's expansion met a past at an edge: the
// pasts carried to the child, those whose every completion was at most as
// probable as the observed table (their subtree summed at once), those with
// none so (dropped), and the pasts merged with another of equal value at a
// node before its expansion; and the pasts whose completions were summed
// run by run at a node before the last two columns (closed).
struct PastCounts {
  double expanded = 0, summed = 0, dropped = 0, merged = 0, closed = 0;
};

struct NetworkResult {
  bool completed = false;   // false: the work or the memory limit was reached first
  bool memory_exceeded = false;  // not completed because of the memory limit
  double log_p_value = 0;   // log of the p-value (NaN when not completed)
  double log_probability = 0;  // log P(observed table)
  double log_normalizing = 0;  // log D: the log-sum of every table's numerator
  double work = 0;          // node and edge visits done
  double memory = 0;        // the most bytes the stores held at once (estimate)
  PastCounts pasts;
};

// The p-value sums P(y) over the tables y with the margins of the problem's
// table and P(y) <= P(x) (1 + 1e-7). Polls for a user interrupt as it goes.
NetworkResult network_exact_test(const NetworkProblem& problem);

// The network's size from the margins alone, before anything is built: the
// nodes the build lists layer by layer and their edges (children), from
// which the work of the build follows closely, and an estimate of the work
// and memory of the whole test. Rows of equal log-odds and equal sums left
// give fewer children than counted here (one order of their entries stands
// for all), so edges and build work are then upper estimates. The pasts the
// test carries along the edges are not known before it runs: they are
// estimated from the edges (see network_predict.cpp), and the work and memory with
// them.
struct NetworkPrediction {
  bool complete = true;    // false: too many nodes to count; the figures are lower bounds
  double nodes = 0;        // nodes listed over all layers, the root included
  double edges = 0;        // their edges
  double largest_layer = 0;  // the most nodes of one layer
  double build_work = 0;   // the work of the build of the node bounds
  double build_memory = 0;  // bytes of the node bounds and cached factors
  double pasts = 0;        // pasts carried along edges (estimate)
  double work = 0;         // the whole test's work (estimate)
  double memory = 0;       // its peak bytes (estimate)
};

NetworkPrediction network_predict(const NetworkProblem& problem);

// Where the random numbers come from (R's stream, in the entry point).
struct RandomSource {
  double (*uniform)();                                  // in (0, 1)
  double (*hypergeometric)(double white, double black, double drawn);
};

struct MonteCarloResult {
  bool exact_law = false;      // true: drawn from the model's own law
  double samples = 0;          // tables drawn
  double hits = 0;             // of them, at most as probable as the observed
  double p_value = 0;          // estimate of the exact test's p-value
  double std_error = 0;        // its standard error
  double effective_samples = 0;  // (sum w)^2 / sum w^2; the draws when w = 1
  double log_probability = 0;  // log P(observed table)
  double log_normalizing = 0;
  // log sums of the weights w and of w^2 over the hits and the other draws
  // (w = 1 for the exact law), from which runs in parts are combined
  double log_w_hit = 0, log_w_miss = 0, log_w2_hit = 0, log_w2_miss = 0;
};

// The exact test's p-value by Monte Carlo. Where the network's node totals
// can be built within problem.work_limit (node and edge visits), tables are
// drawn from the model's exact law and the p-value is the share at most as
// probable as the observed table (with 1e-7 relative tolerance, as the exact
// test); elsewhere they are drawn from the hypergeometric law with the same
// margins and weighted by the ratio of the two laws (all weights equal at no
// bias). Polls for a user interrupt as it goes.
struct MonteCarloEstimate {
  double p_value, std_error, effective_samples;
};

// The estimate from the log sums of w and w^2 over the hits and the other
// draws (of one run, or of several runs added up).
MonteCarloEstimate monte_carlo_estimate(double log_w_hit, double log_w_miss, double log_w2_hit,
                                        double log_w2_miss);

MonteCarloResult network_monte_carlo(const NetworkProblem& problem, std::int64_t samples,
                                     const RandomSource& random);

}  // namespace quarvel

#endif

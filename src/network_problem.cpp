#include "network_problem.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "core_constants.h"
#include "engine_coefficients.h"
#include "network_two_rows.h"

namespace quarvel {

namespace {

// The largest log numerator of the observed table that the tests accept.
constexpr double kNetworkLogScaleLimit = 1e9;

// The smallest log weight of a class relative to the largest (see
// network_shape).
constexpr double kNetworkLogWeightFloor = 1e250;

// Work of the flat layout that costs the time of one unit of the hashed
// layout's walk, at equal log-odds and at most kApartMaxRows rows (3 x 3
// tables, N = 300: 7.6e8 units per CPU second on the flat layout, 8e7 on
// the hashed; 2 x 5, N = 1,000: 1.1e8 against 4.5e7).
constexpr double kFlatEdgeSpeedup = 3;
constexpr std::size_t kApartMaxRows = 3;

// The share of the work limit that the two-row programme's bounds may take
// before the network is left to decide instead.
constexpr double kTwoRowSweepShare = 0.25;

NetworkShape network_shape(const NetworkProblem& pb) {
  const int R = pb.rows, C = pb.cols;
  auto cell = [&](int g, int j) { return pb.cells[static_cast<std::size_t>(j) * R + g]; };
  NetworkShape out;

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

std::unique_ptr<Network> network_of(const NetworkShape& l, const NetworkProblem& pb) {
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



}  // namespace

PreparedProblem prepare_problem(const NetworkProblem& pb) {
  const int R = pb.rows, C = pb.cols;
  auto cell = [&](int g, int j) { return pb.cells[static_cast<std::size_t>(j) * R + g]; };
  PreparedProblem out;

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

  out.shape = network_shape(pb);
  const NetworkShape& l = out.shape;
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

NetworkPrediction network_predict(const NetworkProblem& pb) {
  const NetworkShape l = network_shape(pb);
  if (l.empty) return NetworkPrediction();
  return network_of(l, pb)->predict();
}

NetworkResult network_exact_test(const NetworkProblem& pb) {
  PreparedProblem pr = prepare_problem(pb);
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
  for (int c : pr.shape.col_totals) sweep += 2.0 * (c + 1.0) * (pr.shape.row_sums[0] + 1.0);
  if (pr.shape.node_side.size() == 2 && pr.shape.edge_side.size() >= 3 &&
      sweep <= kTwoRowSweepShare * pb.work_limit) {
    std::vector<std::vector<double>> log_f(pr.shape.col_totals.size());
    for (std::size_t e = 0; e < log_f.size(); ++e) {
      const int c = pr.shape.col_totals[e];
      for (int a = 0; a <= c; ++a) {
        const int v[2] = {a, c - a};
        log_f[e].push_back(pr.net->log_factor(static_cast<int>(e), v));
      }
    }
    res = two_row_exact_test(log_f, pr.shape.row_sums[0], pr.log_observed_net, pb.work_limit,
                             pb.memory_limit);
  } else {
    res = pr.net->test(pr.log_observed_net);
  }
  if (res.completed) {
    res.log_normalizing = pr.log_normalizing;
    res.log_probability = pr.log_observed - pr.log_normalizing;
  }
  return res;
}

}  // namespace quarvel

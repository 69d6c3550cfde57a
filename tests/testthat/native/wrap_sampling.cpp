// Test wrappers around the table sampler's kernel and the primitives that
// define its proposal, compiled with their sources: the draws under any
// policy of cell strategies, and each strategy alone on one cell.
#include <Rcpp.h>
#include "sampler_kernel.cpp"
#include "sampler_pick_visit.cpp"
#include "sampler_pick_quick.cpp"
#include "sampler_pick_double_sums.cpp"
#include "sampler_pick_sums_by_parts.cpp"
#include "sampler_pick_telescoping.cpp"
#include "sampler_primitives.h"

namespace {

using quarvel::sampler::CellPick;
using quarvel::sampler::CellState;
using quarvel::sampler::DrawPolicy;
using quarvel::sampler::DrawSource;
using quarvel::sampler::TableWeight;

double r_uniform() { return Rf_runif(0, 1); }
void no_interrupt() {}

// A policy from an R list: closed_forms_from, double_sums, quick_visit,
// keep_double_picks, each optional (the library's setting where absent).
DrawPolicy policy_of(const Rcpp::List& p) {
  DrawPolicy policy;
  if (p.containsElementNamed("closed_forms_from"))
    policy.closed_forms_from = static_cast<wide>(Rcpp::as<double>(p["closed_forms_from"]));
  if (p.containsElementNamed("double_sums")) policy.double_sums = Rcpp::as<bool>(p["double_sums"]);
  if (p.containsElementNamed("quick_visit")) policy.quick_visit = Rcpp::as<bool>(p["quick_visit"]);
  if (p.containsElementNamed("keep_double_picks"))
    policy.keep_double_picks = Rcpp::as<bool>(p["keep_double_picks"]);
  return policy;
}

// The cell at row i, column j (0-based) of a table whose earlier cells are
// filled, given what is left of the rows and columns: as draw_table forms it.
CellState cell_of(const std::vector<int>& rows, const std::vector<int>& cols, int i, int j) {
  const int nrows = static_cast<int>(rows.size()), ncols = static_cast<int>(cols.size());
  wide left = 0, below_sum = 0;
  for (int v : rows) left += v;
  for (int k = i + 1; k < nrows; ++k) below_sum += rows[k];
  const wide c = cols[j];
  return {std::max<wide>(0, c - below_sum), std::min<wide>(rows[i], c), c, rows[i], left,
          nrows - 1 - i, ncols - 1 - j, (nrows - 1 - i) + static_cast<wide>(nrows) * (ncols - 1 - j)};
}

}  // namespace

// Tables, weights and log weights of `n` draws under a policy, from R's stream.
// [[Rcpp::export]]
Rcpp::List draw_tables(std::vector<int> row_sums, std::vector<int> col_sums, int n, Rcpp::List policy) {
  Rcpp::RNGScope rng;
  quarvel::sampler::Scratch s(row_sums, col_sums, DrawSource{&r_uniform, &no_interrupt}, policy_of(policy));
  const int nrows = static_cast<int>(row_sums.size()), ncols = static_cast<int>(col_sums.size());
  Rcpp::List tables(n);
  Rcpp::NumericVector weights(n), log_weights(n);
  for (int k = 0; k < n; ++k) {
    Rcpp::IntegerMatrix table(nrows, ncols);
    const TableWeight tw = quarvel::sampler::draw_table(row_sums, col_sums, table.begin(), s);
    tables[k] = table;
    weights[k] = static_cast<double>(tw.weight);
    log_weights[k] = static_cast<double>(tw.log_weight);
  }
  return Rcpp::List::create(Rcpp::Named("tables") = tables, Rcpp::Named("weights") = weights,
                            Rcpp::Named("log_weights") = log_weights);
}

// One cell, (i, j) 0-based with what is left of the margins before it, drawn
// by one strategy ("visit", the definition, or "quick", "double_sums",
// "telescoping", "sums_by_parts") for each uniform in u: the pick, or NA
// where the strategy declines, and its log factor.
// [[Rcpp::export]]
Rcpp::List pick_cell(std::vector<int> rows, std::vector<int> cols, int i, int j, std::string strategy,
                     std::vector<double> u, Rcpp::List policy) {
  quarvel::sampler::Scratch s(rows, cols, DrawSource{&r_uniform, &no_interrupt}, policy_of(policy));
  const CellState cell = cell_of(rows, cols, i, j);
  Rcpp::NumericVector x(u.size()), log_factor(u.size());
  for (std::size_t k = 0; k < u.size(); ++k) {
    CellPick pick{0, 1, 0};
    bool picked = true;
    const sampler_real uk = u[k];
    if (strategy == "visit") pick = quarvel::sampler::visit_pick(cell, uk, s);
    else if (strategy == "quick") picked = quarvel::sampler::try_quick_visit(cell, uk, s, pick);
    else if (strategy == "double_sums") picked = quarvel::sampler::try_double_sums(cell, uk, s, pick);
    else if (strategy == "telescoping") picked = quarvel::sampler::try_telescoping(cell, uk, s, pick);
    else if (strategy == "sums_by_parts") picked = quarvel::sampler::try_sums_by_parts(cell, uk, s, pick);
    else Rcpp::stop("unknown strategy");
    x[k] = picked ? static_cast<double>(pick.x) : NA_REAL;
    log_factor[k] = picked ? static_cast<double>(pick.log_factor) : NA_REAL;
  }
  return Rcpp::List::create(Rcpp::Named("x") = x, Rcpp::Named("log_factor") = log_factor,
                            Rcpp::Named("lower") = static_cast<double>(cell.lower),
                            Rcpp::Named("upper") = static_cast<double>(cell.upper));
}

// The uniforms at which the definition's pick moves from one candidate to
// the next: for each candidate x below `upper`, the least uniform (a value of
// `sampler_real`, returned as the double nearest below and its remainder)
// whose visit picks a candidate above x, found by bisection on the visit
// itself. The definition's own cumulative shares, without a second copy of
// its sums.
// [[Rcpp::export]]
Rcpp::NumericMatrix visit_boundaries(std::vector<int> rows, std::vector<int> cols, int i, int j,
                                     std::vector<double> candidates) {
  quarvel::sampler::Scratch s(rows, cols, DrawSource{&r_uniform, &no_interrupt});
  const CellState cell = cell_of(rows, cols, i, j);
  Rcpp::NumericMatrix out(candidates.size(), 2);
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    const wide x = static_cast<wide>(candidates[k]);
    // the cumulative share of x: the largest u that picks x or less
    sampler_real lo = 0, hi = 1;
    for (int step = 0; step < 200 && lo < hi; ++step) {
      const sampler_real mid = lo + (hi - lo) / 2;
      if (mid == lo || mid == hi) break;
      if (quarvel::sampler::visit_pick(cell, mid, s).x <= x) lo = mid; else hi = mid;
    }
    const double head = static_cast<double>(lo);
    out(k, 0) = head;
    out(k, 1) = static_cast<double>(lo - static_cast<sampler_real>(head));
  }
  return out;
}

std::vector<sampler_real> widen(const std::vector<double>& x) {
  return std::vector<sampler_real>(x.begin(), x.end());
}

// [[Rcpp::export]]
double t_nchoosem(int n, int m) { return static_cast<double>(NChooseM(n, m)); }
// [[Rcpp::export]]
double t_good_cell(std::vector<int> rows, std::vector<int> cols, int row, int col) {
  return static_cast<double>(GoodCell(rows, static_cast<int>(rows.size()), cols,
                                      static_cast<int>(cols.size()), row, col));
}
// [[Rcpp::export]]
int t_weighted_sample(std::vector<double> w) { return WeightedSample(widen(w)); }
// [[Rcpp::export]]
std::vector<double> t_stats(std::vector<double> x) {
  const std::vector<sampler_real> v = widen(x);
  return {static_cast<double>(MeanDouble(v)), static_cast<double>(SDDouble(v)),
          static_cast<double>(SDDouble2(v))};
}
// [[Rcpp::export]]
std::vector<int> t_int_helpers(std::vector<int> v, int count, int after) {
  return {Sum1(v, count, after), SumVec(v), Min2(count, after), Max2(count, after)};
}
// [[Rcpp::export]]
double t_log_spread(double cells, double units) {
  return static_cast<double>(log_spread(static_cast<wide>(cells), static_cast<wide>(units)));
}

// Tables and weights of `num_samples` draws by the proposal as the primitives
// define it: every candidate of a cell weighed by GoodCell on the margins it
// leaves, floored at 1e-300, one pick by WeightedSample, and the weight the
// product of the inverse shares of the picks. Slow (every weight from its
// binomial coefficients) and independent of the kernel's recurrences.
// [[Rcpp::export]]
Rcpp::List reference_tables(std::vector<int> row_sums, std::vector<int> col_sums,
                            int num_samples) {
  const int nrows = static_cast<int>(row_sums.size());
  const int ncols = static_cast<int>(col_sums.size());
  Rcpp::List tables(num_samples);
  Rcpp::NumericVector weights(num_samples);
  std::vector<sampler_real> w;
  for (int t = 0; t < num_samples; ++t) {
    std::vector<int> rows = row_sums, cols = col_sums;
    Rcpp::IntegerMatrix table(nrows, ncols);
    sampler_real weight = 1;
    for (int j = 0; j < ncols; ++j) {
      for (int i = 0; i < nrows; ++i) {
        const int lower = Max2(0, cols[j] - Sum1(rows, nrows, i));
        const int upper = Min2(rows[i], cols[j]);
        w.clear();
        for (int x = lower; x <= upper; ++x) {
          std::vector<int> r = rows, c = cols;
          r[i] -= x;
          c[j] -= x;
          w.push_back(std::max<sampler_real>(GoodCell(r, nrows, c, ncols, i + 1, j + 1),
                                             1e-300L));
        }
        const int k = WeightedSample(w);
        sampler_real total = 0;
        for (sampler_real v : w) total += v;
        weight = (1 / (w[k] / total)) * weight;
        rows[i] -= lower + k;
        cols[j] -= lower + k;
        table(i, j) = lower + k;
      }
    }
    tables[t] = table;
    weights[t] = static_cast<double>(weight);
  }
  return Rcpp::List::create(Rcpp::Named("tables") = tables, Rcpp::Named("weights") = weights);
}

// Table numerators: the weight exp(delta * q) summed over the assignments of
// the units that produce one R x C table with fixed margins. One frame serves
// the eleven layouts; each member only states its shape and loop order.
#include "positional_families.h"
#include "positional_enumeration.h"
#include "positional_paths.h"
#include "engine_coefficients.h"

namespace quarvel {

namespace {

constexpr int kMaxRows = kMaxNumeratorRows;
constexpr int kMaxCols = kMaxLayoutCols;

// Within the group totals, the marked counts of the cells are enumerated
// either column by column (all groups of column 1, then column 2, ...) or
// group by group. Both visit the same placements; the order fixes the last
// bits of the sum.
enum class CellOrder { ColumnByColumn, GroupByGroup };

struct Cell {
  int g, j;
};

// The sum over the cell marked counts u[g][j] for fixed group totals. ru[j]
// and rv[j] are the marked and unmarked units of column j not yet placed in
// a group: every loop order fixes the earlier groups of a column before the
// later ones, so they always hold ru_gj and rv_gj for the cell at hand.
class CellSum {
 public:
  CellSum(const NumeratorTable& t, CellOrder order, LogFactorial& lf) : t_(t), lf_(lf) {
    const int free_rows = t.rows - 1, free_cols = t.cols - 1;
    if (order == CellOrder::ColumnByColumn) {
      for (int j = 0; j < free_cols; ++j)
        for (int g = 0; g < free_rows; ++g) cells_[ncells_++] = {g, j};
    } else {
      for (int g = 0; g < free_rows; ++g)
        for (int j = 0; j < free_cols; ++j) cells_[ncells_++] = {g, j};
    }
  }

  // Folds the log term of every placement under the totals u (plus `base`,
  // the exponent) into acc.
  void add(const count_t* u, double base, double& acc) {
    for (int j = 0; j < t_.cols; ++j) {
      ru_[j] = t_.marked[j];
      rv_[j] = t_.c[j] - t_.marked[j];
    }
    for (int g = 0; g < t_.rows - 1; ++g) left_[g] = u[g];
    acc_ = acc;
    visit(0, base);
    acc = acc_;
  }

 private:
  // Both log binomials of cell (g, j) holding u marked units, against the
  // units of column j still free; then takes them out of the column.
  double place(int g, int j, count_t u) {
    const count_t x = t_.x[g][j];
    const double f = lf_.log_choose(ru_[j], u) + lf_.log_choose(rv_[j], x - u);
    ru_[j] -= u;
    rv_[j] -= x - u;
    return f;
  }
  void unplace(int g, int j, count_t u) {
    ru_[j] += u;
    rv_[j] += t_.x[g][j] - u;
  }

  void visit(int k, double partial) {
    if (k == ncells_) {
      acc_ = log_add_exp(acc_, partial);
      return;
    }
    const int g = cells_[k].g, j = cells_[k].j;
    const count_t x = t_.x[g][j];
    const int last = t_.cols - 1;
    if (j < last - 1) {  // a free column
      const count_t lo = std::max<count_t>(0, x - rv_[j]);
      const count_t hi = std::min(x, ru_[j]);
      for (count_t v = lo; v <= hi; ++v) {
        poll_.tick();  // at every level: whole subtrees may hold no placement
        const double f = place(g, j, v);
        left_[g] -= v;
        visit(k + 1, partial + f);
        left_[g] += v;
        unplace(g, j, v);
      }
      return;
    }
    // The last free column is tied to the group total: what is left of it,
    // r, splits between this column and the derived last one.
    const count_t r = left_[g];
    const count_t xl = t_.x[g][last];
    const count_t lo = std::max({count_t(0), x - rv_[j], r - ru_[last], r - xl});
    const count_t hi = std::min({x, ru_[j], r, r - xl + rv_[last]});
    for (count_t v = lo; v <= hi; ++v) {
      poll_.tick();
      double f = place(g, j, v);
      f = f + place(g, last, r - v);
      visit(k + 1, partial + f);
      unplace(g, last, r - v);
      unplace(g, j, v);
    }
  }

  const NumeratorTable& t_;
  LogFactorial& lf_;
  Cell cells_[(kMaxRows - 1) * (kMaxCols - 1)];
  int ncells_ = 0;
  count_t ru_[kMaxCols], rv_[kMaxCols];
  count_t left_[kMaxRows - 1];  // marked units of each group not yet placed
  double acc_ = kNegInf;
  InterruptPoll poll_;
};

// The engine's numerator of a table whose margins agree (see
// numerator_plan): the product of the column factors, with every weighted
// group at delta.
double engine_numerator(const NumeratorTable& t, const double* log_w) {
  const int R = t.rows, C = t.cols;
  count_t column[kMaxCols][kMaxRows];
  for (int j = 0; j < C; ++j) {
    count_t left = t.c[j];
    for (int g = 0; g < R - 1; ++g) {
      column[j][g] = t.x[g][j];
      left -= t.x[g][j];
    }
    column[j][R - 1] = left;
  }
  double log_value = 0;
  for (int j = 0; j < C; ++j) log_value += log_column_factor(column[j], R, t.marked[j], log_w);
  return log_value;
}

double numerator(NumeratorTable& t, CellOrder order, const LogOdds& log_odds, double scale) {
  const int R = t.rows, C = t.cols;
  const ExactPlan plan = numerator_plan(t, log_odds);
  // no placement at all: 0, not divided by scale
  if (plan.path == ExactPath::Trivial) return 0.0;
  fill_last_column(t);
  if (plan.path == ExactPath::ClosedForm) {
    // the ways to choose every group's cells, column by column, marks aside
    BinomialFactor f[(kMaxRows - 1) * kMaxCols];
    int nf = 0;
    double product = 1;
    for (int j = 0; j < C; ++j) {
      count_t left = t.c[j];
      for (int g = 0; g < R - 1; ++g) {
        f[nf] = {left, t.x[g][j]};
        product = product * choose_C(static_cast<double>(left), static_cast<double>(t.x[g][j]));
        left -= t.x[g][j];
        ++nf;
      }
    }
    return closed_form_over_scale(product, f, nf, scale);
  }
  if (plan.path == ExactPath::Engine) return exp_over_scale(engine_numerator(t, plan.log_w), scale);

  count_t m = 0, largest = 0;
  for (int j = 0; j < C; ++j) {
    m += t.marked[j];
    largest = std::max({largest, t.marked[j], t.c[j] - t.marked[j]});
  }
  LogFactorial lf(largest);
  CellSum cells(t, order, lf);
  double acc = kNegInf;
  // The exponent depends on the group totals only: they are the outer loops.
  for_each_totals(family_totals(R, t.n, t.N, m), [&](const count_t* u) {
    cells.add(u, plan.exponent(u), acc);
  });
  return exp_over_scale(acc, scale);
}

// Fills a table from the members' arguments: free cells in column-major
// order (x11, x21, ..., x12, ...), then sizes, column totals and marked counts.
NumeratorTable make_table(int R, int C, std::initializer_list<int> cells,
                          std::initializer_list<int> sizes, std::initializer_list<int> totals,
                          int N, std::initializer_list<int> marked) {
  NumeratorTable t;
  t.rows = R;
  t.cols = C;
  int i = 0;
  for (int v : cells) {
    t.x[i % (R - 1)][i / (R - 1)] = v;
    ++i;
  }
  i = 0;
  for (int v : sizes) t.n[i++] = v;
  i = 0;
  for (int v : totals) t.c[i++] = v;
  i = 0;
  for (int v : marked) t.marked[i++] = v;
  t.N = N;
  return t;
}

double member(int R, int C, CellOrder order, std::initializer_list<int> cells,
              std::initializer_list<int> sizes, std::initializer_list<int> totals, int N,
              const LogOdds& log_odds, std::initializer_list<int> marked, double scale) {
  NumeratorTable t = make_table(R, C, cells, sizes, totals, N, marked);
  return numerator(t, order, log_odds, scale);
}

// With two groups, or two columns, both orders are the same.
constexpr CellOrder kEither = CellOrder::ColumnByColumn;

}  // namespace

// The last group's size is implied by N and never read, except by the
// five-group member, whose totals it bounds.

double d_numerator_two_by_two(int x11, int n1, int /* n2 */, int c1, int c2, int N,
                              const LogOdds& log_odds, int m1, int m2, double scale) {
  return member(2, 2, kEither, {x11}, {n1, 0}, {c1, c2}, N, log_odds, {m1, m2}, scale);
}

double d_numerator_two_by_three(int x11, int x12, int n1, int /* n2 */, int c1, int c2, int c3,
                                int N, const LogOdds& log_odds, int m1, int m2, int m3,
                                double scale) {
  return member(2, 3, kEither, {x11, x12}, {n1, 0}, {c1, c2, c3}, N, log_odds, {m1, m2, m3}, scale);
}

double d_numerator_two_by_four(int x11, int x12, int x13, int n1, int /* n2 */, int c1, int c2,
                               int c3, int c4, int N, const LogOdds& log_odds, int m1,
                               int m2, int m3, int m4, double scale) {
  return member(2, 4, kEither, {x11, x12, x13}, {n1, 0}, {c1, c2, c3, c4}, N, log_odds,
                {m1, m2, m3, m4}, scale);
}

double d_numerator_two_by_five(int x11, int x12, int x13, int x14, int n1, int /* n2 */, int c1,
                               int c2, int c3, int c4, int c5, int N, const LogOdds& log_odds,
                               int m1, int m2, int m3, int m4, int m5, double scale) {
  return member(2, 5, kEither, {x11, x12, x13, x14}, {n1, 0}, {c1, c2, c3, c4, c5}, N, log_odds,
                {m1, m2, m3, m4, m5}, scale);
}

double d_numerator_three_by_two(int x11, int x21, int n1, int n2, int /* n3 */, int c1, int c2,
                                int N, const LogOdds& log_odds, int m1, int m2, double scale) {
  return member(3, 2, kEither, {x11, x21}, {n1, n2, 0}, {c1, c2}, N, log_odds, {m1, m2}, scale);
}

double d_numerator_three_by_three(int x11, int x21, int x12, int x22, int n1, int n2, int /* n3 */,
                                  int c1, int c2, int c3, int N, const LogOdds& log_odds,
                                  int m1, int m2, int m3, double scale) {
  return member(3, 3, CellOrder::ColumnByColumn, {x11, x21, x12, x22}, {n1, n2, 0}, {c1, c2, c3},
                N, log_odds, {m1, m2, m3}, scale);
}

double d_numerator_three_by_four(int x11, int x21, int x12, int x22, int x13, int x23, int n1,
                                 int n2, int /* n3 */, int c1, int c2, int c3, int c4, int N,
                                 const LogOdds& log_odds, int m1, int m2, int m3, int m4,
                                 double scale) {
  return member(3, 4, CellOrder::GroupByGroup, {x11, x21, x12, x22, x13, x23}, {n1, n2, 0},
                {c1, c2, c3, c4}, N, log_odds, {m1, m2, m3, m4}, scale);
}

double d_numerator_three_by_five(int x11, int x21, int x12, int x22, int x13, int x23, int x14,
                                 int x24, int n1, int n2, int /* n3 */, int c1, int c2, int c3,
                                 int c4, int c5, int N, const LogOdds& log_odds, int m1,
                                 int m2, int m3, int m4, int m5, double scale) {
  return member(3, 5, CellOrder::GroupByGroup, {x11, x21, x12, x22, x13, x23, x14, x24},
                {n1, n2, 0}, {c1, c2, c3, c4, c5}, N, log_odds, {m1, m2, m3, m4, m5}, scale);
}

double d_numerator_four_by_two(int x11, int x21, int x31, int n1, int n2, int n3, int /* n4 */,
                               int c1, int c2, int N, const LogOdds& log_odds, int m1, int m2,
                               double scale) {
  return member(4, 2, kEither, {x11, x21, x31}, {n1, n2, n3, 0}, {c1, c2}, N, log_odds, {m1, m2},
                scale);
}

double d_numerator_four_by_three(int x11, int x21, int x31, int x12, int x22, int x32, int n1,
                                 int n2, int n3, int /* n4 */, int c1, int c2, int c3, int N,
                                 const LogOdds& log_odds, int m1, int m2, int m3,
                                 double scale) {
  return member(4, 3, CellOrder::ColumnByColumn, {x11, x21, x31, x12, x22, x32}, {n1, n2, n3, 0},
                {c1, c2, c3}, N, log_odds, {m1, m2, m3}, scale);
}

// The sizes come first here, and n5 is read.
double d_numerator_five_by_two(int n1, int n2, int n3, int n4, int n5, int x11, int x21, int x31,
                               int x41, int c1, int c2, int N, const LogOdds& log_odds,
                               int m1, int m2, double scale) {
  return member(5, 2, kEither, {x11, x21, x31, x41}, {n1, n2, n3, n4, n5}, {c1, c2}, N, log_odds,
                {m1, m2}, scale);
}

}  // namespace quarvel

// The column factors of the network: every strategy that computes them, the
// one function that chooses among them, and the per-column caches.
//
// A column v of the table (v_g units in row g, m of its c units marked)
// has the log factor
//   log F(v) = -sum_g log v_g! + log a_m(s) + sum_d log s_d!,
//   a_m(s) = [t^m] prod_d (1 + w_d t)^(s_d),
// s_d the units of class d (rows of equal log-odds merge by Vandermonde's
// identity) and w_d its weight. The strategies for log a_m(s) (plus
// sum_d log s_d!, the "merged factor"):
//   - one weight (one class, or classes of equal weight): C(c, m) w^m, one
//     value per column;
//   - two classes: direct sums and runs of a three-term recurrence
//     (TwoClassColumn, below);
//   - three classes and more: every split of a column at once
//     (class_factors_in_bulk), checked against the engine at one split;
//   - the engine's log_column_factor, one split at a time, where the others
//     are refused.
// Accuracy contract: every strategy gives log a_m(s) within
// kColumnFactorTolerance * (1 + |log a_m(s)|) of its exact value (the
// tests hold each to it against exact rationals).
//
// Two classes in detail.
//
// A column of c units, m of them marked, whose units fall a into the first
// class (weight w1) and b = c - a into the second (weight w2), has the
// merged factor
//   log a! + log b! + log sum_u C(a, u) C(b, m - u) w1^u w2^(m - u)
//     = log a! + log b! + m log w2 + log p(a),
//   p(a) = sum_u C(m, u) C(c - m, a - u) rho^u,   rho = w1 / w2,
// the same count taken from the side of the marks instead of the side of the
// classes. So p(0), ..., p(c) are the coefficients of one polynomial,
//   P(x) = (1 + rho x)^m (1 + x)^(c - m),
// and (1 + rho x)(1 + x) P'(x) = ((m rho + c - m) + c rho x) P(x) gives,
// coefficient by coefficient, the three-term recurrence
//   (a + 1) p(a + 1) = (m rho + c - m - (1 + rho) a) p(a) + rho (c - a + 1) p(a - 1).
// A network visits the factors of a column for a run of neighbouring a (its
// children differ by one unit moved between the classes): a run is seeded by
// two direct sums and walked by the recurrence, forward or backward,
// whichever keeps its rounding from growing, and is accepted only when a
// running bound of that growth stays small and the walk meets a direct sum
// at its far end; else it is split, down to direct sums.
//
// Plain numbers in and out; no R object reaches this file.
#ifndef QUARVEL_COLUMN_FACTORS_H
#define QUARVEL_COLUMN_FACTORS_H

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core_counting.h"
#include "network_budget.h"
#include "network_types.h"

namespace quarvel {

// The accuracy every strategy keeps, relative to 1 + |log a_m(s)|.
constexpr double kColumnFactorTolerance = 1e-12;

enum class ColumnFactorStrategy { kOneWeight, kTwoClassRecurrence, kClassBulk, kEngine };

// Two classes take the direct sums and the recurrence while their weights'
// ratio and its inverse stay far inside long double's range (exp(700) <
// 1e305), so that no ratio of neighbouring terms overflows; beyond, the
// engine.
constexpr double kTwoClassDirectMaxLogRatio = 700;

// The strategy for the columns of a network of `classes` classes of log
// weights log_w. kClassBulk falls back to the engine column by column where
// the bulk is refused (see ColumnFactors).
ColumnFactorStrategy choose_column_factor_strategy(int classes, const double* log_w);

class TwoClassColumn {
 public:
  // c units, m marked, log weights of the two classes (their difference at
  // most some 700 in size, so that every ratio below stays in range).
  TwoClassColumn(std::int64_t c, std::int64_t m, double log_w1, double log_w2,
                 LogFactorial& lf);

  // The merged factor at a (0 <= a <= c) by the direct sum, summed outward
  // from its largest term; `work` grows by the terms summed.
  double direct(std::int64_t a, double& work);

  // The merged factors at a = lo, ..., hi into out[0 .. hi - lo], by the
  // recurrence where it is checked to hold, else by direct sums; `work`
  // grows by the terms summed and the steps walked.
  void fill(std::int64_t lo, std::int64_t hi, double* out, double& work);

 private:
  // log p(a) + m log w2 by the direct sum
  double direct_log_p(std::int64_t a, double& work);
  // The recurrence from `from` toward `to` (either side), seeded by the log
  // values at `from` and its neighbour toward `to`, written into out (indexed
  // by a - lo); false when the growth of its rounding exceeds the bound or
  // the value it reaches at `to` misses `log_to` (the direct value there).
  bool walk(std::int64_t from, std::int64_t to, double log_from, double log_next, double log_to,
            std::int64_t lo, double* out, double& work);
  void fill_log_p(std::int64_t lo, std::int64_t hi, double* out, double& work);

  std::int64_t c_, m_;
  double log_w1_, log_w2_, log_rho_;
  long double rho_;
  LogFactorial& lf_;
};

// Merged factors of one column at any number of classes, every split of its
// units among the classes at once. A column of c units, m marked, holding
// s_d units of class d (weight w_d = exp(log_w[d])) has the coefficient
//   a_m(s) = [t^m] prod_d (1 + w_d t)^(s_d).
// Over the splits in odometer order (first class outermost) the partial
// products prod_{d < D} (1 + w_d t)^(s_d), truncated at t^m, are kept for
// every depth D < classes - 1: a step of s_d multiplies one of them by
// (1 + w_d t), and the last class's factor enters as its binomial terms,
//   a_m(s) = sum_l P[m - l] C(s_last, l) w_last^l,
// so a split costs about 2 m operations where the general engine makes a
// call of its own. Every term is positive (no cancellation): the rounding is
// some m units in the last place of long double, far below double's.
//
// In long double with every weight at most 1 (the log weights relative to
// the largest), a coefficient is at most 2^c times (m + 1)^classes and its
// largest term at least exp(m min_d log_w[d]); class_factors_in_bulk refuses
// (returns false, writing nothing) where either would leave long double's
// normal range with some margin, and where a weight exceeds 1.
//
// Writes log a_m(s) + offset to out[sum_d stride[d] s_d] for every split s
// with 0 <= s_d <= room[d] and sum c; `work` grows by the operations done
// times `op_cost`.
bool class_factors_in_bulk(std::int64_t c, std::int64_t m, const double* log_w,
                           const std::int64_t* room, int classes, const std::size_t* stride,
                           double offset, double* out, double op_cost, double& work);

// The column factors of one network, cached per column by class sums: a
// table over every split a column can hold when that has at most
// kDenseFactorCap entries (its index, sum_d stride[d] s_d, is also the flat
// layout's factor index), else a hash map.
class ColumnFactors {
 public:
  // class_end[d]: one past the last row of class d; row_sums: the rows'
  // units. The budget is charged for the work of the factors and the bytes
  // of the caches.
  ColumnFactors(const std::vector<int>& row_sums, const std::vector<int>& class_end,
                std::vector<double> class_log_w, std::vector<int> col_totals,
                std::vector<int> col_marked, LogFactorial& lf, NetworkBudget& budget);

  // log F_j(v), the factor of column j holding v (in row order).
  double log_factor(int j, const int* v) {
    double x = 0;
    for (int g = 0; g < rows_; ++g) x -= lf_(v[g]);
    if (!one_weight_factors_.empty()) return x + one_weight_factors_[j];
    return x + cached_merged_factor(j, v);
  }

  ColumnFactorStrategy strategy() const { return strategy_; }
  int classes() const { return static_cast<int>(class_log_w_.size()); }
  int class_of(int g) const { return class_of_[g]; }
  // One weight: the merged factor of column j, the same for every split.
  bool one_weight() const { return !one_weight_factors_.empty(); }
  double one_weight_factor(int j) const { return one_weight_factors_[j]; }
  // The dense table of column j (empty when it would be too large): its
  // entries (NaN until computed) and the stride of each class.
  bool dense(int j) const { return !cache_[j].dense.empty(); }
  std::size_t dense_size(int j) const { return cache_[j].dense.size(); }
  const double* dense_table(int j) const { return cache_[j].dense.data(); }
  const std::vector<std::size_t>& stride(int j) const { return cache_[j].stride; }
  // The work the factors of column j will take, for the prediction of a
  // network's work; `edges`: the edges of its layer (the splits asked for
  // when there is no dense table).
  double predicted_work(int j, double edges) const;

 private:
  struct ColumnCache {
    std::vector<std::size_t> radix;
    std::vector<double> dense;
    std::unordered_map<Key, double, CountVectorHash> sparse;
    std::int64_t first_lo = 0;  // two classes: the smallest sum of the first
    bool bulk_tried = false;    // three or more: fill_class_bulk has run
    // the dense index is sum_d stride[d] * (class sum d); the last class's
    // sum follows from the others (stride 0)
    std::vector<std::size_t> stride;
  };

  // The merged factor of the class sums of v, from the cache (filled on
  // first use).
  double cached_merged_factor(int j, const int* v);
  void fill_two_class_run(int j, std::int64_t first);
  bool fill_class_bulk(int j, std::size_t at);
  double merged_factor(int j, const Key& sums);

  int rows_;
  std::vector<double> class_log_w_;
  std::vector<int> col_totals_, col_marked_;
  LogFactorial& lf_;
  NetworkBudget& budget_;
  ColumnFactorStrategy strategy_;
  std::vector<int> class_of_;
  std::vector<double> one_weight_factors_;  // per column, when one weight
  std::vector<ColumnCache> cache_;
  std::vector<TwoClassColumn> two_class_;  // per column, when two classes
  std::vector<std::int64_t> class_room_;   // units of each class in the rows
  Key sums_;  // the class sums of the column log_factor is asked for
};

}  // namespace quarvel

#endif

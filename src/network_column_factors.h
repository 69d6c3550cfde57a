// Column factors of two classes of log-odds, many at a time.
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

#include <cstdint>
#include <vector>

#include "core_counting.h"

namespace quarvel {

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

}  // namespace quarvel

#endif

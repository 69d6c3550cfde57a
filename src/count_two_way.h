// The number of two-way tables with two columns: a table is fixed by its
// first column, whose entry in row i takes 0 .. r_i, so the count is the
// number of ways to share the smaller column sum c among the rows, at most
// r_i each. Two exact ways to it, the cheaper one taken:
//  - inclusion and exclusion over the rows that would take more than they
//    hold, sum over sets J of (-1)^|J| C(c - sum_J (r_j + 1) + m - 1, m - 1),
//    whose terms are the sets with sum_J (r_j + 1) <= c (few when the rows
//    are large against c);
//  - the coefficient of t^c in prod_i (1 + t + ... + t^r_i), one prefix sum
//    per row over degrees 0 .. c.
// Both run modulo primes below 2^61 and are rebuilt as an exact integer.
#ifndef QUARVEL_COUNT_TWO_WAY_H
#define QUARVEL_COUNT_TWO_WAY_H

#include "count_modular.h"

#include <vector>

namespace quarvel {

struct TwoColumnCount {
  bool done = false;          // false: its cost passes the work limit or memory limit
  bool over_memory = false;   // true: the polynomial would pass the memory limit
  modular::Natural count;     // when done
  double work = 0;            // terms times residues: known before any is formed
};

// The tables with row sums `rows` (positive) and column sums c1, c2 (their
// total that of `rows`: the caller checks). The work is decided from the
// margins before anything is counted; past `work_limit` units, or with a
// polynomial over `memory_limit` bytes, nothing runs.
TwoColumnCount count_two_columns(const std::vector<int>& rows, int c1, int c2, double work_limit,
                                 double memory_limit);

}  // namespace quarvel

#endif

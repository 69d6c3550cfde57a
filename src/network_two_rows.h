// The exact test of a table of two groups by a programme over one running
// sum: the node after column j is the count s of the first group's units
// placed so far, and the p-value is met in the middle. Pasts (log values of
// the columns before a middle layer, with their masses) are carried forward
// and futures (of the columns after it) backward, each pruned by the exact
// bounds of the other side, which a pass over the running sum gives for
// every node; at the middle layer a node's sorted pasts and futures are
// paired by one merge, so that the paths are never listed. Each half holds
// some square root of the distinct values a whole path can take.
//
// Plain numbers in and out; polls for a user interrupt through
// core_interrupts.h.
#ifndef QUARVEL_NETWORK_TWO_ROWS_H
#define QUARVEL_NETWORK_TWO_ROWS_H

#include <cstdint>
#include <vector>

#include "network.h"

namespace quarvel {

// log_f[j][a]: the log factor of column j holding a units of the first
// group (a = 0 .. the column's total); first_total: the first group's
// units. The p-value sums the paths whose log value is at most
// log_observed + log1p(kTieRelativeError), relative to their total; the
// result's log_normalizing is the log total of every path.
NetworkResult two_row_exact_test(const std::vector<std::vector<double>>& log_f, int first_total,
                                 double log_observed, double work_limit, double memory_limit);

}  // namespace quarvel

#endif

// The log weight sum of a small column by a direct polynomial product, the
// fast path of log_column_factor for the columns the network meets millions
// of times.
#ifndef QUARVEL_ENGINE_SMALL_COLUMNS_H
#define QUARVEL_ENGINE_SMALL_COLUMNS_H

#include "core_constants.h"

namespace quarvel {

// Columns with at most this many units take the direct polynomial product:
// every binomial of the prefactor is then an exact double (C(48, 24) < 2^53).
constexpr count_t kSmallColumn = 48;


// log_column_factor of a column of `total` <= kSmallColumn units, or NaN
// when the weights spread too far for the direct product.
double small_column_log_factor(const count_t* cells, int groups, count_t total, count_t marked,
                               const double* log_w);

}  // namespace quarvel

#endif

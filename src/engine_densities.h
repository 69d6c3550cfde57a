// Probabilities in Loader's form: binomial and multiple hypergeometric
// densities whose leading terms cancel inside deviances, so that their logs
// keep full relative accuracy at any size (see engine_table_probability.cpp
// for why the engine needs that).
#ifndef QUARVEL_ENGINE_DENSITIES_H
#define QUARVEL_ENGINE_DENSITIES_H

#include <unordered_map>

#include "core_constants.h"
#include "engine_windows.h"

namespace quarvel {

// log of C(n, k) p^k q^(n - k), p = 1 / (1 + e^-t).
long double log_binomial_density(count_t n, count_t k, long double t);

// log of the probability of the rows x cols table x (column-major) given its
// margins.
double log_multi_hypergeometric(const count_t* x, int rows, int cols);

// log P(S = m) for a placed design, S the sum over its classes of
// independent binomials at the tilts `tilt_of` gives their log-odds.
double log_point_probability(const ClassDesign& d, const std::unordered_map<double, double>& tilt_of);

}  // namespace quarvel

#endif

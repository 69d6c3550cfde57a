// The log-curvature of the law of a design's sum of classes, with a bound on
// its error: what the covariances of groups of tiny mean are made of.
#ifndef QUARVEL_ENGINE_CURVATURE_H
#define QUARVEL_ENGINE_CURVATURE_H

#include "core_constants.h"
#include "engine_windows.h"

namespace quarvel {

// log f(z) + log f(z - 2) - 2 log f(z - 1) of the law f of the sum of a
// placed design's (tilted) classes, and a bound on its absolute error; false
// where neither form applies.
bool log_curvature(const ClassDesign& d, count_t z, long double* curve, double* bound);

}  // namespace quarvel

#endif

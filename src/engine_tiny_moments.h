// Moments of tiny size, which the windows give only to about 1e-20
// absolute, recomputed as ratios of point probabilities.
#ifndef QUARVEL_ENGINE_TINY_MOMENTS_H
#define QUARVEL_ENGINE_TINY_MOMENTS_H

#include "core_constants.h"
#include "engine_coefficients.h"
#include "engine_windows.h"

namespace quarvel {

// Means below this are recomputed as ratios of point probabilities (see
// marked_moments_from_windows): the windows' cut leaves them an absolute accuracy
// of about 1e-20, which is 1e-14 relative at this size.
constexpr double kTinyMean = 1e-6;

// ... and when every group but one has such a mean, the covariances of
// those groups come from ratios of point probabilities too, one per pair:
// up to this many groups (a few thousand evaluations at most).
constexpr std::size_t kTinyPairGroups = 64;

// Replaces in `out`, the moments of the groups of the placed design d (sizes
// and log_w those it was made of), the means, variances and covariances
// below kTinyMean by their ratios of point probabilities, where those hold
// to their stated bound.
void refine_tiny_moments(const ClassDesign& d, const count_t* sizes, int groups, const double* log_w,
                         MarkedMoments& out);

}  // namespace quarvel

#endif

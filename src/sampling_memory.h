// What the sampler's results may take: the package's memory budget, and the
// refusal of a result beyond it before anything is drawn.
#ifndef QUARVEL_SAMPLING_MEMORY_H
#define QUARVEL_SAMPLING_MEMORY_H

#include <string>

// The package's memory budget in bytes (R's memory_budget()).
double memory_budget();

namespace quarvel {

constexpr double kBytesPerGB = 1e9;

// Stops with an R error naming `what` when `bytes` exceed memory_budget().
void check_fits(double bytes, const std::string& what);

}  // namespace quarvel

#endif

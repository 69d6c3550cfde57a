// What the sampler's results may take: the package's memory budget, and the
// refusal of a result beyond it before anything is drawn.
#ifndef QUARVEL_SAMPLING_MEMORY_H
#define QUARVEL_SAMPLING_MEMORY_H

#include <cmath>
#include <string>

// The package's memory budget in bytes (R's memory_budget()).
double memory_budget();

namespace quarvel {

constexpr double kBytesPerGB = 1e9;

// R's memory for one nrows x ncols integer matrix, as object.size counts it:
// the vector's header and data, and its "dim" attribute.
constexpr double kMatrixOverheadBytes = 216;
inline double matrix_bytes(double nrows, double ncols) {
  return kMatrixOverheadBytes + 8.0 * std::ceil(nrows * ncols / 2);
}

// A table's slot in the list of drawn tables.
constexpr double kListSlotBytes = 8;

// Stops with an R error naming `what` when `bytes` exceed memory_budget().
void check_fits(double bytes, const std::string& what);

}  // namespace quarvel

#endif

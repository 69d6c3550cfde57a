// The moments of the classes' marked counts about their anchors, given their
// sum: by products of windows (any number of classes) and by spectra (three
// or more classes with long windows).
#ifndef QUARVEL_ENGINE_CLASS_MOMENTS_H
#define QUARVEL_ENGINE_CLASS_MOMENTS_H

#include <vector>

#include "engine_windows.h"

namespace quarvel {

// shift[c] = E[k_c] - anchor_c; cov the D x D central covariance.
void class_moments_by_products(const ClassDesign& d, std::vector<double>& shift, std::vector<double>& cov);

// The same from spectra; false, leaving shift and cov alone, where the
// transform would be longer than kSpectrumMaxLength.
bool class_moments_by_spectra(const ClassDesign& d, std::vector<double>& shift, std::vector<double>& cov);

}  // namespace quarvel

#endif

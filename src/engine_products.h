// Products of windowed sequences: the one kernel the coefficient engine
// multiplies with, by a direct sum where the windows are short and by the
// fast Fourier transform where both are long.
//
// Every sequence the engine multiplies is (a factor of) a product of tilted
// binomial laws, cut around its mode, so what is ever read of a product is
// the part near its peak: a value at the point the tilt aims at, or values
// weighted by another such sequence. The transform's rounding is relative to
// the largest coefficient of the product (about 1e-16 times log2 of the
// length), which is the accuracy those reads need: a far tail comes back as
// noise at that level, and is only ever multiplied by a far tail of the
// other factor. Short windows, and sums of one point, stay direct.
#ifndef QUARVEL_PRODUCTS_H
#define QUARVEL_PRODUCTS_H

#include <cstddef>
#include <vector>

#include "core_constants.h"

namespace quarvel {

// One sequence b(lo), ..., b(lo + size - 1), times exp(log_scale).
struct Window {
  count_t lo = 0;
  std::vector<double> v;
  double log_scale = 0;
  count_t hi() const { return lo + static_cast<count_t>(v.size()) - 1; }
};

// Which products the engine may form by transform: Automatic (by the cost
// rules in engine_products.cpp) or Direct (every product by its direct sum,
// and no moments from spectra): the slow reference the fast paths are
// compared with, in the benchmarks and the tests, within one build. The
// caller passes it down; nothing holds it between calls.
enum class ProductPath { Automatic, Direct };

// The product (convolution) of a and b on [out_lo, out_hi] intersected with
// its support; empty when they do not meet. log_scale is the sum of theirs;
// the values are not rescaled. Sums of positive terms are accumulated in
// long double on the direct path; signed sequences (moment-weighted ones)
// work on either path.
Window multiply(const Window& a, const Window& b, count_t out_lo, count_t out_hi, ProductPath path);

// The transforms keep their table of roots between calls only up to a
// bounded length, and a longer one only while it is used: one of these,
// held by each call of the engine from outside, releases a long table when
// a call that did not use it ends (or is interrupted), so that repeated
// calls on large designs share one table and any other call frees it.
struct ProductTablesRelease {
  ProductTablesRelease();
  ProductTablesRelease(const ProductTablesRelease&) = delete;
  ProductTablesRelease& operator=(const ProductTablesRelease&) = delete;
  ~ProductTablesRelease();
};

// p(t) times (1 + x t), truncated at t^top, in place: p[0 .. top] hold the
// coefficients, and entries above the product's degree may be left 0 (the
// caller passes the smaller top). The one truncated polynomial product of
// the direct column factors, in double or long double.
template <class T>
void times_linear_factor(T* p, std::size_t top, T x) {
  for (std::size_t i = top; i >= 1; --i) p[i] += x * p[i - 1];
}

// The half spectrum F_k = sum_x f(x) exp(-2 pi i k x / L), k = 0 .. L / 2,
// of a real sequence: the rest follows from F_(L - k) = conj(F_k).
struct Spectrum {
  std::vector<double> re, im;
};

// Transforms up to this length: the engine's moments take their products
// from spectra only up to it (see engine_transform_moments.cpp).
constexpr std::size_t kSpectrumMaxLength = std::size_t(1) << 16;

// The half spectra of two real sequences at once (one complex transform of
// length L, a power of two from 2 to kSpectrumMaxLength, at least as long
// as each), both read from index 0.
void real_spectra(const std::vector<double>& f, const std::vector<double>& g, std::size_t L,
                  Spectrum& F, Spectrum& G);

// exp(2 pi i k p / L) for k = 0 .. L / 2, read from the transform's own
// table of roots (so exact to its last bit, with no recurrence), p < L.
Spectrum phase(std::size_t p, std::size_t L);

// The value of a window at x, 0 outside it.
inline double window_at(const Window& w, count_t x) {
  if (w.v.empty() || x < w.lo || x > w.hi()) return 0;
  return w.v[static_cast<std::size_t>(x - w.lo)];
}

}  // namespace quarvel

#endif

// Test wrappers around the products of windows, compiled with their sources.
#include <Rcpp.h>
#include "api_interrupts.cpp"
#include "engine_products.cpp"

// The product of a (from index a_lo) and b (from b_lo) on [out_lo, out_hi],
// by the engine's choice of path or by the direct sum, as a vector over
// [out_lo, out_hi] (zeros where the product leaves the range empty).
// [[Rcpp::export]]
std::vector<double> t_multiply(std::vector<double> a, double a_lo, std::vector<double> b,
                               double b_lo, double out_lo, double out_hi, bool direct) {
  quarvel::Window wa, wb;
  wa.v = a;
  wa.lo = static_cast<quarvel::count_t>(a_lo);
  wb.v = b;
  wb.lo = static_cast<quarvel::count_t>(b_lo);
  const quarvel::Window c =
      quarvel::multiply(wa, wb, static_cast<quarvel::count_t>(out_lo), static_cast<quarvel::count_t>(out_hi),
                        direct ? quarvel::ProductPath::Direct : quarvel::ProductPath::Automatic);
  const quarvel::count_t lo = static_cast<quarvel::count_t>(out_lo), hi = static_cast<quarvel::count_t>(out_hi);
  std::vector<double> out(static_cast<std::size_t>(hi - lo + 1), 0.0);
  for (std::size_t i = 0; i < c.v.size(); ++i) {
    const quarvel::count_t x = c.lo + static_cast<quarvel::count_t>(i);
    if (x >= lo && x <= hi) out[static_cast<std::size_t>(x - lo)] = c.v[i];
  }
  return out;
}

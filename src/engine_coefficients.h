// The coefficient engine: normalizing constants, table numerators and moments
// of the marked counts for the model with one log-odds per group, any number
// of groups, at any size up to 2^31 - 1 units, without enumerating
// assignments.
//
// With w_g = exp(theta_g - theta_k), the assignments that put u_g of the m
// marked and n_g - u_g of the N - m unmarked units into group g number
// m! (N - m)! / prod n_g! * prod_g C(n_g, u_g), so the normalizing constant
// is that prefactor times the coefficient of t^m in prod_g (1 + w_g t)^n_g,
// and a table numerator is the product over its columns of the same quantity
// for the column's cells and marked units. Groups with equal w merge
// (Vandermonde); what is left is one coefficient of a product of as many
// polynomials as there are distinct log-odds, found by convolving windows of
// log-concave sequences around their modes (see engine_windows.cpp),
// long ones by FFT (engine_products.h).
//
// Plain numbers in and out: no R object reaches these functions, and they
// raise no R error (the callers validate first).
#ifndef QUARVEL_COEFFICIENT_ENGINE_H
#define QUARVEL_COEFFICIENT_ENGINE_H

#include <cstdint>
#include <vector>

#include "core_constants.h"
#include "engine_products.h"

namespace quarvel {

// log of [marked! (c - marked)! / prod_g cells[g]!] plus log of the
// coefficient of t^marked in prod_g (1 + w_g t)^cells[g], with
// w_g = exp(log_w[g]) and c = cells[0] + ... + cells[groups - 1]: the log of
// the weight sum of one column of a table (marked of its c units marked,
// cells[g] of them in group g). -Inf when marked < 0 or marked > c.
// log_w[g] is theta_g - theta_last; any finite values work. When those
// differences overflow, log_w may hold differences to another reference and
// `shift` the difference of that reference to the last: the result is then
// that of log_w + shift, without forming a sum that overflows for a group
// that holds no marked unit.
//
// The network algorithm calls this for every column vector of a table
// enumeration, millions of times: small columns take a direct polynomial
// product in doubles (no allocation, one exp per group), larger ones the
// windowed engine. Accurate to about 1e-14 absolute on the log for small
// columns and to a few units in the last place of the log beyond. `path`
// says how the windowed engine multiplies windows (ProductPath::Direct: the
// slow reference the tests and benchmarks compare with).
double log_column_factor(const count_t* cells, int groups, count_t marked,
                         const double* log_w, double shift = 0,
                         ProductPath path = ProductPath::Automatic);

// The log numerator of a table of `rows` groups and `cols` columns (cells
// column-major, marked[j] of column j's units marked): a numerator factorises
// over the columns, so it is the sum of their log_column_factor.
double log_table_numerator_k(const count_t* cells, int rows, int cols, const count_t* marked,
                             const double* log_w, double shift = 0);

// The log of the probability of a table (arguments as for
// log_table_numerator_k): the numerator over the constant of its row sums
// and sum(marked), computed from factors that are each a probability, so
// that its value keeps full relative accuracy at any size (see
// engine_table_probability.cpp). Depends only on differences of log_w.
double log_table_probability_k(const count_t* cells, int rows, int cols, const count_t* marked,
                               const double* log_w);

// The log normalizing constant of `groups` groups of sizes sizes[] with
// `marked` marked units: the log of the sum over every assignment of the
// units to the groups of exp(sum_g log_w[g] u_g). The same quantity as
// log_column_factor (a normalizing constant is one column holding every
// unit), under the name its callers use.
inline double log_normalizing_constant_k(const count_t* sizes, int groups,
                                         count_t marked, const double* log_w,
                                         double shift = 0,
                                         ProductPath path = ProductPath::Automatic) {
  return log_column_factor(sizes, groups, marked, log_w, shift, path);
}

// Moments of the marked counts (u_1 ... u_groups) with sum `marked`: the
// means and the central covariance matrix (row-major, groups x groups).
// Requires 0 <= marked <= sum of sizes. Means and variances to about 1e-15
// relative, tiny ones included (means below 1e-6 come from ratios of point
// probabilities, and so does the whole matrix when one group of at most 64
// holds almost every marked unit); so do the covariances below 1e-6 or with
// a group of such a mean (among at most 64 groups), to about 1e-15 relative
// where the other units' law fits in double-double products (2e7 of them;
// measured 4.7e-15 at N = 2^31 - 1) and to 4e-16 over its log-curvature
// beyond, wherever that beats the windows;
// covariances otherwise, and the variance of a group whose units are almost
// all marked, to about 1e-20 absolute besides (the mass the windows drop). Where windows are long enough to be
// multiplied by FFT the rounding is relative to the products' peaks: up to
// about 1e-14 of sd x sd (measured 6e-15 with one window 20 times wider
// than the others). The cost is O(D^2) products of windows for D distinct
// log-odds (leave-one-out and leave-two-out products from prefix and suffix
// products).
// `unmarked` holds the means of n_g - u_g, to the same relative accuracy
// as the means (tiny ones included), where n_g minus the mean would lose
// them.
struct MarkedMoments {
  std::vector<double> mean;
  std::vector<double> unmarked;
  std::vector<double> cov;
};
MarkedMoments marked_moments_k(const count_t* sizes, int groups, count_t marked,
                               const double* log_w,
                               ProductPath path = ProductPath::Automatic);

}  // namespace quarvel

#endif

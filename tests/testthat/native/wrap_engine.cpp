// Test wrappers around the coefficient engine, compiled with its sources, to
// reach what the registered routines leave at its default: the path of the
// products of windows.
#include <Rcpp.h>
#include "api_interrupts.cpp"
#include "core_counting.cpp"
#include "engine_sources.h"

namespace {
quarvel::ProductPath path_of(bool direct) {
  return direct ? quarvel::ProductPath::Direct : quarvel::ProductPath::Automatic;
}
}  // namespace

// The moments of the marked counts of groups of sizes `sizes` with `marked`
// marked units, log_w[g] the log-odds of group g less the last's, with every
// product of windows by its direct sum (direct) or by the engine's choice.
// [[Rcpp::export]]
Rcpp::List t_marked_moments(std::vector<double> sizes, double marked, std::vector<double> log_w,
                            bool direct) {
  const std::vector<quarvel::count_t> n(sizes.begin(), sizes.end());
  const quarvel::MarkedMoments mm =
      quarvel::marked_moments_k(n.data(), static_cast<int>(n.size()), static_cast<quarvel::count_t>(marked),
                                log_w.data(), path_of(direct));
  const int G = static_cast<int>(n.size());
  Rcpp::NumericMatrix cov(G, G);
  for (int g = 0; g < G; ++g)
    for (int h = 0; h < G; ++h) cov(g, h) = mm.cov[static_cast<std::size_t>(g * G + h)];
  return Rcpp::List::create(Rcpp::Named("mean") = mm.mean, Rcpp::Named("covariance") = cov);
}

// The log normalizing constant of the same, by either path.
// [[Rcpp::export]]
double t_log_constant(std::vector<double> sizes, double marked, std::vector<double> log_w, bool direct) {
  const std::vector<quarvel::count_t> n(sizes.begin(), sizes.end());
  return quarvel::log_normalizing_constant_k(n.data(), static_cast<int>(n.size()),
                                             static_cast<quarvel::count_t>(marked), log_w.data(), 0,
                                             path_of(direct));
}

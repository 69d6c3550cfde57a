// Test wrappers around the counting primitives, compiled with their sources.
#include <Rcpp.h>
#include "core_counting.cpp"

// [[Rcpp::export]]
double t_log_choose(int n, int k) { return log_choose(n, k); }
// [[Rcpp::export]]
double t_log_choose_cached(double n, double k) {
  quarvel::LogFactorial lf(static_cast<std::int64_t>(n));
  return lf.log_choose(static_cast<std::int64_t>(n), static_cast<std::int64_t>(k));
}
// [[Rcpp::export]]
double t_log_sum_exp(std::vector<double> v) { return compute_log_sum_exp(v); }
// [[Rcpp::export]]
double t_log_add_exp(double acc, double t) { return log_add_exp(acc, t); }
// [[Rcpp::export]]
double t_factorial(double x) { return Factorial(x); }
// [[Rcpp::export]]
double t_choose_direct(double n, double k) { return choose_direct(n, k); }

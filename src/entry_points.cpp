// The .Call entry points, in the order of the registration table.
//
// Each declaration below is exported by Rcpp::compileAttributes(), which
// generates RcppExports.cpp: one adapter per function (random-number scope,
// argument conversion, exception-to-R-error translation), the registration
// table in this order, and R_init_quarvel. The computations themselves live in
// the counting, exact and sampling files and know nothing of this layer.
#include <Rcpp.h>

#include "counting.h"
#include "exact.h"
#include "sampling.h"

using namespace Rcpp;

// Sequential importance sampling of tables

// [[Rcpp::export]]
List estimate_tables_good_cpp(std::vector<int> row_sums, std::vector<int> col_sums, int num_samples, int reserved);
// [[Rcpp::export]]
List sample_sis_good_tables(std::vector<int> row_sums, std::vector<int> col_sums, int num_samples, int reserved);
// [[Rcpp::export]]
List sample_sis_one_table(std::vector<int> row_sums, std::vector<int> col_sums, int reserved);

// Counting primitives

// [[Rcpp::export]]
double choose_C(double n, double k);

// Normalizing constants

// [[Rcpp::export]]
double denominator_two_treatment(int n1, int n2, int N, NumericVector log_odds, int m, double scale);
// [[Rcpp::export]]
double denominator_three_treatment(int n1, int n2, int n3, int N, NumericVector log_odds, int m, double scale);
// [[Rcpp::export]]
double denominator_four_treatment(int n1, int n2, int n3, int n4, int N, NumericVector log_odds, int m, double scale);
// [[Rcpp::export]]
double denominator_five_treatment(int n1, int n2, int n3, int n4, int n5, int N, NumericVector log_odds, int m, double scale);

// Table numerators

// Log-space moments of the marked counts

// Moments of table cells

// Linear-space moments of the marked counts

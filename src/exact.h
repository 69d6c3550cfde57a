// The exact families as the entry points call them: normalizing constants
// (denominators), table numerators and moments. Parameters follow the family
// convention: group sizes n1 ..., total N, log_odds (one per group, the last
// group the reference), marked total m, and a divisor `scale`.
#ifndef QUARVEL_EXACT_H
#define QUARVEL_EXACT_H

#include <Rcpp.h>

// Normalizing constants (denominators.cpp)
double denominator_two_treatment(int n1, int n2, int N, Rcpp::NumericVector log_odds, int m, double scale);
double denominator_three_treatment(int n1, int n2, int n3, int N, Rcpp::NumericVector log_odds, int m, double scale);
double denominator_four_treatment(int n1, int n2, int n3, int n4, int N, Rcpp::NumericVector log_odds, int m, double scale);
double denominator_five_treatment(int n1, int n2, int n3, int n4, int n5, int N, Rcpp::NumericVector log_odds, int m, double scale);

// Table numerators (numerators.cpp)

// Moments of the marked counts and of table cells (moments files)

#endif

// The exact families as the entry points call them: normalizing constants
// (denominators), table numerators and moments. Parameters follow the family
// convention: group sizes n1 ..., total N, log_odds (one per group, the last
// group the reference), marked total m, and a divisor `scale`.
#ifndef QUARVEL_EXACT_H
#define QUARVEL_EXACT_H

#include <Rcpp.h>

// Normalizing constants (positional_denominators.cpp)
double denominator_two_treatment(int n1, int n2, int N, Rcpp::NumericVector log_odds, int m, double scale);
double denominator_three_treatment(int n1, int n2, int n3, int N, Rcpp::NumericVector log_odds, int m, double scale);
double denominator_four_treatment(int n1, int n2, int n3, int n4, int N, Rcpp::NumericVector log_odds, int m, double scale);
double denominator_five_treatment(int n1, int n2, int n3, int n4, int n5, int N, Rcpp::NumericVector log_odds, int m, double scale);

// Table numerators (positional_numerators.cpp)
double d_numerator_two_by_two(int x11, int n1, int n2, int c1, int c2, int N, Rcpp::NumericVector log_odds, int m1, int m2, double scale);
double d_numerator_two_by_three(int x11, int x12, int n1, int n2, int c1, int c2, int c3, int N, Rcpp::NumericVector log_odds, int m1, int m2, int m3, double scale);
double d_numerator_two_by_four(int x11, int x12, int x13, int n1, int n2, int c1, int c2, int c3, int c4, int N, Rcpp::NumericVector log_odds, int m1, int m2, int m3, int m4, double scale);
double d_numerator_two_by_five(int x11, int x12, int x13, int x14, int n1, int n2, int c1, int c2, int c3, int c4, int c5, int N, Rcpp::NumericVector log_odds, int m1, int m2, int m3, int m4, int m5, double scale);
double d_numerator_three_by_two(int x11, int x21, int n1, int n2, int n3, int c1, int c2, int N, Rcpp::NumericVector log_odds, int m1, int m2, double scale);
double d_numerator_three_by_three(int x11, int x21, int x12, int x22, int n1, int n2, int n3, int c1, int c2, int c3, int N, Rcpp::NumericVector log_odds, int m1, int m2, int m3, double scale);
double d_numerator_three_by_four(int x11, int x21, int x12, int x22, int x13, int x23, int n1, int n2, int n3, int c1, int c2, int c3, int c4, int N, Rcpp::NumericVector log_odds, int m1, int m2, int m3, int m4, double scale);
double d_numerator_three_by_five(int x11, int x21, int x12, int x22, int x13, int x23, int x14, int x24, int n1, int n2, int n3, int c1, int c2, int c3, int c4, int c5, int N, Rcpp::NumericVector log_odds, int m1, int m2, int m3, int m4, int m5, double scale);
double d_numerator_four_by_two(int x11, int x21, int x31, int n1, int n2, int n3, int n4, int c1, int c2, int N, Rcpp::NumericVector log_odds, int m1, int m2, double scale);
double d_numerator_four_by_three(int x11, int x21, int x31, int x12, int x22, int x32, int n1, int n2, int n3, int n4, int c1, int c2, int c3, int N, Rcpp::NumericVector log_odds, int m1, int m2, int m3, double scale);
double d_numerator_five_by_two(int n1, int n2, int n3, int n4, int n5, int x11, int x21, int x31, int x41, int c1, int c2, int N, Rcpp::NumericVector log_odds, int m1, int m2, double scale);

// Moments of the marked counts and of table cells (moments files)
// Linear and log space, slots E[u_g], E[u_g^2], E[u_g u_h] (positional_moments.cpp)
Rcpp::NumericVector zu_moments_two_treatment(int n1, int n2, int N, Rcpp::NumericVector log_odds, int m, double scale);
Rcpp::NumericVector zu_moments_three_treatment(int n1, int n2, int n3, int N, Rcpp::NumericVector log_odds, int m, double scale);
Rcpp::NumericVector zu_moments_four_treatment(int n1, int n2, int n3, int n4, int N, Rcpp::NumericVector log_odds, int m, double scale);
Rcpp::NumericVector zu_moments_two_treatment_log(int n1, int n2, int N, Rcpp::NumericVector log_odds, int m, double scale);
Rcpp::NumericVector zu_moments_three_treatment_log(int n1, int n2, int n3, int N, Rcpp::NumericVector log_odds, int m, double scale);
Rcpp::NumericVector zu_moments_four_treatment_log(int n1, int n2, int n3, int n4, int N, Rcpp::NumericVector log_odds, int m, double scale);
// Cells of R x C tables: means, variances, covariances (positional_cell_moments.cpp)
Rcpp::NumericVector zr_moments_two_by_two(int n1, int n2, int c1, int c2, int N, Rcpp::NumericVector log_odds, int m1, int m2, double scale);
Rcpp::NumericVector zr_moments_two_by_three(int n1, int n2, int c1, int c2, int c3, int N, Rcpp::NumericVector log_odds, int m1, int m2, int m3, double scale);
Rcpp::NumericVector zr_moments_two_by_four(int n1, int n2, int c1, int c2, int c3, int c4, int N, Rcpp::NumericVector log_odds, int m1, int m2, int m3, int m4, double scale);
Rcpp::NumericVector zr_moments_two_by_five(int n1, int n2, int c1, int c2, int c3, int c4, int c5, int N, Rcpp::NumericVector log_odds, int m1, int m2, int m3, int m4, int m5, double scale);
Rcpp::NumericVector zr_moments_three_by_two(int n1, int n2, int n3, int c1, int c2, int N, Rcpp::NumericVector log_odds, int m1, int m2, double scale);
Rcpp::NumericVector zr_moments_three_by_three(int n1, int n2, int n3, int c1, int c2, int c3, int N, Rcpp::NumericVector log_odds, int m1, int m2, int m3, double scale);
Rcpp::NumericVector zr_moments_four_by_two(int n1, int n2, int n3, int n4, int c1, int c2, int N, Rcpp::NumericVector log_odds, int m1, int m2, double scale);

#endif

// The exact families of the 32 entry points, on plain numbers: normalizing
// constants (denominators), table numerators and moments. Parameters follow
// the family convention: group sizes n1 ..., total N, log_odds (one per
// group, the last group the reference), marked total m, and a divisor
// `scale`. The entry points (api_positional.cpp) hand the log-odds over as
// they hold them and turn a ZeroWeightSum into an R error with its text.
#ifndef QUARVEL_POSITIONAL_FAMILIES_H
#define QUARVEL_POSITIONAL_FAMILIES_H

#include <stdexcept>
#include <vector>

#include "positional_enumeration.h"

namespace quarvel {

// A moment whose weights sum to zero (no configuration kept, or every weight
// underflowed) has nothing to divide by.
class ZeroWeightSum : public std::domain_error {
 public:
  ZeroWeightSum() : std::domain_error("Convolution sum is zero; division by zero detected.") {}
};

// Normalizing constants (positional_denominators.cpp)
double denominator_two_treatment(int n1, int n2, int N, const LogOdds& log_odds, int m, double scale);
double denominator_three_treatment(int n1, int n2, int n3, int N, const LogOdds& log_odds, int m, double scale);
double denominator_four_treatment(int n1, int n2, int n3, int n4, int N, const LogOdds& log_odds, int m, double scale);
double denominator_five_treatment(int n1, int n2, int n3, int n4, int n5, int N, const LogOdds& log_odds, int m, double scale);

// Table numerators (positional_numerators.cpp)
double d_numerator_two_by_two(int x11, int n1, int n2, int c1, int c2, int N, const LogOdds& log_odds, int m1, int m2, double scale);
double d_numerator_two_by_three(int x11, int x12, int n1, int n2, int c1, int c2, int c3, int N, const LogOdds& log_odds, int m1, int m2, int m3, double scale);
double d_numerator_two_by_four(int x11, int x12, int x13, int n1, int n2, int c1, int c2, int c3, int c4, int N, const LogOdds& log_odds, int m1, int m2, int m3, int m4, double scale);
double d_numerator_two_by_five(int x11, int x12, int x13, int x14, int n1, int n2, int c1, int c2, int c3, int c4, int c5, int N, const LogOdds& log_odds, int m1, int m2, int m3, int m4, int m5, double scale);
double d_numerator_three_by_two(int x11, int x21, int n1, int n2, int n3, int c1, int c2, int N, const LogOdds& log_odds, int m1, int m2, double scale);
double d_numerator_three_by_three(int x11, int x21, int x12, int x22, int n1, int n2, int n3, int c1, int c2, int c3, int N, const LogOdds& log_odds, int m1, int m2, int m3, double scale);
double d_numerator_three_by_four(int x11, int x21, int x12, int x22, int x13, int x23, int n1, int n2, int n3, int c1, int c2, int c3, int c4, int N, const LogOdds& log_odds, int m1, int m2, int m3, int m4, double scale);
double d_numerator_three_by_five(int x11, int x21, int x12, int x22, int x13, int x23, int x14, int x24, int n1, int n2, int n3, int c1, int c2, int c3, int c4, int c5, int N, const LogOdds& log_odds, int m1, int m2, int m3, int m4, int m5, double scale);
double d_numerator_four_by_two(int x11, int x21, int x31, int n1, int n2, int n3, int n4, int c1, int c2, int N, const LogOdds& log_odds, int m1, int m2, double scale);
double d_numerator_four_by_three(int x11, int x21, int x31, int x12, int x22, int x32, int n1, int n2, int n3, int n4, int c1, int c2, int c3, int N, const LogOdds& log_odds, int m1, int m2, int m3, double scale);
double d_numerator_five_by_two(int n1, int n2, int n3, int n4, int n5, int x11, int x21, int x31, int x41, int c1, int c2, int N, const LogOdds& log_odds, int m1, int m2, double scale);

// Moments of the marked counts, linear and log space, slots E[u_g],
// E[u_g^2], E[u_g u_h] (positional_moments.cpp)
std::vector<double> zu_moments_two_treatment(int n1, int n2, int N, const LogOdds& log_odds, int m, double scale);
std::vector<double> zu_moments_three_treatment(int n1, int n2, int n3, int N, const LogOdds& log_odds, int m, double scale);
std::vector<double> zu_moments_four_treatment(int n1, int n2, int n3, int n4, int N, const LogOdds& log_odds, int m, double scale);
std::vector<double> zu_moments_two_treatment_log(int n1, int n2, int N, const LogOdds& log_odds, int m, double scale);
std::vector<double> zu_moments_three_treatment_log(int n1, int n2, int n3, int N, const LogOdds& log_odds, int m, double scale);
std::vector<double> zu_moments_four_treatment_log(int n1, int n2, int n3, int n4, int N, const LogOdds& log_odds, int m, double scale);

// Cells of R x C tables: means, variances, covariances (positional_cell_moments.cpp)
std::vector<double> zr_moments_two_by_two(int n1, int n2, int c1, int c2, int N, const LogOdds& log_odds, int m1, int m2, double scale);
std::vector<double> zr_moments_two_by_three(int n1, int n2, int c1, int c2, int c3, int N, const LogOdds& log_odds, int m1, int m2, int m3, double scale);
std::vector<double> zr_moments_two_by_four(int n1, int n2, int c1, int c2, int c3, int c4, int N, const LogOdds& log_odds, int m1, int m2, int m3, int m4, double scale);
std::vector<double> zr_moments_two_by_five(int n1, int n2, int c1, int c2, int c3, int c4, int c5, int N, const LogOdds& log_odds, int m1, int m2, int m3, int m4, int m5, double scale);
std::vector<double> zr_moments_three_by_two(int n1, int n2, int n3, int c1, int c2, int N, const LogOdds& log_odds, int m1, int m2, double scale);
std::vector<double> zr_moments_three_by_three(int n1, int n2, int n3, int c1, int c2, int c3, int N, const LogOdds& log_odds, int m1, int m2, int m3, double scale);
std::vector<double> zr_moments_four_by_two(int n1, int n2, int n3, int n4, int c1, int c2, int N, const LogOdds& log_odds, int m1, int m2, double scale);

}  // namespace quarvel

#endif

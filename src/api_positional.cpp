// The R side of the exact families of the 32 entry points: each routine
// hands its arguments to the family member of the same name
// (positional_families.h), with the log-odds as R holds them, and brings
// back its result and its failure as R sees them.
#include <Rcpp.h>

#include <cstddef>
#include <string>
#include <vector>

#include "positional_families.h"

namespace {

// A family reads past the end of a short log-odds vector: R warns as Rcpp
// warns of such a read. Rf_warning may long-jump (options(warn = 2) turns it
// into an error); it runs under R's unwind protection so that the C++ frames
// of the call are destroyed before R unwinds.
void warn_past_end(std::size_t index, std::size_t size) {
  // The text is built before R's unwind protection starts, so the protected lambda holds no C++
  // object of its own and only calls R. For a vector of two log-odds read at index 2 it says
  // "index 2 >= vector size 2".
  const std::string msg =
      tfm::format("subscript out of bounds (index %s >= vector size %s)", index, size);
  // Capturing msg by reference is sound because the lambda runs before unwindProtect returns. If
  // the warning becomes an error, the jump travels on as Rcpp's own exception through the family's
  // frames and through in_r, which catches only ZeroWeightSum, up to the generated adapter, where
  // R resumes it.
  Rcpp::unwindProtect([&msg]() -> SEXP {
    // The message goes in as an argument of "%s", so nothing in it can be read as a format
    // directive.
    Rf_warning("%s", msg.c_str());
    // Reached when the warning did not jump; the value only satisfies the SEXP signature that
    // unwindProtect expects and is dropped.
    return R_NilValue;
  });
}

// Hands a family the address of R's own doubles, their number, and the handler for reads past the
// end. The pointer is good only while the NumericVector protects its data, so each wrapper builds
// the view inside its own call, where its log_odds parameter is still alive. A short vector is not
// refused here; its length travels along so that such a read can be reported.
quarvel::LogOdds view(const Rcpp::NumericVector& log_odds) {
  return {log_odds.begin(), static_cast<std::size_t>(log_odds.size()), warn_past_end};
}

// Copies the values in order into a new R vector, without names, so the result no longer depends
// on the family's std::vector, a temporary that dies at the end of the calling expression. An
// empty vector gives numeric(0).
Rcpp::NumericVector as_r(const std::vector<double>& v) {
  return Rcpp::NumericVector(v.begin(), v.end());
}

// A sum of weights that is zero stops the call with its text.
template <class Compute>
auto in_r(Compute compute) -> decltype(compute()) {
  // The return type follows the lambda: double for denominators and numerators, an R vector for
  // moments, whose lambdas call as_r themselves. The try block therefore spans the view, the
  // computation and the conversion to R.
  try {
    // The lambda runs here and is not stored, so the wrappers may capture their parameters by
    // reference.
    return compute();
  } catch (const quarvel::ZeroWeightSum& e) {
    // Rcpp::stop throws in its turn and never returns, so this branch needs no value; the adapter
    // turns the exception into an R error.
    Rcpp::stop(e.what());
  }
}

}  // namespace

// Normalizing constants

double denominator_two_treatment(int n1, int n2, int N, Rcpp::NumericVector log_odds, int m, double scale) {
  // The quarvel:: qualifier selects the computation rather than this exported function of the same
  // name. The integers and scale go on exactly as received: n1 = 3, n2 = 4, N = 7 reach the family
  // as those three numbers, with N neither derived nor compared here.
  return in_r([&] { return quarvel::denominator_two_treatment(n1, n2, N, view(log_odds), m, scale); });
}

double denominator_three_treatment(int n1, int n2, int n3, int N, Rcpp::NumericVector log_odds, int m, double scale) {
  return in_r([&] { return quarvel::denominator_three_treatment(n1, n2, n3, N, view(log_odds), m, scale); });
}

double denominator_four_treatment(int n1, int n2, int n3, int n4, int N, Rcpp::NumericVector log_odds, int m, double scale) {
  return in_r([&] { return quarvel::denominator_four_treatment(n1, n2, n3, n4, N, view(log_odds), m, scale); });
}

double denominator_five_treatment(int n1, int n2, int n3, int n4, int n5, int N, Rcpp::NumericVector log_odds, int m, double scale) {
  return in_r([&] { return quarvel::denominator_five_treatment(n1, n2, n3, n4, n5, N, view(log_odds), m, scale); });
}

// Table numerators

double d_numerator_two_by_two(int x11, int n1, int n2, int c1, int c2, int N, Rcpp::NumericVector log_odds, int m1, int m2, double scale) {
  // Nearly all parameters of the numerators are plain int, so two of them swapped in a call would
  // still compile. When editing, compare the order with the family's declaration name by name.
  return in_r([&] { return quarvel::d_numerator_two_by_two(x11, n1, n2, c1, c2, N, view(log_odds), m1, m2, scale); });
}

double d_numerator_two_by_three(int x11, int x12, int n1, int n2, int c1, int c2, int c3, int N, Rcpp::NumericVector log_odds, int m1, int m2, int m3, double scale) {
  return in_r([&] { return quarvel::d_numerator_two_by_three(x11, x12, n1, n2, c1, c2, c3, N, view(log_odds), m1, m2, m3, scale); });
}

double d_numerator_two_by_four(int x11, int x12, int x13, int n1, int n2, int c1, int c2, int c3, int c4, int N, Rcpp::NumericVector log_odds, int m1, int m2, int m3, int m4, double scale) {
  return in_r([&] { return quarvel::d_numerator_two_by_four(x11, x12, x13, n1, n2, c1, c2, c3, c4, N, view(log_odds), m1, m2, m3, m4, scale); });
}

double d_numerator_two_by_five(int x11, int x12, int x13, int x14, int n1, int n2, int c1, int c2, int c3, int c4, int c5, int N, Rcpp::NumericVector log_odds, int m1, int m2, int m3, int m4, int m5, double scale) {
  return in_r([&] { return quarvel::d_numerator_two_by_five(x11, x12, x13, x14, n1, n2, c1, c2, c3, c4, c5, N, view(log_odds), m1, m2, m3, m4, m5, scale); });
}

// From three rows on, the cells come column by column, and the last row and last column are left
// out.
double d_numerator_three_by_two(int x11, int x21, int n1, int n2, int n3, int c1, int c2, int N, Rcpp::NumericVector log_odds, int m1, int m2, double scale) {
  return in_r([&] { return quarvel::d_numerator_three_by_two(x11, x21, n1, n2, n3, c1, c2, N, view(log_odds), m1, m2, scale); });
}

// Four cell arguments, (3 - 1) * (3 - 1), in the order x11, x21, x12, x22: the row index moves
// first.
double d_numerator_three_by_three(int x11, int x21, int x12, int x22, int n1, int n2, int n3, int c1, int c2, int c3, int N, Rcpp::NumericVector log_odds, int m1, int m2, int m3, double scale) {
  return in_r([&] { return quarvel::d_numerator_three_by_three(x11, x21, x12, x22, n1, n2, n3, c1, c2, c3, N, view(log_odds), m1, m2, m3, scale); });
}

double d_numerator_three_by_four(int x11, int x21, int x12, int x22, int x13, int x23, int n1, int n2, int n3, int c1, int c2, int c3, int c4, int N, Rcpp::NumericVector log_odds, int m1, int m2, int m3, int m4, double scale) {
  return in_r([&] { return quarvel::d_numerator_three_by_four(x11, x21, x12, x22, x13, x23, n1, n2, n3, c1, c2, c3, c4, N, view(log_odds), m1, m2, m3, m4, scale); });
}

// The longest list: 8 cells, 3 n, 5 c, N, log_odds, 5 m and scale make 24 arguments, all matched
// by position.
double d_numerator_three_by_five(int x11, int x21, int x12, int x22, int x13, int x23, int x14, int x24, int n1, int n2, int n3, int c1, int c2, int c3, int c4, int c5, int N, Rcpp::NumericVector log_odds, int m1, int m2, int m3, int m4, int m5, double scale) {
  return in_r([&] { return quarvel::d_numerator_three_by_five(x11, x21, x12, x22, x13, x23, x14, x24, n1, n2, n3, c1, c2, c3, c4, c5, N, view(log_odds), m1, m2, m3, m4, m5, scale); });
}

double d_numerator_four_by_two(int x11, int x21, int x31, int n1, int n2, int n3, int n4, int c1, int c2, int N, Rcpp::NumericVector log_odds, int m1, int m2, double scale) {
  return in_r([&] { return quarvel::d_numerator_four_by_two(x11, x21, x31, n1, n2, n3, n4, c1, c2, N, view(log_odds), m1, m2, scale); });
}

double d_numerator_four_by_three(int x11, int x21, int x31, int x12, int x22, int x32, int n1, int n2, int n3, int n4, int c1, int c2, int c3, int N, Rcpp::NumericVector log_odds, int m1, int m2, int m3, double scale) {
  return in_r([&] { return quarvel::d_numerator_four_by_three(x11, x21, x31, x12, x22, x32, n1, n2, n3, n4, c1, c2, c3, N, view(log_odds), m1, m2, m3, scale); });
}

// Unlike the other numerators, this one takes n1 to n5 before the cells. Callers rely on the
// position of the arguments, so the order must stay as it is, here and in the call below.
double d_numerator_five_by_two(int n1, int n2, int n3, int n4, int n5, int x11, int x21, int x31, int x41, int c1, int c2, int N, Rcpp::NumericVector log_odds, int m1, int m2, double scale) {
  return in_r([&] { return quarvel::d_numerator_five_by_two(n1, n2, n3, n4, n5, x11, x21, x31, x41, c1, c2, N, view(log_odds), m1, m2, scale); });
}

// Moments of the marked counts, log space

Rcpp::NumericVector zu_moments_two_treatment_log(int n1, int n2, int N, Rcpp::NumericVector log_odds, int m, double scale) {
  // as_r is applied inside the lambda, so in_r returns an R vector and the family's temporary
  // lives until the copy is made.
  return in_r([&] { return as_r(quarvel::zu_moments_two_treatment_log(n1, n2, N, view(log_odds), m, scale)); });
}

Rcpp::NumericVector zu_moments_three_treatment_log(int n1, int n2, int n3, int N, Rcpp::NumericVector log_odds, int m, double scale) {
  return in_r([&] { return as_r(quarvel::zu_moments_three_treatment_log(n1, n2, n3, N, view(log_odds), m, scale)); });
}

Rcpp::NumericVector zu_moments_four_treatment_log(int n1, int n2, int n3, int n4, int N, Rcpp::NumericVector log_odds, int m, double scale) {
  return in_r([&] { return as_r(quarvel::zu_moments_four_treatment_log(n1, n2, n3, n4, N, view(log_odds), m, scale)); });
}

// Moments of table cells

Rcpp::NumericVector zr_moments_two_by_two(int n1, int n2, int c1, int c2, int N, Rcpp::NumericVector log_odds, int m1, int m2, double scale) {
  // The cell moments take no x arguments, only the margins, the log-odds, the m values and scale;
  // otherwise the order is that of the numerator of the same shape.
  return in_r([&] { return as_r(quarvel::zr_moments_two_by_two(n1, n2, c1, c2, N, view(log_odds), m1, m2, scale)); });
}

Rcpp::NumericVector zr_moments_two_by_three(int n1, int n2, int c1, int c2, int c3, int N, Rcpp::NumericVector log_odds, int m1, int m2, int m3, double scale) {
  return in_r([&] { return as_r(quarvel::zr_moments_two_by_three(n1, n2, c1, c2, c3, N, view(log_odds), m1, m2, m3, scale)); });
}

Rcpp::NumericVector zr_moments_two_by_four(int n1, int n2, int c1, int c2, int c3, int c4, int N, Rcpp::NumericVector log_odds, int m1, int m2, int m3, int m4, double scale) {
  return in_r([&] { return as_r(quarvel::zr_moments_two_by_four(n1, n2, c1, c2, c3, c4, N, view(log_odds), m1, m2, m3, m4, scale)); });
}

Rcpp::NumericVector zr_moments_two_by_five(int n1, int n2, int c1, int c2, int c3, int c4, int c5, int N, Rcpp::NumericVector log_odds, int m1, int m2, int m3, int m4, int m5, double scale) {
  return in_r([&] { return as_r(quarvel::zr_moments_two_by_five(n1, n2, c1, c2, c3, c4, c5, N, view(log_odds), m1, m2, m3, m4, m5, scale)); });
}

Rcpp::NumericVector zr_moments_three_by_two(int n1, int n2, int n3, int c1, int c2, int N, Rcpp::NumericVector log_odds, int m1, int m2, double scale) {
  return in_r([&] { return as_r(quarvel::zr_moments_three_by_two(n1, n2, n3, c1, c2, N, view(log_odds), m1, m2, scale)); });
}

Rcpp::NumericVector zr_moments_three_by_three(int n1, int n2, int n3, int c1, int c2, int c3, int N, Rcpp::NumericVector log_odds, int m1, int m2, int m3, double scale) {
  return in_r([&] { return as_r(quarvel::zr_moments_three_by_three(n1, n2, n3, c1, c2, c3, N, view(log_odds), m1, m2, m3, scale)); });
}

// Here the shapes with moments end at four by two, while numerators also exist for three by four,
// three by five, four by three and five by two.
Rcpp::NumericVector zr_moments_four_by_two(int n1, int n2, int n3, int n4, int c1, int c2, int N, Rcpp::NumericVector log_odds, int m1, int m2, double scale) {
  return in_r([&] { return as_r(quarvel::zr_moments_four_by_two(n1, n2, n3, n4, c1, c2, N, view(log_odds), m1, m2, scale)); });
}

// Moments of the marked counts, linear space

Rcpp::NumericVector zu_moments_two_treatment(int n1, int n2, int N, Rcpp::NumericVector log_odds, int m, double scale) {
  // The parameters are the same as those of the _log variant, so calling the wrong one of the two
  // would compile and return values on the other scale.
  return in_r([&] { return as_r(quarvel::zu_moments_two_treatment(n1, n2, N, view(log_odds), m, scale)); });
}

Rcpp::NumericVector zu_moments_three_treatment(int n1, int n2, int n3, int N, Rcpp::NumericVector log_odds, int m, double scale) {
  return in_r([&] { return as_r(quarvel::zu_moments_three_treatment(n1, n2, n3, N, view(log_odds), m, scale)); });
}

// Marked-count moments stop at four groups on both scales, whereas the denominators go on to five.
Rcpp::NumericVector zu_moments_four_treatment(int n1, int n2, int n3, int n4, int N, Rcpp::NumericVector log_odds, int m, double scale) {
  return in_r([&] { return as_r(quarvel::zu_moments_four_treatment(n1, n2, n3, n4, N, view(log_odds), m, scale)); });
}

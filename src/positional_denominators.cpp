// Normalizing constants for two to five groups: the sum over the marked
// counts per group of the number of assignments times exp(delta * q).
#include "positional_families.h"
#include "positional_enumeration.h"
#include "engine_coefficients.h"

using namespace quarvel;

namespace {

// One member: sizes n[0 .. k-1] (the last one is read only by five groups).
double denominator(int groups, const count_t* n, count_t N,
                   const Rcpp::NumericVector& log_odds, count_t m, double scale) {
  const Exponent x = single_difference(read_differences(log_odds, groups),
                                       ZeroTest::Tolerant);
  if (x.all_zero) {
    // N! / (n1! ... nk!) as C(N, n1) C(N - n1, n2) ..., the last factor first
    // and then the others in group order
    BinomialFactor f[kMaxGroups - 1];
    count_t left = N;
    for (int g = 0; g < groups - 1; ++g) {
      f[g] = {left, n[g]};
      left -= n[g];
    }
    double others = 1;
    for (int g = 0; g < groups - 2; ++g)
      others = others * choose_C(static_cast<double>(f[g].n), static_cast<double>(f[g].k));
    const BinomialFactor& last = f[groups - 2];
    const double product =
        choose_C(static_cast<double>(last.n), static_cast<double>(last.k)) * others;
    took(ExactPath::ClosedForm);
    return closed_form_over_scale(product, f, groups - 1, scale);
  }
  // Agreeing inputs: the engine, with every weighted group at delta.
  count_t sizes[kMaxGroups];
  double log_w[kMaxGroups];
  if (exponent_log_w(x, groups, log_w) && m >= 0 && m <= N &&
      agreeing_sizes(groups, n, N, groups == kMaxGroups, sizes)) {
    took(ExactPath::Engine);
    return exp_over_scale(log_normalizing_constant_k(sizes, groups, m, log_w), scale);
  }
  // Anything else: the enumeration, whose ranges define the result.
  took(ExactPath::Enumeration);
  const TotalsPlan plan = family_totals(groups, n, N, m);
  LogFactorial lf(std::max(m, N - m));
  double acc = kNegInf;
  for_each_totals(plan, [&](const count_t* u) {
    acc = log_add_exp(acc, log_assignments(lf, groups, n, N, m, u) + x(u));
  });
  return exp_over_scale(acc, scale);
}

}  // namespace

double denominator_two_treatment(int n1, int /* n2: implied by N */, int N,
                                 Rcpp::NumericVector log_odds, int m, double scale) {
  const count_t n[] = {n1, 0};
  return denominator(2, n, N, log_odds, m, scale);
}

double denominator_three_treatment(int n1, int n2, int /* n3: implied by N */, int N,
                                   Rcpp::NumericVector log_odds, int m, double scale) {
  const count_t n[] = {n1, n2, 0};
  return denominator(3, n, N, log_odds, m, scale);
}

double denominator_four_treatment(int n1, int n2, int n3, int /* n4: implied by N */,
                                  int N, Rcpp::NumericVector log_odds, int m, double scale) {
  const count_t n[] = {n1, n2, n3, 0};
  return denominator(4, n, N, log_odds, m, scale);
}

double denominator_five_treatment(int n1, int n2, int n3, int n4, int n5, int N,
                                  Rcpp::NumericVector log_odds, int m, double scale) {
  const count_t n[] = {n1, n2, n3, n4, n5};
  return denominator(5, n, N, log_odds, m, scale);
}

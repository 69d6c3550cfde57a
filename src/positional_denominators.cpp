// Normalizing constants for two to five groups: the sum over the marked
// counts per group of the number of assignments times exp(delta * q).
#include "positional_families.h"
#include "positional_enumeration.h"
#include "positional_paths.h"
#include "engine_coefficients.h"

namespace quarvel {

namespace {

// One member: sizes n[0 .. k-1] (the last one is read only by five groups).
double denominator(int groups, const count_t* n, count_t N, const LogOdds& log_odds,
                   count_t m, double scale) {
  const ExactPlan plan = denominator_plan(groups, n, N, log_odds, m);
  if (plan.path == ExactPath::ClosedForm) {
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
    return closed_form_over_scale(product, f, groups - 1, scale);
  }
  if (plan.path == ExactPath::Engine)
    return exp_over_scale(log_normalizing_constant_k(plan.sizes, groups, m, plan.log_w), scale);
  // Anything else: the enumeration, whose ranges define the result.
  const TotalsPlan totals = family_totals(groups, n, N, m);
  LogFactorial lf(std::max(m, N - m));
  double acc = kNegInf;
  for_each_totals(totals, [&](const count_t* u) {
    acc = log_add_exp(acc, log_assignments(lf, groups, n, N, m, u) + plan.exponent(u));
  });
  return exp_over_scale(acc, scale);
}

}  // namespace

double denominator_two_treatment(int n1, int /* n2: implied by N */, int N,
                                 const LogOdds& log_odds, int m, double scale) {
  const count_t n[] = {n1, 0};
  return denominator(2, n, N, log_odds, m, scale);
}

double denominator_three_treatment(int n1, int n2, int /* n3: implied by N */, int N,
                                   const LogOdds& log_odds, int m, double scale) {
  const count_t n[] = {n1, n2, 0};
  return denominator(3, n, N, log_odds, m, scale);
}

double denominator_four_treatment(int n1, int n2, int n3, int /* n4: implied by N */,
                                  int N, const LogOdds& log_odds, int m, double scale) {
  const count_t n[] = {n1, n2, n3, 0};
  return denominator(4, n, N, log_odds, m, scale);
}

double denominator_five_treatment(int n1, int n2, int n3, int n4, int n5, int N,
                                  const LogOdds& log_odds, int m, double scale) {
  const count_t n[] = {n1, n2, n3, n4, n5};
  return denominator(5, n, N, log_odds, m, scale);
}

}  // namespace quarvel

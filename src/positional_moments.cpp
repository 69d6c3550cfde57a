// First and second moments of the marked counts u_g per group, linear and
// log space: sums over the same configurations as the denominators, each
// weighted count accumulated in the same pass as the weights.
#include "positional_moments.h"

#include <vector>

#include "positional_families.h"
#include "positional_paths.h"
#include "engine_coefficients.h"

namespace quarvel {

namespace {

// u_g, u_g^2 and u_g u_h in slot order, the products formed in double so
// that no product of two counts overflows.
void count_products(const SlotLayout& s, const count_t* u, double* out) {
  for (int g = 0; g < s.items; ++g) {
    const double ug = static_cast<double>(u[g]);
    out[s.first(g)] = ug;
    out[s.second(g)] = ug * ug;
    for (int h = g + 1; h < s.items; ++h)
      out[s.pair(g, h)] = ug * static_cast<double>(u[h]);
  }
}

// The engine's moments in slot order (the plan's sizes and weights); when
// `central` is given it receives the engine's means and covariances.
void engine_moments(int groups, const ExactPlan& plan, count_t m, std::vector<double>& out,
                    MarkedMoments* central = nullptr) {
  MarkedMoments mm = marked_moments_k(plan.sizes, groups, m, plan.log_w);
  const SlotLayout s{groups - 1};
  for (int g = 0; g < s.items; ++g) {
    const double e = mm.mean[g];
    out[s.first(g)] = e;
    out[s.second(g)] = mm.cov[g * groups + g] + e * e;
    // with one marked unit no two groups both hold one: exactly 0, as the
    // enumeration gives, not the rounding of cov + e e
    for (int h = g + 1; h < s.items; ++h)
      out[s.pair(g, h)] = m < 2 ? 0 : mm.cov[g * groups + h] + e * mm.mean[h];
  }
  if (central) *central = std::move(mm);
}

// The paths that need no sum over configurations: nothing marked or
// everything marked (every count 0, or u_g = n_g in the only configuration),
// and the engine's. False, and nothing written, on the enumeration's path.
bool moments_without_sum(int groups, const count_t* n, count_t m, const ExactPlan& plan,
                         std::vector<double>& out, MarkedMoments* central = nullptr) {
  if (plan.path == ExactPath::Trivial) {
    if (m != 0) count_products(SlotLayout{groups - 1}, n, out.data());
    return true;
  }
  if (plan.path != ExactPath::Engine) return false;
  engine_moments(groups, plan, m, out, central);
  return true;
}

// The order in which a linear member multiplies one weight; the results
// differ in the last bits, and each member keeps its own.
enum class WeightOrder {
  BinomialsFirst,  // ((C1 C2 ...) / scale) * exp(x): two and three groups
  ExponentFirst,   // ((exp(x) / scale) C1) C2 ...: four groups
};

double linear_weight(const BinomialFactor* f, int count, double exponent,
                     double scale, WeightOrder order) {
  auto C = [&](int i) {
    return choose_C(static_cast<double>(f[i].n), static_cast<double>(f[i].k));
  };
  const double e = std::exp(exponent);
  if (order == WeightOrder::ExponentFirst) {
    double w = e / scale;
    for (int i = 0; i < count; ++i) w = w * C(i);
    return w;
  }
  double w = C(0);
  for (int i = 1; i < count; ++i) w = w * C(i);
  return (w / scale) * e;
}

// The linear members: choose_C products summed directly, so the sums leave
// the double range once the weights do (the log-space twins do not).
std::vector<double> marked_moments_linear(int groups, const count_t* n, count_t N,
                                          const LogOdds& log_odds, count_t m, double scale,
                                          WeightOrder order) {
  const ExactPlan plan =
      marked_moments_plan(groups, n, N, log_odds, m, scale, MomentSpace::Linear);
  const SlotLayout s{groups - 1};
  std::vector<double> out(static_cast<std::size_t>(s.size()));
  if (moments_without_sum(groups, n, m, plan, out)) return out;

  const Exponent& x = plan.exponent;
  const TotalsPlan totals = family_totals(groups, n, N, m);
  // inconsistent margins (m > N, m < 0, sizes beyond N) empty the outer range
  if (range_lo(totals.sum, m, 0) > range_hi(totals.sum, m, 0)) throw ZeroWeightSum();
  double total = 0;
  double sums[kMaxMarkedSlots] = {0};
  for_each_totals(totals, [&](const count_t* u) {
    BinomialFactor f[2 * (kMaxGroups - 1)];
    const int count = assignment_factors(groups, n, N, m, u, f);
    const double w = linear_weight(f, count, x(u), scale, order);
    double products[kMaxMarkedSlots];
    count_products(s, u, products);
    total += w;
    for (int i = 0; i < s.size(); ++i) sums[i] += w * products[i];
  });
  // every weight underflowed, or no configuration was kept; a NaN total
  // passes and makes the moments NaN
  if (total == 0) throw ZeroWeightSum();
  for (int i = 0; i < s.size(); ++i) out[i] = sums[i] / total;
  return out;
}

// The four-group log member nests u1, u2, u3 directly, each bounded by its
// own group and the room the others leave, and keeps u4 = m - u1 - u2 - u3
// only within [0, n4].
TotalsPlan nested_totals(const count_t* n, count_t N, count_t m) {
  TotalsPlan p;
  p.groups = 4;
  p.m = m;
  p.sum_outer = false;
  for (int g = 0; g < 3; ++g) p.range[g] = {N - n[g], n[g], true};
  p.last_cap = n[3];
  return p;
}

}  // namespace

std::vector<double> marked_moments_log(int groups, const count_t* n, count_t N,
                                       const LogOdds& log_odds, count_t m, double scale,
                                       MarkedMoments* central) {
  const ExactPlan plan = marked_moments_plan(groups, n, N, log_odds, m, scale, MomentSpace::Log);
  const SlotLayout s{groups - 1};
  std::vector<double> out(static_cast<std::size_t>(s.size()));
  if (moments_without_sum(groups, n, m, plan, out, central)) return out;

  const Exponent& x = plan.exponent;
  const bool four = groups == 4;
  const TotalsPlan totals = four ? nested_totals(n, N, m) : family_totals(groups, n, N, m);
  LogFactorial lf(std::max(m, N - m));
  const double log_scale = std::log(scale);
  // Each list of log terms (the weights, and one per moment) is reduced as
  // compute_log_sum_exp would reduce it, without keeping it: a first pass
  // finds each list's largest term, a second sums exp(term - largest) in the
  // same order. Memory stays constant however many placements there are.
  TwoPassLogSum sums[1 + kMaxMarkedSlots];
  auto visit = [&](bool first_pass) {
    for_each_totals(totals, [&](const count_t* u) {
      const double lw = (log_assignments(lf, groups, n, N, m, u) - log_scale) + x(u);
      sums[0].take(lw, first_pass);
      for (int g = 0; g < s.items; ++g) {
        if (u[g] == 0) continue;  // its terms would be 0: nothing to add
        const double ug = static_cast<double>(u[g]), lg = std::log(ug);
        sums[1 + s.first(g)].take(lg + lw, first_pass);
        sums[1 + s.second(g)].take(std::log(ug * ug) + lw, first_pass);
        for (int h = g + 1; h < s.items; ++h)
          if (u[h] != 0)
            sums[1 + s.pair(g, h)].take((lg + std::log(static_cast<double>(u[h]))) + lw, first_pass);
      }
    });
  };
  visit(true);
  visit(false);
  // no configuration, or every weight -Inf (a NaN weight is passed over when
  // the maximum is sought, so all-NaN weights end here too)
  const double L = sums[0].value();
  if (L == kNegInf) throw ZeroWeightSum();
  for (int i = 0; i < s.size(); ++i) {
    const double li = sums[1 + i].value();
    out[i] = li < -kLargestFinite ? 0 : std::exp(li - L);
  }
  return out;
}

// The members. The last group's size is implied by N and ignored, except by
// the four-group log member, which bounds u4 by it.

std::vector<double> zu_moments_two_treatment(int n1, int /* n2: implied by N */, int N,
                                       const LogOdds& log_odds, int m, double scale) {
  const count_t n[] = {n1, 0};
  return marked_moments_linear(2, n, N, log_odds, m, scale, WeightOrder::BinomialsFirst);
}

std::vector<double> zu_moments_three_treatment(int n1, int n2, int /* n3: implied by N */, int N,
                                         const LogOdds& log_odds, int m, double scale) {
  const count_t n[] = {n1, n2, 0};
  return marked_moments_linear(3, n, N, log_odds, m, scale, WeightOrder::BinomialsFirst);
}

std::vector<double> zu_moments_four_treatment(int n1, int n2, int n3, int /* n4: implied by N */,
                                        int N, const LogOdds& log_odds, int m, double scale) {
  const count_t n[] = {n1, n2, n3, 0};
  return marked_moments_linear(4, n, N, log_odds, m, scale, WeightOrder::ExponentFirst);
}

std::vector<double> zu_moments_two_treatment_log(int n1, int /* n2: implied by N */, int N,
                                           const LogOdds& log_odds, int m, double scale) {
  const count_t n[] = {n1, 0};
  return marked_moments_log(2, n, N, log_odds, m, scale);
}

std::vector<double> zu_moments_three_treatment_log(int n1, int n2, int /* n3: implied by N */,
                                             int N, const LogOdds& log_odds, int m,
                                             double scale) {
  const count_t n[] = {n1, n2, 0};
  return marked_moments_log(3, n, N, log_odds, m, scale);
}

std::vector<double> zu_moments_four_treatment_log(int n1, int n2, int n3, int n4, int N,
                                            const LogOdds& log_odds, int m, double scale) {
  const count_t n[] = {n1, n2, n3, n4};
  return marked_moments_log(4, n, N, log_odds, m, scale);
}

}  // namespace quarvel

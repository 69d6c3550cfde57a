/*
 * Prepares what a walk over the marked counts needs and scores each configuration it visits. The
 * log-odds become differences from the last group, then an Exponent, which either weights a
 * configuration directly or is flattened into one weight per group. The sizes become a TotalsPlan
 * whose ranges for_each_totals follows, and log_assignments gives the log count of each
 * configuration. Closed forms skip the walk and are only divided by the scale.
 */
#include "positional_enumeration.h"

#include <limits>

namespace quarvel {

namespace {

bool counts_as_zero(double d, ZeroTest zero) {
  return zero == ZeroTest::Tolerant ? std::fabs(d) < kZeroDifference : d == 0.0;
}

}  // namespace

double log_odds_at(const LogOdds& log_odds, std::size_t i) {
  if (i < log_odds.size) return log_odds.values[i];
  if (log_odds.past_end) log_odds.past_end(i, log_odds.size);
  return kNaN;
}

Differences read_differences(const LogOdds& log_odds, int groups) {
  Differences diffs;
  diffs.count = groups - 1;
  for (int g = 0; g < diffs.count; ++g) {
    const double own = log_odds_at(log_odds, static_cast<std::size_t>(g));
    // The last element is read again for each group, so three groups with two values report index
    // 2 twice.
    diffs.d[g] = own - log_odds_at(log_odds, static_cast<std::size_t>(groups - 1));
  }
  return diffs;
}

Exponent single_difference(const Differences& diffs, ZeroTest zero) {
  Exponent x;
  x.count = diffs.count;
  for (int g = 0; g < diffs.count; ++g) {
    x.d[g] = diffs.d[g];
    x.weighted[g] = !counts_as_zero(diffs.d[g], zero);
    // Only the first nonzero difference sets delta: differences 0, 0.5, 0.7 with counts 1, 2, 3
    // give 0.5 * (2 + 3) = 2.5.
    if (x.weighted[g] && x.all_zero) {
      x.all_zero = false;
      x.delta = diffs.d[g];
    }
  }
  return x;
}

Exponent own_differences(const Differences& diffs) {
  Exponent x = single_difference(diffs, ZeroTest::Exact);
  x.own = true;
  return x;
}

TotalsPlan family_totals(int groups, const count_t* n, count_t N, count_t m) {
  TotalsPlan p;
  p.groups = groups;
  p.m = m;
  count_t placed = 0;  // n1 + ... + n_{k-1}
  for (int g = 0; g < groups - 1; ++g) placed += n[g];
  // The last group holds at most N - placed marked units, so the others must take the remainder:
  // sizes 3 and 4 with N = 10, m = 5 let s run from 2 to 5.
  p.sum = {N - placed, placed, true};
  p.range[0] = {N - n[0], n[0], true};
  switch (groups) {
    case 3:  // u2 is tested against bounds of its own, not after u1
      p.range[1] = {N - n[1], n[1], false};
      break;
    case 4:
      p.range[1] = {N - n[0] - n[1], n[1], true};
      p.range[2] = {N - n[0] - n[1] - n[2], n[2], true};
      break;
    case 5:  // bounded by the later sizes themselves, n5 included
      p.range[1] = {n[2] + n[3] + n[4], n[1], true};
      p.range[2] = {n[3] + n[4], n[2], true};
      p.range[3] = {n[4], n[3], true};
      break;
    default:
      break;
  }
  return p;
}

bool agreeing_sizes(int groups, const count_t* n, count_t N, bool last_given,
                    count_t* sizes) {
  count_t rest = N;
  for (int g = 0; g < groups - 1; ++g) {
    if (n[g] < 0) return false;
    sizes[g] = n[g];
    rest -= n[g];
  }
  // With N = 10 and sizes 3 and 4 the rest is 3: a given last size of 5 passes but is stored as 3,
  // while 2 is refused. On refusal, sizes may already be partly written.
  if (rest < 0 || (last_given && n[groups - 1] < rest)) return false;
  sizes[groups - 1] = rest;
  return true;
}

bool exponent_log_w(const Exponent& x, int groups, double* log_w) {
  bool finite = true;
  for (int g = 0; g < groups - 1; ++g) {
    log_w[g] = x.own ? x.d[g] : (x.weighted[g] ? x.delta : 0.0);
    finite = finite && std::isfinite(log_w[g]);
  }
  log_w[groups - 1] = 0;
  return finite;
}

int assignment_factors(int groups, const count_t* n, count_t N, count_t m,
                       const count_t* u, BinomialFactor* f) {
  const int free = groups - 1;
  count_t marked = m, unmarked = N - m;
  for (int g = 0; g < free; ++g) {
    f[g] = {marked, u[g]};
    f[free + g] = {unmarked, n[g] - u[g]};
    // Both pools shrink by what this group took. N = 10, m = 4, sizes 3, 4 and counts 1, 2 give
    // C(4,1) C(3,2) C(6,2) C(4,2) = 1080.
    marked -= u[g];
    unmarked -= n[g] - u[g];
  }
  return 2 * free;
}

double log_assignments(LogFactorial& lf, int groups, const count_t* n,
                       count_t N, count_t m, const count_t* u) {
  BinomialFactor f[2 * (kMaxGroups - 1)];
  const int count = assignment_factors(groups, n, N, m, u, f);
  double t = 0;
  for (int i = 0; i < count; ++i) t = t + lf.log_choose(f[i].n, f[i].k);
  return t;
}

double closed_form_over_scale(double product, const BinomialFactor* f,
                              int count, double scale) {
  if (std::isfinite(product)) return product / scale;
  double lp = 0;
  for (int i = 0; i < count; ++i) lp += log_choose_wide(f[i].n, f[i].k);
  // Minus infinity is let through, since its exponential is the zero wanted from a zero factor.
  if (std::isnan(lp) || lp == std::numeric_limits<double>::infinity())
    return product / scale;
  // divide in log space too: the product may exceed the double range while
  // the quotient does not
  return std::copysign(std::exp(lp - std::log(std::fabs(scale))), scale);
}

}  // namespace quarvel

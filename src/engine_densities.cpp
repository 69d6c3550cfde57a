#include "engine_densities.h"

#include <cmath>
#include <vector>

#include "core_counting.h"
#include "core_interrupts.h"

namespace quarvel {

namespace {

constexpr long double kLog2PiL = 1.837877066409345483560659472811235279723L;

// The deviance x log(x / M) + M - x of x >= 0 from M >= 0, given x - M and
// x + M to full relative accuracy, and log(x / M) on demand (far from M,
// where the two terms are not close and the direct form keeps its relative
// accuracy). Near M, with v = (x - M) / (x + M), x log(x / M) = 2 x atanh(v),
// so bd0 = (x - M) v + 2 x (v^3 / 3 + v^5 / 5 + ...): no cancellation, and
// for |v| < 0.1 each term is a hundredth of the one before.
template <class LogRatio>
long double deviance(long double x, long double diff, long double sum, LogRatio log_ratio) {
  if (x == 0) return sum;  // M itself
  const long double v = diff / sum;
  if (std::fabs(v) < 0.1L) {
    const long double v2 = v * v;
    long double acc = diff * v, term = 2 * x * v;
    for (int j = 1; j < 100; ++j) {
      term *= v2;
      const long double next = acc + term / (2 * j + 1);
      if (next == acc) break;
      acc = next;
    }
    return acc;
  }
  return x * log_ratio() - diff;
}

}  // namespace

// log of C(n, k) p^k q^(n - k), p = 1 / (1 + e^-t), in Loader's form. The
// means n p and n q are formed in extended precision, so their rounding
// costs |k - n p| 5e-20 of the log.
long double log_binomial_density(count_t n, count_t k, long double t) {
  const LogLogistic<long double> ls = log_logistic(t);
  const long double dn = static_cast<long double>(n);
  if (k == 0) return dn * ls.log_q;
  if (k == n) return dn * ls.log_p;
  const long double dk = static_cast<long double>(k), dj = static_cast<long double>(n - k);
  const long double np = dn * std::exp(ls.log_p), nq = dn * std::exp(ls.log_q), log_n = std::log(dn);
  const long double small = static_cast<long double>(stirling_error(n)) - stirling_error(k) -
                            stirling_error(n - k) + 0.5L * (std::log(dn / (dk * dj)) - kLog2PiL);
  return small - deviance(dk, dk - np, dk + np, [&] { return std::log(dk) - log_n - ls.log_p; }) -
         deviance(dj, dj - nq, dj + nq, [&] { return std::log(dj) - log_n - ls.log_q; });
}

// log of prod_g r_g! prod_j c_j! / (N! prod_gj x_gj!), the probability of
// the rows x cols table x (column-major) given its margins. With
// log n! = n log n - n + [n > 0] (log(2 pi n) / 2 + stirlerr(n)), the first
// two terms sum to -sum_gj bd0(x_gj, r_g c_j / N) (the margins balance), and
// the rest are small. x - M and x + M are (x N -+ r c) / N, whose numerators
// are exact in the 64-bit significand of long double (below 2^63).
double log_multi_hypergeometric(const count_t* x, int rows, int cols) {
  std::vector<count_t> r(static_cast<std::size_t>(rows), 0), c(static_cast<std::size_t>(cols), 0);
  count_t N = 0;
  for (int j = 0; j < cols; ++j)
    for (int g = 0; g < rows; ++g) {
      const count_t v = x[static_cast<std::size_t>(j) * static_cast<std::size_t>(rows) + static_cast<std::size_t>(g)];
      r[static_cast<std::size_t>(g)] += v;
      c[static_cast<std::size_t>(j)] += v;
      N += v;
    }
  if (N == 0) return 0;
  long double small = 0;
  auto add = [&](count_t n, int sign) {
    if (n > 0)
      small += sign * (0.5L * (kLog2PiL + std::log(static_cast<long double>(n))) + stirling_error(n));
  };
  for (count_t v : r) add(v, 1);
  for (count_t v : c) add(v, 1);
  add(N, -1);
  const long double dN = static_cast<long double>(N);
  long double dev = 0;
  InterruptPoll poll;
  for (int j = 0; j < cols; ++j)
    for (int g = 0; g < rows; ++g, poll.tick()) {
      const count_t v = x[static_cast<std::size_t>(j) * static_cast<std::size_t>(rows) + static_cast<std::size_t>(g)];
      add(v, -1);
      const count_t rg = r[static_cast<std::size_t>(g)], cj = c[static_cast<std::size_t>(j)];
      if (rg == 0 || cj == 0) continue;  // then v = 0 and its expectation 0
      const long double xN = static_cast<long double>(v) * dN,
                        rc = static_cast<long double>(rg) * static_cast<long double>(cj);
      dev += deviance(static_cast<long double>(v), (xN - rc) / dN, (xN + rc) / dN,
                      [&] { return std::log(xN / rc); });
    }
  return static_cast<double>(small - dev);
}

// log P(S = m) for a prepared design, S the sum over its classes of
// independent Binomial(N_d, p_d), p_d from the tilt `tilt_of` gives each
// class's log-odds: the product of the classes' densities at their anchors
// times the windows' sum at m relative to the anchors.
double log_point_probability(const ClassDesign& d, const std::unordered_map<double, double>& tilt_of) {
  long double v = log_window_sum(d);
  for (const OddsClass& c : d.cls) v += log_binomial_density(c.size, c.anchor, tilt_of.at(c.log_w));
  return static_cast<double>(v);
}

}  // namespace quarvel

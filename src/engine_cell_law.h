// The moments of table cells given the moments of the marked counts, shared
// by the cell-moment functions of fixed layouts and the engine's general one.
//
// Given the marked counts u_g of the groups, the marked units of group g are a
// uniformly random subset of the m marked units, and its unmarked units one of
// the P = N - m unmarked units; so x_gj is a sum of two conditionally
// independent hypergeometric counts, and the laws of total expectation and
// covariance need only E[u_g], E[u_g^2], E[u_g u_h] (and the variances and
// covariances of the u_g, which a caller may know more accurately than
// E[u_g^2] - E[u_g]^2).
#ifndef QUARVEL_CELL_LAW_H
#define QUARVEL_CELL_LAW_H

#include <cstddef>
#include <vector>

#include "engine_coefficients.h"
#include "core_interrupts.h"

namespace quarvel {

// Moments of the marked counts of `groups` groups of sizes n[]: e (means),
// f (means of the unmarked counts n - u, kept apart so that tiny ones keep
// their digits), s (raw second moments), v (variances); p and w (raw cross
// moments and covariances), row-major groups x groups.
struct GroupMoments {
  int groups = 0;
  std::vector<double> n, e, f, s, v, p, w;

  // k x k in 64-bit: 65536 groups square to 2^32
  explicit GroupMoments(int k)
      : groups(k), n(static_cast<std::size_t>(k)), e(n.size()), f(n.size()), s(n.size()),
        v(n.size()), p(n.size() * n.size()), w(n.size() * n.size()) {}
  double P(int g, int h) const { return p[at(g, h)]; }
  double W(int g, int h) const { return w[at(g, h)]; }
  std::size_t at(int g, int h) const {
    return static_cast<std::size_t>(g) * static_cast<std::size_t>(groups) + static_cast<std::size_t>(h);
  }
};

// The same moments for the unmarked counts n_g - u_g: means n_g - e_g,
// the same variances and covariances. The cells do not care which kind of
// unit is called marked, so the law of the mirrored design (marked and
// unmarked swapped in every column) gives the same cell moments; it is the
// better conditioned one when few units are unmarked, for the law's terms
// divide by the unmarked total and cancel against E[u_g^2] of size n_g^2.
inline GroupMoments mirrored(const GroupMoments& gm) {
  GroupMoments out(gm.groups);
  InterruptPoll poll;
  for (int g = 0; g < gm.groups; ++g) out.n[g] = gm.n[g], out.e[g] = gm.f[g], out.f[g] = gm.e[g];
  for (int g = 0; g < gm.groups; ++g) {
    out.v[g] = gm.v[g];
    out.s[g] = gm.v[g] + out.e[g] * out.e[g];
    for (int h = 0; h < gm.groups; ++h, poll.tick()) {
      out.w[out.at(g, h)] = gm.W(g, h);
      out.p[out.at(g, h)] = gm.W(g, h) + out.e[g] * out.e[h];
    }
  }
  return out;
}

// 0 < m < N. Per column j: a_j, b_j, the shares of column j among the marked
// and the unmarked units, and G_j, H_j, which carry the within-stratum
// hypergeometric variances; marked[j] and unmarked[j] count its units of
// each kind.
//
// With `central` (covariances and both kinds of means known to full
// relative accuracy), every covariance is formed from them alone:
//
//   Cov(x_gj, x_hk) = l_j l_k W_gh + A_gh r_j (m [j = k] - r_k) / (m^2 (m - 1))
//                                  + B_gh s_j (P [j = k] - s_k) / (P^2 (P - 1)),
//
// l_j = a_j - b_j, r and s the column's marked and unmarked units, and
// A_gh = E[u_g (m [g = h] - u_h)], B_gh = E[f_g (P [g = h] - f_h)] (f = n - u)
// from the means and W: no E[u_g^2] of size n_g^2 cancels against terms of
// that size, so entries down to 1e-300 keep their digits; gm must then hold
// every group. Otherwise the raw moments' form below (for moments summed as
// raw sums).
class BiasedCellLaw {
 public:
  BiasedCellLaw(const GroupMoments& gm, double m, double P, const double* marked,
                const double* unmarked, int cols, bool within_marked, bool within_unmarked,
                bool central = false)
      : gm_(gm), m_(m), P_(P), within_marked_(within_marked),
        within_unmarked_(within_unmarked), central_(central), a_(cols), b_(cols), G_(cols), H_(cols),
        marked_(marked, marked + cols), unmarked_(unmarked, unmarked + cols) {
    for (int j = 0; j < cols; ++j) {
      a_[j] = marked_[j] / m;
      b_[j] = unmarked_[j] / P;
      G_[j] = within_marked ? (1 - 2 * a_[j]) * marked_[j] / (m - 1) + (m / (m - 1)) * a_[j] * a_[j] : 0;
      H_[j] = within_unmarked ? (1 - 2 * b_[j]) * unmarked_[j] / (P - 1) + (P / (P - 1)) * b_[j] * b_[j] : 0;
    }
    if (central) {
      // prefix and suffix sums: every group's rest in O(groups)
      const std::size_t k = static_cast<std::size_t>(gm.groups);
      std::vector<double> pe(k + 1, 0), pf(k + 1, 0), se(k + 1, 0), sf(k + 1, 0);
      for (std::size_t g = 0; g < k; ++g) pe[g + 1] = pe[g] + gm.e[g], pf[g + 1] = pf[g] + gm.f[g];
      for (std::size_t g = k; g-- > 0;) se[g] = se[g + 1] + gm.e[g], sf[g] = sf[g + 1] + gm.f[g];
      rest_e_.resize(k);
      rest_f_.resize(k);
      for (std::size_t g = 0; g < k; ++g) rest_e_[g] = pe[g] + se[g + 1], rest_f_[g] = pf[g] + sf[g + 1];
    }
  }

  double mean(int g, int j) const { return gm_.f[g] * b_[j] + gm_.e[g] * a_[j]; }
  double variance(int g, int j) const {
    if (central_) return central_covariance(g, j, g, j);
    const double n = gm_.n[g], e = gm_.e[g], s = gm_.s[g];
    return (P_ - n + 2 * e) * n * H_[j] / P_ + (G_[j] - H_[j]) * e -
           (G_[j] / m_ + H_[j] / P_) * s + gm_.v[g] * lift(j) * lift(j);
  }
  double same_row(int g, int j, int k) const {
    if (central_) return central_covariance(g, j, g, k);
    const double n = gm_.n[g], e = gm_.e[g], s = gm_.s[g];
    double r = lift(j) * lift(k) * gm_.v[g];
    if (within_marked_) r += a_[j] * a_[k] / (m_ - 1) * (s - m_ * e);
    if (within_unmarked_) r += b_[j] * b_[k] / (P_ - 1) * (n * (n - P_) + s - (2 * n - P_) * e);
    return r;
  }
  double same_column(int j, int g, int h) const {
    if (central_) return central_covariance(g, j, h, j);
    double r = lift(j) * lift(j) * gm_.W(g, h);
    if (within_marked_) r += (marked_[j] - m_) * marked_[j] / (m_ * m_ * (m_ - 1)) * gm_.P(g, h);
    if (within_unmarked_)
      r += (unmarked_[j] - P_) * unmarked_[j] / (P_ * P_ * (P_ - 1)) * Q(g, h);
    return r;
  }
  double crossed(int g, int j, int h, int k) const {
    if (central_) return central_covariance(g, j, h, k);
    double r = lift(j) * lift(k) * gm_.W(g, h);
    if (within_marked_) r += a_[j] * a_[k] / (m_ - 1) * gm_.P(g, h);
    if (within_unmarked_) r += b_[j] * b_[k] / (P_ - 1) * Q(g, h);
    return r;
  }
  // Any pair of cells, by its kind.
  double covariance(int g, int j, int h, int k) const {
    if (g == h) return j == k ? variance(g, j) : same_row(g, j, k);
    return j == k ? same_column(j, g, h) : crossed(g, j, h, k);
  }

 private:
  double central_covariance(int g, int j, int h, int k) const {
    const double W = g == h ? gm_.v[g] : gm_.W(g, h);
    double r = lift(j) * lift(k) * W;
    if (within_marked_) {
      const double A = g == h ? gm_.e[g] * rest_e_[g] - W : -(W + gm_.e[g] * gm_.e[h]);
      r += A * (marked_[j] * ((j == k ? m_ : 0) - marked_[k]) / (m_ * m_ * (m_ - 1)));
    }
    if (within_unmarked_) {
      const double B = g == h ? gm_.f[g] * rest_f_[g] - W : -(W + gm_.f[g] * gm_.f[h]);
      r += B * (unmarked_[j] * ((j == k ? P_ : 0) - unmarked_[k]) / (P_ * P_ * (P_ - 1)));
    }
    return r;
  }
  // expected product of the unmarked counts n_g - u_g and n_h - u_h
  double Q(int g, int h) const {
    return gm_.n[g] * gm_.n[h] - gm_.n[g] * gm_.e[h] - gm_.n[h] * gm_.e[g] + gm_.P(g, h);
  }
  double lift(int j) const { return a_[j] - b_[j]; }

  const GroupMoments& gm_;
  double m_, P_;
  bool within_marked_, within_unmarked_, central_;
  // with `central`: m - E[u_g] and P - E[f_g] as sums over the other groups
  // (gm then holds every group), exact where one group holds almost all
  std::vector<double> rest_e_, rest_f_;
  std::vector<double> a_, b_, G_, H_, marked_, unmarked_;
};

// Moments of every cell of a groups x cols table whose column j holds
// col_totals[j] units, col_marked[j] of them marked, given the marked-count
// moments mm of the groups: the law of total covariance with the two
// hypergeometric splits (marked and unmarked units) inside each group
// (BiasedCellLaw above; defined in positional_cell_moments.cpp).
// mean: groups x cols, column-major; cov: (groups cols) x (groups cols),
// cells in the same column-major order. Requires agreeing margins.
struct CellMomentsK {
  std::vector<double> mean;
  std::vector<double> cov;
};
CellMomentsK cell_moments_k(const count_t* sizes, int groups,
                            const count_t* col_totals, const count_t* col_marked,
                            int cols, const MarkedMoments& mm);

}  // namespace quarvel

#endif

#include "engine_tiny_moments.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <unordered_map>
#include <vector>

#include "core_counting.h"
#include "engine_curvature.h"
#include "engine_densities.h"

namespace quarvel {

void refine_tiny_moments(const ClassDesign& d, const count_t* sizes, int groups, const double* log_w,
                         MarkedMoments& out) {
  const std::size_t D = d.cls.size();
  const count_t m = d.m;
  const std::size_t G = static_cast<std::size_t>(groups);
  const ProductPath path = d.path;
  // Means below kTinyMean: the windows drop mass of about 1e-20 relative,
  // which is all of such a mean (6.9e-27 came back as 0). As factorial
  // moments they are ratios of point probabilities, each with full relative
  // accuracy: E[u_g] = n_g p_g P(S' = m - 1) / P(S = m) with one unit of
  // group g taken out of S', and E[u_g (u_g - 1)] likewise with two, so the
  // variance E[u_g (u_g - 1)] + E[u_g] - E[u_g]^2 keeps its relative accuracy
  // too (the square is the smaller still). Other covariances keep the
  // windows' accuracy but in the case below.
  if (D >= 2 && m > 0 && m < d.N) {
    std::unordered_map<double, double> tilt_of;
    for (const OddsClass& c : d.cls) tilt_of.emplace(c.log_w, c.tilt);
    double log_total = kNegInf;
    std::vector<count_t> less(sizes, sizes + groups);
    auto log_point = [&](count_t units) {
      ClassDesign sub = make_design(less.data(), groups, units, log_w, path);
      place_windows(sub);
      return log_point_probability(sub, tilt_of);
    };
    for (std::size_t g = 0; g < G; ++g) {
      if (!(out.mean[g] < kTinyMean) || sizes[g] == 0) continue;
      if (log_total == kNegInf) log_total = log_point(m);
      const double t = tilt_of.at(log_w[g]);
      const double log_p = log_logistic(t).log_p;
      const double ng = static_cast<double>(sizes[g]);
      less[g] = sizes[g] - 1;
      const double e = std::exp(std::log(ng) + log_p + log_point(m - 1) - log_total);
      double f2 = 0;
      if (sizes[g] >= 2 && m >= 2) {
        less[g] = sizes[g] - 2;
        f2 = std::exp(std::log(ng) + std::log(ng - 1) + 2 * log_p + log_point(m - 2) - log_total);
      }
      less[g] = sizes[g];
      out.mean[g] = e;
      out.cov[g * G + g] = f2 + e - e * e;
    }
    // Tiny means of the unmarked units likewise: E[n_g - u_g] = n_g q_g
    // P(S' = m) / P(S = m), one unmarked unit of group g taken out of S'.
    for (std::size_t g = 0; g < G; ++g) {
      if (!(out.unmarked[g] < kTinyMean) || sizes[g] == 0) continue;
      if (log_total == kNegInf) log_total = log_point(m);
      const double t = tilt_of.at(log_w[g]);
      const double log_q = log_logistic(t).log_q;
      less[g] = sizes[g] - 1;
      out.unmarked[g] = std::exp(std::log(static_cast<double>(sizes[g])) + log_q + log_point(m) - log_total);
      less[g] = sizes[g];
    }
    // A covariance with a group of tiny mean is as small as that mean, as is
    // one between two groups nearly all marked or unmarked, and the windows
    // give those to 1e-20 absolute only (3.6e-25 came back 0). With
    // t_j = P(T = m - j), T the sum without one unit of group h and one of
    // group k, the factorial moments E[u_h u_k] = n_h n_k p_h p_k t_2 / P and
    // E[u_h] = n_h p_h (q_k t_1 + p_k t_2) / P (P = P(S = m)) give
    //
    //   Cov(u_h, u_k) = n_h n_k p_h q_h p_k q_k (t_0 t_2 - t_1^2) / P^2,
    //
    // the terms with p_h p_k cancelling exactly. What is left is T's
    // log-curvature at m - 1, expm1(log t_0 + log t_2 - 2 log t_1): from
    // log_curvature where it applies, else from the three logs, with a
    // relative error of 4e-16 / |d| for a curvature d (which is large where
    // a steep group dominates T and 1 / var(T) where wide groups do). Each
    // pair takes the formula where its bound is below the windows' 1e-20.
    auto log_q_of = [&](std::size_t g) {
      return log_logistic(tilt_of.at(log_w[g])).log_q;
    };
    auto log_p_of = [&](std::size_t g) {
      return log_logistic(tilt_of.at(log_w[g])).log_p;
    };
    // the covariance of a pair, and the bound on its error
    auto pair_covariance = [&](std::size_t h, std::size_t k, double* bound) {
      if (m - 1 > d.N - 2) {  // T cannot reach m - 1: one of u_h, u_k is fixed
        *bound = 0;
        return 0.0;
      }
      --less[h];
      --less[k];
      ClassDesign at = make_design(less.data(), groups, m - 1, log_w, path);
      place_windows(at);
      const double lt1 = log_point_probability(at, tilt_of);
      long double curve = 0;
      double curve_error = 0;
      if (!(m >= 2 && m <= d.N - 2 && log_curvature(at, m, &curve, &curve_error))) {
        const double lt0 = m <= d.N - 2 ? log_point(m) : kNegInf;
        const double lt2 = m >= 2 ? log_point(m - 2) : kNegInf;
        curve = static_cast<long double>(lt0) + lt2 - 2 * static_cast<long double>(lt1);
        curve_error = 4e-16;
      }
      less[h] = sizes[h];
      less[k] = sizes[k];
      if (lt1 == kNegInf) {  // m - 1 out of T's reach
        *bound = 0;
        return 0.0;
      }
      const double c = std::exp(std::log(static_cast<double>(sizes[h])) +
                                std::log(static_cast<double>(sizes[k])) + log_p_of(h) +
                                log_q_of(h) + log_p_of(k) + log_q_of(k) + 2 * lt1 -
                                2 * log_total) *
                       static_cast<double>(std::expm1(curve));
      *bound = std::fabs(c) * (4e-16 + curve_error * (1 + 1 / std::fabs(static_cast<double>(curve))));
      return c;
    };
    if (G <= kTinyPairGroups)
      for (std::size_t h = 0; h < G; ++h)
        for (std::size_t k = h + 1; k < G; ++k) {
          if (sizes[h] == 0 || sizes[k] == 0 ||
              !(std::min(out.mean[h], out.mean[k]) < kTinyMean ||
                std::fabs(out.cov[h * G + k]) < kTinyMean))
            continue;
          if (log_total == kNegInf) log_total = log_point(m);
          double bound = 0;
          const double c = pair_covariance(h, k, &bound);
          if (bound < 1e-20 + 1e-15 * std::fabs(out.cov[h * G + k]))
            out.cov[h * G + k] = out.cov[k * G + h] = c;
        }
    // One group holding almost every mark, the others' means all tiny: its
    // variance is that of the others' sum, 1e-13 or less, which the windows
    // give only to 1e-20 absolute. The others' covariances come from the
    // formula above, so the sums below keep the relative accuracy of the
    // variances.
    std::size_t top = 0;
    double rest = 0;
    for (std::size_t g = 0; g < G; ++g)
      if (out.mean[g] > out.mean[top]) top = g;
    for (std::size_t g = 0; g < G; ++g)
      if (g != top) rest += out.mean[g];
    if (log_total != kNegInf && rest < kTinyMean && G <= kTinyPairGroups) {
      for (std::size_t h = 0; h < G; ++h)
        for (std::size_t k = h + 1; k < G; ++k) {
          if (h == top || k == top || sizes[h] == 0 || sizes[k] == 0) continue;
          double bound = 0;
          out.cov[h * G + k] = out.cov[k * G + h] = pair_covariance(h, k, &bound);
        }
      // u_top = m - (the others' sum): its row is minus the sum of theirs
      double var_top = 0;
      for (std::size_t h = 0; h < G; ++h) {
        if (h == top) continue;
        double row = 0;
        for (std::size_t k = 0; k < G; ++k)
          if (k != top) row += out.cov[h * G + k];
        out.cov[h * G + top] = out.cov[top * G + h] = -row;
        var_top += row;
      }
      out.cov[top * G + top] = var_top;
    }
  }
}

}  // namespace quarvel

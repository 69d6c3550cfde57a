// The moments of the marked counts per group (marked_moments_k): the
// classes' moments from their windows, spread over each class's groups, with
// the tiny ones refined.
#include "engine_coefficients.h"

#include <cstddef>
#include <utility>
#include <vector>

#include "core_interrupts.h"
#include "engine_class_moments.h"
#include "engine_tiny_moments.h"
#include "engine_windows.h"

namespace quarvel {

namespace {

// Moments of three or more classes come from spectra (class_moments_by_spectra)
// once their windows are this wide together; below, the few products of
// short windows cost less than the transforms.
constexpr std::size_t kSpectralMomentsFromWidth = 256;

MarkedMoments marked_moments_from_windows(const count_t* sizes, int groups, count_t marked,
                                          const double* log_w, ProductPath path) {
  ClassDesign d = make_design(sizes, groups, marked, log_w, path);
  place_windows(d);
  const std::size_t D = d.cls.size();
  // every loop below grows with the classes or their windows: one poll for all
  InterruptPoll poll;
  // class moments about the anchors: mean offset and central covariance
  std::vector<double> shift(D, 0.0), cov(D * D, 0.0);
  // Three or more classes with long windows take their products from
  // spectra; short windows, two classes (one product), and the direct
  // reference take the products of windows.
  const bool long_windows = [&] {
    std::size_t width = 0;
    for (const OddsClass& c : d.cls) width += c.b.v.size();
    return width >= kSpectralMomentsFromWidth;
  }();
  const bool spectral = D >= 3 && long_windows && d.path == ProductPath::Automatic &&
                        class_moments_by_spectra(d, shift, cov);
  if (!spectral && D >= 2) class_moments_by_products(d, shift, cov);
  // The variance of the class with the widest window carries the rounding
  // of that window's spread squared, and its true spread may be far smaller
  // (1500 units whose count the others fix to a variance of 1e-3: 6e-11
  // relative). The counts sum to m, so it is minus the sum of the class's
  // covariances with the others, each <= 0 (independent log-concave counts
  // given their sum are negatively associated): a sum without cancellation,
  // whose rounding is that spread times the others' spreads.
  if (D >= 3) {
    std::size_t wide = 0;
    for (std::size_t c = 1; c < D; ++c)
      if (d.cls[c].b.v.size() > d.cls[wide].b.v.size()) wide = c;
    long double row = 0;
    for (std::size_t e = 0; e < D; ++e)
      if (e != wide) row += cov[wide * D + e];
    cov[wide * D + wide] = static_cast<double>(-row);
  }
  // groups from classes: within a class of N_d units holding k marked, group
  // g (f = n_g / N_d of the class) holds a hypergeometric share of them.
  // Indices of the groups x groups matrix in 64-bit: 65536 groups square to
  // 2^32.
  const std::size_t G = static_cast<std::size_t>(groups);
  MarkedMoments out;
  out.mean.assign(G, 0.0);
  out.unmarked.assign(G, 0.0);
  out.cov.assign(G * G, 0.0);
  std::vector<double> f(G, 0.0), within(D, 0.0);
  for (std::size_t c = 0; c < D; ++c) {
    const double Nd = static_cast<double>(d.cls[c].size);
    const double e = static_cast<double>(d.cls[c].anchor) + shift[c];
    // E[k (N_d - k)] / (N_d - 1), the scale of the within-class split
    within[c] = d.cls[c].size > 1 ? (e * (Nd - e) - cov[c * D + c]) / (Nd - 1) : 0;
  }
  for (std::size_t g = 0; g < G; ++g) {
    const int c = d.member[g];
    if (c < 0) continue;
    f[g] = static_cast<double>(sizes[g]) / static_cast<double>(d.cls[static_cast<std::size_t>(c)].size);
    out.mean[g] = f[g] * (static_cast<double>(d.cls[static_cast<std::size_t>(c)].anchor) +
                          shift[static_cast<std::size_t>(c)]);
    // from the anchor's complement, not as n_g minus the mean
    out.unmarked[g] = f[g] * (static_cast<double>(d.cls[static_cast<std::size_t>(c)].size -
                                                  d.cls[static_cast<std::size_t>(c)].anchor) -
                              shift[static_cast<std::size_t>(c)]);
  }
  for (std::size_t g = 0; g < G; ++g)
    for (std::size_t h = 0; h < G; ++h, poll.tick()) {
      const int c = d.member[g], e = d.member[h];
      if (c < 0 || e < 0) continue;
      double v = f[g] * f[h] * cov[static_cast<std::size_t>(c) * D + static_cast<std::size_t>(e)];
      if (c == e) v += (g == h ? f[g] * (1 - f[g]) : -f[g] * f[h]) * within[static_cast<std::size_t>(c)];
      out.cov[g * G + h] = v;
    }
  refine_tiny_moments(d, sizes, groups, log_w, out);
  return out;
}

}  // namespace

// With more than half the units marked, the moments come from the unmarked
// units, n_g - u_g, whose law is the same with the log-odds negated: their
// windows sit at the small counts, where the sums of offsets lose nothing
// (the variances of a 2 x C column differed by 1e-5 relative at M near N).
// The covariances are the same, and each mean is n_g minus the mirror's.
MarkedMoments marked_moments_k(const count_t* sizes, int groups, count_t marked,
                               const double* log_w, ProductPath path) {
  const ProductTablesRelease release;
  count_t N = 0;
  for (int g = 0; g < groups; ++g) N += sizes[g];
  if (2 * marked <= N) return marked_moments_from_windows(sizes, groups, marked, log_w, path);
  const std::size_t G = static_cast<std::size_t>(groups);
  std::vector<double> negated(G);
  for (std::size_t g = 0; g < G; ++g) negated[g] = -log_w[g];
  MarkedMoments mm = marked_moments_from_windows(sizes, groups, N - marked, negated.data(), path);
  std::swap(mm.mean, mm.unmarked);
  return mm;
}

}  // namespace quarvel

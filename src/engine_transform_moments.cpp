#include "engine_class_moments.h"

#include <algorithm>
#include <cstddef>

#include "core_interrupts.h"
#include "engine_products.h"

namespace quarvel {

// The same moments from spectra, for three or more classes with long
// windows. Every quantity class_moments_by_products reads is one value, at
// m, of a product of the classes' windows with one or two of them weighted
// by their offsets from the anchor, so with each window transformed once
// (plain and weighted by x - a_c and (x - a_c)^2, at one length L) each is a
// sum over the half spectrum of a pointwise product: Z = sum of all the windows'
// product, t1_c and t2_c with class c weighted, t11_ce with c and e
// weighted. Prefix and suffix products of spectra make that O(D^2 L) after
// 3 D / 2 transforms, where the products of windows took O(D^2) transforms.
//
// L exceeds the distance from m to either end of the full product's
// support, so the cyclic product at m is the linear one. The sums are
// Parseval's: each term's rounding is relative to the spectra's sizes, and
// the terms that carry the value are the low frequencies, where a product
// of bell-shaped windows' spectra is near its peak, so the values come back
// with the accuracy of the weighted sums of class_moments_by_products (the
// tests compare the two, and both with exact rationals). Each class's spectra are divided
// by the sum of its window, which every value read shares and the ratios
// below cancel, so no product of many classes overflows.
//
// Returns false, leaving shift and cov alone, where the transform would be
// longer than kSpectrumMaxLength.
bool class_moments_by_spectra(const ClassDesign& d, std::vector<double>& shift, std::vector<double>& cov) {
  const std::vector<OddsClass>& cls = d.cls;
  const std::size_t D = cls.size();
  count_t lo = 0, hi = 0;
  std::size_t widest = 0;
  for (const OddsClass& c : cls) {
    lo += c.b.lo;
    hi += c.b.hi();
    widest = std::max(widest, c.b.v.size());
  }
  const std::size_t p = static_cast<std::size_t>(d.m - lo);
  const std::size_t need = std::max<std::size_t>({widest, p + 1, static_cast<std::size_t>(hi - d.m) + 1, 2});
  std::size_t L = 2;
  while (L < need) L <<= 1;
  if (L > kSpectrumMaxLength) return false;
  InterruptPoll poll;
  const std::size_t K = L / 2 + 1;
  std::vector<Spectrum> B(D), B1(D), B2(D);
  std::vector<double> plain, once, twice, spare;
  for (std::size_t c = 0; c < D; ++c) {
    const Window& b = cls[c].b;
    plain = b.v;
    once = b.v;
    twice = b.v;
    long double total = 0;
    for (std::size_t i = 0; i < b.v.size(); ++i, poll.tick()) {
      const double off = static_cast<double>(b.lo + static_cast<count_t>(i) - cls[c].anchor);
      total += b.v[i];
      once[i] *= off;
      twice[i] *= off * off;
    }
    for (std::vector<double>* v : {&plain, &once, &twice})
      for (double& x : *v) x /= static_cast<double>(total);
    real_spectra(plain, once, L, B[c], B1[c]);
    // the squared weights in pairs of classes: one transform for two
    if (c % 2 == 0) {
      spare = twice;
      Spectrum unused;
      if (c + 1 == D) real_spectra(spare, std::vector<double>(), L, B2[c], unused);
    } else {
      real_spectra(spare, twice, L, B2[c - 1], B2[c]);
    }
  }
  // the value at m of the sequence whose half spectrum is x * y * z: the
  // phase that moves index p to 0 rides on the suffix products below
  auto value3 = [&](const Spectrum& x, const Spectrum& y, const Spectrum& z) {
    auto term = [&](std::size_t k) {
      const double xr = x.re[k] * y.re[k] - x.im[k] * y.im[k];
      const double xi = x.re[k] * y.im[k] + x.im[k] * y.re[k];
      return xr * z.re[k] - xi * z.im[k];
    };
    // four running sums: independent additions run side by side, and each
    // sums a quarter of the terms
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    std::size_t k = 1;
    for (; k + 4 < K; k += 4) {
      s0 += term(k);
      s1 += term(k + 1);
      s2 += term(k + 2);
      s3 += term(k + 3);
    }
    for (; k + 1 < K; ++k) s0 += term(k);
    poll.tick();
    // the terms of 0 and L / 2 appear once in the full spectrum, the others
    // with their conjugates
    const long double sum = static_cast<long double>(term(0)) + term(K - 1) +
                            2 * ((static_cast<long double>(s0) + s1) + (static_cast<long double>(s2) + s3));
    return sum / static_cast<long double>(L);
  };
  auto times = [&](Spectrum& x, const Spectrum& y) {
    for (std::size_t k = 0; k < K; ++k) {
      const double r = x.re[k] * y.re[k] - x.im[k] * y.im[k];
      x.im[k] = x.re[k] * y.im[k] + x.im[k] * y.re[k];
      x.re[k] = r;
    }
    poll.tick();
  };
  // suffix[c] = B_c ... B_(D-1) times the phase; suffix[D] the phase alone
  std::vector<Spectrum> suffix(D + 1);
  suffix[D] = phase(p, L);
  for (std::size_t c = D; c-- > 0;) {
    suffix[c] = suffix[c + 1];
    times(suffix[c], B[c]);
  }
  Spectrum one;
  one.re.assign(K, 1.0);
  one.im.assign(K, 0.0);
  const long double Z = value3(one, one, suffix[0]);
  Spectrum prefix = one, rest, q;  // prefix = B_0 ... B_(c-1)
  std::vector<long double> t1(D);
  for (std::size_t c = 0; c < D; ++c) {
    rest = prefix;
    times(rest, suffix[c + 1]);
    t1[c] = value3(B1[c], rest, one);
    const long double t2 = value3(B2[c], rest, one);
    const long double mu = t1[c] / Z;
    shift[c] = static_cast<double>(mu);
    cov[c * D + c] = static_cast<double>(t2 / Z - mu * mu);
    times(prefix, B[c]);
  }
  prefix = one;
  for (std::size_t c = 0; c + 1 < D; ++c) {
    q = prefix;
    times(q, B1[c]);  // B_0 ... B_(c-1) with class c weighted
    for (std::size_t e = c + 1; e < D; ++e) {
      const long double t11 = value3(q, B1[e], suffix[e + 1]);
      cov[c * D + e] = cov[e * D + c] = static_cast<double>(t11 / Z - (t1[c] / Z) * (t1[e] / Z));
      if (e + 1 < D) times(q, B[e]);
    }
    times(prefix, B[c]);
  }
  return true;
}

}  // namespace quarvel

#include "engine_class_moments.h"

#include "core_interrupts.h"

namespace quarvel {

// The moments of the classes' marked counts k_d about their anchors, from
// leave-one-out and leave-two-out products. A class's mean and variance are
// sums over its window of b_c(x) R_c(m - x), R_c the product of every other
// class's window; with prefix products P_i = b_0 ... b_i and suffix products
// S_i = b_i ... b_(D-1), R_c = P_(c-1) S_(c+1). A pair's cross moment is the
// value at m of the product with both classes' windows weighted by their
// offsets: for each c, the prefix products with b_c weighted extend one
// class at a time, and each e > c takes its leave-e-out product from them
// and S_(e+1), and weights b_e in the last sum. That is O(D^2) products of
// windows instead of a convolution of D - 2 windows for each of the D^2 / 2
// pairs.
//
// The weight inside the products is the offset from the window's low end,
// x - lo_c >= 0, not from the anchor: a product of positive bell-shaped
// sequences peaks near the product of their Euclidean norms, so the FFT's
// rounding stays relative to the values read, where signed weights cancel
// against a much wider factor and leave the rounding as large as the result
// (and the peak test in multiply would send them to the direct sum). The
// anchor's offset comes back exactly: E[(k_c - lo_c)(k_e - a_e)] is the
// covariance plus (a_c - lo_c + shift_c) shift_e, |shift_e| < 1, which
// costs at most a factor W_c / (sd_c sd_e |rho|) of the last bits.
//
// The weighted prefix products are scaled by exactly the factors of the
// plain ones, so a cross moment and the constant it is divided by (the
// same leave-e-out sum, unweighted) share one scale and no log of a scale
// enters their ratio. shift[c] = E[k_c] - a_c; cov is D x D, central.
void class_moments_by_products(const ClassDesign& d, std::vector<double>& shift, std::vector<double>& cov) {
  const std::vector<OddsClass>& cls = d.cls;
  const std::size_t D = cls.size();
  const count_t m = d.m;
  InterruptPoll poll;
  // the extent the classes after i (before i) can add: after_*[i] sums
  // classes i .. D - 1, before_*[i] classes 0 .. i - 1
  std::vector<count_t> after_lo(D + 1, 0), after_hi(D + 1, 0), before_lo(D + 1, 0), before_hi(D + 1, 0);
  for (std::size_t i = D; i-- > 0;) {
    after_lo[i] = after_lo[i + 1] + cls[i].b.lo;
    after_hi[i] = after_hi[i + 1] + cls[i].b.hi();
  }
  for (std::size_t i = 0; i < D; ++i) {
    before_lo[i + 1] = before_lo[i] + cls[i].b.lo;
    before_hi[i + 1] = before_hi[i] + cls[i].b.hi();
  }
  const Window unit = unit_window();
  // prefix[i] on the range the classes after i can complete to m, suffix[i]
  // on the range those before i can; ptop[i] the scaling of prefix step i
  std::vector<Window> prefix(D), suffix(D);
  std::vector<double> ptop(D, 1.0);
  for (std::size_t i = 0; i + 1 < D; ++i)
    prefix[i] = scaled_product(i == 0 ? unit : prefix[i - 1], cls[i].b, m - after_hi[i + 1],
                               m - after_lo[i + 1], d.cut, d.path, &ptop[i]);
  for (std::size_t i = D; i-- > 1;)
    suffix[i] = scaled_product(cls[i].b, i + 1 == D ? unit : suffix[i + 1], m - before_hi[i],
                               m - before_lo[i], d.cut, d.path);
  // R_c on [m - hi_c, m - lo_c], and the constant s0 it gives (in R_c's scale)
  auto leave_out = [&](std::size_t c) {
    return multiply(c == 0 ? unit : prefix[c - 1], c + 1 == D ? unit : suffix[c + 1],
                    m - cls[c].b.hi(), m - cls[c].b.lo, d.path);
  };
  std::vector<long double> s0(D, 0);
  for (std::size_t c = 0; c < D; ++c) {
    const OddsClass& k = cls[c];
    const Window rest = leave_out(c);
    long double t0 = 0, t1 = 0, t2 = 0;
    for (count_t x = k.b.lo; x <= k.b.hi(); ++x, poll.tick()) {
      const long double t = static_cast<long double>(k.b.v[static_cast<std::size_t>(x - k.b.lo)]) *
                            window_at(rest, m - x);
      const long double off = static_cast<long double>(x - k.anchor);
      t0 += t;
      t1 += t * off;
      t2 += t * off * off;
    }
    const long double mu = t1 / t0;
    s0[c] = t0;
    shift[c] = static_cast<double>(mu);
    cov[c * D + c] = static_cast<double>(t2 / t0 - mu * mu);
  }
  if (D == 2) {
    cov[1] = cov[2] = -cov[0];  // k_2 = m - k_1
    return;
  }
  for (std::size_t c = 0; c + 1 < D; ++c) {
    const OddsClass& kc = cls[c];
    Window weighted = kc.b;
    for (count_t x = kc.b.lo; x <= kc.b.hi(); ++x)
      weighted.v[static_cast<std::size_t>(x - kc.b.lo)] *= static_cast<double>(x - kc.b.lo);
    // q: P_c with b_c weighted, in the scale of P_c
    Window q = multiply(c == 0 ? unit : prefix[c - 1], weighted, m - after_hi[c + 1], m - after_lo[c + 1], d.path);
    for (double& x : q.v) x /= ptop[c];
    for (std::size_t e = c + 1; e < D; ++e) {
      const OddsClass& ke = cls[e];
      // the leave-e-out product with b_c weighted, in the scale of R_e
      const Window v = multiply(q, e + 1 == D ? unit : suffix[e + 1], m - ke.b.hi(), m - ke.b.lo, d.path);
      long double s11 = 0;
      for (count_t y = ke.b.lo; y <= ke.b.hi(); ++y, poll.tick())
        s11 += static_cast<long double>(ke.b.v[static_cast<std::size_t>(y - ke.b.lo)]) *
               window_at(v, m - y) * static_cast<long double>(y - ke.anchor);
      const long double from_low = static_cast<long double>(kc.anchor - kc.b.lo) + shift[c];
      cov[c * D + e] = cov[e * D + c] = static_cast<double>(s11 / s0[e] - from_low * shift[e]);
      if (e + 1 < D) {
        q = multiply(q, ke.b, m - after_hi[e + 1], m - after_lo[e + 1], d.path);
        for (double& x : q.v) x /= ptop[e];
      }
    }
  }
}

}  // namespace quarvel

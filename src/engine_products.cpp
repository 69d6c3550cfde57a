// Products of windows (see engine_products.h): direct sums and a radix-2 transform.
#include "engine_products.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "core_interrupts.h"

namespace quarvel {

namespace {

// Both factors at least this wide before the transform is considered: below
// it the direct sum costs a few thousand operations, less than setting up
// the transform.
constexpr std::size_t kTransformMinWidth = 48;

// The transform replaces the direct sum when the latter's multiply-adds
// exceed this many times L log2 L (two complex transforms of length L cost
// about 10 L log2 L flops, each multiply-add of the direct sum is done in
// long double).
constexpr double kTransformCostRatio = 3;

// The transform's rounding of each coefficient is about DBL_EPSILON
// sqrt(log2 L) |a|_2 |b|_2 (Euclidean norms), whatever the coefficient's
// size. For two positive bell-shaped windows the product's peak is close to
// |a|_2 |b|_2, so that is rounding relative to the peak; a product with
// cancellation (an offset-weighted window against a much wider or much
// narrower one) has a peak far below it, and the rounding would swamp the
// values read. The transform's result is kept only when the largest
// coefficient in the range asked for is at least this share of
// |a|_2 |b|_2; otherwise the direct sum is done instead.
constexpr double kTransformPeakShare = 0.25;

constexpr double kTwoPi = 6.283185307179586476925286766559;

// Transforms up to this length keep their work arrays between calls (4 MB
// at most); longer ones allocate their own.
constexpr std::size_t kCachedLength = std::size_t(1) << 16;

// The twiddle table is shared by the transforms up to this length (16 MB):
// the windows of classes of a billion units need transforms of 2^19 to 2^20,
// and their 10^6 sines and cosines cost as much as a transform ...
constexpr std::size_t kCachedTwiddles = std::size_t(1) << 20;
// ... and kept between calls up to this one (1 MB, the longest transform
// of the moments' spectra): a longer table lives only while the calls of
// the engine need it, and the first call that does not releases it.
constexpr std::size_t kKeptTwiddles = std::size_t(1) << 16;

// Twiddle factors of every stage of a transform, each from its own cos and
// sin (a recurrence would accumulate rounding along the table): the stage
// that joins halves of length h reads exp(-i pi j / h), j < h, at
// re[h + j], im[h + j], so each stage reads its factors in order, and the
// table of length L holds those of every shorter transform too.
//
// Only the last stage takes sines and cosines: entry j of stage h is entry
// j L / (2 h) of the last, whose angle is the same quotient with numerator
// and denominator scaled by a power of two, so the same double.
struct Twiddles {
  std::size_t length = 1;
  std::vector<double> re{0.0}, im{0.0};
  void grow(std::size_t L) {
    if (length >= L) return;
    re.resize(L);
    im.resize(L);
    const std::size_t last = L / 2;
    for (std::size_t j = 0; j < last; ++j) {
      const double angle = kTwoPi * static_cast<double>(j) / static_cast<double>(2 * last);
      re[last + j] = std::cos(angle);
      im[last + j] = -std::sin(angle);
    }
    for (std::size_t h = length; h < last; h <<= 1)
      for (std::size_t j = 0, stride = last / h; j < h; ++j) {
        re[h + j] = re[last + j * stride];
        im[h + j] = im[last + j * stride];
      }
    length = L;
  }
};

// In-place transform of the first L entries of (re, im), L a power of two;
// the inverse is unnormalised (the caller divides by L).
void transform(double* re, double* im, std::size_t L, const Twiddles& tw, bool inverse) {
  for (std::size_t i = 1, j = 0; i < L; ++i) {
    std::size_t bit = L >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  const double sign = inverse ? -1 : 1;
  InterruptPoll poll;
  for (std::size_t half = 1; half < L; half <<= 1) {
    const double* wre = tw.re.data() + half;
    const double* wim = tw.im.data() + half;
    for (std::size_t i = 0; i < L; i += 2 * half) {
      poll.tick();
      double* pr = re + i;
      double* pi = im + i;
      double* qr = pr + half;
      double* qi = pi + half;
      for (std::size_t j = 0; j < half; ++j) {
        const double wr = wre[j], wi = sign * wim[j];
        const double xr = qr[j] * wr - qi[j] * wi, xi = qr[j] * wi + qi[j] * wr;
        qr[j] = pr[j] - xr;
        qi[j] = pi[j] - xi;
        pr[j] += xr;
        pi[j] += xi;
      }
    }
  }
}

// The Euclidean norm of a sequence, summed in long double.
double euclidean_norm(const std::vector<double>& v) {
  long double sum = 0;
  for (double x : v) sum += static_cast<long double>(x) * x;
  return static_cast<double>(std::sqrt(sum));
}

Twiddles& twiddle_table() {
  static thread_local Twiddles table;
  return table;
}

// The calls of the engine under way (held by ProductTablesRelease), and
// whether one of them took a table longer than kKeptTwiddles.
struct TableUse {
  int depth = 0;
  bool long_table = false;
};
TableUse& table_use() {
  static thread_local TableUse use;
  return use;
}

// The shared table of roots, grown to at least L (L <= kCachedTwiddles).
// Each entry depends only on its own stage and index, so a table released
// and grown again holds the same bits.
const Twiddles& cached_twiddles(std::size_t L) {
  if (L > kKeptTwiddles) table_use().long_table = true;
  Twiddles& table = twiddle_table();
  table.grow(L);
  return table;
}

// The four work arrays of one product.
struct Workspace {
  std::vector<double> re, im, cre, cim;
  void size(std::size_t L) {
    for (std::vector<double>* v : {&re, &im, &cre, &cim}) v->assign(L, 0.0);
  }
};

// The product of two real sequences on indices [r0, r1] of the full
// product (0-based, n = a.size() + b.size() - 1 entries), by one forward
// transform of a + i b and one inverse: with Z the transform of a + i b,
// the transforms of a and b are (Z_k + conj Z_-k) / 2 and
// (Z_k - conj Z_-k) / (2i), so that of their product is
// (Z_k^2 - conj(Z_-k)^2) / (4i). That difference cancels |A|^2 + |B|^2
// down to |A B|, so both are first scaled to the same Euclidean norm
// (unequal norms, as of an offset-weighted window against a plain one, lost
// a factor of their ratio: 7e-14 of the peak).
//
// A cyclic product of length L adds to entry x the entries x +- L; none
// exists for x in [r0, r1] once L > max(r1, n - 1 - r0), so a range in the
// middle of the product needs a transform of about 1.5 times its factors'
// width instead of twice.
std::vector<double> transform_product(const std::vector<double>& a, const std::vector<double>& b,
                                      double norm_a, double norm_b, std::size_t r0, std::size_t r1) {
  const std::size_t n = a.size() + b.size() - 1;
  const std::size_t need = std::max({r1 + 1, n - r0, a.size(), b.size()});
  std::size_t L = 1;
  while (L < need) L <<= 1;
  static thread_local Workspace cached;
  Workspace own;
  Workspace& w = L <= kCachedLength ? cached : own;
  w.size(L);
  Twiddles own_twiddles;
  if (L > kCachedTwiddles) own_twiddles.grow(L);
  const Twiddles& tw = L <= kCachedTwiddles ? cached_twiddles(L) : own_twiddles;
  double *re = w.re.data(), *im = w.im.data(), *cre = w.cre.data(), *cim = w.cim.data();
  for (std::size_t i = 0; i < a.size(); ++i) re[i] = a[i] / norm_a;
  for (std::size_t i = 0; i < b.size(); ++i) im[i] = b[i] / norm_b;
  transform(re, im, L, tw, false);
  for (std::size_t k = 0; k < L; ++k) {
    const std::size_t r = (L - k) & (L - 1);
    // Z_k^2 - conj(Z_-k)^2
    const double zr = re[k], zi = im[k], yr = re[r], yi = -im[r];
    const double dr = (zr * zr - zi * zi) - (yr * yr - yi * yi);
    const double di = 2 * (zr * zi - yr * yi);
    // divided by 4i: (dr + i di) / (4i) = (di - i dr) / 4
    cre[k] = di / 4;
    cim[k] = -dr / 4;
  }
  transform(cre, cim, L, tw, true);
  const double back = norm_a * norm_b / static_cast<double>(L);
  std::vector<double> out(r1 - r0 + 1);
  for (std::size_t x = r0; x <= r1; ++x) out[x - r0] = cre[x & (L - 1)] * back;
  return out;
}

// A narrow window against one this many times wider is multiplied in blocks
// of the wide one (blocked_product).
constexpr std::size_t kBlockWidthRatio = 16;


// The product of a narrow window and a much wider one, both nonnegative, on
// [c.lo, hi], by transforms of the narrow one against blocks of the wide
// one, added where they overlap. A transform of the whole pair rounds
// relative to |a|_2 |b|_2, far above the product's peak when the widths
// differ (the peak is about sqrt(narrow / wide) of it), so the whole product
// went to the direct sum, narrow width times wide width multiply-adds (1e10
// for a class of 1e5 units beside one of 1e9). Over a block as wide as the
// narrow window the wide factor is nearly flat, so the block's product peaks
// near 0.4 of its norms (a window spans about 23 sd) and its rounding is
// relative to the values it adds; a block that fails that test (far out in
// a wide factor that falls steeply) is summed directly. Returns false, leaving c alone,
// where a factor has a negative entry.
bool blocked_product(const Window& a, const Window& b, Window& c, count_t hi) {
  const bool a_narrow = a.v.size() <= b.v.size();
  const Window& n = a_narrow ? a : b;
  const Window& w = a_narrow ? b : a;
  for (const Window* f : {&n, &w})
    for (double x : f->v)
      if (x < 0) return false;
  const count_t lo = c.lo;
  std::vector<double> out(static_cast<std::size_t>(hi - lo + 1), 0.0);
  const double norm_n = euclidean_norm(n.v);
  const std::size_t block = n.v.size();
  InterruptPoll poll;
  std::vector<double> piece;
  for (std::size_t start = 0; start < w.v.size(); start += block) {
    // the block's products reach [n.lo + w.lo + start, ... + len + n - 2]
    const std::size_t len = std::min(block, w.v.size() - start);
    const count_t first = n.lo + w.lo + static_cast<count_t>(start);
    const count_t last = first + static_cast<count_t>(len + n.v.size()) - 2;
    if (last < lo || first > hi) continue;
    piece.assign(w.v.begin() + static_cast<std::ptrdiff_t>(start),
                 w.v.begin() + static_cast<std::ptrdiff_t>(start + len));
    const double norm_w = euclidean_norm(piece);
    if (!(norm_w > 0)) continue;
    const count_t from = std::max(first, lo), to = std::min(last, hi);
    std::vector<double> part;
    bool direct = piece.size() < kTransformMinWidth;
    if (!direct) {
      part = transform_product(n.v, piece, norm_n, norm_w, static_cast<std::size_t>(from - first),
                               static_cast<std::size_t>(to - first));
      double peak = 0;
      for (double x : part) peak = std::max(peak, x);
      direct = peak < kTransformPeakShare * norm_n * norm_w;
      // entries below the block's rounding are its noise: the neighbouring
      // block, or nothing, holds their mass
      for (double& x : part)
        if (x <= DBL_EPSILON * norm_n * norm_w) x = 0;
    }
    if (direct) {
      part.assign(static_cast<std::size_t>(to - from + 1), 0.0);
      for (count_t x = from; x <= to; ++x) {
        // x = y + z, y in n, z in the block
        const count_t zlo = std::max<count_t>(0, x - first - static_cast<count_t>(n.v.size()) + 1);
        const count_t zhi = std::min<count_t>(static_cast<count_t>(len) - 1, x - first);
        long double acc = 0;
        for (count_t z = zlo; z <= zhi; ++z)
          acc += static_cast<long double>(n.v[static_cast<std::size_t>(x - first - z)]) *
                 piece[static_cast<std::size_t>(z)];
        part[static_cast<std::size_t>(x - from)] = static_cast<double>(acc);
        poll.tick();
      }
    }
    poll.tick();
    for (count_t x = from; x <= to; ++x)
      out[static_cast<std::size_t>(x - lo)] += part[static_cast<std::size_t>(x - from)];
  }
  std::size_t begin = 0, end = out.size();
  while (begin < end && out[begin] == 0) ++begin;
  while (end > begin && out[end - 1] == 0) --end;
  c.lo = lo + static_cast<count_t>(begin);
  c.v.assign(out.begin() + static_cast<std::ptrdiff_t>(begin), out.begin() + static_cast<std::ptrdiff_t>(end));
  return true;
}

}  // namespace

void real_spectra(const std::vector<double>& f, const std::vector<double>& g, std::size_t L,
                  Spectrum& F, Spectrum& G) {
  // scaled to one Euclidean norm before packing, as in transform_product:
  // the separation below cancels |F|^2 + |G|^2 down to each
  // an empty or all-zero sequence keeps the scale 1
  double nf = euclidean_norm(f), ng = euclidean_norm(g);
  if (!(nf > 0)) nf = 1;
  if (!(ng > 0)) ng = 1;
  static thread_local std::vector<double> re, im;
  re.assign(L, 0.0);
  im.assign(L, 0.0);
  for (std::size_t i = 0; i < f.size(); ++i) re[i] = f[i] / nf;
  for (std::size_t i = 0; i < g.size(); ++i) im[i] = g[i] / ng;
  transform(re.data(), im.data(), L, cached_twiddles(L), false);
  const std::size_t K = L / 2 + 1;
  for (Spectrum* s : {&F, &G}) {
    s->re.resize(K);
    s->im.resize(K);
  }
  // with Z the transform of f + i g: F_k = (Z_k + conj Z_-k) / 2 and
  // G_k = (Z_k - conj Z_-k) / (2i)
  for (std::size_t k = 0; k < K; ++k) {
    const std::size_t r = (L - k) & (L - 1);
    F.re[k] = (re[k] + re[r]) / 2 * nf;
    F.im[k] = (im[k] - im[r]) / 2 * nf;
    G.re[k] = (im[k] + im[r]) / 2 * ng;
    G.im[k] = (re[r] - re[k]) / 2 * ng;
  }
}

Spectrum phase(std::size_t p, std::size_t L) {
  const Twiddles& tw = cached_twiddles(L);
  const std::size_t half = L / 2, K = L / 2 + 1;
  Spectrum s;
  s.re.resize(K);
  s.im.resize(K);
  for (std::size_t k = 0; k < K; ++k) {
    // the table holds exp(-2 pi i j / L) at half + j for j < L / 2, and
    // the second half of the circle is its negation
    const std::size_t j = (k * p) & (L - 1);
    const double sign = j < half ? 1 : -1;
    const std::size_t at = half + (j < half ? j : j - half);
    s.re[k] = sign * tw.re[at];
    s.im[k] = -sign * tw.im[at];
  }
  return s;
}

ProductTablesRelease::ProductTablesRelease() {
  TableUse& use = table_use();
  if (use.depth++ == 0) use.long_table = false;
}

ProductTablesRelease::~ProductTablesRelease() {
  TableUse& use = table_use();
  if (--use.depth > 0 || use.long_table) return;
  Twiddles& table = twiddle_table();
  if (table.length > kKeptTwiddles) table = Twiddles();
}

Window multiply(const Window& a, const Window& b, count_t out_lo, count_t out_hi, ProductPath path) {
  Window c;
  c.log_scale = a.log_scale + b.log_scale;
  if (a.v.empty() || b.v.empty()) {
    c.lo = out_lo;
    return c;
  }
  const count_t lo = std::max(a.lo + b.lo, out_lo), hi = std::min(a.hi() + b.hi(), out_hi);
  c.lo = lo;
  if (hi < lo) return c;
  const std::size_t na = a.v.size(), nb = b.v.size();
  const double outputs = static_cast<double>(hi - lo + 1);
  const double direct_cost = outputs * static_cast<double>(std::min(na, nb));
  const double L = std::exp2(std::ceil(std::log2(static_cast<double>(na + nb - 1) * 0.75)));
  if (path == ProductPath::Automatic && std::min(na, nb) >= kTransformMinWidth &&
      std::max(na, nb) >= kBlockWidthRatio * std::min(na, nb) &&
      direct_cost > kTransformCostRatio * L * std::log2(L) && blocked_product(a, b, c, hi))
    return c;
  if (path == ProductPath::Automatic && std::min(na, nb) >= kTransformMinWidth &&
      direct_cost > kTransformCostRatio * L * std::log2(L)) {
    const double norm_a = euclidean_norm(a.v), norm_b = euclidean_norm(b.v);
    const double scale = norm_a * norm_b;
    const count_t base = a.lo + b.lo;
    // the range asked for, as indices of the product: `part` holds it only
    const std::vector<double> part = transform_product(a.v, b.v, norm_a, norm_b,
                                                       static_cast<std::size_t>(lo - base),
                                                       static_cast<std::size_t>(hi - base));
    auto full_at = [&](count_t x) { return part[static_cast<std::size_t>(x - lo)]; };
    double peak = 0;
    for (double x : part) peak = std::max(peak, std::fabs(x));
    if (peak >= kTransformPeakShare * scale) {
      // the ends below the rounding are noise (and would otherwise keep
      // the product as wide as the sum of its factors)
      const double floor = DBL_EPSILON * scale;
      count_t first = lo, last = hi;
      while (first < last && std::fabs(full_at(first)) <= floor) ++first;
      while (last > first && std::fabs(full_at(last)) <= floor) --last;
      c.lo = first;
      c.v.assign(part.begin() + (first - lo), part.begin() + (last - lo) + 1);
      return c;
    }
  }
  InterruptPoll poll;
  c.v.assign(static_cast<std::size_t>(hi - lo + 1), 0.0);
  for (count_t x = lo; x <= hi; ++x) {
    // x = y + z, y in a, z in b
    const count_t zlo = std::max(b.lo, x - a.hi()), zhi = std::min(b.hi(), x - a.lo);
    long double acc = 0;
    for (count_t z = zlo; z <= zhi; ++z, poll.tick())
      acc += static_cast<long double>(a.v[static_cast<std::size_t>(x - z - a.lo)]) *
             b.v[static_cast<std::size_t>(z - b.lo)];
    c.v[static_cast<std::size_t>(x - lo)] = static_cast<double>(acc);
  }
  return c;
}

}  // namespace quarvel

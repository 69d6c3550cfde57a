// Means, variances and covariances of the free cells of an R x C table: the
// law of engine_cell_law.h applied to the log-space moments of the marked counts for
// R groups (the engine's covariances when it served them), and the same law
// for the engine's tables of any size (cell_moments_k).
#include <algorithm>
#include <utility>
#include <vector>

#include "engine_cell_law.h"
#include "positional_families.h"
#include "positional_moments.h"

namespace quarvel {

namespace {

// The positional cell-moment layouts: up to 4 rows (four_by_two), 5 columns.
constexpr int kMaxRows = kMaxCellMomentRows;
constexpr int kMaxCols = kMaxLayoutCols;

// One layout: sizes n[0 .. rows-1] (the last is only handed on to the
// marked-count moments), column totals c[] and marked units per column
// marked[] (the last total is read only by the central 2 x 2 variance).
struct CellDesign {
  int rows, cols;
  count_t n[kMaxRows];
  count_t c[kMaxCols];
  count_t marked[kMaxCols];
  count_t N;
  // The 2 x 2 member forms its central variance from the margins it is
  // given (n2 and c2) instead of N - n1 and N - c1.
  bool central_from_given_margins = false;
};

// Writes the moments of the free cells (rows and columns but the last), row
// by row, in the slot layout; `law` gives each moment of cells (g, j).
template <class Law>
std::vector<double> write_cells(const CellDesign& d, const Law& law) {
  const int width = d.cols - 1;
  const SlotLayout s{(d.rows - 1) * width};
  std::vector<double> out(static_cast<std::size_t>(s.size()));
  for (int p = 0; p < s.items; ++p) {
    const int g = p / width, j = p % width;
    out[s.first(p)] = law.mean(g, j);
    out[s.second(p)] = law.variance(g, j);
    for (int q = p + 1; q < s.items; ++q) {
      const int h = q / width, k = q % width;
      out[s.pair(p, q)] = g == h   ? law.same_row(g, j, k)
                          : j == k ? law.same_column(j, g, h)
                                   : law.crossed(g, j, h, k);
    }
  }
  return out;
}

// No marked unit, or only marked ones: the marks carry no information and
// the cells follow the central multivariate hypergeometric law.
struct CentralLaw {
  double n[kMaxRows], rest_n[kMaxRows], c[kMaxCols], rest_c[kMaxCols], N, D;

  explicit CentralLaw(const CellDesign& d) : N(static_cast<double>(d.N)) {
    D = N * N * (N - 1);  // N = 1 divides by zero: NaN (co)variances
    for (int g = 0; g < d.rows - 1; ++g) {
      n[g] = static_cast<double>(d.n[g]);
      rest_n[g] = d.central_from_given_margins ? static_cast<double>(d.n[d.rows - 1]) : N - n[g];
    }
    for (int j = 0; j < d.cols - 1; ++j) {
      c[j] = static_cast<double>(d.c[j]);
      rest_c[j] = d.central_from_given_margins ? static_cast<double>(d.c[d.cols - 1]) : N - c[j];
    }
  }
  double mean(int g, int j) const { return n[g] * c[j] / N; }
  double variance(int g, int j) const { return n[g] * rest_n[g] * c[j] * rest_c[j] / D; }
  double same_row(int g, int j, int k) const { return -n[g] * rest_n[g] * c[j] * c[k] / D; }
  double same_column(int j, int g, int h) const { return -n[g] * n[h] * c[j] * rest_c[j] / D; }
  double crossed(int g, int j, int h, int k) const { return n[g] * n[h] * c[j] * c[k] / D; }
};

// The moments of the marked counts of the free rows: from the engine's means
// and covariances when it served the call, else from the raw moments of the
// enumeration (variances as s_g - e_g^2).
GroupMoments free_row_moments(const CellDesign& d, const std::vector<double>& zu,
                              const MarkedMoments* central) {
  const SlotLayout slots{d.rows - 1};
  if (central) {
    // every row, the last included, for the central form of the law
    GroupMoments gm(d.rows);
    const std::size_t k = static_cast<std::size_t>(d.rows);
    for (std::size_t g = 0; g < k; ++g) {
      gm.n[g] = static_cast<double>(d.n[g]);
      gm.e[g] = central->mean[g];
      gm.f[g] = central->unmarked[g];
      gm.v[g] = central->cov[g * k + g];
      gm.s[g] = gm.v[g] + gm.e[g] * gm.e[g];
      for (std::size_t h = 0; h < k; ++h) {
        gm.w[g * k + h] = central->cov[g * k + h];
        gm.p[g * k + h] = gm.w[g * k + h] + gm.e[g] * central->mean[h];
      }
    }
    return gm;
  }
  GroupMoments gm(slots.items);
  const int k = slots.items;
  for (int g = 0; g < k; ++g) {
    gm.n[g] = static_cast<double>(d.n[g]);
    gm.e[g] = zu[slots.first(g)];
    gm.f[g] = gm.n[g] - gm.e[g];
    gm.s[g] = zu[slots.second(g)];
    gm.v[g] = gm.s[g] - gm.e[g] * gm.e[g];
  }
  for (int g = 0; g < k; ++g)
    for (int h = 0; h < k; ++h) {
      if (h == g) continue;
      gm.p[g * k + h] = zu[slots.pair(std::min(g, h), std::max(g, h))];
      gm.w[g * k + h] = gm.p[g * k + h] - gm.e[g] * gm.e[h];
    }
  return gm;
}

std::vector<double> cell_moments(const CellDesign& d, const LogOdds& log_odds, double scale) {
  count_t m = 0;  // 64-bit: five int columns cannot wrap it
  for (int j = 0; j < d.cols; ++j) m += d.marked[j];
  // The seam to the marked counts: always called, so that its warnings and
  // its failure surface even where the central law makes it unused.
  MarkedMoments central;
  const std::vector<double> zu = marked_moments_log(d.rows, d.n, d.N, log_odds, m, scale, &central);
  if (m == 0 || m == d.N) return write_cells(d, CentralLaw(d));
  const bool engine = !central.mean.empty();
  GroupMoments gm = free_row_moments(d, zu, engine ? &central : nullptr);
  double marked[kMaxCols], unmarked[kMaxCols];
  for (int j = 0; j < d.cols - 1; ++j) {
    marked[j] = static_cast<double>(d.marked[j]);
    unmarked[j] = static_cast<double>(d.c[j] - d.marked[j]);
  }
  // with few unmarked units the law is formed from their side (see mirrored)
  if (2 * m > d.N) {
    gm = mirrored(gm);
    std::swap(marked, unmarked);
    m = d.N - m;
  }
  return write_cells(d, BiasedCellLaw(gm, static_cast<double>(m), static_cast<double>(d.N - m),
                                      marked, unmarked, d.cols - 1, m != 1, d.N - m != 1, engine));
}

}  // namespace

// The members: the last column's total is not read (but by the 2 x 2 central
// variance); the last group's size is handed on to the marked-count moments.

std::vector<double> zr_moments_two_by_two(int n1, int n2, int c1, int c2, int N,
                                    const LogOdds& log_odds, int m1, int m2, double scale) {
  CellDesign d{2, 2, {n1, n2}, {c1, c2}, {m1, m2}, N};
  d.central_from_given_margins = true;
  return cell_moments(d, log_odds, scale);
}

std::vector<double> zr_moments_two_by_three(int n1, int n2, int c1, int c2, int /* c3: implied by N */,
                                      int N, const LogOdds& log_odds, int m1, int m2, int m3,
                                      double scale) {
  const CellDesign d{2, 3, {n1, n2}, {c1, c2, 0}, {m1, m2, m3}, N};
  return cell_moments(d, log_odds, scale);
}

std::vector<double> zr_moments_two_by_four(int n1, int n2, int c1, int c2, int c3,
                                     int /* c4: implied by N */, int N, const LogOdds& log_odds,
                                     int m1, int m2, int m3, int m4, double scale) {
  const CellDesign d{2, 4, {n1, n2}, {c1, c2, c3, 0}, {m1, m2, m3, m4}, N};
  return cell_moments(d, log_odds, scale);
}

std::vector<double> zr_moments_two_by_five(int n1, int n2, int c1, int c2, int c3, int c4,
                                     int /* c5: implied by N */, int N, const LogOdds& log_odds,
                                     int m1, int m2, int m3, int m4, int m5, double scale) {
  const CellDesign d{2, 5, {n1, n2}, {c1, c2, c3, c4, 0}, {m1, m2, m3, m4, m5}, N};
  return cell_moments(d, log_odds, scale);
}

std::vector<double> zr_moments_three_by_two(int n1, int n2, int n3, int c1, int /* c2: implied by N */,
                                      int N, const LogOdds& log_odds, int m1, int m2,
                                      double scale) {
  const CellDesign d{3, 2, {n1, n2, n3}, {c1, 0}, {m1, m2}, N};
  return cell_moments(d, log_odds, scale);
}

std::vector<double> zr_moments_three_by_three(int n1, int n2, int n3, int c1, int c2,
                                        int /* c3: implied by N */, int N,
                                        const LogOdds& log_odds, int m1, int m2, int m3,
                                        double scale) {
  const CellDesign d{3, 3, {n1, n2, n3}, {c1, c2, 0}, {m1, m2, m3}, N};
  return cell_moments(d, log_odds, scale);
}

std::vector<double> zr_moments_four_by_two(int n1, int n2, int n3, int n4, int c1,
                                     int /* c2: implied by N */, int N, const LogOdds& log_odds,
                                     int m1, int m2, double scale) {
  const CellDesign d{4, 2, {n1, n2, n3, n4}, {c1, 0}, {m1, m2}, N};
  return cell_moments(d, log_odds, scale);
}

CellMomentsK cell_moments_k(const count_t* sizes, int groups, const count_t* col_totals,
                            const count_t* col_marked, int cols, const MarkedMoments& mm) {
  count_t N = 0, m = 0;
  for (int g = 0; g < groups; ++g) N += sizes[g];
  for (int j = 0; j < cols; ++j) m += col_marked[j];
  // cell indices in 64-bit: the caller has bounded the matrices' memory, not
  // their index range in int
  const std::size_t G = static_cast<std::size_t>(groups);
  const std::size_t cells = G * static_cast<std::size_t>(cols);
  CellMomentsK out;
  out.mean.assign(cells, 0.0);
  out.cov.assign(cells * cells, 0.0);
  const double dN = static_cast<double>(N);
  auto at = [&](std::size_t p, std::size_t q) -> double& { return out.cov[p * cells + q]; };
  InterruptPoll poll;
  if (m == 0 || m == N) {
    // the marks carry no information: the central multivariate
    // hypergeometric law, Cov = n_g (N [g = h] - n_h) c_j (N [j = k] - c_k)
    // / (N^2 (N - 1)); one unit or none has no spread at all
    for (std::size_t p = 0; p < cells; ++p)
      out.mean[p] = N > 0 ? static_cast<double>(sizes[p % G]) * static_cast<double>(col_totals[p / G]) / dN : 0;
    if (N < 2) return out;
    const double D = dN * dN * (dN - 1);
    for (std::size_t p = 0; p < cells; ++p)
      for (std::size_t q = 0; q < cells; ++q, poll.tick()) {
        const std::size_t g = p % G, j = p / G, h = q % G, k = q / G;
        const double ng = static_cast<double>(sizes[g]), nh = static_cast<double>(sizes[h]);
        const double cj = static_cast<double>(col_totals[j]), ck = static_cast<double>(col_totals[k]);
        at(p, q) = ng * ((g == h ? dN : 0) - nh) * cj * ((j == k ? dN : 0) - ck) / D;
      }
    return out;
  }
  GroupMoments gm(groups);
  for (std::size_t g = 0; g < G; ++g) {
    gm.n[g] = static_cast<double>(sizes[g]);
    gm.e[g] = mm.mean[g];
    gm.f[g] = mm.unmarked.empty() ? gm.n[g] - gm.e[g] : mm.unmarked[g];
    gm.v[g] = mm.cov[g * G + g];
    gm.s[g] = gm.v[g] + gm.e[g] * gm.e[g];
    for (std::size_t h = 0; h < G; ++h, poll.tick()) {
      gm.w[g * G + h] = mm.cov[g * G + h];
      gm.p[g * G + h] = gm.w[g * G + h] + gm.e[g] * mm.mean[h];
    }
  }
  std::vector<double> mk(static_cast<std::size_t>(cols)), um(static_cast<std::size_t>(cols));
  for (int j = 0; j < cols; ++j) {
    mk[static_cast<std::size_t>(j)] = static_cast<double>(col_marked[j]);
    um[static_cast<std::size_t>(j)] = static_cast<double>(col_totals[j] - col_marked[j]);
  }
  // the law divides by the unmarked total; with few unmarked units it is
  // formed from their side (see mirrored)
  const bool mirror = 2 * m > N;
  if (mirror) {
    gm = mirrored(gm);
    std::swap(mk, um);
    m = N - m;
  }
  const BiasedCellLaw law(gm, static_cast<double>(m), static_cast<double>(N - m), mk.data(), um.data(),
                          cols, m != 1, N - m != 1, true);
  for (std::size_t p = 0; p < cells; ++p) {
    const int g = static_cast<int>(p % G), j = static_cast<int>(p / G);
    out.mean[p] = law.mean(g, j);
    for (std::size_t q = p; q < cells; ++q, poll.tick()) {
      const int h = static_cast<int>(q % G), k = static_cast<int>(q / G);
      at(p, q) = at(q, p) = law.covariance(g, j, h, k);
    }
  }
  return out;
}

}  // namespace quarvel

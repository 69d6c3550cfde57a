// An independent reference for sampled p-values under bias: unweighted draws
// from the model's exact law, written apart from the package's samplers and
// its probability engine, for bench/bench-reference.R.
//
// The model: the units of column j, m_j of them marked, go to the groups
// (row sums n_g fixed) with probability proportional to prod_g w_g^{u_g},
// u_g the marked units in group g. Summing over the assignments, the marked
// counts u have the law prod_g C(n_g, u_g) w_g^{u_g} (given sum u = M), and
// given u the marked and the unmarked units fall into the columns as two
// independent hypergeometric tables. The table's probability is
//   P(y) ~ prod_j [coef of t^{m_j} in prod_g (1 + w_g t)^{y_gj}] / prod_gj y_gj!
// (sum over the marked sub-tables, column by column), evaluated here in log
// space by a log-sum-exp convolution and kept per distinct column.
#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace {

const double kNegInf = -std::numeric_limits<double>::infinity();

double log_add(double a, double b) {
  if (a == kNegInf) return b;
  if (b == kNegInf) return a;
  return a > b ? a + std::log1p(std::exp(b - a)) : b + std::log1p(std::exp(a - b));
}

double lchoose(int n, int k) {
  return std::lgamma(n + 1.0) - std::lgamma(k + 1.0) - std::lgamma(n - k + 1.0);
}

// log of the coefficients of t^0..t^top in prod_g (1 + w_g t)^{n_g}, g in
// [from, R)
std::vector<double> log_poly(const std::vector<int>& n, const std::vector<double>& log_w,
                             int from, int top) {
  std::vector<double> p(top + 1, kNegInf);
  p[0] = 0;
  for (std::size_t g = from; g < n.size(); ++g) {
    std::vector<double> q(top + 1, kNegInf);
    for (int k = 0; k <= top; ++k)
      for (int i = 0; i <= std::min(n[g], k); ++i)
        if (p[k - i] != kNegInf) q[k] = log_add(q[k], p[k - i] + lchoose(n[g], i) + i * log_w[g]);
    p.swap(q);
  }
  return p;
}

struct Model {
  int R, C, M = 0;
  std::vector<int> rows, cols, marked;
  std::vector<double> log_w;
  std::vector<std::vector<double>> suffix;  // suffix[g][s]: log sum over u_g.. with sum s
  struct Hash {
    std::size_t operator()(const std::vector<int>& y) const {
      std::uint64_t h = 1469598103934665603ULL;
      for (int a : y) h = (h ^ static_cast<std::uint64_t>(a)) * 1099511628211ULL;
      return static_cast<std::size_t>(h);
    }
  };
  std::vector<std::unordered_map<std::vector<int>, double, Hash>> cache;
  // cdf[g][s]: the running sums of u_g's law given s marked units left for
  // the groups from g on (empty until first needed)
  std::vector<std::vector<std::vector<double>>> cdf;

  Model(Rcpp::IntegerMatrix x, Rcpp::IntegerVector mk, Rcpp::NumericVector lo)
      : R(x.nrow()), C(x.ncol()), rows(R, 0), cols(C, 0), marked(mk.begin(), mk.end()),
        log_w(lo.begin(), lo.end()), cache(C), cdf(R) {
    for (int g = 0; g < R; ++g)
      for (int j = 0; j < C; ++j) {
        rows[g] += x(g, j);
        cols[j] += x(g, j);
      }
    for (int m : marked) M += m;
    for (int g = 0; g < R; ++g) suffix.push_back(log_poly(rows, log_w, g, M));
    suffix.push_back(std::vector<double>(M + 1, kNegInf));
    suffix[R][0] = 0;
    for (int g = 0; g < R; ++g) cdf[g].resize(M + 1);
  }

  double log_column(const std::vector<int>& y, int j) {
    auto it = cache[j].find(y);
    if (it != cache[j].end()) return it->second;
    double v = log_poly(y, log_w, 0, marked[j])[marked[j]];
    for (int a : y) v -= std::lgamma(a + 1.0);
    cache[j][y] = v;
    return v;
  }

  double log_p(const std::vector<int>& y) {  // column-major, up to a constant
    double v = 0;
    std::vector<int> col(R);
    for (int j = 0; j < C; ++j) {
      for (int g = 0; g < R; ++g) col[g] = y[j * R + g];
      v += log_column(col, j);
    }
    return v;
  }

  // marked counts per group by sequential inversion
  std::vector<int> draw_u() {
    std::vector<int> u(R, 0);
    int s = M;
    for (int g = 0; g + 1 < R; ++g) {
      std::vector<double>& cum = cdf[g][s];
      const int hi = std::min(rows[g], s);
      if (cum.empty()) {
        double top = kNegInf;
        for (int a = 0; a <= hi; ++a) {
          cum.push_back(lchoose(rows[g], a) + a * log_w[g] + suffix[g + 1][s - a]);
          top = std::max(top, cum.back());
        }
        double total = 0;
        for (double& e : cum) e = total += std::exp(e - top);
      }
      const double target = R::unif_rand() * cum.back();
      const int pick = std::min<int>(
          hi, static_cast<int>(std::lower_bound(cum.begin(), cum.end(), target) - cum.begin()));
      u[g] = pick;
      s -= pick;
    }
    u[R - 1] = s;
    return u;
  }

  // a hypergeometric table with row sums r and column sums c, added into y
  void add_table(std::vector<int> r, const std::vector<int>& c, std::vector<int>& y) {
    for (int j = 0; j < C; ++j) {
      int rest = 0, place = c[j];
      for (int g = 0; g < R; ++g) rest += r[g];
      for (int g = 0; g < R; ++g) {
        rest -= r[g];
        int v;
        if (j + 1 == C) v = r[g];
        else if (g + 1 == R || place == 0) v = place;
        else v = static_cast<int>(R::rhyper(r[g], rest, place));
        y[j * R + g] += v;
        r[g] -= v;
        place -= v;
      }
    }
  }
};

}  // namespace

// Draws n tables from the model's law; returns the hits (log P(y) at most
// log P(x) + log1p(tie)) and, for checks, the log P of the observed table
// and of the first `keep` draws with the draws themselves.
// [[Rcpp::export]]
Rcpp::List law_reference(Rcpp::IntegerMatrix x, Rcpp::IntegerVector marked,
                         Rcpp::NumericVector log_odds, double n, double tie, int keep) {
  Rcpp::RNGScope scope;
  Model m(x, marked, log_odds);
  std::vector<int> obs(x.begin(), x.end());
  const double log_obs = m.log_p(obs), threshold = log_obs + std::log1p(tie);
  std::vector<int> unmarked_cols(m.C);
  for (int j = 0; j < m.C; ++j) unmarked_cols[j] = m.cols[j] - m.marked[j];
  double hits = 0;
  Rcpp::NumericVector kept_log_p(keep);
  Rcpp::IntegerMatrix kept(m.R * m.C, keep);
  std::vector<int> y(m.R * m.C);
  for (double i = 0; i < n; ++i) {
    if (static_cast<long long>(i) % 100000 == 0) Rcpp::checkUserInterrupt();
    std::fill(y.begin(), y.end(), 0);
    std::vector<int> u = m.draw_u(), rest(m.R);
    for (int g = 0; g < m.R; ++g) rest[g] = m.rows[g] - u[g];
    m.add_table(u, m.marked, y);
    m.add_table(rest, unmarked_cols, y);
    const double lp = m.log_p(y);
    hits += lp <= threshold;
    if (i < keep) {
      kept_log_p[static_cast<int>(i)] = lp;
      for (int k = 0; k < m.R * m.C; ++k) kept(k, static_cast<int>(i)) = y[k];
    }
  }
  std::size_t distinct = 0;
  for (auto& c : m.cache) distinct += c.size();
  return Rcpp::List::create(Rcpp::Named("hits") = hits, Rcpp::Named("samples") = n,
                            Rcpp::Named("log_observed") = log_obs,
                            Rcpp::Named("kept_log_p") = kept_log_p,
                            Rcpp::Named("kept") = kept,
                            Rcpp::Named("distinct_columns") = static_cast<double>(distinct));
}

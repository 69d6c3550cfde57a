// The tail sampler (see sampler_tail.h).
#include "sampler_tail.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "engine_coefficients.h"
#include "core_counting.h"
#include "core_interrupts.h"

namespace quarvel {

namespace {

// A cell's tilted law is kept where it is within exp(-kTailCut) of its peak:
// the mass beyond is below double's resolution of the cell's total.
constexpr double kTailCut = 36;
// Log-odds of a cell beyond this make its law a point at one end of its
// range; the bound keeps the ratios of neighbouring terms finite.
constexpr double kTailLogOddsBound = 700;
// The mode of a cell's law is first guessed from a quadratic with the odds
// clamped to exp(+-this) (where larger ones overflow its products), then
// walked to the true one.
constexpr double kTailGuessLogOdds = 30;
// The marked counts' sums kept in the model's law: this many standard
// deviations and kTailLawMargin counts either side of their means (the
// margin for the skewed laws of a handful of marked units).
constexpr double kTailLawWindow = 20;
constexpr double kTailLawMargin = 40;

class TailSampler {
 public:
  TailSampler(const TailProblem& pb, std::vector<double> mean)
      : R_(pb.rows), C_(pb.cols), cols_(C_, 0), rows_(R_, 0), marked_(pb.marked),
        log_w_(R_), mean_(std::move(mean)), lf_(0), later_(R_), share_(R_), left_(R_),
        y_(pb.cells.size()) {
    for (int j = 0; j < C_; ++j)
      for (int g = 0; g < R_; ++g) {
        cols_[j] += pb.cells[static_cast<std::size_t>(j) * R_ + g];
        rows_[g] += pb.cells[static_cast<std::size_t>(j) * R_ + g];
      }
    for (int g = 0; g < R_; ++g) log_w_[g] = pb.log_odds[g] - pb.log_odds[R_ - 1];
    for (count_t m : marked_) M_ += m;
    for (count_t n : rows_) N_ += n;
    lf_ = LogFactorial(N_);
    log_normalizing_ = log_normalizing_constant_k(rows_.data(), R_, M_, log_w_.data());
    log_observed_ = numerator(pb.cells.data());
  }

  double log_observed() const { return log_observed_; }
  double log_normalizing() const { return log_normalizing_; }
  const count_t* table() const { return y_.data(); }
  double numerator(const count_t* y) const {
    return log_table_numerator_k(y, R_, C_, marked_.data(), log_w_.data());
  }

  // The log-sums over the marked counts of the groups from g on: suffix_[g]
  // holds, at s - sum_lo_[g], the log of sum prod_{h >= g} C(n_h, u_h) w_h^u_h
  // over u with sum s. Only the sums near their means are kept (see
  // kTailLawWindow): the law beyond weighs nothing in double, and at N of
  // 20,000 the full range cost 1e8 terms per chunk.
  void prepare_model() {
    if (!suffix_.empty()) return;
    room_.assign(R_ + 1, 0);
    for (int g = R_ - 1; g >= 0; --g) room_[g] = room_[g + 1] + rows_[g];
    const MarkedMoments mm = marked_moments_k(rows_.data(), R_, M_, log_w_.data());
    sum_lo_.assign(R_ + 1, 0);
    sum_hi_.assign(R_ + 1, 0);
    for (int g = 0; g < R_; ++g) {
      double mean = 0, var = 0;
      for (int h = g; h < R_; ++h) {
        mean += mm.mean[h];
        for (int k = g; k < R_; ++k) var += mm.cov[static_cast<std::size_t>(h) * R_ + k];
      }
      const double half = kTailLawWindow * std::sqrt(std::max(var, 0.0)) + kTailLawMargin;
      const count_t top = std::min(M_, room_[g]);
      sum_lo_[g] = std::max<count_t>(0, std::min<count_t>(top, static_cast<count_t>(std::floor(mean - half))));
      sum_hi_[g] = std::max<count_t>(sum_lo_[g], std::min<count_t>(top, static_cast<count_t>(std::ceil(mean + half))));
    }
    suffix_.assign(R_, {});
    for (int g = R_ - 1; g >= 1; --g) {
      std::vector<double>& at = suffix_[g];
      at.assign(static_cast<std::size_t>(sum_hi_[g] - sum_lo_[g]) + 1, kNegInf);
      for (count_t s = sum_lo_[g]; s <= sum_hi_[g]; ++s) {
        if (g == R_ - 1) {
          at[s - sum_lo_[g]] = term(g, s);
          continue;
        }
        LogSum sum;
        for (count_t u = first_count(g, s); u <= last_count(g, s); ++u)
          sum.add(term(g, u) + later_sum(g + 1, s - u));
        at[s - sum_lo_[g]] = sum.value();
      }
    }
  }

  // One table from the model's own law into table(): the marked counts per
  // group, then the marked and the unmarked units among the columns.
  void draw_model(const RandomSource& rnd) {
    prepare_model();
    std::vector<count_t> u(R_), unmarked_rows(R_), unmarked_cols(C_);
    count_t s = M_;
    for (int g = 0; g + 1 < R_; ++g) {
      const count_t lo = first_count(g, s), hi = last_count(g, s);
      // the running sums of u_g's weights given the marked units left,
      // scaled by the largest, searched for one uniform times their total
      std::vector<double>& w = scratch_;
      w.clear();
      double top = kNegInf;
      for (count_t v = lo; v <= hi; ++v) {
        w.push_back(term(g, v) + later_sum(g + 1, s - v));
        top = std::max(top, w.back());
      }
      if (w.empty() || top == kNegInf)  // the windows leave every count: not for a valid law
        throw std::logic_error("the marked counts' windows hold no assignment");
      double total = 0;
      for (double& x : w) x = total += std::exp(x - top);
      const double target = rnd.uniform() * total;
      const std::size_t pick = std::min<std::size_t>(
          static_cast<std::size_t>(std::lower_bound(w.begin(), w.end(), target) - w.begin()),
          w.size() - 1);
      u[g] = lo + static_cast<count_t>(pick);
      s -= u[g];
    }
    u[R_ - 1] = s;
    std::fill(y_.begin(), y_.end(), 0);
    for (int g = 0; g < R_; ++g) unmarked_rows[g] = rows_[g] - u[g];
    for (int j = 0; j < C_; ++j) unmarked_cols[j] = cols_[j] - marked_[j];
    hypergeometric_cells(u, marked_, rnd);
    hypergeometric_cells(unmarked_rows, unmarked_cols, rnd);
  }

  // log q_beta of table(): drawn into it first when `draw`.
  double tilted(double beta, bool draw, const RandomSource& rnd) {
    for (int g = 0; g < R_; ++g) {
      left_[g] = rows_[g];
      later_[g] = 0;
      for (int j = 0; j < C_; ++j) later_[g] += mean_[static_cast<std::size_t>(j) * R_ + g];
    }
    double log_q = 0;
    for (int j = 0; j + 1 < C_; ++j) {
      const double* mu = mean_.data() + static_cast<std::size_t>(j) * R_;
      count_t* col = y_.data() + static_cast<std::size_t>(j) * R_;
      // each row's chance that a unit left falls into this column
      for (int g = 0; g < R_; ++g) {
        later_[g] = std::max(0.0, later_[g] - mu[g]);
        share_[g] = mu[g] + later_[g] > 0 ? mu[g] / (mu[g] + later_[g]) : 0;
      }
      count_t t = cols_[j], rest = 0;
      for (int g = 0; g < R_; ++g) rest += left_[g];
      for (int g = 0; g + 1 < R_; ++g) {
        rest -= left_[g];
        double below = 0;
        for (int h = g + 1; h < R_; ++h) below += static_cast<double>(left_[h]) * share_[h];
        const double p_rest = rest > 0 ? below / static_cast<double>(rest) : 0;
        double log_odds = std::log(mu[g]) - std::log(later_[g]) -
                          (std::log(p_rest) - std::log1p(-p_rest));
        if (std::isnan(log_odds)) log_odds = 0;
        log_odds = std::max(-kTailLogOddsBound, std::min(kTailLogOddsBound, log_odds));
        col[g] = cell(left_[g], rest, t, log_odds, beta, draw ? &rnd : nullptr, col[g], log_q);
        if (log_q == kNegInf) return log_q;
        t -= col[g];
        left_[g] -= col[g];
      }
      if (draw) col[R_ - 1] = t;
      left_[R_ - 1] -= t;
    }
    if (draw)
      for (int g = 0; g < R_; ++g) y_[static_cast<std::size_t>(C_ - 1) * R_ + g] = left_[g];
    return log_q;
  }

 private:
  // The marked counts of group g that leave the groups after it a sum within
  // their window, when the groups from g on hold s.
  count_t first_count(int g, count_t s) const { return std::max<count_t>(0, s - sum_hi_[g + 1]); }
  count_t last_count(int g, count_t s) const { return std::min(rows_[g], s - sum_lo_[g + 1]); }
  double later_sum(int g, count_t s) const { return suffix_[g][s - sum_lo_[g]]; }

  double term(int g, count_t u) {
    return lf_(rows_[g]) - lf_(u) - lf_(rows_[g] - u) +
           (u == 0 ? 0 : log_w_[g] * static_cast<double>(u));
  }

  // A table with the given margins from the hypergeometric law, cell by cell,
  // added into table().
  void hypergeometric_cells(std::vector<count_t> left, const std::vector<count_t>& cols,
                            const RandomSource& rnd) {
    for (int j = 0; j < C_; ++j) {
      count_t* col = y_.data() + static_cast<std::size_t>(j) * R_;
      count_t rest = 0, to_place = cols[j];
      for (int g = 0; g < R_; ++g) rest += left[g];
      for (int g = 0; g < R_; ++g) {
        rest -= left[g];
        const count_t v = j + 1 == C_ ? left[g]
                          : g + 1 == R_ || to_place == 0
                              ? to_place
                              : static_cast<count_t>(rnd.hypergeometric(
                                    static_cast<double>(left[g]), static_cast<double>(rest),
                                    static_cast<double>(to_place)));
        col[g] += v;
        left[g] -= v;
        to_place -= v;
      }
    }
  }

  // One cell: x of the L units left in its row among the t its column still
  // takes from its row and the `rest` units of the rows below, with odds
  // exp(log_odds) for its row. Its law, Fisher's noncentral hypergeometric,
  // is raised to beta over the range where it is within exp(-kTailCut) of its
  // peak; draws x when `rnd` is given, else reads `given`. Adds log q(x) to
  // log_q (-Inf when x lies outside that range).
  count_t cell(count_t L, count_t rest, count_t t, double log_odds, double beta,
               const RandomSource* rnd, count_t given, double& log_q) {
    const count_t lo = std::max<count_t>(0, t - rest), hi = std::min(L, t);
    if (lo == hi) return lo;
    const double dL = static_cast<double>(L), dt = static_cast<double>(t),
                 gap = static_cast<double>(rest - t);
    // log f(x + 1) / f(x)
    auto step = [&](count_t x) {
      const double dx = static_cast<double>(x);
      return std::log(((dL - dx) * (dt - dx)) / ((dx + 1) * (gap + dx + 1))) + log_odds;
    };
    const double w = std::exp(std::max(-kTailGuessLogOdds, std::min(kTailGuessLogOdds, log_odds)));
    const double a = w - 1, b = w * (dL + dt) + gap + 2, c = w * dL * dt - (gap + 1);
    const double guess = 2 * c / (b + std::sqrt(std::max(0.0, b * b - 4 * a * c)));
    count_t mode = std::isfinite(guess)
                       ? std::max(lo, std::min(hi, static_cast<count_t>(std::floor(guess + 0.5))))
                       : lo;
    while (mode < hi && step(mode) > 0) ++mode;
    while (mode > lo && step(mode - 1) < 0) --mode;
    // up_[k]: log of the tilted term at mode + k; down_[k] at mode - 1 - k
    up_.assign(1, 0.0);
    for (count_t x = mode; x < hi; ++x) {
      const double next = up_.back() + beta * step(x);
      if (next < -kTailCut) break;
      up_.push_back(next);
    }
    down_.clear();
    double at = 0;
    for (count_t x = mode; x > lo; --x) {
      at -= beta * step(x - 1);
      if (at < -kTailCut) break;
      down_.push_back(at);
    }
    double total = 0;
    for (std::size_t k = down_.size(); k-- > 0;) total += std::exp(down_[k]);
    for (double v : up_) total += std::exp(v);
    const count_t first = mode - static_cast<count_t>(down_.size());
    count_t x = given;
    if (rnd) {
      const double target = rnd->uniform() * total;
      double sum = 0;
      x = mode + static_cast<count_t>(up_.size()) - 1;  // should rounding leave it unmet
      for (count_t v = first; v < mode + static_cast<count_t>(up_.size()); ++v) {
        sum += std::exp(v < mode ? down_[static_cast<std::size_t>(mode - 1 - v)]
                                 : up_[static_cast<std::size_t>(v - mode)]);
        if (sum >= target) {
          x = v;
          break;
        }
      }
    }
    if (x < first || x >= mode + static_cast<count_t>(up_.size())) {
      log_q = kNegInf;
      return x;
    }
    log_q += (x < mode ? down_[static_cast<std::size_t>(mode - 1 - x)]
                       : up_[static_cast<std::size_t>(x - mode)]) -
             std::log(total);
    return x;
  }

  int R_, C_;
  std::vector<count_t> cols_, rows_, marked_;
  count_t M_ = 0, N_ = 0;
  std::vector<double> log_w_, mean_;
  LogFactorial lf_;
  double log_normalizing_ = 0, log_observed_ = 0;
  std::vector<std::vector<double>> suffix_;
  std::vector<count_t> room_, sum_lo_, sum_hi_;
  std::vector<double> later_, share_;
  std::vector<count_t> left_, y_;
  std::vector<double> scratch_, up_, down_;
};

}  // namespace

std::vector<double> tail_mean_table(const TailProblem& pb) {
  const int R = pb.rows, C = pb.cols;
  std::vector<count_t> rows(R, 0), cols(C, 0);
  count_t M = 0, N = 0;
  for (int j = 0; j < C; ++j) {
    for (int g = 0; g < R; ++g) {
      rows[g] += pb.cells[static_cast<std::size_t>(j) * R + g];
      cols[j] += pb.cells[static_cast<std::size_t>(j) * R + g];
    }
    M += pb.marked[j];
    N += cols[j];
  }
  std::vector<double> log_w(R);
  for (int g = 0; g < R; ++g) log_w[g] = pb.log_odds[g] - pb.log_odds[R - 1];
  const MarkedMoments mm = marked_moments_k(rows.data(), R, M, log_w.data());
  std::vector<double> mean(pb.cells.size(), 0.0);
  for (int j = 0; j < C; ++j)
    for (int g = 0; g < R; ++g) {
      double& e = mean[static_cast<std::size_t>(j) * R + g];
      if (M > 0) e += mm.mean[g] * static_cast<double>(pb.marked[j]) / static_cast<double>(M);
      if (N > M)
        e += (static_cast<double>(rows[g]) - mm.mean[g]) *
             static_cast<double>(cols[j] - pb.marked[j]) / static_cast<double>(N - M);
    }
  return mean;
}

// A draw's work grows with the table's cells: one tick for each. One tick
// per draw let 65,536 draws of a 5 x 5 table pass between checks, a second
// of work (19 s under a 0.5 s limit on a busy machine with the sanitizers).
static void tick_cells(InterruptPoll& poll, const TailProblem& pb) {
  for (std::size_t c = 0; c < pb.cells.size(); ++c) poll.tick();
}

TailPilot tail_pilot(const TailProblem& pb, std::int64_t samples, const RandomSource& random) {
  TailSampler s(pb, tail_mean_table(pb));
  TailPilot out;
  out.log_observed = s.log_observed();
  InterruptPoll poll;
  double mean = 0, m2 = 0;
  for (std::int64_t i = 0; i < samples; ++i) {
    tick_cells(poll, pb);
    s.draw_model(random);
    const double v = s.numerator(s.table()), d = v - mean;
    mean += d / static_cast<double>(i + 1);
    m2 += d * (v - mean);
  }
  out.mean = mean;
  out.variance = samples > 1 ? m2 / static_cast<double>(samples - 1) : 0;
  return out;
}

TailChunk tail_draws(const TailProblem& pb, const TailMixture& mix, std::int64_t samples,
                     const RandomSource& random) {
  TailSampler s(pb, mix.mean);
  const double threshold = s.log_observed() + std::log1p(kTieRelativeError);
  const std::size_t K = mix.tilts.size();
  std::vector<double> log_share(K + 1);
  for (std::size_t k = 0; k <= K; ++k) log_share[k] = std::log(mix.shares[k]);
  TailChunk out;
  out.samples = static_cast<double>(samples);
  LogSum w_hit, w_miss, w2_hit, w2_miss;
  InterruptPoll poll;
  for (std::int64_t i = 0; i < samples; ++i) {
    tick_cells(poll, pb);
    // the component, by inversion of one uniform over the shares
    const double u = random.uniform();
    std::size_t comp = 0;
    for (double acc = mix.shares[0]; comp < K && u > acc; acc += mix.shares[++comp]) {
    }
    double drawn_log_q = 0;
    if (comp == 0)
      s.draw_model(random);
    else
      drawn_log_q = s.tilted(mix.tilts[comp - 1], true, random);
    const double log_num = s.numerator(s.table());
    const double log_p = log_num - s.log_normalizing();
    // the mixture's law at the table, relative to the model's: the weight
    // P / q is its inverse, at most 1 / shares[0]
    LogSum ratio;
    ratio.add(log_share[0]);
    for (std::size_t k = 0; k < K; ++k)
      ratio.add(log_share[k + 1] - log_p +
                (k + 1 == comp ? drawn_log_q : s.tilted(mix.tilts[k], false, random)));
    const double log_w = -ratio.value();
    const bool hit = log_num <= threshold;
    out.hits += hit;
    (hit ? w_hit : w_miss).add(log_w);
    (hit ? w2_hit : w2_miss).add(2 * log_w);
  }
  out.log_w_hit = w_hit.value();
  out.log_w_miss = w_miss.value();
  out.log_w2_hit = w2_hit.value();
  out.log_w2_miss = w2_miss.value();
  return out;
}

}  // namespace quarvel

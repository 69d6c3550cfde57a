// Tables drawn from the network: from the model's exact law by inversion
// over the children of each node reached (written once for both layouts),
// or from the hypergeometric law with the same margins and weighted; and
// the exact test's p-value by Monte Carlo from either.
#include <cmath>
#include <new>

#include "network_passes.h"
#include "network_problem.h"

namespace quarvel {

// The draws keep children of the nodes they reach (see the layouts'
// draw_node) within NodeSpace::draw_room.
bool Network::prepare_sampling() {
  NetworkBudget& budget = space_.budget_;
  try {
    budget.set_counting(true);
    build_bounds(true);
    budget.set_counting(false);
    if (flat_) {
      flat_layout_.begin_draws();
    } else {
      hashed_.begin_draws();
    }
    return true;
  } catch (const WorkLimitReached&) {
  } catch (const MemoryLimitReached&) {
  } catch (const std::bad_alloc&) {
  }
  budget.set_counting(false);
  release_layers();
  return false;
}

template <class Layout>
double Network::draw_exact_in(Layout& layout, double (*uniform)()) {
  layout.draw_start();
  double path = 0;
  for (int j = 0; j + 1 < space_.cols_; ++j) {
    space_.budget_.tick();
    const auto node = layout.draw_node(j);
    // the first child whose running sum reaches u times the node's sum
    const double target = uniform() * layout.draw_total(node);
    path += layout.draw_step(j, node, target);
  }
  return path + layout.draw_last();
}

double Network::draw_exact(double (*uniform)()) {
  return flat_ ? draw_exact_in(flat_layout_, uniform) : draw_exact_in(hashed_, uniform);
}

// The ratio of the two laws depends on a column only through its class
// sums, so the column cache serves it.
void Network::draw_hypergeometric(double (*hypergeometric)(double, double, double),
                                  double& path, double& log_weight) {
  NodeSpace& s = space_;
  const int rows = s.rows_;
  std::vector<int> left(s.root_.begin(), s.root_.end()), v(rows);
  path = 0;
  log_weight = 0;
  for (int j = 0; j < s.cols_; ++j) {
    s.budget_.tick();
    if (j + 1 == s.cols_) {
      v = left;
    } else {
      std::int64_t rest = 0;
      for (int g = 0; g < rows; ++g) rest += left[g];
      int to_place = s.col_totals_[j];
      for (int g = 0; g < rows; ++g) {
        rest -= left[g];
        v[g] = g + 1 == rows || to_place == 0
                   ? to_place
                   : static_cast<int>(
                         hypergeometric(left[g], static_cast<double>(rest), to_place));
        to_place -= v[g];
      }
    }
    const double f = s.log_factor(j, v.data());
    path += f;
    log_weight += f;
    for (int g = 0; g < rows; ++g) {
      log_weight += s.lf_(v[g]);
      left[g] -= v[g];
    }
  }
}

MonteCarloResult network_monte_carlo(const NetworkProblem& pb, std::int64_t samples,
                                     const RandomSource& random) {
  PreparedProblem pr = prepare_problem(pb);
  MonteCarloResult res;
  res.log_probability = pr.log_observed - pr.log_normalizing;
  res.log_normalizing = pr.log_normalizing;
  res.samples = static_cast<double>(samples);
  LogSum w_hit, w_miss, w2_hit, w2_miss;
  if (!pr.net) {  // the observed table is the only one: every draw is it
    res.exact_law = true;
    w_hit.add(std::log(res.samples));
    w2_hit.add(std::log(res.samples));
    res.hits = res.samples;
  } else {
    Network& net = *pr.net;
    const double threshold = pr.log_observed_net + std::log1p(kTieRelativeError);
    res.exact_law = net.prepare_sampling();
    // Self-normalised importance sampling (all weights 1 for the exact
    // law): the sums of w and w^2 over the tables at most as probable as the
    // observed one (hits) and over the others, as log-sums so that no weight
    // overflows.
    for (std::int64_t i = 0; i < samples; ++i) {
      double path = 0, log_w = 0;
      if (res.exact_law)
        path = net.draw_exact(random.uniform);
      else
        net.draw_hypergeometric(random.hypergeometric, path, log_w);
      const bool hit = path <= threshold;
      res.hits += hit;
      LogSum& w = hit ? w_hit : w_miss;
      LogSum& w2 = hit ? w2_hit : w2_miss;
      w.add(log_w);
      w2.add(2 * log_w);
    }
  }
  res.log_w_hit = w_hit.value();
  res.log_w_miss = w_miss.value();
  res.log_w2_hit = w2_hit.value();
  res.log_w2_miss = w2_miss.value();
  const MonteCarloEstimate e =
      monte_carlo_estimate(res.log_w_hit, res.log_w_miss, res.log_w2_hit, res.log_w2_miss);
  res.p_value = e.p_value;
  res.std_error = e.std_error;
  res.effective_samples = e.effective_samples;
  return res;
}

MonteCarloEstimate monte_carlo_estimate(double log_w_hit, double log_w_miss, double log_w2_hit,
                                        double log_w2_miss) {
  MonteCarloEstimate e;
  const double log_w_all = log_add_exp(log_w_hit, log_w_miss);
  if (log_w_all == kNegInf) return {kNaN, kNaN, 0};  // no draws
  const double p = std::exp(log_w_hit - log_w_all);
  e.p_value = p;
  // delta-method variance of a ratio estimate, sum w^2 (I - p)^2 / (sum w)^2,
  // with the hits and the others apart so that no difference of near-equal
  // sums is formed; for unit weights it is p (1 - p) / n
  const double var = (1 - p) * (1 - p) * std::exp(log_w2_hit - 2 * log_w_all) +
                     p * p * std::exp(log_w2_miss - 2 * log_w_all);
  e.std_error = std::sqrt(var);
  e.effective_samples = std::exp(2 * log_w_all - log_add_exp(log_w2_hit, log_w2_miss));
  return e;
}

}  // namespace quarvel

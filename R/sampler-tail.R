# Draws for small p-values. .tail_sampler(x, marked, log_odds) returns a
# closure draw(size) whose result is one chunk in the form that
# .montecarlo_bias_test returns (log_sums: w_hit, w_miss, w2_hit, w2_miss;
# samples; hits; exact_law), so that the rounds of a sampled test add its
# chunks up the same way whichever sampler drew them.
#
# The draws come from a mixture: the model's own law (share
# tail_model_share, which bounds every weight by its inverse) and two
# proposals that spread the model's law by raising it, cell by cell, to a
# power beta < 1 (src/sampler_tail.h). The weights are normalised (they
# average 1), so the caller's ratio W_hit / (W_hit + W_miss) and W_hit / n
# estimate the same p-value.
#
# beta is chosen when the closure is made, from draws of R's stream. Pilot
# draws of the model's own law first: their log numerators L behave as a
# constant minus half a chi-squared with d degrees of freedom (mean
# L0 - d / 2, variance d / 2), and the law raised to beta spreads that
# chi-squared by 1 / beta, so beta = d / (d + 2 (mean L - L_observed)) centres
# the proposal on the observed table's probability. For a Gaussian law that is
# close to the best scale (relative variance per draw about 10 at d = 21 from
# p = 1e-4 to 1e-10). On sparse tables the picture is rough (a 4 x 3 table of
# N = 41 at p = 1e-11 wanted half the centring beta), so a short trial run of
# a few multiples of it keeps the one whose estimate has the smallest relative
# variance; the second proposal, wider still, keeps the weights tame where
# the trial guessed too narrow.
.tail_sampler <- function(x, marked, log_odds) {
  pilot <- .tail_pilot(x, marked, log_odds, tail_pilot_draws)
  mean_table <- pilot$mean_table
  trial <- function(beta) {
    r <- .tail_draws(x, marked, log_odds, mean_table, beta,
                     c(tail_model_share, 1 - tail_model_share), tail_trial_draws)
    if (r$hits > 0 && is.finite(r$std_error)) (r$std_error / r$p_value)^2 else Inf
  }
  candidates <- unique(tail_clamp(tail_centre_tilt(pilot) * tail_tilt_grid))
  score <- vapply(candidates, trial, numeric(1))
  # no hit anywhere: the widest reaches furthest
  best <- if (all(is.infinite(score))) candidates[length(candidates)]
          else candidates[which.min(score)]
  tilts <- tail_clamp(c(best, tail_wide_tilt * best))
  shares <- c(tail_model_share, (1 - tail_model_share) * tail_proposal_shares)
  function(size) .tail_draws(x, marked, log_odds, mean_table, tilts, shares, as.double(size))
}

# The power that centres the proposal on the observed table's probability;
# 1 (the model's own spread) when the observed table is more probable than
# the model's tables are on average.
tail_centre_tilt <- function(pilot) {
  d <- 2 * pilot$log_numerator_variance
  gap <- pilot$log_numerator_mean - pilot$log_observed
  if (is.finite(d) && d > 0 && gap > 0) d / (d + 2 * gap) else 1
}
tail_clamp <- function(beta) pmin(1, pmax(tail_min_tilt, beta))

tail_pilot_draws <- 1000
tail_trial_draws <- 500
tail_tilt_grid <- c(1.5, 1, 0.6, 0.35, 0.2)  # widest last
tail_model_share <- 0.1
tail_proposal_shares <- c(2, 1) / 3
tail_wide_tilt <- 0.6
tail_min_tilt <- 0.01

# Unweighted draws from the model's own law: the mixture with the model's
# share alone, whose every weight is 1. The rounds take these where the
# hypergeometric draws' weights to the model are uneven: those weights are
# heavy-tailed under a bias, so that their estimate and its standard error
# can both be far off (on esoph at log-odds (0, 0.5, 1, 1.5), 1e7 weighted
# draws gave 1.36e-4 +- 7.4e-6 where the exact law's draws give 1.68e-4).
.law_sampler <- function(x, marked, log_odds) {
  unused_mean <- matrix(0, nrow(x), ncol(x))
  function(size) {
    r <- .tail_draws(x, marked, log_odds, unused_mean, numeric(0), 1, as.double(size))
    r$exact_law <- TRUE
    r
  }
}

# Draws for small p-values. .tail_sampler(x, marked, log_odds) returns a
# closure draw(size) whose result is one chunk in the form that
# .montecarlo_bias_test returns (log_sums: w_hit, w_miss, w2_hit, w2_miss;
# samples; hits; exact_law), so that the rounds of a sampled test add its
# chunks up the same way whichever sampler drew them.
#
# The draws come from a mixture: the model's own law (share
# tail_model_share, which bounds every weight by its inverse) and two
# proposals that spread the model's law by raising it, cell by cell, to a
# power beta < 1 (src/sampling_tail.h). beta is chosen from pilot draws of
# the model's own law: their log numerators L behave as a constant minus half
# a chi-squared with d degrees of freedom (mean L0 - d / 2, variance d / 2),
# and the law raised to beta spreads that chi-squared by 1 / beta, so
# beta = d / (d + 2 (mean L - L_observed)) centres the proposal's tables on
# the observed table's probability. For a Gaussian law that is close to the
# best scale (relative variance per draw about 10 at d = 21 from p = 1e-4 to
# 1e-10); the wider second proposal keeps the weights tame when the pilot
# guesses beta too large.
.tail_sampler <- function(x, marked, log_odds) {
  pilot <- .tail_pilot(x, marked, log_odds, tail_pilot_draws)
  tilts <- tail_tilts(pilot)
  shares <- c(tail_model_share, (1 - tail_model_share) * tail_proposal_shares)
  mean_table <- pilot$mean_table
  function(size) .tail_draws(x, marked, log_odds, mean_table, tilts, shares, as.double(size))
}

# The two powers: the one that centres the proposal on the observed table's
# probability and a wider one.
tail_tilts <- function(pilot) {
  d <- 2 * pilot$log_numerator_variance
  gap <- pilot$log_numerator_mean - pilot$log_observed
  beta <- if (is.finite(d) && d > 0 && gap > 0) d / (d + 2 * gap) else 1
  pmax(tail_min_tilt, c(beta, tail_wide_tilt * beta))
}

tail_pilot_draws <- 1000
tail_model_share <- 0.1
tail_proposal_shares <- c(2, 1) / 3
tail_wide_tilt <- 0.6
tail_min_tilt <- 0.01

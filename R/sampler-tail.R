# Draws for small p-values. .tail_sampler(x, marked, log_odds) returns a
# closure draw(size) whose result is one chunk in the form that
# .montecarlo_bias_test returns (log_sums: w_hit, w_miss, w2_hit, w2_miss;
# samples; hits; exact_law), so that the rounds of a sampled test add its
# chunks up the same way whichever sampler drew them.
# PLACEHOLDER until the tilted sampler lands: the model's own draws.
.tail_sampler <- function(x, marked, log_odds) {
  function(size) .montecarlo_bias_test(x, marked, log_odds, as.double(size),
                                       montecarlo_bounds_limit)
}

# A sampled p-value reported only at a stated precision.
#
# Every sampler of the test is a closure draw(size) that returns one chunk of
# draws as its sums: log_sums (the logs of the summed weights of the draws at
# most as probable as the table, w_hit, and of the others, w_miss, and of
# their squared weights, w2_hit and w2_miss), samples, hits (draws at most as
# probable as the table) and exact_law (TRUE when the draws come unweighted
# from the model's law). Chunks and whole rounds add up by their log-sums, so
# the estimate of any set of draws is the same whichever worker drew them.
#
# The draws come in rounds, each a fixed number of draws run through
# run_in_chunks(): the size of a round follows from the estimate of the
# rounds before it, so for a given seed the rounds, and the answer, do not
# depend on the future plan or the number of workers. The rounds stop when
# the relative standard error is at most `precision` (with at least
# `min_hits` hits and `min_effective_samples` effective draws, below which a
# standard error says little), or before a round that would pass the budget
# of draws or (judged from the rounds so far) of seconds. A time budget can
# only end the rounds earlier or later; the rounds themselves stay the same.
#
# When the budget ends the rounds first, the draws do not support a point
# estimate at the precision asked, and the p-value reported is the upper
# limit of its 95% interval: for unweighted draws the Clopper-Pearson limit,
# never below (1 + hits) / (samples + 1), the p-value fisher.test reports
# from its draws; for weighted draws the larger of the normal limit and the
# Clopper-Pearson limit of the effective sample size taken as unweighted
# draws. Never 0, and flagged as a bound.

min_hits <- 10L
min_effective_samples <- 100L

# Rounds grow by at most this factor of the draws so far: the next round is
# sized from an estimate that may rest on a few hits.
round_growth <- 3

# After the first round of the model's draws, an estimate of p below this
# sends the remaining rounds to the tail sampler: plain draws would need
# about 100 / p tables for a relative standard error of 10%. The estimate,
# not its upper limit, decides: the tail sampler keeps a share of the
# model's own law, so it stays unbiased where p turns out larger, while the
# upper limit of weighted draws with a dozen hits (esoph at a bias: estimate
# 1.6e-4, limit 1.5e-3) kept them on plain draws that needed 1e7 tables.
tail_p_below <- 1e-3

# The same for a first round of the model's law drawn by the tail code's
# exact draws, which cost some 20 times the network's (a numerator per
# table): on esoph at log-odds (0, 1, 2, 3), p = 1.8e-3, 10,000 tail draws
# gave a relative standard error of 3.7% in 1.3 s, as many of the law's
# 28% in 0.85 s (at p = 5.6e-3: 3.6% against 13%).
tail_p_below_law <- 1e-2

log_sum_exp <- function(v) {
  if (!length(v)) return(-Inf)
  m <- max(v)
  if (m == -Inf) m else m + log(sum(exp(v - m)))
}

# The chunks of a sampler, or rounds of chunks, added up into one.
add_draws <- function(chunks) {
  sums <- do.call(rbind, lapply(chunks, function(k) k$log_sums[c("w_hit", "w_miss", "w2_hit", "w2_miss")]))
  list(log_sums = apply(sums, 2L, log_sum_exp),
       samples = sum(vapply(chunks, function(k) as.double(k$samples), 0)),
       hits = sum(vapply(chunks, function(k) as.double(k$hits), 0)),
       exact_law = all(vapply(chunks, function(k) isTRUE(k$exact_law), TRUE)))
}

# The ratio estimate sum_hit w / sum w, its delta-method standard error and
# the effective sample size (sum w)^2 / sum w^2. For unweighted draws these
# are the share of hits, its binomial standard error and the draws.
estimate_draws <- function(d) {
  s <- d$log_sums
  w_all <- log_sum_exp(s[c("w_hit", "w_miss")])
  p <- exp(s[["w_hit"]] - w_all)
  # taken relative to p, whose square underflows below 1e-154
  se <- if (s[["w_hit"]] == -Inf) 0
        else p * sqrt((1 - p)^2 * exp(s[["w2_hit"]] - 2 * s[["w_hit"]]) + exp(s[["w2_miss"]] - 2 * w_all))
  list(p = p, std.error = se,
       effective_samples = exp(2 * w_all - log_sum_exp(s[c("w2_hit", "w2_miss")])))
}

# The 95% interval of the p-value that the draws support (see the header).
draws_interval <- function(d, e, conf = 0.95) {
  q <- 1 - (1 - conf) / 2
  if (d$exact_law) {
    n <- d$samples
    h <- d$hits
    lower <- if (h == 0) 0 else stats::qbeta(1 - q, h, n - h + 1)
    upper <- if (h >= n) 1 else stats::qbeta(q, h + 1, n - h)
    return(c(lower, max(upper, (1 + h) / (n + 1))))
  }
  n <- e$effective_samples
  h <- e$p * n
  upper <- if (n - h <= 0) 1 else stats::qbeta(q, h + 1, n - h)
  c(max(0, e$p - stats::qnorm(q) * e$std.error),
    min(1, max(upper, e$p + stats::qnorm(q) * e$std.error, (1 + h) / (n + 1))))
}

# Weighted draws whose effective sample size is below this share of the
# draws hand the rounds to the model's own law: importance weights that
# uneven are heavy-tailed, and their estimate and its standard error are not
# to be trusted (the same weights at 34% of the draws on esoph at a bias put
# the estimate 4 of its standard errors low after 1e7 draws; further out,
# at 2%, 13 effective draws of 40,000 were left).
law_below_ess_share <- 0.9

uneven_weights <- function(d, e) {
  !d$exact_law && e$effective_samples < law_below_ess_share * d$samples
}

precision_met <- function(d, e, precision) {
  d$hits >= min_hits && e$effective_samples >= min_effective_samples &&
    e$std.error <= precision * e$p
}

# The size of the next round: the draws the estimate so far says the
# precision needs (with a fifth more for the noise of that estimate), at
# least the first round's size, and at most `round_growth` times the draws
# so far.
next_round_size <- function(d, e, opts) {
  n <- d$samples
  need <- round_growth * n
  if (e$p > 0 && e$std.error > 0)
    need <- n * max((e$std.error / (opts$precision * e$p))^2,
                    min_effective_samples / max(e$effective_samples, 1),
                    min_hits / max(d$hits, 1)) * 1.2 - n
  ceiling(min(max(need, opts$samples), round_growth * n))
}

# Rounds of draw(size) until the precision or the budget is reached. `tail`,
# when given, makes the draw closure of the tail sampler: it takes over after
# the first round if that shows the p-value small. `law`, when given, makes
# a closure of unweighted draws from the model's law: it takes over after a
# first round of uneven weights (and hands over to the tail sampler in turn
# if its own first round shows p small). A first round drawn by another
# sampler is left out of the estimate. Returns the sampled
# part of a fit: p.value (the estimate, or its upper limit when
# p.value.bound), std.error, effective_samples, samples (all drawn, first
# rounds included), hits, exact_law, sampler ("model", "law" or "tail"),
# p.value.conf.int, p.value.estimate, precision and stopped ("precision",
# "samples" or "seconds").
sample_to_precision <- function(draw, opts, min_draws = min_chunk_draws, tail = NULL, law = NULL) {
  elapsed <- function() proc.time()[["elapsed"]]
  start <- elapsed()
  rounds <- list()
  drawn <- 0
  sampler <- "model"
  size <- min(opts$samples, opts$max_samples)
  repeat {
    rounds[[length(rounds) + 1L]] <- add_draws(run_in_chunks(size, draw, opts$workers,
                                                             min_draws = min_draws))
    drawn <- drawn + size
    d <- add_draws(rounds)
    e <- estimate_draws(d)
    uneven <- sampler == "model" && !is.null(law) && uneven_weights(d, e)
    if (!uneven && precision_met(d, e, opts$precision)) {
      stopped <- "precision"
      break
    }
    small <- !is.null(tail) && e$p < (if (sampler == "law") tail_p_below_law else tail_p_below)
    if (length(rounds) == 1L && sampler != "tail" && (small || uneven)) {
      # with no budget left for the next sampler's draws, the first round's
      # bound stands
      size <- min(opts$samples, opts$max_samples - drawn)
      if (size <= 0) {
        stopped <- "samples"
        break
      }
      draw <- if (small) tail() else law()
      sampler <- if (small) "tail" else "law"
      rounds <- list()
      next
    }
    size <- min(next_round_size(d, e, opts), opts$max_samples - drawn)
    if (size <= 0) {
      stopped <- "samples"
      break
    }
    spent <- elapsed() - start
    if (spent + spent / drawn * size > opts$max_seconds) {
      stopped <- "seconds"
      break
    }
  }
  if (!length(rounds)) {
    d <- list(log_sums = c(w_hit = -Inf, w_miss = -Inf, w2_hit = -Inf, w2_miss = -Inf),
              samples = 0, hits = 0, exact_law = TRUE)
    e <- list(p = 0, std.error = NaN, effective_samples = 0)
  }
  ci <- if (d$samples > 0) draws_interval(d, e) else c(0, 1)
  bound <- stopped != "precision"
  list(p.value = if (bound) ci[2] else e$p, p.value.bound = bound,
       p.value.estimate = e$p, std.error = e$std.error, effective_samples = e$effective_samples,
       samples = drawn, hits = d$hits, exact_law = d$exact_law, sampler = sampler,
       p.value.conf.int = ci, precision = opts$precision, stopped = stopped)
}

# A number of local workers asked for by `workers` serves every round of a
# call: the plan is set once around the call rather than once per round
# (run_in_chunks would start and stop the sessions for each). Returns the
# options with `workers` handed over to the plan.
use_workers <- function(opts, env = parent.frame()) {
  if (is.null(opts$workers) || !use_package("future.apply")) return(opts)
  # saved, and its return registered in the caller, before it changes
  saved <- save_plan()
  do.call(on.exit, list(substitute(restore_plan(saved), list(saved = saved)), add = TRUE),
          envir = env)
  plan_for_workers(opts$workers, saved)
  opts$workers <- NULL
  opts
}

# A sampled p-value is reported at a stated precision or as the bound its
# draws support; one method per sensitivity curve; the methods described in
# one table. References: the exact p-value of the network, fisher.test where
# the models coincide, and closed forms of the stopping rule and of the
# Clopper-Pearson limit.

arthritis_x <- matrix(c(29, 13, 7, 7, 7, 21), 2)
arthritis_women <- c(25, 12, 22)

# A sampler whose every chunk holds exactly the share `p` of hits among
# unweighted draws: the rounds' estimate is then p itself, and their
# standard error the binomial sqrt(p (1 - p) / n), so the stopping rule can
# be checked against its closed form.
exact_share_draws <- function(p) {
  function(size) list(log_sums = c(w_hit = log(p * size), w_miss = log((1 - p) * size),
                                   w2_hit = log(p * size), w2_miss = log((1 - p) * size)),
                      samples = size, hits = p * size, exact_law = TRUE)
}
rounds_opts <- function(...) {
  utils::modifyList(list(samples = 1000, precision = 0.1, max_samples = 1e7, max_seconds = Inf,
                         workers = NULL), list(...))
}

test_that("the rounds stop at the stated precision, and no sooner", {
  for (cs in list(list(p = 0.01, precision = 0.1), list(p = 0.2, precision = 0.02),
                  list(p = 1e-3, precision = 0.1), list(p = 0.5, precision = 0.5))) {
    s <- quarvel:::sample_to_precision(exact_share_draws(cs$p), rounds_opts(precision = cs$precision),
                                       min_draws = 100)
    # n draws give a relative standard error sqrt((1 - p) / (n p)); the
    # least n that meets the precision, with at least 10 hits:
    least <- max((1 - cs$p) / (cs$p * cs$precision^2), 10 / cs$p, 100)
    info <- sprintf("p = %g", cs$p)
    expect_equal(s$p.value, cs$p, tolerance = tol$closed, info = info)
    expect_false(s$p.value.bound, info = info)
    expect_equal(s$std.error, sqrt(cs$p * (1 - cs$p) / s$samples), tolerance = tol$closed, info = info)
    expect_gte(s$samples, least)
    # rounds grow at most threefold and aim a fifth past the need
    expect_lte(s$samples, max(4 * least, 1000))
  }
})

test_that("a first round that shows p small hands the rounds to the tail sampler", {
  # the first round (10,000 draws, no hit: p < 1 - 0.025^(1e-4) = 3.7e-4)
  # is left out, and the tail sampler's draws alone give the estimate
  tail_calls <- 0L
  tail <- function() {
    tail_calls <<- tail_calls + 1L
    exact_share_draws(1e-4)
  }
  s <- quarvel:::sample_to_precision(exact_share_draws(0), rounds_opts(samples = 10000), min_draws = 100,
                                     tail = tail)
  expect_identical(tail_calls, 1L)
  expect_identical(s$sampler, "tail")
  expect_equal(s$p.value, 1e-4, tolerance = tol$closed)
  expect_false(s$p.value.bound)
  expect_gte(s$samples - 10000, (1 - 1e-4) / (1e-4 * 0.01))
  # a first round with p clearly above 0.001 keeps the model's draws
  s <- quarvel:::sample_to_precision(exact_share_draws(0.01), rounds_opts(samples = 10000), min_draws = 100,
                                     tail = tail)
  expect_identical(tail_calls, 1L)
  expect_identical(s$sampler, "model")
})

# Weighted draws whose weights are uneven: each chunk holds a share `p` of
# hits, its weights those of `spread` (repeated over the chunk), so its
# effective sample size is the chunk's size over 1 + the weights' squared
# coefficient of variation.
uneven_draws <- function(p, spread) {
  function(size) {
    w <- rep_len(spread, size)
    hit <- seq_len(size) <= p * size
    list(log_sums = c(w_hit = log(sum(w[hit])), w_miss = log(sum(w[!hit])),
                      w2_hit = log(sum(w[hit]^2)), w2_miss = log(sum(w[!hit]^2))),
         samples = size, hits = sum(hit), exact_law = FALSE)
  }
}

test_that("uneven weights hand the rounds to the model's own law, and that to the tail", {
  law_calls <- 0L
  law <- function(p) function() {
    law_calls <<- law_calls + 1L
    exact_share_draws(p)
  }
  tail <- function() exact_share_draws(1e-4)
  # weights 1 and 20 in turn: an effective sample size of 441 / 401 / 2 of
  # the draws, 55%; the first round is left out, the law's draws give p
  s <- quarvel:::sample_to_precision(uneven_draws(0.05, c(1, 20)), rounds_opts(samples = 10000),
                                     min_draws = 100, tail = tail, law = law(0.02))
  expect_identical(law_calls, 1L)
  expect_identical(s$sampler, "law")
  expect_true(s$exact_law)
  expect_equal(s$p.value, 0.02, tolerance = tol$closed)
  expect_equal(s$std.error, sqrt(0.02 * 0.98 / (s$samples - 10000)), tolerance = tol$closed)
  # even weights (one and all the same) stay with the weighted draws
  s <- quarvel:::sample_to_precision(uneven_draws(0.05, 3), rounds_opts(samples = 10000),
                                     min_draws = 100, tail = tail, law = law(0.02))
  expect_identical(law_calls, 1L)
  expect_identical(s$sampler, "model")
  expect_equal(s$p.value, 0.05, tolerance = tol$closed)
  # a law whose first round shows p small hands on to the tail sampler,
  # whose draws alone give the estimate
  s <- quarvel:::sample_to_precision(uneven_draws(0.05, c(1, 20)), rounds_opts(samples = 10000),
                                     min_draws = 100, tail = tail, law = law(0))
  expect_identical(law_calls, 2L)
  expect_identical(s$sampler, "tail")
  expect_equal(s$p.value, 1e-4, tolerance = tol$closed)
})

test_that("a bias whose weighted draws are uneven is tested on the model's exact law", {
  # esoph's 4 x 4 shape (a sixth of its counts), at log-odds where the
  # hypergeometric draws' weights to the model leave some 15% of them
  # effective; the exact p-value is 0.29
  x <- matrix(c(46, 30, 10, 2, 14, 14, 8, 3, 7, 10, 3, 2, 3, 5, 2, 4), 4)
  marked <- c(14, 10, 5, 6)
  lo <- c(0, 2, 4, 6)
  set.seed(9)
  w <- quarvel:::.montecarlo_bias_test(x, marked, lo, 10000, 1e5)
  expect_false(w$exact_law)
  expect_lt(w$effective_samples, 0.9 * 10000)
  exact <- bias_test(x, marked, lo, method = "exact", conf.int = FALSE, work_limit = 1e9)$p.value
  for (seed in 1:2) {
    set.seed(seed)
    r <- bias_test(x, marked, lo, method = "montecarlo", conf.int = FALSE)
    expect_match(r$method, "exact law")
    expect_false(r$p.value.bound)
    expect_lt(abs(r$p.value - exact), 4 * r$std.error)
  }
})

test_that("a budget that ends the rounds first gives the upper limit of p, never 0", {
  # no hit in n draws: the Clopper-Pearson limit 1 - 0.025^(1 / n), in
  # closed form; some hits: the limit u where P(Binomial(n, u) <= h) = 0.025
  s <- quarvel:::sample_to_precision(exact_share_draws(0), rounds_opts(max_samples = 5000),
                                     min_draws = 100)
  expect_true(s$p.value.bound)
  expect_identical(s$stopped, "samples")
  expect_identical(s$samples, 5000)
  expect_equal(s$p.value, 1 - 0.025^(1 / 5000), tolerance = tol$sum)
  expect_gte(s$p.value, 1 / 5001)
  s <- quarvel:::sample_to_precision(exact_share_draws(0.002), rounds_opts(max_samples = 5000),
                                     min_draws = 100)
  expect_true(s$p.value.bound)
  expect_identical(s$hits, 10)
  expect_equal(pbinom(10, 5000, s$p.value), 0.025, tolerance = 1e-8)
  expect_gte(s$p.value, 11 / 5001)
  expect_equal(s$p.value.estimate, 0.002, tolerance = tol$closed)
})

test_that("a sampled test reaches its precision and agrees with the exact p-value", {
  # three tables and biases that put p near 0.5, 0.02 and 0.001
  cases <- list(
    list(x = matrix(c(3, 1, 2, 1, 4, 2, 2, 2, 3), 3), marked = c(3, 2, 4), lo = c(0.8, -0.5, 0)),
    list(x = arthritis_x, marked = arthritis_women, lo = c(-1.5, 0)),
    list(x = arthritis_x, marked = arthritis_women, lo = c(0.4, 0)))
  set.seed(31)
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    exact <- bias_test(cs$x, cs$marked, cs$lo, method = "exact", conf.int = FALSE)$p.value
    r <- bias_test(cs$x, cs$marked, cs$lo, method = "montecarlo", conf.int = FALSE)
    expect_false(r$p.value.bound, info = i)
    expect_lte(r$std.error / r$p.value, 0.1)
    expect_lt(abs(r$p.value - exact), 4 * r$std.error)
  }
  # at no bias the draws are fisher.test's: its exact p-value is the reference
  x <- matrix(c(12, 5, 7, 3, 9, 11, 4, 6, 10, 8, 2, 5), 3)
  r <- bias_test(x, c(4, 6, 3, 2), method = "montecarlo", precision = 0.05)
  expect_lte(r$std.error / r$p.value, 0.05)
  expect_lt(abs(r$p.value - fisher.test(x)$p.value), 4 * r$std.error)
})

test_that("no result carries p.value = 0", {
  # the normal statistic of this table is far past pchisq's range, and the
  # exact p-value of a 2 x 2 with 600 units in each corner below 1e-350
  x <- matrix(c(600, 0, 0, 600), 2)
  for (m in c("exact", "normal")) {
    r <- bias_test(x, c(300, 300), method = m, conf.int = FALSE)
    expect_gt(r$p.value, 0)
  }
  expect_lt(bias_test(x, c(300, 300), method = "exact", conf.int = FALSE)$p.value, 1e-300)
  set.seed(3)
  r <- suppressWarnings(bias_test(x, c(300, 300), method = "montecarlo", max_samples = 1e4, conf.int = FALSE))
  expect_true(r$p.value.bound)
  expect_gte(r$p.value, 1 / (1e4 + 1))
})

test_that("the standard error of a tiny weighted p-value does not underflow", {
  # 3 hits of weight w among 100 misses of weight 1: the delta-method
  # standard error is p sqrt((1 - p)^2 / 3 + 100 / W^2), W = 3 w + 100,
  # written out here for w = e^-600 (p near 1e-262, p^2 below the doubles)
  d <- function(lw) list(log_sums = c(w_hit = log(3) + lw, w_miss = log(100),
                                      w2_hit = log(3) + 2 * lw, w2_miss = log(100)),
                         samples = 103, hits = 3, exact_law = FALSE)
  e <- quarvel:::estimate_draws(d(-600))
  p <- 3 * exp(-600) / 100
  expect_equal(e$p, p, tolerance = 1e-13)
  expect_equal(e$std.error / e$p, sqrt(1 / 3 + 100 / 100^2), tolerance = 1e-13)
  # and where nothing underflows it is the same formula
  e2 <- quarvel:::estimate_draws(d(log(0.5)))
  W <- 1.5 + 100
  expect_equal(e2$std.error, (1.5 / W) * sqrt((1 - 1.5 / W)^2 / 3 + 100 / W^2), tolerance = 1e-13)
  expect_identical(quarvel:::estimate_draws(list(log_sums = c(w_hit = -Inf, w_miss = log(10),
    w2_hit = -Inf, w2_miss = log(10))))$std.error, 0)
})

test_that("a sampled test gives the same answer under a cluster of two workers as sequentially", {
  skip_if_not_installed("future.apply")
  skip_if_not_installed("future")
  x <- arthritis_x
  run <- function() {
    set.seed(17)
    bias_test(x, arthritis_women, c(0.8, 0), method = "montecarlo", samples = 2e5, conf.int = FALSE)
  }
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  sequential <- run()
  future::plan(future::cluster, workers = 2)
  on_cluster <- run()
  future::plan(future::sequential)
  # p near 3e-4: a first round of two chunks of 1e5 draws, one a worker, is
  # short of 10% and the rounds go on
  expect_gt(sequential$samples, 2e5)
  for (f in c("p.value", "std.error", "samples", "hits", "effective_samples"))
    expect_identical(on_cluster[[f]], sequential[[f]], info = f)
})

test_that("sensitivity draws one method per curve and loses no point", {
  grid <- seq(-3, 3, by = 0.5)
  # the network fits at bias 0 (935 visits) but not at |bias| >= 1 (over
  # 1,700): "auto" finds that at its first point and samples every point
  count <- 0L
  set.seed(41)
  s <- withCallingHandlers(
    sensitivity(arthritis_x, arthritis_women, grid, work_limit = 1500, max_samples = 2e5, level = 0.001),
    message = function(m) {
      count <<- count + 1L
      invokeRestart("muffleMessage")
    },
    warning = function(w) invokeRestart("muffleWarning"))
  expect_identical(count, 1L)
  expect_identical(unique(s$method), "montecarlo")
  expect_identical(attr(s, "method"), "montecarlo")
  expect_true(all(is.finite(s$p.value) & s$p.value > 0))
  # every point a value with its standard error, or the upper limit of one
  expect_true(all(s$std.error > 0 | s$bound))
  # the crossing is log p interpolated between the sampled neighbours
  cr <- attr(s, "crossings")
  expect_length(cr, 1)
  i <- max(which(s$p.value > 0.001 & seq_along(grid) < length(grid)))
  expect_equal(cr, grid[i] + 0.5 * (log(0.001) - log(s$p.value[i])) /
                 (log(s$p.value[i + 1]) - log(s$p.value[i])), tolerance = tol$closed)
  expect_output(print(s), "method: Monte Carlo, every point sampled", fixed = TRUE)
  # with "exact" asked for, the points beyond the limit are NA and the one
  # that fits stands, equal to Fisher's p-value
  expect_warning(e <- sensitivity(arthritis_x, arthritis_women, c(-1, 0, 1), method = "exact",
                                  work_limit = 1500),
                 "sensitivity: the exact test needs more than 'work_limit' = 1500 node and edge visits at bias -1, 1; those points are NA",
                 fixed = TRUE)
  expect_identical(is.na(e$p.value), c(TRUE, FALSE, TRUE))
  expect_equal(e$p.value[2], fisher.test(arthritis_x)$p.value, tolerance = tol$peer)
  # where the network fits everywhere the curve is exact
  expect_identical(unique(sensitivity(arthritis_x, arthritis_women, c(-1, 1))$method), "exact")
})

test_that("the sensitivity plot takes log = 'y', graphics arguments, and goes log when flat", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  s <- sensitivity(arthritis_x, arthritis_women, c(-1, -0.5, 0))
  # every p-value between 0.0014 and 0.004: within two decades, but flat on
  # a linear axis from 0 to 1
  expect_lt(max(s$p.value) / min(s$p.value), 100)
  expect_identical(plot(s), s)
  expect_true(graphics::par("ylog"))
  expect_identical(plot(s, log = "", main = "linear", ylim = c(0, 0.01), xlab = "gamma", col = "blue"), s)
  expect_false(graphics::par("ylog"))
  expect_equal(graphics::par("usr")[3:4], c(0, 0.01) + c(-4e-4, 4e-4), tolerance = tol$sum)
  expect_identical(plot(s, log = "y", ylim = c(1e-4, 1)), s)
  expect_true(graphics::par("ylog"))
  expect_equal(graphics::par("usr")[3:4], c(-4, 0) + c(-0.16, 0.16), tolerance = tol$sum)
  # large p-values stay on a linear axis
  tea <- sensitivity(matrix(c(3, 1, 1, 3), 2), c(1, 1), c(-1, 0, 1))
  expect_identical(plot(tea), tea)
  expect_false(graphics::par("ylog"))
  # a sampled curve, with bars and an upper limit, plots with the same arguments
  set.seed(5)
  # (a budget of the first round alone: at bias 2, p near 7.6e-6, the tail
  # sampler has no draws left and the first round's bound stands)
  ss <- suppressWarnings(sensitivity(arthritis_x, arthritis_women, c(0, 2), method = "montecarlo",
                                     samples = 1e5, max_samples = 1e5))
  expect_identical(ss$bound, c(FALSE, TRUE))
  expect_lt(ss$p.value[2], 1e-4)
  expect_identical(plot(ss, log = "y", main = "sampled", ylim = c(1e-6, 1)), ss)
})

test_that("tidy and glance keep the standard error and effective sample size", {
  set.seed(8)
  r <- bias_test(arthritis_x, arthritis_women, c(-1, 0), method = "montecarlo")
  t <- quarvel:::tidy.quarvel_test(r)
  expect_identical(nrow(t), 1L)
  expect_identical(t$p.value, r$p.value)
  expect_identical(t$std.error, r$std.error)
  expect_identical(t$effective_samples, r$effective_samples)
  expect_identical(t$samples, r$samples)
  # the draws are not degrees of freedom
  expect_true(is.na(t$parameter))
  expect_identical(c(t$estimate, t$conf.low, t$conf.high), unname(c(r$estimate, r$conf.int)))
  g <- quarvel:::glance.quarvel_test(r)
  expect_identical(g[c("p.value", "samples", "std.error", "effective_samples")],
                   t[c("p.value", "samples", "std.error", "effective_samples")])
  n <- quarvel:::tidy.quarvel_test(bias_test(arthritis_x, arthritis_women, method = "normal"))
  expect_equal(n$parameter, 2)
  expect_true(is.na(n$std.error))
  s <- sensitivity(arthritis_x, arthritis_women, c(-1, 0))
  expect_identical(quarvel:::tidy.quarvel_sensitivity(s), as.data.frame(s))
})

test_that("the interval costs a bounded number of tests and says where it turns normal", {
  x <- matrix(c(9, 3, 4, 8), 2)
  r <- bias_test(x, c(5, 6))
  expect_identical(r$conf.int.method, "exact")
  expect_lte(r$conf.int.tests, 25)
  # a work limit that the test fits (49 visits) but not the
  # interval's twenty tests in all: the interval is the normal method's
  w <- bias_test(x, c(5, 6), work_limit = 300)
  expect_identical(w$p.value, r$p.value)
  expect_identical(w$conf.int.method, "normal")
  expect_match(w$conf.int.note, "the interval's exact tests needed more than 'work_limit' = 300 node and edge visits in all",
               fixed = TRUE)
  expect_output(print(w), "95 percent confidence interval (normal approximation", fixed = TRUE)
})

test_that("no method name is written outside the table of methods", {
  # the files of the test read what they need from the table
  files <- c("front-bias_test.R", "front-sensitivity.R", "util-bias_estimate.R", "util-sampled_p.R")
  root <- test_path("..", "..", "R")
  skip_if_not(all(file.exists(file.path(root, files))), "sources not at hand")
  names <- names(quarvel:::test_methods)
  for (f in files) {
    d <- utils::getParseData(parse(file.path(root, f), keep.source = TRUE))
    strings <- d$text[d$token == "STR_CONST"]
    bare <- gsub("^[\"']|[\"']$", "", strings)
    expect_identical(intersect(bare, names), character(0), info = f)
  }
})

# The exact test's p-value by Monte Carlo: draws from the model's own law
# where the network's node totals are cheap, else hypergeometric draws
# weighted by the ratio of the two laws. Each estimate is checked against the
# exact p-value of the network, or fisher.test where the models coincide,
# within 4 of its own standard errors.

mc_test <- function(x, marked, log_odds, samples, work_limit) {
  quarvel:::.montecarlo_bias_test(x, marked, log_odds, samples, work_limit)
}
exact_p <- function(x, marked, log_odds) {
  quarvel:::.exact_bias_test(x, marked, log_odds, 1e9)$p_value
}
within_4_se <- function(r, p) expect_lt(abs(r$p_value - p), 4 * r$std_error + tol$sum)

# Every table with the given margins, by brute force over the cells of all
# columns but the last (which the row sums left fix).
all_tables <- function(rows, cols) {
  out <- list()
  fill <- function(left, j, done) {
    if (j == length(cols)) {
      out[[length(out) + 1]] <<- cbind(done, left)
      return(invisible())
    }
    grid <- as.matrix(expand.grid(lapply(left, function(r) 0:r)))
    for (k in which(rowSums(grid) == cols[j])) fill(left - grid[k, ], j + 1, cbind(done, grid[k, ]))
  }
  fill(rows, 1, NULL)
  lapply(out, function(x) { dimnames(x) <- NULL; storage.mode(x) <- "integer"; x })
}

test_that("both samplers agree with the exact p-value, at every threshold of one set of margins", {
  # five observed tables with the same margins put the threshold at five
  # points of the law of P(Y): together they check the sampled law itself
  base <- matrix(c(3L, 1L, 2L, 1L, 4L, 2L, 2L, 2L, 3L), 3)
  marked <- c(3L, 2L, 4L)
  lo <- c(0.8, -0.5, 0)
  set.seed(11)
  tables <- c(list(base), r2dtable(4, rowSums(base), colSums(base)))
  for (x in tables) {
    p <- exact_p(x, marked, lo)
    law <- mc_test(x, marked, lo, 4000, 1e7)
    weighted <- mc_test(x, marked, lo, 4000, 0)
    expect_true(law$exact_law)
    expect_false(weighted$exact_law)
    within_4_se(law, p)
    within_4_se(weighted, p)
    # the exact law's draws are unweighted: binomial standard error
    expect_equal(law$std_error, sqrt(p_hat <- law$hits / 4000) * sqrt(1 - p_hat) / sqrt(4000))
    expect_equal(law$effective_samples, 4000)
  }
})

test_that("the exact law's draws fit table_probability over every table of the margins", {
  # The draws depend on the margins and the seed only; the observed table sets
  # the threshold. With one seed, the hits at every table's probability give
  # the count of draws at each level of P(Y), which a chi-squared test holds
  # against the levels' probabilities summed over every table by brute force.
  rows <- c(4L, 3L, 3L); cols <- c(3L, 4L, 3L)
  marked <- c(2L, 2L, 1L); lo <- c(0.9, -0.4, 0)
  tables <- all_tables(rows, cols)
  p <- vapply(tables, table_probability, 0, marked = marked, log_odds = lo)
  expect_equal(sum(p), 1, tolerance = tol$sum)
  n <- 20000
  level <- sort(unique(signif(p, 6)))
  # each level's threshold at its most probable table, so that it counts the
  # whole level
  first <- vapply(level, function(l) which(signif(p, 6) == l)[which.max(p[signif(p, 6) == l])], 1L)
  hits <- vapply(first, function(k) {
    set.seed(21)
    r <- mc_test(tables[[k]], marked, lo, n, 1e7)
    expect_true(r$exact_law)
    r$hits
  }, 0)
  observed <- diff(c(0, hits))
  expected <- n * vapply(level, function(l) sum(p[signif(p, 6) == l]), 0)
  # pool the rarest levels so that every class expects at least 5 draws
  group <- integer(length(expected)); g <- 1; acc <- 0
  for (i in seq_along(expected)) {
    group[i] <- g; acc <- acc + expected[i]
    if (acc >= 5) { g <- g + 1; acc <- 0 }
  }
  if (acc > 0) group[group == g] <- g - 1
  o <- tapply(observed, group, sum); e <- tapply(expected, group, sum)
  expect_equal(sum(o), n)
  expect_gt(length(o), 20)
  expect_gt(pchisq(sum((o - e)^2 / e), df = length(o) - 1, lower.tail = FALSE), 1e-3)
})

test_that("the exact law's p-value is within 4 standard errors on 4 x 4 tables at distinct log-odds", {
  x <- matrix(c(3L, 1L, 2L, 0L, 1L, 3L, 1L, 2L, 2L, 1L, 3L, 1L, 0L, 2L, 1L, 3L), 4)
  marked <- c(3L, 3L, 3L, 3L)
  lo <- c(0.9, 0.4, -0.3, 0)
  set.seed(4)
  for (y in c(list(x), r2dtable(2, rowSums(x), colSums(x)))) {
    r <- mc_test(y, marked, lo, 20000, 1e8)
    expect_true(r$exact_law)
    within_4_se(r, exact_p(y, marked, lo))
  }
})

test_that("the exact law's p-value is within 4 standard errors at extreme distinct log-odds", {
  # log-odds (30, 0, -30), 14 of each column's 15 units marked: the nodes'
  # weights span thousands in log, so many are summed in logs rather than on
  # one linear scale; three observed tables put the threshold near p = 0.05,
  # 0.3 and 0.7
  marked <- c(14L, 14L, 14L); lo <- c(30, 0, -30)
  tables <- list(matrix(c(6L, 5L, 4L, 7L, 6L, 2L, 2L, 4L, 9L), 3),
                 matrix(c(5L, 7L, 3L, 3L, 5L, 7L, 7L, 3L, 5L), 3),
                 matrix(c(6L, 6L, 3L, 4L, 5L, 6L, 5L, 4L, 6L), 3))
  set.seed(6)
  for (y in tables) {
    r <- mc_test(y, marked, lo, 4000, 1e8)
    expect_true(r$exact_law)
    within_4_se(r, exact_p(y, marked, lo))
  }
})

test_that("at equal log-odds every weight is one and the estimate is Fisher's", {
  x <- matrix(c(12L, 5L, 7L, 3L, 9L, 11L, 4L, 6L, 10L, 8L, 2L, 5L), 3)
  set.seed(5)
  r <- mc_test(x, c(4L, 6L, 3L, 2L), c(0.3, 0.3, 0.3), 5000, 0)
  expect_equal(r$effective_samples, 5000)
  within_4_se(r, fisher.test(x)$p.value)
})

test_that("the weighted sampler stays close at a bias on a survey-sized table", {
  # N = 1,681 in a 3 x 4 table: the network and fisher.test's exact path take
  # minutes, so the reference at no bias is Fisher's p-value 0.742876 (from
  # fisher.test(x, workspace = 2e7), computed once)
  x <- matrix(c(70L, 111L, 119L, 129L, 180L, 191L, 107L, 165L, 209L, 94L, 144L, 162L), 3)
  marked <- as.integer(round(colSums(x) * 0.4))
  set.seed(2)
  r0 <- mc_test(x, marked, c(0, 0, 0), 2000, 0)
  within_4_se(r0, 0.742876)
  r <- mc_test(x, marked, c(0.5, -0.3, 0), 2000, 0)
  expect_true(is.finite(r$p_value) && r$std_error > 0)
  expect_gt(r$effective_samples, 1000)
})

test_that("a seed gives the same estimate; one table with the margins gives p = 1", {
  x <- matrix(c(3L, 1L, 1L, 3L, 2L, 2L), 2)
  set.seed(9); a <- mc_test(x, c(2L, 1L, 2L), c(0.5, 0), 500, 0)
  set.seed(9); b <- mc_test(x, c(2L, 1L, 2L), c(0.5, 0), 500, 0)
  expect_identical(a, b)
  one <- mc_test(matrix(c(4L, 0L, 0L, 3L), 2)[1, , drop = FALSE], c(1L, 0L), 0, 10, 0)
  expect_identical(one$p_value, 1)
})

test_that("a sampled p-value with no draw as extreme is its upper limit, not 0", {
  # fisher.test gives 2.2e-14 for this table: 200 draws of its margins find
  # none as improbable, and support only p < 1 - 0.025^(1 / 200) (the
  # Clopper-Pearson limit at no hit, in closed form), above fisher.test's
  # (1 + 0) / (200 + 1)
  x <- matrix(c(30L, 2L, 3L, 28L, 25L, 4L), 2)
  set.seed(1)
  expect_warning(r <- bias_test(x, c(15, 15, 14), method = "montecarlo", samples = 200, max_samples = 200,
                                conf.int = FALSE),
                 "bias_test: the sampled p-value did not reach a relative standard error of 0.1 within 'max_samples' = 200 (200 draws, 0 at most as probable as the table)",
                 fixed = TRUE)
  expect_true(r$p.value.bound)
  expect_equal(r$p.value, 1 - 0.025^(1 / 200), tolerance = tol$closed)
  expect_gte(r$p.value, 1 / 201)
  expect_identical(r$p.value.estimate, 0)
  expect_output(print(r), "p-value < 0.01828", fixed = TRUE)
  expect_output(print(r), "sampled: 200 draws, 0 at most as probable as the table, did not reach a relative standard error of 0.1",
                fixed = TRUE)
})

test_that("bad sample counts are refused by name, and long runs poll", {
  x <- matrix(c(3L, 1L, 1L, 3L), 2)
  for (bad in list(0, 2.5, NA_real_, "a", c(1, 2), 1e13))
    expect_error(mc_test(x, c(1L, 1L), c(0, 0), bad, 0),
                 "'samples' must be one whole number between 1 and 1e+12", fixed = TRUE)
  for (w in c(0, 1e7)) {
    expect_identical(under_poll_limit(function() mc_test(x, c(1L, 1L), c(0.2, 0), 1e9, w)),
                     poll_limit_text)
    expect_identical(mc_test(x, c(1L, 1L), c(0.2, 0), 10, w)$samples, 10)
  }
  # every row its own class: the exact law's draws by node codes
  y <- matrix(c(3L, 1L, 2L, 1L, 4L, 2L, 2L, 2L, 3L), 3)
  expect_identical(under_poll_limit(function() mc_test(y, c(3L, 2L, 4L), c(0.8, -0.5, 0), 1e9, 1e7)),
                   poll_limit_text)
  expect_identical(mc_test(y, c(3L, 2L, 4L), c(0.8, -0.5, 0), 10, 1e7)$exact_law, TRUE)
})

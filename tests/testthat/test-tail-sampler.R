# The tail sampler: importance draws for small p-values, checked against the
# exact network's p-value and against fisher.test where the models coincide.
# Each estimate must lie within 4 of its own standard errors of the reference
# (a 6e-5 chance per case for a normal estimate), and the draws must reach
# the tail: plain draws of the model at these p-values would hold no hit.

tail_chunk <- function(x, marked, lo, draws, seed) {
  set.seed(seed)
  quarvel:::.tail_sampler(x, marked, lo)(draws)
}
exact_p <- function(x, marked, lo) quarvel:::.exact_bias_test(x, marked, lo, 1e9)$p_value
expect_within_4_se <- function(r, p) {
  expect_true(is.finite(r$std_error) && r$std_error > 0)
  expect_lt(abs(r$p_value - p), 4 * r$std_error)
}

# A 3 x 4 table, N = 195, pushed along a two-degree pattern away from
# independence: the exact p-value is 2.5e-6 at no bias and 1.6e-6 at the bias; two units
# further along it, 7.1e-10 and 3.5e-10
pushed <- matrix(c(30, 20, 10, 5, 25, 15, 18, 8, 28, 12, 12, 12), 3)
marked34 <- c(25, 20, 27, 15)

test_that("the tail estimate is unbiased for p-values near 1e-6 and 1e-10, at no bias and at a bias", {
  far <- pushed + matrix(c(2, 0, -2, -2, 2, 0, 0, -2, 2, 0, 0, 0), 3)
  for (lo in list(c(0, 0, 0), c(0.7, -0.5, 0))) {
    for (x in list(pushed, far)) {
      p <- exact_p(x, marked34, lo)
      expect_lt(p, 1e-5)
      for (seed in 1:3) {
        r <- tail_chunk(x, marked34, lo, 2000, seed)
        expect_within_4_se(r, p)
        # a tenth of the draws from the model's law, the rest tilted: at
        # least a tenth of all draws land in the tail, where the model's own
        # draws would put none
        expect_gt(r$hits, 200)
        expect_lt(r$std_error / r$p_value, 0.3)
      }
    }
  }
})

test_that("at no bias the tail estimate agrees with fisher.test at p = 2e-9, including tables with empty rows and columns", {
  x <- matrix(c(14, 2, 1, 3, 12, 2, 0, 4, 13), 3)
  p <- fisher.test(x)$p.value
  expect_lt(p, 1e-8)
  for (seed in 1:3) expect_within_4_se(tail_chunk(x, c(5, 6, 7), c(0, 0, 0), 2000, seed), p)
  # an empty row and an empty column leave the law unchanged
  padded <- rbind(cbind(x, 0), 0)
  r <- tail_chunk(padded, c(5, 6, 7, 0), c(0, 0, 0, 0), 2000, 1)
  expect_within_4_se(r, p)
})

test_that("a large p-value takes the model's own spread, and a lone table has p = 1", {
  x <- matrix(c(6, 4, 5, 5, 4, 6), 2)
  lo <- c(0.4, 0)
  p <- exact_p(x, c(3, 4, 2), lo)
  expect_gt(p, 0.5)
  set.seed(3)
  d <- quarvel:::.tail_sampler(x, c(3, 4, 2), lo)
  expect_equal(environment(d)$tilts[1], 1)
  expect_within_4_se(d(2000), p)
  # one column: every table with these margins is the observed one
  one <- tail_chunk(matrix(c(3, 5), 2), 2, c(1, 0), 50, 1)
  expect_identical(c(one$p_value, one$hits), c(1, 50))
})

test_that("a chunk has the Monte Carlo test's form, bounded weights, and a seed reproduces it", {
  r <- tail_chunk(pushed, marked34, c(0.7, -0.5, 0), 500, 7)
  mc <- quarvel:::.montecarlo_bias_test(pushed, marked34, c(0.7, -0.5, 0), 10, 1e5)
  expect_identical(names(r$log_sums), names(mc$log_sums))
  expect_false(r$exact_law)
  expect_identical(r$samples, 500)
  # the model's share of the mixture (a tenth) bounds each weight by 10, so
  # the weights' sum of squares is at most 10 times their sum
  s <- r$log_sums
  all_w <- log(exp(s[["w_hit"]]) + exp(s[["w_miss"]]))
  all_w2 <- log(exp(s[["w2_hit"]]) + exp(s[["w2_miss"]]))
  expect_lte(all_w2, all_w + log(10) + 1e-12)
  expect_lte(r$effective_samples, 500 + 1e-9)
  expect_identical(tail_chunk(pushed, marked34, c(0.7, -0.5, 0), 500, 7), r)
})

test_that("the draws entry point rejects a malformed mixture", {
  draws <- function(...) quarvel:::.tail_draws(pushed, marked34, c(0, 0, 0), ...)
  mean_table <- outer(rowSums(pushed), colSums(pushed)) / sum(pushed)
  expect_error(draws(mean_table, c(0.5, 2), c(0.1, 0.5, 0.4), 10), "'tilts' must lie in \\(0, 1\\]")
  expect_error(draws(mean_table, 0.5, c(0.5, 0.6), 10), "'shares' must add up to 1")
  expect_error(draws(mean_table, 0.5, c(0, 1), 10), "the first above 0")
  expect_error(draws(mean_table[, 1:3], 0.5, c(0.5, 0.5), 10), "'mean_table' must be a double vector of length 12")
})

test_that("at four distinct log-odds on a 4 x 4 table the tail estimate is unbiased, one chunk and pooled", {
  # a case-control table of alcohol by tobacco (a sixth of the oesophageal
  # cancer study's counts), pushed along the alcohol-tobacco association
  # until its exact p-value under log-odds (0, 0.5, 1, 1.5) is 1.5e-4 (as on
  # the whole study) and, pushed further, 3.9e-6. Each chunk must lie within
  # 4 of its standard errors; the mean of the chunks, whose standard error
  # is a third of one chunk's, within 4 of its own, so a bias of a fifth of
  # p is caught where one chunk would miss it.
  x <- matrix(c(48, 30, 10, 0, 14, 14, 8, 3, 7, 10, 3, 2, 1, 5, 2, 6), 4)
  marked <- c(14, 10, 5, 6)
  lo <- c(0, 0.5, 1, 1.5)
  further <- x + 5 * matrix(c(0, 0, 0, 0, 0, 1, -1, 0, 0, -1, 1, 0, 0, 0, 0, 0), 4)
  for (y in list(x, further)) {
    p <- exact_p(y, marked, lo)
    expect_lt(p, 2e-4)
    r <- vapply(1:9, function(seed) {
      ch <- tail_chunk(y, marked, lo, 2000, 100 + seed)
      expect_within_4_se(ch, p)
      c(ch$p_value, ch$std_error)
    }, numeric(2))
    expect_lt(abs(mean(r[1, ]) - p), 4 * sqrt(sum(r[2, ]^2)) / 9)
  }
})

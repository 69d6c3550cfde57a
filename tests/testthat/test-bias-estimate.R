# The estimate of the bias and its interval, against the model written out
# from its definition for two groups: within column j, y units of c_j go to
# group 1, u of them marked (m_j marked in the column), in
# choose(m_j, u) choose(c_j - m_j, y - u) ways, each with weight exp(t u).

brute_two_groups <- function(x, marked, t) {
  cs <- colSums(x); n1 <- sum(x[1, ])
  col_weight <- function(j, y) {
    u <- 0:min(y, marked[j])
    sum(choose(marked[j], u) * choose(cs[j] - marked[j], y - u) * exp(t * u))
  }
  # every first row with the column totals and row sum n1
  rows <- as.matrix(expand.grid(lapply(cs, function(c) 0:c)))
  rows <- rows[rowSums(rows) == n1, , drop = FALSE]
  w <- apply(rows, 1, function(r) prod(vapply(seq_along(r), function(j) col_weight(j, r[j]), 0)))
  p <- w / sum(w)
  obs <- which(apply(rows, 1, function(r) all(r == x[1, ])))
  list(prob = p[obs], p_value = sum(p[p <= p[obs] * (1 + tie_relative_error)]))
}

test_that("estimate and interval of a two-group bias match the definition", {
  cases <- list(
    list(x = matrix(c(9L, 3L, 4L, 8L), 2), marked = c(5L, 6L)),
    list(x = matrix(c(6L, 2L, 3L, 5L, 1L, 4L), 2), marked = c(4L, 2L, 3L)))
  for (k in cases) {
    a <- list(x = k$x, marked = k$marked, log_odds = c(0, 0))
    est <- quarvel:::.bias_estimate(a, c(1, 0))
    ref <- optimize(function(t) log(brute_two_groups(k$x, k$marked, t)$prob), c(-10, 10),
                    maximum = TRUE, tol = 1e-12)$maximum
    expect_equal(est, ref, tolerance = tol$optimum)
    pfun <- function(t) quarvel:::.exact_bias_test(k$x, k$marked, c(t, 0), 1e8)$p_value
    ci <- quarvel:::.bias_conf_int(pfun, 0.05, est)
    # the p-value steps where the ordering of tables changes, so each end is
    # a bias the definition accepts, and one bracket's width further out it
    # rejects; the bracket is narrow and the search takes few tests
    outward <- c(-1, 1) * (attr(ci, "width") + 1e-9)
    for (i in 1:2) {
      expect_gt(brute_two_groups(k$x, k$marked, ci[i])$p_value, 0.05)
      expect_lte(brute_two_groups(k$x, k$marked, ci[i] + outward[i])$p_value, 0.05)
    }
    expect_lt(attr(ci, "width"), 0.1)
    expect_lte(attr(ci, "tests"), 25)
    expect_gt(brute_two_groups(k$x, k$marked, mean(ci))$p_value, 0.05)
    expect_true(ci[1] < est && est < ci[2])
  }
})

test_that("a table at the edge of its margins has an infinite estimate and a half-open interval", {
  # every marked unit of the first column sits where group 1 must hold them
  x <- matrix(c(5L, 0L, 0L, 5L), 2)
  a <- list(x = x, marked = c(5L, 0L), log_odds = c(0, 0))
  expect_identical(quarvel:::.bias_estimate(a, c(1, 0)), Inf)
  pfun <- function(t) quarvel:::.exact_bias_test(x, c(5L, 0L), c(t, 0), 1e8)$p_value
  ci <- quarvel:::.bias_conf_int(pfun, 0.05, Inf)
  expect_identical(ci[2], Inf)
  expect_gt(brute_two_groups(x, c(5L, 0L), ci[1])$p_value, 0.05)
  expect_lte(brute_two_groups(x, c(5L, 0L), ci[1] - attr(ci, "width") - 1e-9)$p_value, 0.05)
  expect_lt(attr(ci, "width"), 0.1)
})

test_that("a table whose units are all marked, or none, has no estimate and no bound", {
  # the bias then acts on every unit alike, so every bias gives the table
  # the same probability (the hypergeometric one): the test is Fisher's at
  # any bias, nothing can be estimated and no bias is rejected
  x <- matrix(c(3L, 1L, 2L, 4L, 1L, 1L), 2, dimnames = list(c("a", "b"), NULL))
  for (m in list(colSums(x), c(0L, 0L, 0L))) {
    r <- bias_test(x, m)
    expect_identical(unname(r$estimate), NA_real_)
    expect_identical(as.vector(r$conf.int), c(-Inf, Inf))
    expect_equal(r$p.value, stats::fisher.test(x)$p.value, tolerance = 1e-12)
  }
})

test_that("bias_test reports the estimate and interval of a one-number bias", {
  x <- matrix(c(9L, 3L, 4L, 8L), 2)
  marked <- c(5L, 6L)
  r <- bias_test(x, marked, c(0.5, 0))
  ref <- optimize(function(t) log(brute_two_groups(x, marked, t)$prob), c(-10, 10),
                  maximum = TRUE, tol = 1e-12)$maximum
  expect_equal(r$estimate, c(bias = ref), tolerance = tol$optimum)
  expect_identical(r$conf.int.method, "exact")
  expect_identical(attr(r$conf.int, "conf.level"), 0.95)
  expect_gt(brute_two_groups(x, marked, r$conf.int[1])$p_value, 0.05)
  expect_gt(brute_two_groups(x, marked, r$conf.int[2])$p_value, 0.05)
  expect_lte(brute_two_groups(x, marked, r$conf.int[2] + attr(r$conf.int, "width") + 1e-9)$p_value, 0.05)
  expect_output(print(r), "95 percent confidence interval")
  expect_null(bias_test(x, marked, c(0.5, 0), conf.int = FALSE)$estimate)
  # three groups: only along a given direction
  x3 <- rbind(x, c(5L, 5L))
  expect_null(bias_test(x3, marked)$estimate)
  expect_true(is.finite(bias_test(x3, marked, direction = c(1, 0, 0))$estimate))
  expect_error(bias_test(x3, marked, direction = c(1, 1, 1)),
               "'direction' must be a finite numeric vector with one entry per group, not all equal",
               fixed = TRUE)
})

test_that("a table no bias explains gets an empty interval and says so", {
  # survival by sex among the Titanic's passengers, children marked: no
  # assignment of the children explains the association
  x <- matrix(c(1364L, 126L, 367L, 344L), 2)
  r <- bias_test(x, c(52L, 57L))
  expect_identical(as.vector(r$conf.int), c(NA_real_, NA_real_))
  expect_match(r$conf.int.note, "the test rejects at the estimate and at every bias tried from -30 to 30",
               fixed = TRUE)
  expect_output(print(r), "no bias explains the table")
})

test_that("two-group exact p-values match the definition at larger counts and strong biases", {
  # two groups with unequal log-odds take a direct sum of the column factor,
  # not the engine's windows: checked against the definition above
  cases <- list(
    list(x = matrix(c(90L, 60L, 70L, 100L), 2), marked = c(80L, 50L), t = 0.7),
    list(x = matrix(c(12L, 3L, 5L, 9L, 4L, 6L), 2), marked = c(6L, 7L, 2L), t = -30),
    list(x = matrix(c(40L, 10L, 20L, 35L), 2), marked = c(0L, 55L), t = 3))
  for (k in cases) {
    ref <- brute_two_groups(k$x, k$marked, k$t)
    r <- quarvel:::.exact_bias_test(k$x, k$marked, c(k$t, 0), 1e9)
    expect_equal(r$p_value, ref$p_value, tolerance = tol$log_large)
    expect_equal(r$log_probability, log(ref$prob), tolerance = tol$log_large)
  }
})

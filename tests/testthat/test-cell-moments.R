# Means, variances and covariances of the cells of R x C tables.

zr_layouts <- list(
  "2x2" = zr_moments_two_by_two, "2x3" = zr_moments_two_by_three,
  "2x4" = zr_moments_two_by_four, "2x5" = zr_moments_two_by_five,
  "3x2" = zr_moments_three_by_two, "3x3" = zr_moments_three_by_three,
  "4x2" = zr_moments_four_by_two)
zr_call <- function(sizes, cols, marked, log_odds, scale = 1) {
  f <- zr_layouts[[sprintf("%dx%d", length(sizes), length(cols))]]
  do.call(f, c(as.list(sizes), as.list(cols), sum(sizes), list(log_odds),
               as.list(marked), scale))
}

# sizes: group sizes; cols: column totals; marked: marked units per column
cell_cases <- list(
  list(sizes = c(3, 2), cols = c(2, 3), marked = c(1, 1), log_odds = c(0.6, 0)),
  list(sizes = c(3, 2), cols = c(2, 3), marked = c(1, 1), log_odds = c(0, 0)),  # unbiased
  list(sizes = c(3, 3), cols = c(2, 2, 2), marked = c(1, 0, 2), log_odds = c(-0.5, 0.4)),
  list(sizes = c(2, 2), cols = c(2, 1, 1), marked = c(2, 1, 0), log_odds = c(0.9, 0)), # one unmarked
  list(sizes = c(4, 3), cols = c(2, 2, 1, 2), marked = c(1, 1, 0, 1), log_odds = c(0.8, 0)),
  list(sizes = c(4, 4), cols = c(2, 1, 2, 1, 2), marked = c(1, 0, 1, 1, 1), log_odds = c(0.3, -0.4)),
  list(sizes = c(2, 3, 2), cols = c(3, 4), marked = c(2, 1), log_odds = c(0.5, -0.5, 0.2)),
  list(sizes = c(3, 3, 2), cols = c(3, 2, 3), marked = c(1, 1, 2), log_odds = c(0.7, 0, -0.3)),
  list(sizes = c(2, 2, 2), cols = c(2, 2, 2), marked = c(1, 0, 0), log_odds = c(1, -1, 0)), # one marked
  list(sizes = c(2, 3, 2), cols = c(3, 2, 2), marked = c(0, 0, 0), log_odds = c(1, -1, 0)), # none marked
  list(sizes = c(2, 2, 2, 1), cols = c(3, 4), marked = c(2, 1), log_odds = c(0.4, -0.3, 0.8, 0)),
  list(sizes = c(2, 2, 2, 1), cols = c(3, 4), marked = c(3, 4), log_odds = c(0.4, -0.3, 0.8, 0)) # all marked
)

test_that("the cell moments equal those of every assignment listed one by one", {
  for (case in cell_cases) {
    # two and three rows weigh by the single difference, four rows each
    # group by its own
    rule <- if (length(case$sizes) == 4) own_rule else single_rule
    expect_moments(zr_call(case$sizes, case$cols, case$marked, case$log_odds, scale = 3),
                   reference_cells(case$sizes, case$cols, case$marked, case$log_odds, rule))
  }
})

test_that("one marked unit between two units of one each", {
  # x11 is 1 exactly when the marked unit lands in group 1: Bernoulli(r)
  r <- exp(0.5) / (1 + exp(0.5))
  expect_equal(zr_moments_two_by_two(1, 1, 1, 1, 2, c(0.5, 0), 1, 0, 1),
               c(r, r * (1 - r)), tolerance = tol$closed)
  # the same units with an empty third column: x12 = 1 - x11
  expect_equal(zr_moments_two_by_three(1, 1, 1, 1, 0, 2, c(0.5, 0), 1, 0, 0, 1),
               c(r, 1 - r, r * (1 - r), r * (1 - r), -r * (1 - r)), tolerance = tol$closed)
})

test_that("without information in the marks the cells follow the central law", {
  # 2 x 3, n1 = 3 of N = 5, columns 2, 1, 2: E x1j = 3 cj / 5, and so on
  central <- c(1.2, 0.6, 0.36, 0.24, -0.12)
  for (marked in list(c(0, 0, 0), c(2, 1, 2)))  # none, all
    expect_equal(zr_moments_two_by_three(3, 2, 2, 1, 2, 5, c(2, 0), marked[1],
                                         marked[2], marked[3], 1),
                 central, tolerance = tol$closed)
  # every difference zero, 0 < m < N: the same law (zeros in place of the
  # marked-count moments would give mean 1, variance 0 here)
  expect_equal(zr_moments_two_by_two(3, 2, 2, 3, 5, c(0, 0), 1, 1, 1), c(1.2, 0.36),
               tolerance = tol$closed)
  expect_equal(zr_moments_two_by_three(3, 2, 2, 1, 2, 5, c(0.4, 0.4), 1, 0, 1, 1),
               central, tolerance = tol$closed)
  # the 2 x 2 central variance takes n2 and c2 as given: 7 * 3 * 2 * 11 / 25 / 4
  expect_equal(zr_moments_two_by_two(3, 7, 2, 11, 5, c(1, 0), 0, 0, 1), c(1.2, 4.62),
               tolerance = tol$closed)
})

test_that("the last column's total is ignored but by the 2 x 2 central case", {
  lo <- c(0.5, -0.2, 0)
  expect_identical(zr_moments_three_by_three(3, 3, 2, 3, 2, 3, 8, lo, 1, 1, 2, 1),
                   zr_moments_three_by_three(3, 3, 2, 3, 2, -7, 8, lo, 1, 1, 2, 1))
  expect_identical(zr_moments_two_by_two(3, 2, 2, 3, 5, c(0.5, 0), 1, 1, 1),
                   zr_moments_two_by_two(3, 2, 2, 30, 5, c(0.5, 0), 1, 1, 1))
})

test_that("a failure of the marked-count moments ends the cell moments", {
  msg <- "Convolution sum is zero; division by zero detected."
  expect_error(zr_moments_two_by_two(3, 2, 2, 3, 5, c(0.5, 0), 4, 3, 1), msg, fixed = TRUE)
  expect_error(zr_moments_four_by_two(2, 2, 2, 1, 3, 4, 7, c(NaN, 0, 1, 0), 2, 1, 1),
               msg, fixed = TRUE)
  # the marked total of several columns is not wrapped around into range
  big <- .Machine$integer.max
  expect_error(zr_moments_two_by_three(3, 2, 2, 1, 2, 5, c(0.5, 0), big, big, 2, 1),
               msg, fixed = TRUE)
})

test_that("a short log_odds warns from the marked-count moments", {
  expect_warning(
    expect_error(zr_moments_two_by_two(3, 2, 2, 3, 5, 0.5, 1, 1, 1),
                 "Convolution sum is zero; division by zero detected.", fixed = TRUE),
    "subscript out of bounds (index 1 >= vector size 1)", fixed = TRUE)
})

test_that("cells of nearly fixed groups keep their digits, against exact rationals", {
  # Groups at log-odds 30 .. -30 with 90 of 100 units marked, and a column
  # of 8 unmarked units only: the cells of the first three groups there
  # have means and covariances of 1e-44 to 1e-11, which came back 100% and
  # 22% off (the law formed them from E[u^2] and n - E[u] of size 25). The
  # reference sums the law of total covariance over every marked-count
  # vector of a box (the multivariate hypergeometric split of each kind of
  # unit given the counts) in bigq, with e^-15 to 90 digits; the box leaves
  # out weights below 1e-40 of the smallest entry (each unit more in a
  # group of higher log-odds costs a factor of at least 1e-3).
  skip_if_not_installed("gmp")
  r15 <- gmp::as.bigq(0)
  for (k in 0:160) r15 <- r15 + gmp::as.bigq(-15)^k / gmp::factorialZ(k)   # e^-15
  theta <- c(30, 15, 0, -15, -30)
  for (scale in c(1, 10)) {
    n <- c(25, 20, 20, 20, 15) * scale; N <- sum(n)
    cols <- c(92, 8) * scale; mk <- c(90, 0) * scale; um <- cols - mk
    m <- sum(mk); U <- N - m
    box <- if (scale == 1) c(10, 10, 10, 10) else c(4, 6, 10, 25)
    grid <- expand.grid(lapply(box, function(b) 0:b))
    v <- cbind(as.matrix(grid), U - rowSums(grid))          # unmarked per group
    v <- v[v[, 5] >= 0 & v[, 5] <= n[5] & apply(t(v) <= n, 2, all), , drop = FALSE]
    e <- as.vector(v %*% ((theta + 30) / 15))
    w <- gmp::numerator(r15)^e * gmp::denominator(r15)^(max(e) - e)
    for (g in 1:5) w <- w * gmp::chooseZ(n[g], v[, g])
    total <- sum(w)
    u <- t(n - t(v))
    cells <- expand.grid(g = 1:5, j = 1:2)
    cond_mean <- lapply(seq_len(nrow(cells)), function(p) {
      g <- cells$g[p]; j <- cells$j[p]
      gmp::as.bigq(u[, g] * mk[j], m) + gmp::as.bigq(v[, g] * um[j], U)
    })
    mean_exact <- lapply(cond_mean, function(x) sum(w * x) / total)
    got <- cell_moments(n, cols, mk, theta)
    label <- paste("scale", scale)
    expect_lte(max(abs(as.vector(got$mean) - vapply(mean_exact, as.numeric, 0)) /
                     vapply(mean_exact, as.numeric, 0)), 1e-13, label = label)
    for (p in seq_len(nrow(cells))) for (q in p:nrow(cells)) {
      g <- cells$g[p]; j <- cells$j[p]; h <- cells$g[q]; k <- cells$j[q]
      dg <- as.integer(g == h); dj <- as.integer(j == k)
      within <- gmp::as.bigq(u[, g] * (dg * m - u[, h]) * mk[j] * (dj * m - mk[k]), m^2 * (m - 1)) +
        gmp::as.bigq(v[, g] * (dg * U - v[, h]) * um[j] * (dj * U - um[k]), U^2 * (U - 1))
      exact <- as.numeric(sum(w * (within + cond_mean[[p]] * cond_mean[[q]])) / total -
                            mean_exact[[p]] * mean_exact[[q]])
      expect_lte(abs(got$covariance[p, q] - exact), 1e-13 * abs(exact),
                 label = sprintf("%s, cells %d and %d: %.6g", label, p, q, exact))
    }
  }
})

# Cells with one free cell below and one to their right weigh a candidate x
# by 1 / C(k + L - x, k), whose partial sums telescope; from kCellSumFrom
# candidates on the sampler draws them from those sums instead of visiting
# every candidate. The hook .set_cell_sum_from moves the threshold, so the
# same seed can be drawn both ways.

with_cell_sum_from <- function(k, code) {
  set_from <- get(".set_cell_sum_from", envir = asNamespace("quarvel"))
  old <- set_from(k)
  on.exit(set_from(old), add = TRUE)
  code
}

draws <- function(r, c, n, seed) {
  set.seed(seed)
  quarvel:::.sample_weighted_tables(r, c, n, NULL, NULL, TRUE)
}

test_that("the closed form draws the tables of the candidate-by-candidate visit, weights within 1e-12", {
  # one telescoping cell per table, with 2 to a few thousand candidates; the
  # visit is never taken (threshold 1e15) or always skipped (threshold 2)
  cases <- list(list(c(3000L, 2500L), c(2000L, 3500L), 3000L),
                list(c(1500L, 2600L, 900L), c(2100L, 1800L, 1100L), 1000L),
                list(c(1200L, 700L, 2500L, 1600L), c(3000L, 2200L, 800L), 1000L),
                list(c(rep(0L, 99), 30000L, 33600L), c(37600L, 26000L), 200L))
  cells <- 0; differ <- 0
  for (m in cases) {
    visit <- with_cell_sum_from(1e15, draws(m[[1]], m[[2]], m[[3]], 11))
    sums <- with_cell_sum_from(2, draws(m[[1]], m[[2]], m[[3]], 11))
    same <- mapply(identical, visit$tables, sums$tables)
    cells <- cells + m[[3]]; differ <- differ + sum(!same)
    expect_equal(sums$log_weights[same], visit$log_weights[same], tolerance = tol$sum)
    expect_equal(sums$weights[same], visit$weights[same], tolerance = tol$sum)
  }
  # a pick can differ only where the uniform falls within rounding (about
  # 1e-16 of the share) of a boundary: not once in 5,200 cells
  expect_identical(c(cells = cells, differ = differ), c(cells = 5200, differ = 0))
})

# The law of one telescoping cell, in R: every candidate's weight from lchoose,
# floored at 1e-300, and the first candidate whose cumulative share reaches
# the uniform; the log weight is log(sum) - log(weight of the pick).
telescoping_reference <- function(u, lo, hi, left, k) {
  x <- lo:hi
  lw <- pmax(-lchoose(k + left - x, k), log(1e-300))
  top <- max(lw)
  share <- cumsum(exp(lw - top)) / sum(exp(lw - top))
  pick <- vapply(u, function(v) min(which(v <= share), length(x)), 0)
  list(x = x[pick], log_weight = top + log(sum(exp(lw - top))) - lw[pick])
}

test_that("a telescoping cell draws from its law, above and below the weight floor", {
  # 101 x 2 with 99 empty rows: cell (100, 1) alone is free, with k = 101;
  # from 4,000 to 30,000 its weights start under the 1e-300 floor and pass it
  # (11% of the law at the floor), or stay under it throughout (all equal)
  cases <- list(list(c(rep(0L, 99), 30000L, 33600L), c(37600L, 26000L)),
                list(c(rep(0L, 99), 30000L, 40000L), c(30000L, 40000L)))
  for (m in cases) {
    r <- m[[1]]; c <- m[[2]]; n <- 300L
    set.seed(12); u <- matrix(runif(n * 202), 202)[100, ]
    got <- draws(r, c, n, 12)
    ref <- telescoping_reference(u, max(0, c[1] - r[101]), min(r[100], c[1]), sum(r), 101)
    expect_identical(vapply(got$tables, function(t) t[100, 1], 0L), as.integer(ref$x))
    expect_equal(got$log_weights, ref$log_weight, tolerance = tol$log_large)
  }
})

test_that("2 x 2 with margins near 10^9: the pick and weight of the cell's closed-form law", {
  # weights 2 / ((L - x + 1)(L - x + 2)), whose sums telescope to
  # F(x) = (1 / (L - x + 1) - 1 / (L - lo + 2)) / (1 / (L - hi + 1) - 1 / (L - lo + 2)):
  # the pick for u is the least x with F(x) >= u, its weight the sum 2d over its
  # own, with d the bracket of F's denominator
  # (the last at the int range: total 2^31 - 1, 83,648 candidates)
  for (m in list(list(c(1e9L, 1e9L), c(1e9L, 1e9L)),
                 list(c(1.5e9L, 5e8L), c(1e9L, 1e9L)),
                 list(c(2147400000L, 83647L), c(1073741823L, 1073741824L)))) {
    r <- m[[1]]; c <- m[[2]]; n <- 500L
    L <- sum(as.numeric(r)); lo <- max(0, r[1] - c[2]); hi <- min(r[1], c[1])
    set.seed(13); u <- runif(4 * n)[seq(1, 4 * n, by = 4)]
    got <- draws(r, c, n, 13)
    x <- vapply(got$tables, function(t) t[1, 1], 0)
    d <- (hi - lo + 1) / ((L - hi + 1) * (L - lo + 2))
    expect_identical(x, pmin(hi, pmax(lo, ceiling(L + 1 - 1 / (1 / (L - lo + 2) + u * d)))))
    expect_equal(got$log_weights, log(d) + log(L - x + 1) + log(L - x + 2), tolerance = tol$sum)
    expect_equal(got$weights, exp(got$log_weights), tolerance = tol$sum)
  }
})

test_that("the hook takes whole numbers from 2 and reports the value it replaces", {
  set_from <- get(".set_cell_sum_from", envir = asNamespace("quarvel"))
  expect_error(set_from(1), "'k'", fixed = TRUE)
  old <- set_from(3)
  expect_identical(set_from(old), 3)
})

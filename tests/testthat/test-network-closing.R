# The exact network at equal log-odds sums the last two columns of a table
# run by run, from closed forms, instead of walking every completion. Its
# p-values against an enumeration of every table written another way: row
# by column, each table's probability from its cells' factorials.

# Fisher's p-value of a 3 x 3 table: every first and second column, the
# third by difference, each table in log space.
enumerated_p_3x3 <- function(x) {
  r <- rowSums(x); cc <- colSums(x)
  thr <- -sum(lfactorial(x)) + log1p(1e-7)
  v <- list()
  for (a in 0:min(r[1], cc[1])) for (b in 0:min(r[2], cc[1] - a)) {
    z <- cc[1] - a - b
    if (z > r[3]) next
    left <- r - c(a, b, z)
    g <- expand.grid(d = 0:min(left[1], cc[2]), e = 0:min(left[2], cc[2]))
    f <- cc[2] - g$d - g$e
    ok <- f >= 0 & f <= left[3] & left[1] - g$d + left[2] - g$e + left[3] - f == cc[3]
    d <- g$d[ok]; e <- g$e[ok]; f <- f[ok]
    v[[length(v) + 1]] <- -sum(lfactorial(c(a, b, z))) -
      lfactorial(d) - lfactorial(e) - lfactorial(f) -
      lfactorial(left[1] - d) - lfactorial(left[2] - e) - lfactorial(left[3] - f)
  }
  v <- unlist(v)
  top <- max(v)
  sum(exp(v[v <= thr] - top)) / sum(exp(v - top))
}

# The same for any small table, from every table with its margins.
enumerated_p <- function(x) {
  lp <- vapply(all_tables(rowSums(x), colSums(x)), function(t) -sum(lfactorial(t)), 0)
  thr <- -sum(lfactorial(x)) + log1p(1e-7)
  sum(exp(lp[lp <= thr] - max(lp))) / sum(exp(lp - max(lp)))
}

test_that("3 x 3 tables at equal odds give the enumerated p-value, closed runs and all", {
  cases <- list(
    # moderate association, p near 0.3
    mid = matrix(c(18, 12, 10, 14, 16, 11, 9, 13, 17), 3),
    # strong association: p far in the tail, where the runs' tails are
    # summed term by term rather than by difference
    tail = matrix(c(30, 8, 2, 8, 25, 7, 3, 6, 31), 3),
    # every margin equal and the diagonal heavy: many tables tie with it
    ties = matrix(c(20, 10, 10, 10, 20, 10, 10, 10, 20), 3),
    # a row nearly empty: runs of one or two entries
    thin = matrix(c(1, 30, 12, 0, 25, 18, 1, 20, 13), 3)
  )
  for (nm in names(cases)) {
    x <- cases[[nm]]
    r <- quarvel:::.exact_bias_test(x, colSums(x) %/% 2, c(0, 0, 0), 1e9)
    expect_true(r$completed, label = nm)
    expect_gt(r$pasts[["closed"]], 0, label = nm)  # the run-by-run sums served
    ref <- enumerated_p_3x3(x)
    expect_equal(r$p_value, ref, tolerance = tol$sum, label = nm)
    expect_equal(r$p_value, fisher.test(x)$p.value, tolerance = tol$peer, label = nm)
  }
  # the tail case is far out: its p-value is small, and still to 1e-12
  expect_lt(quarvel:::.exact_bias_test(cases$tail, c(20, 20, 20), c(0, 0, 0), 1e9)$p_value, 1e-10)
})

test_that("two rows or two columns at equal odds, with empty margins and one column", {
  cases <- list(
    two_by_five = matrix(c(5, 2, 7, 1, 3, 6, 2, 8, 4, 4), 2),
    five_by_two = t(matrix(c(5, 2, 7, 1, 3, 6, 2, 8, 4, 4), 2)),
    empty_column = matrix(c(6, 1, 0, 0, 2, 7, 4, 3), 2),
    empty_row = matrix(c(4, 0, 3, 2, 0, 6, 5, 0, 1, 3, 0, 4), 3)
  )
  for (nm in names(cases)) {
    x <- cases[[nm]]
    lo <- rep(0, nrow(x))
    r <- quarvel:::.exact_bias_test(x, colSums(x) %/% 2, lo, 1e9)
    expect_equal(r$p_value, enumerated_p(x), tolerance = tol$sum, label = nm)
    expect_equal(r$p_value, fisher.test(x)$p.value, tolerance = tol$peer, label = nm)
  }
  # a table and its transpose: the same law at equal odds
  x <- cases$two_by_five
  expect_equal(quarvel:::.exact_bias_test(x, c(3, 4, 3, 5, 4), c(0, 0), 1e9)$p_value,
               quarvel:::.exact_bias_test(t(x), c(10, 9), rep(0, 5), 1e9)$p_value,
               tolerance = tol$sum)
  # one column: the observed table is the only one
  one <- quarvel:::.exact_bias_test(matrix(c(4, 7, 2), 3), 5, c(0, 0, 0), 1e9)
  expect_identical(one$p_value, 1)
})

# Fisher's p-value of any small table: the partial tables column by
# column (no two merged), the last column by difference.
enumerated_p_columns <- function(x) {
  r <- rowSums(x); cc <- colSums(x); R <- length(r)
  vectors <- function(total) {
    g <- as.matrix(expand.grid(lapply(r, function(b) 0:min(b, total))))
    g[rowSums(g) == total, , drop = FALSE]
  }
  left <- matrix(r, 1); v <- 0
  for (j in seq_len(ncol(x) - 1L)) {
    col <- vectors(cc[j])
    parts <- lapply(seq_len(nrow(col)), function(k) {
      a <- matrix(col[k, ], nrow(left), R, byrow = TRUE)
      ok <- rowSums(left >= a) == R
      list(left = left[ok, , drop = FALSE] - a[ok, , drop = FALSE],
           v = v[ok] - sum(lfactorial(col[k, ])))
    })
    left <- do.call(rbind, lapply(parts, `[[`, "left"))
    v <- unlist(lapply(parts, `[[`, "v"))
  }
  v <- v - rowSums(lfactorial(left))
  thr <- -sum(lfactorial(x)) + log1p(1e-7)
  sum(exp(v[v <= thr] - max(v))) / sum(exp(v - max(v)))
}

test_that("four and five rows at equal odds: runs under a head of rows, many pasts", {
  # at equal odds the shorter side becomes the rows: these keep four or five
  cases <- list(
    four = matrix(c(3, 1, 2, 2, 1, 4, 2, 1, 2, 2, 1, 3, 0, 2, 3, 1), 4),
    five = matrix(c(3, 1, 0, 0, 0, 0, 2, 1, 0, 1, 1, 0, 3, 0, 0, 0, 1, 0, 2, 1, 0, 0, 1, 1, 2), 5),
    # far from independence: a small p, runs cut in their tails
    far = matrix(c(6, 1, 0, 0, 1, 5, 1, 0, 0, 1, 6, 1, 0, 0, 1, 5), 4)
  )
  for (nm in names(cases)) {
    x <- cases[[nm]]
    lo <- rep(0, nrow(x))
    r <- quarvel:::.exact_bias_test(x, colSums(x) %/% 2, lo, 1e9)
    expect_gt(r$pasts[["closed"]], 0, label = nm)
    expect_equal(r$p_value, enumerated_p_columns(x), tolerance = tol$sum, label = nm)
    expect_equal(r$p_value, fisher.test(x)$p.value, tolerance = tol$peer, label = nm)
  }
})

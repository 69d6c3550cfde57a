# The exact network on tables of two groups, whose nodes are one running sum
# (the first group's units still to place). Its p-values against a
# reference written another way: every 2 x k table with the margins, listed
# as the first row's entries, each table's weight counted from the side of
# the marks, column by column,
#   w(a) = prod_j sum_u C(m_j, u) C(c_j - m_j, a_j - u) exp(gamma u),
# with gamma the first group's log-odds less the second's, and the
# normalising constant the sum of w over the tables (not the engine's).

# Every first row a with 0 <= a_j <= cc[j] and sum n1, as a matrix, one row
# per table.
first_rows <- function(n1, cc) {
  if (length(cc) == 1L) return(if (n1 <= cc) matrix(n1, 1L) else matrix(0L, 0L, 1L))
  rest <- sum(cc[-1])
  out <- list()
  for (a in max(0, n1 - rest):min(cc[1], n1)) {
    tail <- first_rows(n1 - a, cc[-1])
    if (nrow(tail)) out[[length(out) + 1L]] <- cbind(a, tail, deparse.level = 0)
  }
  do.call(rbind, out)
}

# The log weight of column j's first-row entry a, for a = 0..cc.
column_log_weights <- function(cc, m, gamma) {
  vapply(0:cc, function(a) {
    u <- max(0, m - (cc - a)):min(a, m)
    log(sum(choose(m, u) * choose(cc - m, a - u) * exp(gamma * u)))
  }, 0)
}

two_row_reference_p <- function(x, marked, gamma) {
  cc <- colSums(x)
  lw <- lapply(seq_along(cc), function(j) column_log_weights(cc[j], marked[j], gamma))
  a <- first_rows(sum(x[1, ]), cc)
  score <- function(row) sum(vapply(seq_along(row), function(j) lw[[j]][row[j] + 1], 0))
  s <- apply(a, 1, score)
  s_obs <- score(x[1, ])
  top <- max(s)
  sum(exp(s[s <= s_obs + log1p(1e-7)] - top)) / sum(exp(s - top))
}

test_that("2 x k tables give the enumerated p-value at equal and distinct log-odds", {
  cases <- list(
    # two columns: the 2 x 2 case, against Fisher at equal odds too
    two = list(x = matrix(c(7, 2, 3, 8), 2), marked = c(4, 6)),
    # five columns, moderate association
    five = list(x = matrix(c(6, 2, 4, 5, 3, 3, 1, 6, 5, 2), 2), marked = c(3, 4, 2, 5, 3)),
    # seven columns with a thin column (one unit) and symmetric margins,
    # where many tables tie with the observed one
    ties = list(x = matrix(c(3, 3, 1, 0, 2, 2, 4, 1, 1, 4, 2, 2, 3, 3), 2),
                marked = c(3, 1, 2, 2, 3, 2, 4)),
    # every column's units all marked or none
    all_or_none = list(x = matrix(c(5, 1, 2, 4, 3, 3, 0, 4), 2), marked = c(6, 0, 6, 0))
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    for (gamma in c(0, 0.8, -2.5)) {
      lab <- sprintf("%s, gamma = %g", nm, gamma)
      r <- quarvel:::.exact_bias_test(cs$x, cs$marked, c(gamma, 0), 1e9)
      expect_true(r$completed, label = lab)
      expect_equal(r$p_value, two_row_reference_p(cs$x, cs$marked, gamma),
                   tolerance = tol$sum, label = lab)
      # the log-odds enter only by their difference
      r2 <- quarvel:::.exact_bias_test(cs$x, cs$marked, c(gamma + 1.5, 1.5), 1e9)
      expect_equal(r2$p_value, r$p_value, tolerance = tol$sum, label = lab)
    }
    expect_equal(quarvel:::.exact_bias_test(cs$x, cs$marked, c(0, 0), 1e9)$p_value,
                 fisher.test(cs$x)$p.value, tolerance = tol$peer, label = nm)
  }
})

test_that("2 x k tables with a zero margin or a single column", {
  # an empty column changes nothing: the p-value of the table without it
  x <- matrix(c(6, 2, 0, 0, 4, 5, 3, 3), 2)
  marked <- c(3, 0, 4, 2)
  for (gamma in c(0, 1.2)) {
    r <- quarvel:::.exact_bias_test(x, marked, c(gamma, 0), 1e9)
    expect_equal(r$p_value, two_row_reference_p(x[, -2], marked[-2], gamma),
                 tolerance = tol$sum)
  }
  # a single column or an empty group: one table has the margins
  for (y in list(matrix(c(4, 6), 2), matrix(c(0, 4, 0, 3, 0, 2), 2))) {
    r <- quarvel:::.exact_bias_test(y, rep(1, ncol(y)), c(0.7, 0), 1e9)
    expect_true(r$completed)
    expect_equal(r$p_value, 1)
  }
})

test_that("2 x 8 tables at equal odds give Fisher's p-value", {
  set.seed(33)
  for (i in 1:3) {
    x <- matrix(rpois(16, 4), 2)
    x[x == 0] <- 1
    r <- quarvel:::.exact_bias_test(x, colSums(x) %/% 2, c(0, 0), 1e9)
    expect_true(r$completed)
    expect_equal(r$p_value, fisher.test(x, workspace = 2e7)$p.value, tolerance = tol$peer)
  }
})

test_that("k x 2 tables at equal odds take the two-row programme on their columns", {
  set.seed(34)
  for (i in 1:3) {
    x <- matrix(rpois(12, 5) + 1L, 6)
    r <- quarvel:::.exact_bias_test(x, c(2, 3), rep(0, 6), 1e9)
    expect_true(r$completed)
    # at no bias the law is symmetric in rows and columns
    expect_equal(r$p_value, two_row_reference_p(t(x), rep(0, 6), 0), tolerance = tol$sum)
    expect_equal(r$p_value, fisher.test(x)$p.value, tolerance = tol$peer)
  }
})

test_that("a 2 x k test stopped by its work limit says so", {
  set.seed(35)
  x <- rbind(c(9, 14, 6, 11, 8, 12), c(12, 5, 10, 7, 13, 9))
  r <- quarvel:::.exact_bias_test(x, colSums(x) %/% 2, c(0.4, 0), 50)
  expect_false(r$completed)
  full <- quarvel:::.exact_bias_test(x, colSums(x) %/% 2, c(0.4, 0), 1e9)
  expect_true(full$completed)
  expect_gt(full$work, 50)
})

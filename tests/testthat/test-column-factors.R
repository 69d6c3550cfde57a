# The exact test with two classes of log-odds at sizes where the network
# takes a column's factors in runs by their recurrence, against a sum over
# every table from the model's definition, written here apart from the code:
# a column holding a units of the first group and c - a of the second, m of
# its c units marked, weighs sum_u C(m, u) C(c - m, a - u) exp(theta_1 u +
# theta_2 (m - u)) (u of the marked units dealt to the first group).

# Tolerances (helper-tolerances.R): the sums below form logs of size ~1e3
# to 1e4 by lchoose, so the large tables compare at tol$log_large; the small
# one, summed over its few hundred tables, at tol$sum.

# log weight of every column split a = 0 .. c, by the sum over u above.
column_log_weights <- function(c, m, theta) {
  u <- 0:m
  vapply(0:c, function(a) {
    t <- lchoose(m, u) + lchoose(c - m, a - u) + theta[1] * u + theta[2] * (m - u)
    top <- max(t)
    top + log(sum(exp(t - top)))
  }, numeric(1))
}

# p-value and log probability of a two-row table by a sum over every table
# with its margins: first-row entries a_1 .. a_k with sum n_1.
two_row_reference <- function(x, marked, theta) {
  n1 <- sum(x[1, ]); cols <- colSums(x)
  w <- Map(column_log_weights, cols, marked, MoreArgs = list(theta = theta))
  # log weights of every first row, column by column
  lw <- 0; a <- matrix(0, 1, 0)
  for (j in seq_along(cols)) {
    grid <- expand.grid(prev = seq_along(lw), aj = 0:cols[j])
    grid <- grid[rowSums(a)[grid$prev] + grid$aj <= n1, , drop = FALSE]
    lw <- lw[grid$prev] + w[[j]][grid$aj + 1]
    a <- cbind(a[grid$prev, , drop = FALSE], grid$aj)
  }
  keep <- rowSums(a) == n1
  lw <- lw[keep]; a <- a[keep, , drop = FALSE]
  obs <- lw[apply(a, 1, function(r) all(r == x[1, ]))]
  top <- max(lw)
  log_total <- top + log(sum(exp(lw - top)))
  list(p = sum(exp(lw[lw <= obs + log1p(tie_relative_error)] - log_total)), log_prob = obs - log_total)
}

test_that("two-class p-values at N in the thousands equal the sum over every table", {
  x22 <- matrix(c(1100, 900, 950, 1050), 2)
  x23 <- matrix(c(120, 100, 90, 110, 60, 130), 2)
  cases <- list(
    list(x = x22, marked = c(800, 1200), theta = c(0.3, 0)),
    list(x = x22, marked = c(800, 1200), theta = c(0, -0.02)),
    list(x = x22, marked = c(1900, 100), theta = c(-4, 0)),
    list(x = x22, marked = c(5, 1990), theta = c(9, 0)),
    list(x = x22, marked = c(0, 2000), theta = c(0.7, 0)),
    list(x = x23, marked = c(100, 150, 20), theta = c(0.4, 0)),
    list(x = x23, marked = c(220, 0, 95), theta = c(-1.5, 0.5))
  )
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    ref <- two_row_reference(cs$x, cs$marked, cs$theta)
    got <- .exact_bias_test(cs$x, cs$marked, cs$theta, 1e9)
    expect_true(got$completed, info = i)
    expect_equal(got$p_value, ref$p, tolerance = tol$log_large, info = i)
    expect_equal(got$log_probability, ref$log_prob, tolerance = tol$log_large, info = i)
  }
})

test_that("two-class factors in runs agree with the model where rows of a class merge", {
  # three groups, two classes: rows 1 and 3 share their odds; a brute-force
  # sum over every table with helper-reference.R's enumerator
  x <- matrix(c(9, 4, 7, 5, 10, 6), 3)
  marked <- c(11, 8)
  theta <- c(0.9, 0, 0.9)
  tables <- all_tables(rowSums(x), colSums(x))
  lw <- vapply(tables, function(y) {
    sum(vapply(1:2, function(j) {
      # the first class's sum a: dealing its marked and unmarked units
      # between rows 1 and 3 gives C(a, y_1j) ways in all (Vandermonde)
      a <- y[1, j] + y[3, j]; b <- y[2, j]
      column_log_weights(a + b, marked[j], c(0.9, 0))[a + 1] + lchoose(a, y[1, j])
    }, numeric(1)))
  }, numeric(1))
  obs <- lw[vapply(tables, function(y) all(y == x), logical(1))]
  log_total <- max(lw) + log(sum(exp(lw - max(lw))))
  got <- .exact_bias_test(x, marked, theta, 1e9)
  expect_equal(got$p_value, sum(exp(lw[lw <= obs + log1p(tie_relative_error)] - log_total)), tolerance = tol$sum)
  expect_equal(got$log_probability, obs - log_total, tolerance = tol$sum)
})

# A column's log weight at any number of groups, from the marks' side: the
# ways to deal its m marked units (u_g to group g) and its other units among
# the groups holding v_g units each, every marked unit of group g weighted by
# exp(theta_g).
column_log_weight_k <- function(v, m, theta) {
  k <- length(v)
  u <- as.matrix(expand.grid(lapply(v[-k], function(n) 0:n)))
  u <- cbind(u, m - rowSums(u))
  u <- u[u[, k] >= 0 & u[, k] <= v[k], , drop = FALSE]
  t <- lfactorial(m) + lfactorial(sum(v) - m) - rowSums(lfactorial(u)) -
    rowSums(lfactorial(sweep(-u, 2, v, "+"))) + drop(u %*% theta)
  max(t) + log(sum(exp(t - max(t))))
}

# log p-value and log probability of `obs` by a sum over every table of its
# margins (tables: helper-reference.R's all_tables).
k_group_reference <- function(tables, obs, marked, theta, lw = NULL) {
  memo <- new.env()
  weight <- function(v, j) {
    key <- paste(j, paste(v, collapse = ","))
    if (is.null(memo[[key]])) memo[[key]] <- column_log_weight_k(v, marked[j], theta)
    memo[[key]]
  }
  table_weight <- function(y) sum(vapply(seq_len(ncol(y)), function(j) weight(y[, j], j), 0))
  if (is.null(lw)) lw <- vapply(tables, table_weight, 0)
  lo <- table_weight(obs)
  log_sum <- function(v) max(v) + log(sum(exp(v - max(v))))
  list(log_p = log_sum(lw[lw <= lo + log1p(tie_relative_error)]) - log_sum(lw),
       log_prob = lo - log_sum(lw), lw = lw)
}

test_that("p-values at three distinct log-odds, extreme ones included, equal the sum over every table", {
  # at log-odds (30, 0, -30) with 14 of each column's 15 units marked, the
  # columns' weights and the nodes' totals span thousands in log: many nodes'
  # totals no longer fit one linear scale and are summed in logs; the least
  # probable table's p-value is some exp(-130)
  small <- matrix(c(3L, 1L, 2L, 1L, 4L, 2L, 2L, 2L, 3L), 3)
  big <- all_tables(c(15, 15, 15), c(15, 15, 15))
  cases <- list(
    list(tables = all_tables(rowSums(small), colSums(small)), x = small, marked = c(3, 2, 4),
         theta = c(0.8, -0.5, 0)),
    list(tables = big, x = matrix(c(6L, 5L, 4L, 7L, 6L, 2L, 2L, 4L, 9L), 3), marked = c(14, 14, 14),
         theta = c(30, 0, -30)),
    list(tables = big, x = matrix(c(15L, 0L, 0L, 0L, 0L, 15L, 0L, 15L, 0L), 3),
         marked = c(14, 14, 14), theta = c(30, 0, -30))
  )
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    ref <- k_group_reference(cs$tables, cs$x, cs$marked, cs$theta)
    got <- .exact_bias_test(cs$x, cs$marked, cs$theta, 1e9)
    expect_true(got$completed, info = i)
    expect_equal(got$log_p_value, ref$log_p, tolerance = tol$sum, info = i)
    expect_equal(got$log_probability, ref$log_prob, tolerance = tol$sum, info = i)
  }
})

test_that("three-class column factors filled in bulk give the sum over every table", {
  # three groups and two columns of 50 units: every table is its first
  # column, so the p-values at tables spread over the whole law (its least
  # and most probable among them) check the factors of every column the
  # network weighs, each filled with all the others of its column at once.
  # (8, 0, -8) puts the classes' weights e^16 apart, and a column's factors
  # span up to e^380; (30, 0, -30) with 45 of 50 marked, up to e^2700. The
  # last case has four groups in three classes (the first and third share
  # their odds).
  three <- all_tables(c(40, 35, 25), c(50, 50))
  cases <- list(list(tables = three, marked = c(20, 30), theta = c(0.6, -0.4, 0)),
                list(tables = three, marked = c(24, 13), theta = c(8, 0, -8)),
                list(tables = three, marked = c(45, 45), theta = c(30, 0, -30)),
                list(tables = all_tables(c(12, 8, 10, 6), c(18, 18)), marked = c(7, 11),
                     theta = c(0.8, 0, 0.8, -0.5)))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    tables <- cs$tables
    lw <- k_group_reference(tables, tables[[1]], cs$marked, cs$theta)$lw
    for (k in order(lw)[round(seq(1, length(lw), length.out = 6))]) {
      ref <- k_group_reference(tables, tables[[k]], cs$marked, cs$theta, lw)
      got <- .exact_bias_test(tables[[k]], cs$marked, cs$theta, 1e9)
      expect_equal(got$log_p_value, ref$log_p, tolerance = tol$sum, info = c(i, k))
    }
  }
})

# The network's column-factor strategies against exact rationals. A column
# of c units, m of them marked, split s among classes of weights w_d has
# the merged factor
#   M(s) = log( a_m(s) m! (c - m)! ),  a_m(s) = [t^m] prod_d (1 + w_d t)^(s_d),
# summed here term by term in gmp: a_m(s) = sum over u (sum u = m) of
# prod_d C(s_d, u_d) w_d^(u_d), with rational weights whose logs the
# strategies take. The contract every strategy keeps: |M - exact| <=
# 1e-12 (1 + |exact|).

column_factor_tolerance <- 1e-12

# exact M(s) for one split, w a list of bigq weights
exact_merged <- function(s, m, w) {
  K <- length(s)
  if (K == 2) {
    u <- max(0, m - s[2]):min(m, s[1])
    terms <- gmp::chooseZ(s[1], u) * gmp::chooseZ(s[2], m - u) * w[[1]]^u * w[[2]]^(m - u)
  } else {
    # every u_1 .. u_(K-1) with sum at most m; u_K takes the rest
    grid <- as.matrix(expand.grid(lapply(s[-K], function(x) 0:min(x, m))))
    grid <- cbind(grid, m - rowSums(grid))
    grid <- grid[grid[, K] >= 0 & grid[, K] <= s[K], , drop = FALSE]
    terms <- gmp::as.bigq(1)
    for (d in seq_len(K)) terms <- terms * gmp::chooseZ(s[d], grid[, d]) * w[[d]]^grid[, d]
  }
  a <- sum(terms) * gmp::factorialZ(m) * gmp::factorialZ(sum(s) - m)
  log(gmp::numerator(a)) - log(gmp::denominator(a))
}

# the splits compared: all of them when few, else the ends and a spread
chosen_splits <- function(n, most = 24) {
  if (n <= most) return(seq_len(n))
  unique(round(seq(1, n, length.out = most)))
}

column_cases <- list(
  # two classes: small and large columns, distinct, far apart, equal weights
  list(c = 1, m = 0, w = c("1", "1/2")),
  list(c = 9, m = 4, w = c("1", "1/2")),
  list(c = 40, m = 17, w = c("1/1000", "1")),
  list(c = 300, m = 120, w = c("1", "3/4")),
  list(c = 300, m = 290, w = c("1", "1/3")),
  list(c = 2500, m = 900, w = c("1", "2/3")),
  list(c = 2500, m = 40, w = c("1/50000", "1")),
  list(c = 60, m = 30, w = c("1", "1")),
  list(c = 60, m = 25, w = c("3/4", "3/4")),
  # three and four classes
  list(c = 6, m = 3, w = c("1", "1/2", "1/5")),
  list(c = 30, m = 12, w = c("1/3", "1", "1/3")),
  list(c = 120, m = 50, w = c("1", "1/2", "1/7")),
  list(c = 40, m = 20, w = c("1", "1", "1")),
  list(c = 12, m = 5, w = c("1", "1/2", "1/4", "1/9"))
)

test_that("the selection function picks one strategy per set of weights", {
  w <- native("wrap_network")
  expect_identical(w$t_column_strategy(0), "one_weight")
  expect_identical(w$t_column_strategy(c(-0.5, -0.5)), "one_weight")
  expect_identical(w$t_column_strategy(c(0, -0.5)), "two_class_recurrence")
  expect_identical(w$t_column_strategy(c(0, -700)), "two_class_recurrence")
  expect_identical(w$t_column_strategy(c(-701, 0)), "engine")
  expect_identical(w$t_column_strategy(c(0, -1, -2)), "class_bulk")
  expect_identical(w$t_column_strategy(c(0, 0, 0, 0)), "one_weight")
})

test_that("every column-factor strategy meets the accuracy contract against exact rationals", {
  skip_if_not_installed("gmp")
  w <- native("wrap_network")
  for (cs in column_cases) {
    K <- length(cs$w)
    wq <- lapply(cs$w, gmp::as.bigq)
    log_w <- vapply(wq, function(q) log(gmp::numerator(q)) - log(gmp::denominator(q)), 0)
    splits <- w$t_column_splits(cs$c, K)
    at <- chosen_splits(nrow(splits))
    exact <- vapply(at, function(i) exact_merged(splits[i, ], cs$m, wq), 0)
    strategies <- c("engine", "selected",
                    if (K == 2) c("two_class_direct", "two_class_runs") else "class_bulk")
    for (st in strategies) {
      got <- w$t_column_log_coefficients(cs$c, cs$m, log_w, st)[at]
      info <- sprintf("c = %d, m = %d, w = %s, %s", cs$c, cs$m, paste(cs$w, collapse = " "), st)
      expect_false(anyNA(got), info = info)
      err <- max(abs(got - exact) / (1 + abs(exact)))
      expect_lte(err, column_factor_tolerance, label = info)
    }
  }
})

test_that("the bulk refuses weights above the largest and columns beyond its range", {
  w <- native("wrap_network")
  expect_true(all(is.na(w$t_column_log_coefficients(6, 3, c(0, 0.5, -1), "class_bulk"))))
  expect_true(all(is.na(w$t_column_log_coefficients(5, 4, c(0, -3000, -1), "class_bulk"))))
  # the network's cache then takes the engine: still within the contract
  got <- w$t_column_log_coefficients(5, 4, c(0, -3000, -1), "selected")
  eng <- w$t_column_log_coefficients(5, 4, c(0, -3000, -1), "engine")
  expect_equal(got, eng, tolerance = column_factor_tolerance)
})

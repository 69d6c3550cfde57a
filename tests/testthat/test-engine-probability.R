# A table's probability from factors that are each a probability: checked
# against exact rationals, dhyper, identities over whole supports, and the
# closed forms of designs with very large log-odds differences.

test_that("table probabilities equal exact rationals at unequal log-odds", {
  # the probability was the difference of two logs of size N (3.5e-12 relative at N = 1e3)
  skip_if_not_installed("gmp")
  w <- gmp::as.bigq(c(2, 3, 1), c(1, 2, 1))   # odds 2, 3/2, 1
  cases <- list(
    list(x = matrix(c(3, 1, 4, 2, 5, 2), 2), marked = c(2, 4, 3), w = w[c(1, 3)]),
    list(x = matrix(c(7, 2, 5, 1, 6, 4, 3, 8, 2), 3), marked = c(6, 9, 4), w = w),
    list(x = matrix(c(40, 12, 25, 31, 9, 18), 3), marked = c(50, 11), w = w),
    list(x = matrix(c(0, 5, 3, 4, 0, 6), 3), marked = c(2, 5), w = w))
  for (cs in cases) {
    lo <- log(as.numeric(cs$w))
    expect_equal(table_probability(cs$x, cs$marked, lo),
                 as.numeric(exact_table_probability(cs$x, cs$marked, cs$w)),
                 tolerance = tol$engine, label = paste(deparse(cs$x), collapse = ""))
  }
})

test_that("at equal log-odds a 2 x 2 probability is dhyper's up to N = 2^31 - 1", {
  # at N = 1e6 it was 1.9e-10 off where dhyper is 5.2e-16 off
  for (N in c(1e3, 1e6, 1e8, 2^31 - 1)) {
    n1 <- floor(0.4 * N); c1 <- floor(0.3 * N); x11 <- round(n1 * c1 / N) + 3
    x <- matrix(c(x11, c1 - x11, n1 - x11, N - n1 - c1 + x11), 2)
    expect_equal(table_probability(x, c(floor(c1 / 2), 7), c(0.2, 0.2)),
                 dhyper(x11, n1, N - n1, c1), tolerance = tol$engine, label = N)
  }
})

test_that("the probabilities of every table with given margins sum to 1 at unequal log-odds", {
  # a constant off by 3e-10 relative at N = 1e5 moved every probability alike
  for (N in c(1e3, 1e5, 1e6)) {
    n1 <- 0.4 * N; c1 <- 50
    p <- vapply(0:c1, function(x11) {
      x <- matrix(c(x11, c1 - x11, n1 - x11, N - n1 - c1 + x11), 2)
      table_probability(x, c(20, 0.3 * N), c(0.7, 0))
    }, 0)
    expect_equal(sum(p), 1, tolerance = tol$engine, label = N)
  }
})

test_that("log-odds differences from 1e3 to 1e15 give the closed form, not 1 or NaN", {
  # at differences of 1e14 and more the exact test gave p = 1 and the probabilities NaN
  # Group 1 (4 units) favoured by D takes 4 of the 9 marked units, a uniform
  # choice among them: x11 is hypergeometric among the marked, dhyper(x11, 5, 4, 4).
  for (D in 10^(3:15)) {
    for (x11 in 1:3) {
      x <- matrix(c(x11, 8 - x11, 4 - x11, 2 + x11), 2)
      # column 1 has 5 marked of its 8 units, column 2 has 4 of its 6
      expect_equal(table_probability(x, c(5, 4), c(D, 0)), dhyper(x11, 5, 4, 4),
                   tolerance = tol$engine, label = paste(D, x11))
    }
  }
  # log-odds near both ends of the double range: group 1 (rows (3, 1)) takes
  # 4 of the marked units. Marks (3, 1): it holds every one, P = 1. Marks
  # (3, 2): its 4 are a uniform choice among the 5, and the table needs all 3
  # of column 1 among them: C(3, 3) C(2, 1) / C(5, 4) = 2 / 5.
  x <- matrix(c(3, 2, 1, 4), 2)
  expect_equal(table_probability(x, c(3, 1), c(1.7e308, -1.7e308)), 1)
  expect_equal(table_probability(x, c(3, 2), c(1.7e308, -1.7e308)), 0.4, tolerance = tol$engine)
})

test_that("the fixed-point reference agrees with exact rationals", {
  # the stored references below come from it: here it meets the exact
  # probability of a small table at rational odds (the log-odds as doubles
  # differ from log(w) by an ulp, which moves these logs by under 1e-15)
  skip_if_not_installed("gmp")
  w <- gmp::as.bigq(c(2, 3, 1), c(1, 2, 1))
  x <- matrix(c(17, 12, 25, 11, 16, 24, 13, 8, 22), 3)
  marked <- c(26, 9, 14)
  expect_equal(hp_log_table_probability(x, marked, log(as.numeric(w))),
               log(as.numeric(exact_table_probability(x, marked, w))), tolerance = 2e-15)
})

test_that("probabilities under bias keep their digits up to N = 2^31 - 1", {
  # Against 192-bit fixed-point references (helper-precise.R; written by
  # tools/reference-probabilities.R): tables at the mode, 3 sd out and 40 sd
  # out (below double's range), with 2 to 5 distinct log-odds up to +-30.
  # The log was a numerator minus a constant: 6e-11 off at N = 1e6, 1e-7 at
  # 2^31 - 1. Now within 1e-13 of the log, and 4 ulps where it is large.
  ref <- utils::read.csv(test_path("reference-probabilities.csv"),
                         colClasses = c(log_p = "character", cells = "character"))
  expect_gte(nrow(ref), 54)
  num <- function(s) as.numeric(strsplit(s, " ")[[1]])
  for (i in seq_len(nrow(ref))) {
    r <- ref[i, ]
    x <- matrix(num(r$cells), r$rows)
    want <- as.numeric(r$log_p)
    got <- table_probability(x, num(r$marked), num(r$log_odds), log = TRUE)
    allowed <- max(1e-13, 4 * 2^(floor(log2(abs(want))) - 52))
    expect_lte(abs(got - want), allowed,
               label = sprintf("%s, N = %.0f, %d sd out: error %.3g", r$design, r$N, r$shift, got - want))
  }
})

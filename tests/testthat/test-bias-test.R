# The test of a table under biased assignment: exact (network), sampled and
# normal p-values, and the sensitivity curve.

# Published tables: Fisher's tea tasting; convictions of twins (fisher.test's
# examples); the Arthritis trial (Koch & Edwards) as Treatment x Improved, as
# three groups (placebo, treated women, treated men) and as the four
# sex-by-treatment strata; job satisfaction by income (fisher.test's example).
published <- list(
  tea = matrix(c(3, 1, 1, 3), 2),
  convictions = matrix(c(2, 10, 15, 3), 2),
  arthritis = matrix(c(29, 13, 7, 7, 7, 21), 2),
  arthritis_3 = matrix(c(29, 6, 7, 7, 5, 2, 7, 16, 5), 3),
  arthritis_4 = matrix(c(19, 6, 10, 7, 7, 5, 0, 2, 6, 16, 1, 5), 4),
  job = matrix(c(1, 2, 1, 0, 3, 3, 6, 1, 10, 10, 14, 9, 6, 7, 12, 11), 4, 4)
)

# log of the weighted number of assignments that produce table y: column by
# column, the m_j marked and c_j - m_j unmarked units are dealt to the groups
# (u_g marked and y_g - u_g unmarked to group g), each way weighted by
# exp(sum_g theta_g u_g). Summed over every split u, by brute force.
log_weight_assignments <- function(y, marked, theta) {
  total <- 0
  for (j in seq_len(ncol(y))) {
    v <- y[, j]
    splits <- as.matrix(expand.grid(lapply(v, function(n) 0:n)))
    splits <- splits[rowSums(splits) == marked[j], , drop = FALSE]
    ways <- apply(splits, 1, function(u) {
      lfactorial(marked[j]) - sum(lfactorial(u)) +
        lfactorial(sum(v) - marked[j]) - sum(lfactorial(v - u)) + sum(theta * u)
    })
    total <- total + log(sum(exp(ways)))
  }
  total
}

brute_force_p <- function(x, marked, theta) {
  lw <- vapply(all_tables(rowSums(x), colSums(x)), log_weight_assignments, numeric(1), marked = marked, theta = theta)
  obs <- log_weight_assignments(x, marked, theta)
  p <- exp(lw - max(lw))
  list(p = sum(p[lw <= obs + log1p(tie_relative_error)]) / sum(p), log_prob = obs - max(lw) - log(sum(p)),
       count = length(lw))
}

test_that("with every log-odds equal the exact p-value is Fisher's", {
  for (name in names(published)) {
    x <- published[[name]]
    marked <- pmin(colSums(x), seq_len(ncol(x)))  # marks do not matter then
    lo <- rep(0.7, nrow(x))
    got <- bias_test(x, marked, lo, method = "exact")$p.value
    expect_equal(got, fisher.test(x)$p.value, tolerance = tol$peer, info = name)
    # the transposed table has the same law and the same p-value
    expect_equal(bias_test(t(x), rep(0, nrow(x)), rep(0, ncol(x)), method = "exact")$p.value,
                 got, tolerance = tol$peer, info = name)
  }
})

test_that("the exact p-value and probability equal a brute-force sum over all tables", {
  cases <- list(
    list(x = matrix(c(3, 1, 2, 2, 0, 4), 2), marked = c(2, 3, 1), theta = c(0.8, 0)),
    list(x = matrix(c(2, 1, 0, 1, 2, 2, 0, 1, 3), 3), marked = c(1, 2, 2), theta = c(1.1, -0.4, 0)),
    # rows 1 and 3 share their odds: their nodes merge
    list(x = matrix(c(2, 1, 2, 1, 2, 0, 1, 1, 2), 3), marked = c(3, 1, 2), theta = c(0.5, -0.6, 0.5)),
    list(x = matrix(c(1, 2, 1, 0, 2, 1, 1, 2), 2), marked = c(2, 0, 3, 1), theta = c(-1.3, 0.2)),
    list(x = matrix(c(1, 0, 2, 1, 1, 1, 0, 2), 4), marked = c(2, 2), theta = c(0.3, 1, -0.5, 0))
  )
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    ref <- brute_force_p(cs$x, cs$marked, cs$theta)
    got <- bias_test(cs$x, cs$marked, cs$theta, method = "exact")
    expect_equal(got$p.value, ref$p, tolerance = tol$sum, info = i)
    expect_equal(got$log_probability, ref$log_prob, tolerance = tol$sum, info = i)
  }
})

test_that("ties with the observed table count as extreme", {
  # a symmetric table: its mirror image has the same probability, and the
  # observed one is the least likely, so p is twice its probability
  x <- matrix(c(4, 0, 0, 4), 2)
  r <- bias_test(x, c(0, 0), c(0, 0), method = "exact")
  expect_equal(r$p.value, 2 * exp(r$log_probability), tolerance = tol$sum)
  expect_equal(r$p.value, 2 / choose(8, 4), tolerance = tol$sum)
})

test_that("tables with a single arrangement give p = 1", {
  for (x in list(matrix(c(3, 5, 2), 1), matrix(c(3, 5, 2), 3), matrix(0, 2, 3),
                 matrix(c(0, 4, 0, 0, 0, 0), 2))) {
    r <- bias_test(x, rep(0, ncol(x)), seq_len(nrow(x)) / 4, method = "exact")
    expect_equal(r$p.value, 1)
    expect_equal(r$log_probability, 0)
  }
})

test_that("the sampled p-value is within 4 standard errors of the exact one", {
  x <- published$arthritis_3
  marked <- c(20, 8, 15)
  lo <- c(0.6, -0.3, 0)
  exact <- bias_test(x, marked, lo, method = "exact")$p.value
  # the counting proposal is far from the model here (an effective sample
  # size of 92.7 in 4,000 draws): the rounds go on until the precision holds
  for (m in c("sis", "montecarlo")) {
    set.seed(11)
    s <- bias_test(x, marked, lo, method = m, samples = 4000)
    expect_false(s$p.value.bound, info = m)
    expect_lte(s$std.error, 0.1 * s$p.value)
    expect_gte(s$effective_samples, 100)
    expect_lt(abs(s$p.value - exact), 4 * s$std.error)
    expect_gte(s$samples, 4000)
    # the draws are not degrees of freedom
    expect_null(s$parameter)
    set.seed(11)
    expect_identical(bias_test(x, marked, lo, method = m, samples = 4000)$p.value, s$p.value)
  }
})

test_that("auto falls back to sampling from the model when the network exceeds its work limit", {
  x <- published$job
  set.seed(4)
  expect_message(r <- bias_test(x, rep(1, 4), c(0.2, 0, 0, 0), samples = 2000, work_limit = 100),
                 "bias_test: the exact network exceeds the work limit (100); sampling with method \"montecarlo\" to a relative standard error of 0.1",
                 fixed = TRUE)
  expect_match(r$method, "Monte Carlo", fixed = TRUE)
  exact <- bias_test(x, rep(1, 4), c(0.2, 0, 0, 0), method = "exact")$p.value
  expect_lt(abs(r$p.value - exact), 4 * r$std.error)
  expect_error(bias_test(x, rep(1, 4), c(0.2, 0, 0, 0), method = "exact", work_limit = 100),
               "the exact test needs more than 'work_limit' = 100 node and edge visits; raise it or use method = \"montecarlo\"",
               fixed = TRUE)
  r <- quarvel:::.exact_bias_test(matrix(as.integer(x), 4), rep(1L, 4), c(0.2, 0, 0, 0), 100)
  expect_false(r$completed)
  expect_true(is.na(r$p_value))
})

test_that("bad arguments fail with messages that name them", {
  x <- matrix(c(3, 1, 1, 3), 2)
  cases <- list(
    list(quote(bias_test("a", c(1, 1), c(0, 0))), "'x' must be a two-way table or matrix (rows: groups, columns: outcomes), or a three-way table group x outcome x mark"),
    list(quote(bias_test(matrix(numeric(), 0, 2), c(1, 1), numeric())), "'x' must have at least one row and one column"),
    list(quote(bias_test(matrix(c(3, NA, 1, 3), 2), c(1, 1), c(0, 0))), "'x' must not contain NA or NaN"),
    list(quote(bias_test(matrix(c(3, -1, 1, 3), 2), c(1, 1), c(0, 0))), "'x' must not be negative"),
    list(quote(bias_test(matrix(c(3, 1.5, 1, 3), 2), c(1, 1), c(0, 0))), "'x' must hold whole numbers"),
    list(quote(bias_test(matrix(c(2e9, 1, 1, 2e9), 2), c(1, 1), c(0, 0))), "sum(x) exceeds the integer range (2^31 - 1)"),
    list(quote(bias_test(x, 1, c(0, 0))), "'marked' must have one entry per column (2), not 1"),
    list(quote(bias_test(x, c(1, NA), c(0, 0))), "'marked' must not contain NA or NaN"),
    list(quote(bias_test(x, c(5, 1), c(0, 0))), "'marked' must not exceed the column total (column 1: 5 marked of 4)"),
    list(quote(bias_test(x, c(1, 1), c(0, 0, 0))), "'log_odds' must have one element per group (2), not 3"),
    list(quote(bias_test(x, c(1, 1), c(0, Inf))), "'log_odds' must be finite (no NA, NaN or Inf)"),
    list(quote(bias_test(x, c(1, 1), c(0, 0), samples = 0)), "'samples' must be one whole number between 1 and 2147483647"),
    # a fraction of a sample used to pass this check and be rounded down by the sampler
    list(quote(bias_test(x, c(1, 1), c(0, 0), samples = 2.5)), "'samples' must be one whole number between 1 and 2147483647"),
    list(quote(bias_test(x, c(1, 1), rbind(c(0, 0), c(1, 0)))), "'log_odds' must be one setting (one value per group); sensitivity() takes several"),
    list(quote(bias_test(x, c(1, 1), c(0, 0), method = "sis", workers = 0)), "'workers' must be one whole number between 1 and 125"),
    list(quote(bias_test(x, c(1, 1), c(0, 0), work_limit = -1)), "'work_limit' must be one non-negative number"),
    list(quote(sensitivity(x, c(1, 1), c(0, 1), level = 2)), "'level' must be one number strictly between 0 and 1"),
    list(quote(sensitivity(x, c(1, 1), matrix(0, 2, 3))), "'log_odds_grid' must be a numeric vector or a matrix with one column per row of 'x'"),
    list(quote(sensitivity(x, c(1, 1), rbind(c(0, NA)))), "'log_odds_grid' must be a numeric vector or a matrix with one column per row of 'x'"),
    list(quote(sensitivity(x, c(1, 1), c(0, 1), direction = 1)), "'direction' must be a finite numeric vector with one entry per group, not all equal")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE)
})

test_that("the registered routine refuses hostile arguments without crashing", {
  f <- quarvel:::.exact_bias_test
  m <- matrix(c(3L, 1L, 1L, 3L), 2)
  cases <- list(
    list(list(NULL, 1L, 0, 1), "'table' must be a numeric matrix (rows: groups, columns: outcomes)"),
    list(list(letters, 1L, 0, 1), "'table' must be a numeric matrix (rows: groups, columns: outcomes)"),
    list(list(1:4, 1L, 0, 1), "'table' must be a numeric matrix (rows: groups, columns: outcomes)"),
    list(list(matrix(integer(), 0, 3), 1L, 0, 1), "'table' must have at least one row and one column"),
    list(list(matrix(c(1L, NA), 1), c(0L, 0L), 0, 1), "'table' must not contain NA or NaN"),
    list(list(matrix(c(1, NaN), 1), c(0L, 0L), 0, 1), "'table' must not contain NA or NaN"),
    list(list(matrix(c(1, 2.5), 1), c(0L, 0L), 0, 1), "'table' must hold whole numbers"),
    list(list(matrix(c(1, 3e9), 1), c(0L, 0L), 0, 1), "'table' holds a value beyond the integer range (2^31 - 1)"),
    list(list(matrix(c(.Machine$integer.max, 1L), 1), c(0L, 0L), 0, 1), "sum(table) exceeds the integer range (2^31 - 1)"),
    list(list(m, list(1, 1), c(0, 0), 1), "'marked' must be a numeric vector of counts"),
    list(list(m, c(1L, -1L), c(0, 0), 1), "'marked' must not be negative"),
    list(list(m, c(9L, 1L), c(0, 0), 1), "'marked' must not exceed the column total (column 1: 9 marked of 4)"),
    list(list(m, c(1L, 1L), "0", 1), "'log_odds' must be numeric"),
    list(list(m, c(1L, 1L), c(NA_integer_, 0L), 1), "'log_odds' must be finite (no NA, NaN or Inf)"),
    list(list(m, c(1L, 1L), c(0, NaN), 1), "'log_odds' must be finite (no NA, NaN or Inf)"),
    list(list(m, c(1L, 1L), c(0, 0), NA_real_), "'work_limit' must be one non-negative number"),
    list(list(m, c(1L, 1L), c(0, 0), c(1, 2)), "'work_limit' must be one non-negative number")
  )
  for (cs in cases) expect_error(do.call(f, cs[[1]]), cs[[2]], fixed = TRUE)
})

test_that("the sensitivity curve finds where the exact p-value crosses the level", {
  x <- published$arthritis
  women <- c(25, 12, 22)
  s <- sensitivity(x, women, c(-1, 0, 1, 2), level = 0.001)
  expect_s3_class(s, "quarvel_sensitivity")
  expect_equal(s$p.value[2], fisher.test(x)$p.value, tolerance = tol$peer)
  expect_equal(s$p.value, vapply(c(-1, 0, 1, 2), function(g)
    bias_test(x, women, c(g, 0))$p.value, numeric(1)))
  cr <- attr(s, "crossings")
  expect_length(cr, 1)
  expect_true(cr > 0 && cr < 1)
  # the set of tables less likely than x changes with the bias, so p jumps:
  # the crossing is where p passes the level, within uniroot's tolerance
  p_near <- vapply(cr + c(-1e-6, 1e-6), function(g) bias_test(x, women, c(g, 0))$p.value, numeric(1))
  expect_true(p_near[1] >= 0.001 && p_near[2] <= 0.001)
  # a matrix of settings: the bias is the first group's log-odds minus the last's
  m <- sensitivity(x, women, rbind(c(1, 0.5), c(0, 0)))
  expect_equal(m$bias, c(0.5, 0))
  expect_length(attr(m, "crossings"), 0)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(s), s)
})

test_that("the normal statistic is the quadratic form in the exact cell moments", {
  x <- published$arthritis_3
  N <- sum(x)
  # at equal log-odds the cell law is the multivariate hypergeometric, under
  # which the form is (N - 1) / N times Pearson's statistic
  r <- bias_test(x, c(20, 8, 15), rep(0.2, 3), method = "normal")
  pearson <- unname(suppressWarnings(chisq.test(x, correct = FALSE))$statistic)
  expect_equal(unname(r$statistic), (N - 1) / N * pearson, tolerance = tol$peer)
  expect_equal(unname(r$parameter), 4)
  expect_equal(r$p.value, pchisq(unname(r$statistic), 4, lower.tail = FALSE))
  # with bias: the free cells (1,1), (2,1), (1,2), (2,2), from the moments
  lo <- c(0.6, -0.3, 0)
  mom <- cell_moments(as.integer(rowSums(x)), as.integer(colSums(x)), c(20L, 8L, 15L), lo)
  free <- c(1, 2, 4, 5)
  d <- as.vector(x)[free] - as.vector(mom$mean)[free]
  q <- drop(d %*% solve(mom$covariance[free, free], d))
  expect_equal(unname(bias_test(x, c(20, 8, 15), lo, method = "normal")$statistic), q,
               tolerance = tol$peer)
})

test_that("a long network stops on an interrupt and the next call works", {
  # a 5 x 5 table with 1e13 completions: about a second of network, many
  # times the three checks asked for
  x <- matrix(c(4, 3, 2, 3, 2, 2, 5, 3, 2, 3, 3, 2, 5, 3, 2, 2, 3, 2, 5, 3, 3, 2, 3, 2, 5), 5)
  expect_identical(under_poll_limit(function()
    bias_test(x, pmin(colSums(x), 4), seq(0.6, 0, length.out = 5), method = "exact", work_limit = 1e9),
    k = 3), poll_limit_text)
  # columns of thousands of units, each of whose factors takes the windowed
  # engine: 65,536 engine calls passed between checks (5.1 s under a 0.5 s
  # limit in the fuzz run) until the engine's loops and the network's shared
  # one count
  big <- matrix(c(0L, 1000L, 1000L, 0L, 0L, 1000L, 1000L, 0L, 1000L, 1000L, 1000L, 1000L), 3)
  expect_identical(under_poll_limit(function()
    quarvel:::.exact_bias_test(big, c(0L, 0L, 2L, 0L), c(0.077, 0.452, -0.503), Inf), k = 3),
    poll_limit_text)
  expect_equal(bias_test(matrix(c(3, 1, 1, 3), 2), c(1, 1), c(0, 0))$p.value, 34 / 70)
})

test_that("huge log-odds differences give the right p-value or say why they cannot", {
  # differences of 1e13 to 1e15 gave p = 0.52, 0.50, 1 instead of 66 / 126
  x <- matrix(c(3L, 5L, 1L, 5L), 2)
  # group 1 draws every mark it can hold: its four units are all marked,
  # and the other five marks spread over the second group at random, so the
  # table's law is that of its unmarked units, hypergeometric
  # the five forced marks put 5 d into every log numerator, whose rounding
  # (about 5 d eps) is what the p-value loses
  for (d in c(1e3, 1e6, 1e8))
    expect_equal(quarvel:::.exact_bias_test(x, c(5L, 4L), c(d, 0), 1e6)$p_value, 66 / 126,
                 tolerance = max(1e-12, 50 * d * .Machine$double.eps))
  for (d in c(1e13, 1e15, 1e300))
    expect_error(quarvel:::.exact_bias_test(x, c(5L, 4L), c(d, 0), 1e6),
                 "'log_odds' that differ by more than about 1e8 cannot be tested", fixed = TRUE)
  expect_error(quarvel:::.montecarlo_bias_test(x, c(5L, 4L), c(1e14, 0), 10, 0),
               "'log_odds' that differ by more than about 1e8 cannot be tested", fixed = TRUE)
})

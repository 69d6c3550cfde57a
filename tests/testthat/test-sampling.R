# Sequential importance sampling of tables. The references here are computed
# independently of the sampler: hand counts, an exhaustive enumeration of
# tables row by row, and the proposal probability of a table recomputed in R
# from its definition.

# --- references ---------------------------------------------------------

# Probability that the proposal fills `tab` (margins r, c). Cells go column by
# column, top to bottom; a candidate x is weighted by the number of ways to
# spread what is left of its column over the cells below times the ways to
# spread what is left of its row over the columns to the right, over the ways
# to spread everything left over all later cells, with a floor of 1e-300.
proposal_probability <- function(tab, r, c) {
  ways <- function(units, cells) if (cells == 0) 0 * units else choose(units + cells - 1, cells - 1)
  nr <- length(r); nc <- length(c); p <- 1
  for (j in seq_len(nc)) for (i in seq_len(nr)) {
    below <- nr - i; right <- nc - j
    x <- seq(max(0, c[j] - sum(r[seq_len(below) + i])), min(r[i], c[j]))
    all_later <- ways(sum(r) - x, below + nr * right)
    w <- ifelse(all_later == 0, 0, ways(c[j] - x, below) * ways(r[i] - x, right) / all_later)
    w <- pmax(w, 1e-300)
    p <- p * w[x == tab[i, j]] / sum(w)
    r[i] <- r[i] - tab[i, j]; c[j] <- c[j] - tab[i, j]
  }
  p
}

# Margins used by several tests: (row sums, column sums).
small_cases <- list(
  list(c(2L, 1L), c(2L, 1L)),
  list(c(3L, 2L), c(2L, 2L, 1L)),
  list(c(2L, 2L, 2L), c(2L, 2L, 2L)),
  list(c(1L, 1L, 1L, 1L), c(1L, 1L, 1L, 1L)),
  list(c(4L, 0L, 3L), c(1L, 5L, 1L)),
  list(c(6L, 1L, 2L, 3L), c(5L, 7L))
)

# --- the 2 x 2 example ---------------------------------------------------

test_that("margins (2, 1), (2, 1): the first uniform picks weight 3 or 1.5, four uniforms drawn", {
  # cell (1, 1) proposes 1 and 2 with weights 1/6 and 1/3: the value 1, and
  # with it the table (1, 1; 1, 0), when the first uniform is at most 1/3
  seen <- character()
  for (seed in 1:12) {
    set.seed(seed); first <- runif(1)
    set.seed(seed); res <- sample_sis_one_table(c(2L, 1L), c(2L, 1L), 0L)
    after <- runif(1)
    set.seed(seed); runif(4)
    expect_identical(after, runif(1))
    if (first <= 1 / 3) {
      expect_identical(res$table, matrix(c(1L, 1L, 1L, 0L), 2))
      expect_equal(res$weight, 3)
      seen <- c(seen, "3")
    } else {
      expect_identical(res$table, matrix(c(2L, 0L, 0L, 1L), 2))
      expect_equal(res$weight, 1.5)
      seen <- c(seen, "1.5")
    }
  }
  expect_setequal(seen, c("3", "1.5"))  # the seeds cover both branches
  expect_named(res, c("table", "weight"))
})

# --- uniforms, reproducibility, agreement ---------------------------------

test_that("each table draws one uniform per cell, forced and empty-margin cells included", {
  cases <- list(
    list(5L, 5L, 1), list(c(0L, 0L), c(0L, 0L), 4), list(c(3L, 2L), c(2L, 2L, 1L), 6),
    list(c(6L, 1L, 2L, 3L), c(5L, 7L), 8), list(integer(0), integer(0), 0),
    list(integer(0), c(0L, 0L), 0), list(c(0L, 0L, 0L), integer(0), 0)
  )
  for (k in cases) {
    r <- k[[1]]; c <- k[[2]]; n <- k[[3]]
    expect_true(draws_like_runif(n, function() sample_sis_one_table(r, c, 0L)))
    expect_true(draws_like_runif(3 * n, function() sample_sis_good_tables(r, c, 3L, 0L)))
    expect_true(draws_like_runif(3 * n, function() estimate_tables_good_cpp(r, c, 3L, 0L)))
  }
  expect_true(draws_like_runif(0, function() sample_sis_good_tables(c(2L, 1L), c(2L, 1L), 0L, 0L)))
  expect_true(draws_like_runif(0, function() estimate_tables_good_cpp(c(2L, 1L), c(2L, 1L), 0L, 0L)))
})

test_that("the same seed gives the same results, and the three samplers agree", {
  for (m in small_cases) {
    r <- m[[1]]; c <- m[[2]]
    set.seed(7); one <- sample_sis_one_table(r, c, 0L)
    set.seed(7); many <- sample_sis_good_tables(r, c, 50L, 0L)
    set.seed(7); again <- sample_sis_good_tables(r, c, 50L, 0L)
    set.seed(7); est <- estimate_tables_good_cpp(r, c, 50L, 0L)
    expect_identical(many, again)
    expect_identical(many$tables[[1]], one$table)
    expect_identical(many$weights[1], one$weight)
    expect_identical(est$weights, many$weights)
  }
})

test_that("reserved has no effect", {
  r <- c(3L, 2L); c <- c(2L, 2L, 1L)
  for (f in list(function(x) sample_sis_one_table(r, c, x),
                 function(x) sample_sis_good_tables(r, c, 5L, x),
                 function(x) estimate_tables_good_cpp(r, c, 5L, x))) {
    set.seed(3); base <- f(0L)
    for (x in list(1L, -7L, NA_integer_, 2.5)) {
      set.seed(3); expect_identical(f(x), base)
    }
  }
})

# --- the tables and their weights -------------------------------------------

test_that("every sampled table is a non-negative integer matrix with the requested margins", {
  set.seed(11)
  for (m in small_cases) {
    r <- m[[1]]; c <- m[[2]]
    res <- sample_sis_good_tables(r, c, 200L, 0L)
    expect_named(res, c("tables", "weights"))
    expect_length(res$weights, 200)
    tabs <- res$tables
    expect_true(all(vapply(tabs, function(t) identical(dim(t), c(length(r), length(c))), NA)))
    expect_true(all(vapply(tabs, is.integer, NA)))
    expect_true(all(vapply(tabs, function(t) all(t >= 0), NA)))
    expect_true(all(vapply(tabs, function(t) identical(as.integer(rowSums(t)), r), NA)))
    expect_true(all(vapply(tabs, function(t) identical(as.integer(colSums(t)), c), NA)))
  }
})

test_that("each weight is the reciprocal of the proposal probability of its table", {
  set.seed(5)
  for (m in small_cases) {
    r <- m[[1]]; c <- m[[2]]
    res <- sample_sis_good_tables(r, c, 40L, 0L)
    expected <- vapply(res$tables, function(t) 1 / proposal_probability(t, r, c), 0)
    expect_equal(res$weights, expected, tolerance = tol$sum)
  }
})

test_that("the estimate is within four standard errors of the enumerated count", {
  set.seed(2024)
  for (m in small_cases) {
    r <- m[[1]]; c <- m[[2]]
    truth <- count_by_rows(r, c)
    est <- estimate_tables_good_cpp(r, c, 4000L, 0L)
    expect_named(est, c("estimate", "standard_error", "weights"))
    expect_lte(abs(est$estimate - truth), 4 * est$standard_error + 1e-9 * truth)
  }
  # the hand counts behind three of the cases
  expect_equal(count_by_rows(c(2, 1), c(2, 1)), 2)
  expect_equal(count_by_rows(c(3, 2), c(2, 2, 1)), 5)
  expect_equal(count_by_rows(rep(1, 4), rep(1, 4)), factorial(4))
})

# --- the estimator ----------------------------------------------------------

test_that("estimator with 0, 1, 2 and many samples", {
  r <- c(2L, 1L); c <- c(2L, 1L)
  e0 <- estimate_tables_good_cpp(r, c, 0L, 0L)
  expect_identical(e0, list(estimate = NaN, standard_error = NaN, weights = numeric(0)))

  set.seed(1); e1 <- estimate_tables_good_cpp(r, c, 1L, 0L)
  expect_identical(e1$estimate, e1$weights)
  expect_identical(e1$standard_error, NaN)

  set.seed(9); en <- estimate_tables_good_cpp(c(4L, 0L, 3L), c(1L, 5L, 1L), 300L, 0L)
  expect_equal(en$estimate, mean(en$weights))
  expect_equal(en$standard_error, sd(en$weights) / sqrt(300))
  # more draws than one block of kept weights (65,536): every block counts (the
  # smallest, the last 8,928 draws, is 6% of them; the tolerance allows sums
  # of 140,000 terms where long double runs as double)
  set.seed(4); eb <- estimate_tables_good_cpp(c(3L, 2L), c(2L, 3L), 140000L, 0L)
  expect_equal(eb$estimate, mean(eb$weights), tolerance = tol$log_large)
  expect_equal(eb$standard_error, sd(eb$weights) / sqrt(140000), tolerance = tol$log_large)

  # two draws with the weights (3, 1.5): mean 2.25, sd 1.5 / sqrt(2), se 0.75
  for (seed in 1:50) {
    set.seed(seed); e2 <- estimate_tables_good_cpp(r, c, 2L, 0L)
    if (identical(e2$weights, c(3, 1.5))) break
  }
  expect_identical(e2$weights, c(3, 1.5))
  expect_equal(e2$estimate, 2.25)
  expect_equal(e2$standard_error, 0.75)
})

test_that("one cell, zero margins and empty margins", {
  set.seed(1)
  expect_equal(sample_sis_one_table(5L, 5L, 0L), list(table = matrix(5L), weight = 1))
  expect_equal(sample_sis_one_table(c(0L, 0L), c(0L, 0L), 0L),
               list(table = matrix(0L, 2, 2), weight = 1))
  expect_equal(estimate_tables_good_cpp(5L, 5L, 4L, 0L),
               list(estimate = 1, standard_error = 0, weights = rep(1, 4)))

  expect_identical(sample_sis_one_table(integer(0), integer(0), 0L),
                   list(table = matrix(0L, 0, 0), weight = 1))
  expect_identical(sample_sis_one_table(integer(0), c(0L, 0L), 0L),
                   list(table = matrix(0L, 0, 2), weight = 1))
  expect_identical(sample_sis_good_tables(c(0L, 0L), integer(0), 2L, 0L),
                   list(tables = list(matrix(0L, 2, 0), matrix(0L, 2, 0)), weights = c(1, 1)))
  expect_identical(estimate_tables_good_cpp(integer(0), 0L, 3L, 0L),
                   list(estimate = 1, standard_error = 0, weights = c(1, 1, 1)))
  expect_identical(sample_sis_good_tables(c(2L, 1L), c(2L, 1L), 0L, 0L),
                   list(tables = list(), weights = numeric(0)))
})

# --- errors -------------------------------------------------------------------

test_that("invalid margins fail before any draw, with one error naming the problem", {
  big <- .Machine$integer.max
  cases <- list(
    list(c(2L, 3L), c(2L, 4L), "row and column sums must have equal totals (5 and 6)"),
    list(c(3L, 2L), c(1L, 1L), "row and column sums must have equal totals (5 and 2)"),
    list(integer(0), 3L, "row and column sums must have equal totals (0 and 3)"),
    list(c(2L, NA), c(2L, 4L), "row_sums must not contain NA (entry 2)"),
    list(c(1, 1), c(NA, 2), "col_sums must not contain NA (entry 1)"),
    list(c(1L, -1L), c(0L, 0L), "row_sums must not be negative (entry 2 is -1)"),
    list(c(2L, 1L), c(4L, -1L), "col_sums must not be negative (entry 2 is -1)"),
    list(c(big, 1L), c(1L, big),
         "the total of the margins (2147483648) exceeds the int range (2147483647)")
  )
  for (k in cases) {
    r <- k[[1]]; c <- k[[2]]; msg <- k[[3]]
    calls <- list(function() sample_sis_one_table(r, c, 0L),
                  function() sample_sis_good_tables(r, c, 2L, 0L),
                  function() estimate_tables_good_cpp(r, c, 2L, 0L))
    for (f in calls) {
      # draws nothing, and R's stream goes on from where it was
      expect_true(draws_like_runif(0, function() expect_error(f(), msg, fixed = TRUE)))
    }
  }
})

test_that("a negative num_samples fails with the error of a negative length, before margins are checked", {
  for (n in list(-1L, NA_integer_)) {
    expect_error(sample_sis_good_tables(c(2L, 1L), c(2L, 1L), n, 0L),
                 "negative length vectors are not allowed", fixed = TRUE)
    expect_error(estimate_tables_good_cpp(c(2L, 1L), c(2L, 1L), n, 0L),
                 "cannot create std::vector larger than max_size()", fixed = TRUE)
  }
  expect_error(sample_sis_good_tables(1L, 2L, -3L, 0L),
               "negative length vectors are not allowed", fixed = TRUE)
  expect_error(estimate_tables_good_cpp(1L, 2L, -3L, 0L),
               "cannot create std::vector larger than max_size()", fixed = TRUE)
})

# --- the primitives, reached through their sources -----------------------

test_that("NChooseM, GoodCell and the integer helpers match hand counts", {
  nat <- native("wrap_sampling")
  cases <- rbind(c(5, 2, 10), c(7, 0, 1), c(0, 0, 1), c(-1, 0, 0), c(3, 4, 0), c(4, -1, 0), c(30, 15, choose(30, 15)))
  for (i in seq_len(nrow(cases))) expect_identical(nat$t_nchoosem(cases[i, 1], cases[i, 2]), cases[i, 3])
  # 2 x 2, margins (2, 1), (2, 1), cell (1, 1): candidate 1 leaves (1, 1), (1, 1),
  # spread as C(4, 2) = 6 ways; candidate 2 leaves (0, 1), (0, 1): 3 ways
  expect_equal(nat$t_good_cell(c(1L, 1L), c(1L, 1L), 1L, 1L), 1 / 6, tolerance = tol$rounding)
  expect_equal(nat$t_good_cell(c(0L, 1L), c(0L, 1L), 1L, 1L), 1 / 3, tolerance = tol$rounding)
  expect_identical(nat$t_good_cell(c(1L, 1L), c(1L, 1L), 2L, 1L), 0)   # last row: forced
  expect_identical(nat$t_good_cell(c(1L, 1L), c(1L, 1L), 1L, 2L), 0)   # last column: forced
  expect_identical(nat$t_int_helpers(c(4L, 5L, 6L), 3L, 0L), c(11L, 15L, 0L, 3L))
  expect_identical(nat$t_int_helpers(c(4L, 5L, 6L), 3L, 2L)[1], 0L)
  expect_identical(nat$t_int_helpers(integer(), 0L, 0L)[2], 0L)
})

test_that("WeightedSample: one uniform, ties to the lower index, the uniform branch", {
  nat <- native("wrap_sampling")
  set.seed(3); u <- runif(1)
  # weights whose first cumulative value is exactly u: the tie picks index 0
  set.seed(3); expect_identical(nat$t_weighted_sample(c(u, 1 - u)), 0L)
  set.seed(3); expect_identical(nat$t_weighted_sample(c(u * (1 - 1e-12), 1 - u * (1 - 1e-12))), 1L)
  # a zero weight after the first is never chosen, except as the last fallback
  set.seed(3); expect_identical(nat$t_weighted_sample(c(u / 2, 0, 1 - u / 2)), 2L)
  # a single weight still consumes its uniform
  expect_true(draws_like_runif(1, function() expect_identical(nat$t_weighted_sample(5), 0L)))
  # all-zero weights: a uniform index from runif(0, n)
  set.seed(9); v <- runif(1, 0, 3)
  set.seed(9); expect_identical(nat$t_weighted_sample(c(0, 0, 0)), as.integer(trunc(v)))
})

test_that("mean and standard deviations in extended precision", {
  nat <- native("wrap_sampling")
  expect_equal(nat$t_stats(c(1, 2, 3, 4)), c(2.5, sqrt(1.25), sqrt(5 / 3)), tolerance = tol$rounding)
  expect_true(all(is.nan(nat$t_stats(numeric())[1:2])))   # 0 / 0
  expect_identical(nat$t_stats(7)[1:2], c(7, 0))
  expect_true(is.nan(nat$t_stats(7)[3]))
})

# --- log weights and the log-scale count ---------------------------------------

test_that("sample_log_weights gives the logs of the estimator's weights for the same draws", {
  for (m in small_cases) {
    r <- m[[1]]; c <- m[[2]]
    set.seed(21); est <- estimate_tables_good_cpp(r, c, 30L, 0L)
    set.seed(21); lw <- sample_log_weights(r, c, 30L)
    after <- runif(1)
    set.seed(21); estimate_tables_good_cpp(r, c, 30L, 0L)
    expect_identical(runif(1), after)          # the same uniforms consumed
    expect_equal(exp(lw), est$weights, tolerance = tol$sum)
  }
  expect_identical(sample_log_weights(c(2L, 1L), c(2L, 1L), 0L), numeric(0))
  expect_identical(sample_log_weights(integer(0), integer(0), 2L), c(0, 0))
})

test_that("one pass gives the tables, weights and log weights of the separate samplers, and each table's numerator", {
  one_pass <- get(".sample_weighted_tables", asNamespace("quarvel"))
  table_numerator <- get(".log_table_numerator", asNamespace("quarvel"))
  cases <- list(list(c(3L, 2L), c(2L, 2L, 1L), c(1L, 2L, 0L), c(0.7, 0)),
                list(c(6L, 1L, 2L, 3L), c(5L, 7L), c(2L, 4L), c(1, -0.5, 2, 0)),
                list(c(40L, 25L, 35L), c(30L, 30L, 40L), c(10L, 20L, 5L), c(0.3, -0.2, 0)))
  for (k in cases) {
    r <- k[[1]]; c <- k[[2]]
    set.seed(41); tables <- sample_sis_good_tables(r, c, 60L, 0L)
    after <- runif(1)
    set.seed(41); lw <- sample_log_weights(r, c, 60L)
    set.seed(41); d <- one_pass(r, c, 60L, k[[3]], k[[4]], TRUE)
    expect_identical(runif(1), after)   # the same uniforms consumed
    expect_named(d, c("tables", "weights", "log_weights", "log_numerators"))
    expect_identical(d$tables, tables$tables)
    expect_identical(d$weights, tables$weights)
    expect_identical(d$log_weights, lw)
    # the numerator of a table is the engine's, table by table
    expect_equal(d$log_numerators, vapply(d$tables, table_numerator, 0, k[[3]], k[[4]]),
                 tolerance = tol$engine)
    # without the tables: the same draws
    set.seed(41); e <- one_pass(r, c, 60L, k[[3]], k[[4]], FALSE)
    expect_null(e$tables)
    expect_identical(e[-1], d[-1])
  }
  set.seed(1); expect_null(one_pass(c(2L, 1L), c(2L, 1L), 3L, NULL, NULL, TRUE)$log_numerators)
  expect_error(one_pass(c(2L, 1L), c(2L, 1L), 3L, c(1L, 1L, 1L), c(0, 0), TRUE),
               "'marked' must have one entry per column (2)", fixed = TRUE)
  expect_error(one_pass(c(2L, 1L), c(2L, 1L), 3L, c(1L, 1L), c(NA, 0), TRUE),
               "'log_odds' must be finite (no NA, NaN or Inf)", fixed = TRUE)
  expect_error(one_pass(c(2L, 1L), c(2L, 1L), 3L, NULL, NULL, NA),
               "'keep_tables' must be TRUE or FALSE", fixed = TRUE)
})

test_that("sample_log_weights and log_count_tables name the argument at fault", {
  # both used to answer with Rcpp's "Not compatible with requested type" or
  # "Expecting a single value", and took complex, factor and fractional input
  ok <- c(2L, 1L)
  native_cases <- list(
    list(ok, ok, -1L, "'num_samples' must not be negative"),
    list(ok, ok, NA_integer_, "'num_samples' must not contain NA or NaN"),
    list(ok, ok, 2.9, "'num_samples' must hold whole numbers"),
    list(ok, ok, c(1L, 2L), "'num_samples' must be a single count"),
    list(ok, ok, "3", "'num_samples' must be a single count"),
    list(ok, ok, NULL, "'num_samples' must be a single count"),
    list("2", ok, 2L, "'row_sums' must be a numeric vector of counts"),
    list(ok, list(2, 1), 2L, "'col_sums' must be a numeric vector of counts"),
    list(complex(real = 2:1), ok, 2L, "'row_sums' must be a numeric vector of counts"),
    list(factor(c(5, 1)), ok, 2L, "'row_sums' must be a numeric vector of counts"),
    list(c(2L, NA), c(2L, 4L), 2L, "'row_sums' must not contain NA or NaN"),
    list(c(1.5, 1.5), ok, 2L, "'row_sums' must hold whole numbers"),
    list(ok, c(Inf, 1), 2L, "'col_sums' must be finite"),
    list(ok, c(4, -1), 2L, "'col_sums' must not be negative"),
    list(c(3e9, 1), ok, 2L, "'row_sums' holds a value beyond the integer range (2^31 - 1)"),
    list(c(2L, 3L), c(2L, 4L), 2L, "'row_sums' and 'col_sums' must have the same total (5 and 6)"))
  for (k in native_cases)
    expect_true(draws_like_runif(0, function()
      expect_error(sample_log_weights(k[[1]], k[[2]], k[[3]]), k[[4]], fixed = TRUE)))
  front_cases <- list(
    list(ok, ok, 2.9, "'samples' must be one whole number between 0 and 2147483647"),
    list(ok, ok, c(1, 2), "'samples' must be one whole number between 0 and 2147483647"),
    list("2", ok, 2, "'row_sums' must be a numeric vector of counts"),
    list(ok, complex(real = 2:1), 2, "'col_sums' must be a numeric vector of counts"),
    list(ok, c(3L, 1L), 2, "'row_sums' and 'col_sums' must have the same total (3 and 4)"))
  for (k in front_cases)
    expect_error(log_count_tables(k[[1]], k[[2]], k[[3]]), k[[4]], fixed = TRUE)
  # doubles holding whole numbers are counts
  set.seed(1); a <- sample_log_weights(c(2, 1), c(2, 1), 3)
  set.seed(1); expect_identical(a, sample_log_weights(c(2L, 1L), c(2L, 1L), 3L))
})

test_that("log spreads match exact binomial coefficients from small to int-range arguments", {
  skip_if_not_installed("gmp")
  nat <- native("wrap_sampling")
  # log C(cells - 1 + units, cells - 1) from gmp's exact integer; each branch
  # of the computation: few factors, a small start before the series, the series
  cases <- expand.grid(cells = c(1, 2, 5, 17, 18, 31, 40, 400, 3000),
                       units = c(0, 1, 16, 33, 1000, 123457, 2^31 - 1))
  exact <- mapply(function(k, u) log(gmp::chooseZ(gmp::as.bigz(k - 1 + u), k - 1)),
                  cases$cells, cases$units)
  got <- mapply(nat$t_log_spread, cases$cells, cases$units)
  expect_equal(got, exact, tolerance = tol$closed)
  expect_identical(nat$t_log_spread(1, 2^31 - 1), 0)
})

test_that("NChooseM and GoodCell stay finite where the multiplicative rule overflowed", {
  # C(40002, 40000) used to come back Inf (the rule passes C(40002, 20001))
  nat <- native("wrap_sampling")
  expect_equal(nat$t_nchoosem(40002, 40000), 40002 * 40001 / 2, tolerance = tol$rounding)
  expect_identical(nat$t_nchoosem(50, 48), choose(50, 48))
  expect_identical(nat$t_nchoosem(20000, 10000), Inf)  # about 1e6018: a true overflow
  # GoodCell on a 2 x 2 with 20,000 left per margin: 2 / ((T + 2) (T + 1)),
  # T the total left; the spreads of 40,000 units used to give NaN
  expect_equal(nat$t_good_cell(c(20000L, 20000L), c(20000L, 20000L), 1L, 1L),
               2 / (40002 * 40001), tolerance = tol$closed)
})

# --- agreement with the primitives that define the proposal ----------------------

test_that("the same seed gives the tables and weights of the primitives' proposal", {
  # `reference_tables` weighs every candidate by GoodCell and picks by
  # WeightedSample; its spreads stay inside the double range for these
  # margins, so it gives its own answer wherever long double is double too
  nat <- native("wrap_sampling")
  cases <- list(
    list(c(2L, 1L), c(2L, 1L)), list(rep(100L, 5), rep(100L, 5)),
    list(c(12L, 25L, 40L, 18L, 33L), c(30L, 22L, 41L, 15L, 20L)),
    list(c(300L, 0L, 7L, 1200L), c(500L, 1L, 6L, 1000L)),
    list(rep(50L, 10), rep(50L, 10)), list(rep(10L, 20), rep(10L, 20)),
    list(2000L * 1:3, c(1500L, 2500L, 8000L)))
  for (m in cases) {
    set.seed(17); a <- nat$reference_tables(m[[1]], m[[2]], 5L)
    set.seed(17); b <- sample_sis_good_tables(m[[1]], m[[2]], 5L, 0L)
    expect_identical(b$tables, a$tables)
    expect_equal(b$weights, a$weights, tolerance = tol$sum)
  }
})

# The tables the proposal draws from given uniforms, replayed in R: each
# cell's candidate weights from lchoose, floored at 1e-300 in log space,
# shifted by their largest before exponentiating, and the first candidate
# whose cumulative share reaches the cell's uniform. Ties with the sampler's
# own sums could differ only within lchoose's rounding (about 1e-13).
replay_tables <- function(r, c, n, seed) {
  set.seed(seed)
  u <- runif(n * length(r) * length(c))
  log_spread <- function(cells, units)
    if (cells == 0) rep(-Inf, length(units)) else lchoose(units + cells - 1, cells - 1)
  k <- 0
  lapply(seq_len(n), function(t) {
    rr <- r; cc <- c; nr <- length(r); nc <- length(c)
    tab <- matrix(0L, nr, nc)
    for (j in seq_len(nc)) for (i in seq_len(nr)) {
      k <<- k + 1
      below <- nr - i; right <- nc - j
      x <- seq(max(0, cc[j] - sum(rr[seq_len(below) + i])), min(rr[i], cc[j]))
      lg <- log_spread(below, cc[j] - x) + log_spread(right, rr[i] - x) -
        log_spread(below + nr * right, sum(rr) - x)
      lg <- pmax(lg, log(1e-300))
      w <- exp(lg - max(lg))
      pick <- if (length(x) == 1) 1 else min(which(u[k] <= cumsum(w / sum(w))), length(x))
      tab[i, j] <- as.integer(x[pick])
      rr[i] <- rr[i] - x[pick]; cc[j] <- cc[j] - x[pick]
    }
    tab
  })
}

test_that("the tables are those the proposal gives for the uniforms drawn, on every platform", {
  # 20 x 20 with margins 100: the first cells' weights lie below the 1e-300
  # floor and the later ones above; where long double was double these gave
  # NaN weights
  cases <- list(list(c(12L, 25L, 40L, 18L, 33L), c(30L, 22L, 41L, 15L, 20L), 20L),
                list(rep(100L, 20), rep(100L, 20), 3L),
                list(c(1L, 1L, 1L, 1L), c(1L, 1L, 1L, 1L), 20L),
                list(rep(1e5L, 4), rep(1e5L, 4), 2L))
  for (m in cases) {
    set.seed(23); b <- sample_sis_good_tables(m[[1]], m[[2]], m[[3]], 0L)
    expect_identical(b$tables, replay_tables(m[[1]], m[[2]], m[[3]], 23))
  }
})

# --- margins up to the int range ---------------------------------------------------

# The 2 x 2 proposal in closed form: cell (1, 1) alone is free, and a value x
# leaves L - x units (L the total) for three cells, C(L - x + 2, 2) ways, all
# other spreads being 1. So the proposal weights are 2 / ((L - x + 2)(L - x + 1)),
# which telescope: their sum over x = lo .. hi is 2 (1 / (L - hi + 1) - 1 / (L - lo + 2)).
log_weight_2x2 <- function(x, r, c) {
  L <- sum(r); lo <- max(0, r[1] - c[2]); hi <- min(r[1], c[1])
  log(1 / (L - hi + 1) - 1 / (L - lo + 2)) + log(L - x + 2) + log(L - x + 1)
}

test_that("2 x 2 with margins 20,000: finite weights, as the closed form gives them", {
  # these margins used to give NaN weights (spreads of 40,000 units overflowed)
  r <- c(20000L, 20000L); c <- c(20000L, 20000L)
  set.seed(4); draws <- sample_sis_good_tables(r, c, 300L, 0L)
  set.seed(4); lw <- sample_log_weights(r, c, 300L)
  x <- vapply(draws$tables, function(t) t[1, 1], 0)
  expect_equal(lw, log_weight_2x2(x, r, c), tolerance = tol$engine)
  expect_equal(log(draws$weights), lw, tolerance = tol$engine)
  # the expected weight is the count, min(r1, c1) - max(0, r1 - c2) + 1
  set.seed(5); est <- estimate_tables_good_cpp(r, c, 2000L, 0L)
  expect_lte(abs(est$estimate - 20001), 4 * est$standard_error)
})

test_that("2 x 2 with margins 10^9: a billion candidates, the closed-form log weight", {
  r <- c(1e9L, 1e9L); c <- c(1e9L, 1e9L)
  set.seed(6); one <- sample_sis_one_table(r, c, 0L)
  expect_identical(as.integer(rowSums(one$table)), r)
  expect_equal(log(one$weight), log_weight_2x2(one$table[1, 1], r, c), tolerance = tol$sum)
})

# log of the importance weight of `tab` under the proposal, from R's lchoose
# (good to about 1e-10 at these sizes), with the floor and the sums over
# candidates taken in log space; cells with one candidate contribute nothing.
log_weight_reference <- function(tab, r, c) {
  log_spread <- function(cells, units) lchoose(units + cells - 1, cells - 1)
  nr <- length(r); nc <- length(c); total <- 0
  for (j in seq_len(nc)) for (i in seq_len(nr)) {
    below <- nr - i; right <- nc - j
    x <- seq(max(0, c[j] - sum(r[seq_len(below) + i])), min(r[i], c[j]))
    if (length(x) > 1) {
      lg <- log_spread(below, c[j] - x) + log_spread(right, r[i] - x) -
        log_spread(below + nr * right, sum(r) - x)
      lg <- pmax(lg, log(1e-300))
      top <- max(lg)
      total <- total + top + log(sum(exp(lg - top))) - lg[x == tab[i, j]]
    }
    r[i] <- r[i] - tab[i, j]; c[j] <- c[j] - tab[i, j]
  }
  total
}

test_that("5 x 5 with margins 10^6 and 20 x 20 with margins 100: log weights as recomputed in R", {
  for (m in list(list(rep(1e6L, 5), rep(1e6L, 5), 1L), list(rep(100L, 20), rep(100L, 20), 3L))) {
    r <- m[[1]]; c <- m[[2]]; n <- m[[3]]
    set.seed(8); draws <- sample_sis_good_tables(r, c, n, 0L)
    set.seed(8); lw <- sample_log_weights(r, c, n)
    expect_true(all(is.finite(lw)))
    ref <- vapply(draws$tables, log_weight_reference, 0, r = r, c = c)
    expect_equal(lw, ref, tolerance = tol$log_large)
  }
})

test_that("log weights stay finite where the weights pass the double range", {
  set.seed(9)
  lw <- sample_log_weights(rep(1e6L, 20), rep(1e6L, 20), 2L)
  expect_true(all(is.finite(lw)) && all(lw > log(.Machine$double.xmax)))
  set.seed(9)
  expect_identical(estimate_tables_good_cpp(rep(1e6L, 20), rep(1e6L, 20), 2L, 0L)$weights, c(Inf, Inf))
})

# --- the log-scale count -------------------------------------------------------------

test_that("log_count_tables agrees with the estimator's weights and with known counts", {
  for (m in small_cases) {
    r <- m[[1]]; c <- m[[2]]
    set.seed(12); w <- estimate_tables_good_cpp(r, c, 500L, 0L)$weights
    set.seed(12); res <- log_count_tables(r, c, 500L)
    expect_named(res, c("log_estimate", "standard_error", "effective_sample_size"))
    expect_equal(res$log_estimate, log(mean(w)), tolerance = tol$sum)
    expect_equal(res$standard_error, sd(w) / sqrt(500) / mean(w), tolerance = tol$peer)
    cv2 <- mean((w - mean(w))^2) / mean(w)^2
    expect_equal(res$effective_sample_size, 500 / (1 + cv2), tolerance = tol$peer)
    expect_lte(abs(res$log_estimate - log(count_by_rows(r, c))), 4 * res$standard_error)
  }
  # all weights equal: no error, every draw effective
  set.seed(1); one <- log_count_tables(5L, 5L, 10L)
  expect_identical(one, list(log_estimate = 0, standard_error = 0, effective_sample_size = 10))
  expect_identical(log_count_tables(c(2L, 1L), c(2L, 1L), 0L),
                   list(log_estimate = NaN, standard_error = NaN, effective_sample_size = NaN))
  set.seed(1); single <- log_count_tables(c(2L, 1L), c(2L, 1L), 1L)
  expect_identical(single$standard_error, NaN)
  expect_identical(single$effective_sample_size, 1)
})

test_that("log_count_tables stays finite beyond the double range", {
  # 10 x 10 with every margin 1,000 has about 1.2e189 tables; 20 x 20 with
  # every margin 10^6 far more than 1e308
  set.seed(2); ten <- log_count_tables(rep(1000L, 10), rep(1000L, 10), 200L)
  expect_lt(abs(ten$log_estimate / log(10) - log10(1.2e189)), 3 * ten$standard_error / log(10) + 0.05)
  set.seed(2); big <- log_count_tables(rep(1e6L, 20), rep(1e6L, 20), 3L)
  expect_true(is.finite(big$log_estimate) && big$log_estimate > log(.Machine$double.xmax))
})

# --- interrupts and memory ------------------------------------------------------------

test_that("a result that cannot fit in memory is refused at once, saying how much it needs", {
  # 10^8 tables used to take 11.7 GB before R gave up, without a clear message
  expect_true(draws_like_runif(0, function() expect_error(
    sample_sis_good_tables(rep(1L, 20), rep(1L, 20), .Machine$integer.max, 0L),
    "drawing 2147483647 tables of 20 x 20 needs about 3.93e+03 GB, more than the", fixed = TRUE)))
})

test_that("an allocation that R refuses leaves no memory behind", {
  # a refused allocation in sample_sis_good_tables used to leave the tables
  # allocated so far preserved for the session (gc() kept 1.5 GB in use)
  skip_if_not(exists("mem.maxVSize", baseenv()))
  used_mb <- function() gc()[2, 2]
  before <- used_mb()
  old <- mem.maxVSize()
  on.exit({ mem.maxVSize(old); setTimeLimit() }, add = TRUE)
  # R keeps a limit only at or above its current vector heap; each request
  # below needs 500 MB more than that heap
  refused <- list(
    list(function(k) sample_sis_good_tables(rep(1L, 20), rep(1L, 20), k, 0L), 1832, "20 x 20"),
    list(function(k) estimate_tables_good_cpp(c(2L, 1L), c(2L, 1L), k, 0L), 8, "2 x 2"),
    list(function(k) sample_log_weights(c(2L, 1L), c(2L, 1L), k), 8, "2 x 2"))
  for (r in refused) {
    heap_mb <- gc()[2, 4]
    count <- as.integer((heap_mb + 500) * 2^20 / r[[2]])
    mem.maxVSize(heap_mb + 100)
    kept <- abs(mem.maxVSize() - (heap_mb + 100)) < 1
    if (!kept) mem.maxVSize(old)
    skip_if_not(kept, "R keeps no lower vector memory limit here")
    # should the limit not hold, the draws end at the time limit instead
    # (a guard against a hang only: on a busy machine the refusal itself
    # has taken over 30 s)
    setTimeLimit(elapsed = 300)
    capture.output(type = "message", msg <- tryCatch(
      r[[1]](count), error = conditionMessage, interrupt = function(e) "not refused"))
    setTimeLimit()
    mem.maxVSize(old)
    expect_true(startsWith(msg, sprintf("drawing %d tables of %s needs about ", count, r[[3]])), info = msg)
    expect_match(msg, " GB, which R could not allocate: ", fixed = TRUE)
    expect_lt(used_mb() - before, 5)
  }
})

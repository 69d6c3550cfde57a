# Sequential importance sampling of tables. The references here are computed
# independently of the sampler: hand counts, an exhaustive enumeration of
# tables row by row, and the proposal probability of a table recomputed in R
# from its definition.

# --- references ---------------------------------------------------------

# Number of tables with row sums r and column sums c, by enumerating every
# admissible first row and recursing on the rest.
count_tables <- function(r, c) {
  if (length(r) == 0) return(as.numeric(all(c == 0)))
  firsts <- as.matrix(expand.grid(lapply(c, function(ci) seq(0, ci))))
  firsts <- firsts[rowSums(firsts) == r[1], , drop = FALSE]
  total <- 0
  for (k in seq_len(nrow(firsts))) total <- total + count_tables(r[-1], c - firsts[k, ])
  total
}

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

# TRUE when f() moves R's stream exactly as runif(n) does from the same seed.
draws_like_runif <- function(n, f, seed = 20240601) {
  set.seed(seed); f(); after <- get(".Random.seed", envir = globalenv())
  set.seed(seed); runif(n)
  identical(after, get(".Random.seed", envir = globalenv()))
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
    expect_equal(res$weights, expected, tolerance = 1e-12)
  }
})

test_that("the estimate is within four standard errors of the enumerated count", {
  set.seed(2024)
  for (m in small_cases) {
    r <- m[[1]]; c <- m[[2]]
    truth <- count_tables(r, c)
    est <- estimate_tables_good_cpp(r, c, 4000L, 0L)
    expect_named(est, c("estimate", "standard_error", "weights"))
    expect_lte(abs(est$estimate - truth), 4 * est$standard_error + 1e-9 * truth)
  }
  # the hand counts behind three of the cases
  expect_equal(count_tables(c(2, 1), c(2, 1)), 2)
  expect_equal(count_tables(c(3, 2), c(2, 2, 1)), 5)
  expect_equal(count_tables(rep(1, 4), rep(1, 4)), factorial(4))
})

# --- the estimator ----------------------------------------------------------

test_that("estimator with 0, 1, 2 and many samples", {
  r <- c(2L, 1L); c <- c(2L, 1L)
  e0 <- estimate_tables_good_cpp(r, c, 0L, 0L)
  expect_identical(e0, list(estimate = NaN, standard_error = NaN, weights = numeric(0)))

  set.seed(1); e1 <- estimate_tables_good_cpp(r, c, 1L, 0L)
  expect_identical(e1$estimate, e1$weights)
  expect_identical(e1$standard_error, NaN)

  # two draws with the weights (3, 1.5): mean 2.25, sd 1.5 / sqrt(2), se 0.75
  for (seed in 1:50) {
    set.seed(seed); e2 <- estimate_tables_good_cpp(r, c, 2L, 0L)
    if (identical(e2$weights, c(3, 1.5))) break
  }
  expect_identical(e2$weights, c(3, 1.5))
  expect_equal(e2$estimate, 2.25)
  expect_equal(e2$standard_error, 0.75)

  set.seed(9); en <- estimate_tables_good_cpp(c(4L, 0L, 3L), c(1L, 5L, 1L), 300L, 0L)
  expect_equal(en$estimate, mean(en$weights))
  expect_equal(en$standard_error, sd(en$weights) / sqrt(300))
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
  expect_equal(nat$t_good_cell(c(1L, 1L), c(1L, 1L), 1L, 1L), 1 / 6, tolerance = 1e-15)
  expect_equal(nat$t_good_cell(c(0L, 1L), c(0L, 1L), 1L, 1L), 1 / 3, tolerance = 1e-15)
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
  expect_equal(nat$t_stats(c(1, 2, 3, 4)), c(2.5, sqrt(1.25), sqrt(5 / 3)), tolerance = 1e-15)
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
    expect_equal(exp(lw), est$weights, tolerance = 1e-12)
  }
  expect_identical(sample_log_weights(c(2L, 1L), c(2L, 1L), 0L), numeric(0))
  expect_identical(sample_log_weights(integer(0), integer(0), 2L), c(0, 0))
})

test_that("sample_log_weights checks its count and the margins as the samplers do", {
  expect_error(sample_log_weights(c(2L, 1L), c(2L, 1L), -1L),
               "num_samples must not be negative (it is -1)", fixed = TRUE)
  expect_error(sample_log_weights(c(2L, 1L), c(2L, 1L), NA_integer_),
               "num_samples must not be NA", fixed = TRUE)
  expect_error(sample_log_weights(c(2L, 3L), c(2L, 4L), 2L),
               "row and column sums must have equal totals (5 and 6)", fixed = TRUE)
  expect_error(sample_log_weights(c(2L, NA), c(2L, 4L), 2L),
               "row_sums must not contain NA (entry 2)", fixed = TRUE)
})

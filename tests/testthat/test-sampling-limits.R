# Long requests look for interrupts all along, and requests that cannot fit
# are refused before anything is allocated or drawn. Whether a loop polls is
# asked through the library's poll counter (helper-interrupts.R), never by
# the clock: k checks into the call, the hook stops it.

test_that("long requests look for interrupts: between allocation blocks, between tables, inside a table", {
  long_calls <- list(
    # ten million tables used to be allocated in one go before the first check (~20 s)
    function() sample_sis_good_tables(c(4L, 4L, 2L, 2L), c(6L, 2L, 4L), 1e7L, 0L),
    function() quarvel:::draw_weighted_tables(c(4L, 4L, 2L, 2L), c(6L, 2L, 4L), 1e7L),
    # 1e8 draws of small tables, and of tables without cells, which never polled
    function() estimate_tables_good_cpp(c(2L, 1L), c(2L, 1L), 1e8L, 0L),
    function() sample_log_weights(c(3L, 2L), c(2L, 2L, 1L), 1e8L),
    function() estimate_tables_good_cpp(integer(0), integer(0), 1e8L, 0L),
    function() sample_log_weights(integer(0), integer(0), 1e8L),
    function() quarvel:::draw_weighted_tables(c(2L, 1L), c(2L, 1L), 1e8L, c(1L, 1L), c(0.5, 0),
                                              keep_tables = FALSE),
    # a cell of a billion candidates, and a table of 400 large cells
    function() sample_sis_good_tables(c(1e9L, 1e9L), c(1e9L, 1e9L), 20L, 0L),
    function() sample_sis_one_table(rep(1e8L, 20), rep(1e8L, 20), 0L))
  for (f in long_calls) expect_identical(under_poll_limit(f, k = 3), poll_limit_text)
  # the next call works and draws as before
  set.seed(1)
  expect_identical(sample_sis_good_tables(c(2L, 1L), c(2L, 1L), 2L, 0L)$tables[[1]],
                   matrix(c(1L, 1L, 1L, 0L), 2))
  set.seed(3); a <- sample_sis_good_tables(c(3L, 2L), c(2L, 2L, 1L), 5L, 0L)
  set.seed(3); expect_identical(sample_sis_good_tables(c(3L, 2L), c(2L, 2L, 1L), 5L, 0L), a)
})

test_that("requests beyond the memory budget are refused before any draw, naming the argument and the option", {
  # sample_tables(samples = 2^31 - 1) drew 17.2 GB of log weights before
  # refusing the 533 GB of tables; count_tables checked nothing;
  # (bias_test(method = "sis") kept ~56 bytes a draw to the end; its rounds
  # now keep sums a chunk, see test-sampled-precision.R);
  # sample_log_weights reserved 16.9 GB at once: the checks were against the
  # machine's free memory, not a stated budget (4 GiB, or the option)
  n <- .Machine$integer.max
  option <- "(option 'quarvel.memory_limit')"
  calls <- list(
    list(function() sample_tables(c(2, 1), c(2, 1), samples = n),
         "'samples' = 2147483647 draws need about 550 GB of memory, more than the memory budget of 4.29 GB"),
    list(function() log_count_tables(c(2L, 1L), c(2L, 1L), n),
         "'samples' = 2147483647 draws need about 103 GB of memory, more than the memory budget of 4.29 GB"),
    list(function() count_tables(c(2, 1), c(2, 1), samples = n),
         "'samples' = 2147483647 draws need about 103 GB of memory, more than the memory budget of 4.29 GB"),
    list(function() sample_log_weights(c(3L, 2L), c(2L, 2L, 1L), n),
         "drawing 2147483647 tables of 2 x 3 needs about 17.2 GB, more than the memory budget of 4.29 GB"))
  for (k in calls) {
    expect_true(draws_like_runif(0, function() {
      e <- expect_error(k[[1]](), k[[2]], fixed = TRUE)
      expect_match(conditionMessage(e), option, fixed = TRUE)
    }))
  }
  expect_error(quarvel:::.sample_weighted_tables(rep(1L, 20), rep(1L, 20), n, NULL, NULL, TRUE),
               "drawing 2147483647 tables of 20 x 20 needs about 3.95e+03 GB, more than the memory budget of 4.29 GB",
               fixed = TRUE)
  # the budget is the option's: a small one refuses small requests, the same
  # way on every machine
  old <- options(quarvel.memory_limit = 1e5)
  on.exit(options(old))
  expect_error(sample_tables(c(2, 1), c(2, 1), samples = 1000),
               "'samples' = 1000 draws need about 0.000256 GB of memory, more than the memory budget of 0.0001 GB (option 'quarvel.memory_limit')",
               fixed = TRUE)
  expect_error(sample_log_weights(c(3L, 2L), c(2L, 2L, 1L), 20000L), "more than the memory budget of 0.0001 GB",
               fixed = TRUE)
  expect_length(sample_log_weights(c(3L, 2L), c(2L, 2L, 1L), 100L), 100L)
})

test_that("the tail sampler's draws look for interrupts as their cells add up", {
  # one tick per draw let 65,536 draws of a 5 x 5 table pass between
  # checks, a second of work (19 s under a 0.5 s limit in the fuzz run)
  x <- matrix(c(1L, 0L, 2L, 0L, 1L, 0L, 1L, 0L, 1L, 0L, 2L, 1L, 0L, 0L, 1L,
                0L, 0L, 1L, 1L, 0L, 1L, 1L, 0L, 0L, 1L), 5)
  centre <- as.double(outer(rowSums(x), colSums(x)) / sum(x))
  draws <- function(samples) function()
    quarvel:::.tail_draws(x, c(1L, 1L, 1L, 0L, 1L), c(-1.1, 0.3, -2.1, -0.4, 0), centre,
                          c(0.5, 0.2), c(0.2, 0.5, 0.3), samples)
  # the checks of the set-up: one draw returns once k passes them
  setup <- 1
  while (identical(under_poll_limit(draws(1), k = setup), poll_limit_text)) setup <- setup + 1
  # 60,000 draws of 25 cells: some 22 checks more, where one a draw gave
  # at most one
  expect_identical(under_poll_limit(draws(6e4), k = setup + 5), poll_limit_text)
  expect_true(is.list(draws(10)()))
})

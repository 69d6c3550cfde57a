test_that("a request for ten million tables yields to an interrupt while the tables are allocated", {
  # sample_sis_good_tables(c(4, 4, 2, 2), c(6, 2, 4), 1e7, 0) answered a time limit only after allocating every table (~20 s)
  expect_identical(under_time_limit(function()
    sample_sis_good_tables(c(4L, 4L, 2L, 2L), c(6L, 2L, 4L), 1e7, 0)), time_limit_text)
  set.seed(1)
  expect_identical(sample_sis_good_tables(c(2L, 1L), c(2L, 1L), 2L, 0L)$tables[[1]],
                   matrix(c(1L, 1L, 1L, 0L), 2))
})

test_that("draws of tables without cells yield to an interrupt", {
  # estimate_tables_good_cpp(integer(0), numeric(0), 1e8, 1) ran 10.7 s under a 0.5 s time limit: a table without cells never polled
  expect_identical(under_time_limit(function()
    estimate_tables_good_cpp(integer(0), integer(0), 1e8L, 0L), 0.5), time_limit_text)
  expect_identical(under_time_limit(function()
    sample_log_weights(integer(0), integer(0), 1e8L), 0.5), time_limit_text)
  expect_identical(sample_log_weights(integer(0), integer(0), 2L), c(0, 0))
})

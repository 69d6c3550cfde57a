test_that("a request for ten million tables yields to an interrupt while the tables are allocated", {
  # sample_sis_good_tables(c(4, 4, 2, 2), c(6, 2, 4), 1e7, 0) answered a time limit only after allocating every table (~20 s)
  expect_identical(under_time_limit(function()
    sample_sis_good_tables(c(4L, 4L, 2L, 2L), c(6L, 2L, 4L), 1e7, 0)), "interrupted")
  set.seed(1)
  expect_identical(sample_sis_good_tables(c(2L, 1L), c(2L, 1L), 2L, 0L)$tables[[1]],
                   matrix(c(1L, 1L, 1L, 0L), 2))
})

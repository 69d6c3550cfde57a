# What R sees of the registration table and the adapters: names, argument
# counts and order, conversions, and the error texts of the conversion layer.

registration <- data.frame(
  name = c("estimate_tables_good_cpp", "sample_sis_good_tables", "sample_sis_one_table",
           "choose_C", paste0("denominator_", c("two", "three", "four", "five"), "_treatment"),
           paste0("d_numerator_", c("two_by_two", "two_by_three", "two_by_four", "two_by_five",
                                    "three_by_two", "three_by_three", "three_by_four", "three_by_five",
                                    "four_by_two", "four_by_three", "five_by_two")),
           paste0("zu_moments_", c("two", "three", "four"), "_treatment_log"),
           paste0("zr_moments_", c("two_by_two", "two_by_three", "two_by_four", "two_by_five",
                                   "three_by_two", "three_by_three", "four_by_two")),
           paste0("zu_moments_", c("two", "three", "four"), "_treatment")),
  args = c(4, 4, 3, 2, 6, 7, 8, 9, 10, 13, 16, 19, 12, 16, 20, 24, 14, 19, 16,
           6, 7, 8, 9, 11, 13, 15, 10, 12, 11, 6, 7, 8),
  stringsAsFactors = FALSE
)

# Entry points added after the 32, one row each.
added_routines <- data.frame(
  name = c("log_normalizing_constant", "log_table_numerator", "marked_count_moments",
           "cell_moments", "sample_log_weights", "exact_bias_test",
           "montecarlo_bias_test", "log_table_probability",
           "sample_weighted_tables", "check_interrupt_r", "count_tables_exact_r",
           "tie_relative_error", "sample_column_tables",
           "predict_exact_work", "tail_pilot", "tail_draws", "check_arguments", "test_hook"),
  args = c(3, 3, 3, 4, 3, 5, 6, 3, 6, 0, 3, 0, 4, 4, 4, 7, 2, 2),
  stringsAsFactors = FALSE
)

test_that("the registered routines keep the table's order and argument counts", {
  routines <- getDLLRegisteredRoutines("quarvel")$.Call
  got <- data.frame(name = sub("^_quarvel_", "", names(routines)),
                    args = vapply(routines, function(r) r$numParameters, 0),
                    stringsAsFactors = FALSE, row.names = NULL)
  # the original 32 first and in their order; routines added since come after
  # them, in whatever order the branches that add them were merged
  expect_identical(got[seq_len(nrow(registration)), ], registration)
  later <- got[-seq_len(nrow(registration)), ]
  expect_setequal(later$name, added_routines$name)
  for (k in seq_len(nrow(added_routines))) {
    expect_identical(later$args[later$name == added_routines$name[k]], added_routines$args[k],
                     info = added_routines$name[k])
  }
  expect_length(getDLLRegisteredRoutines("quarvel")$.C, 0)
  # every one of the 32 has its R wrapper under its own name; the engine's
  # wrappers are internal, behind documented functions of the same names
  for (f in c(registration$name, "sample_log_weights"))
    expect_true(is.function(getExportedValue("quarvel", f)), info = f)
  for (f in c("log_normalizing_constant", "log_table_numerator", "marked_count_moments",
              "cell_moments")) {
    expect_true(is.function(getExportedValue("quarvel", f)), info = f)
    expect_true(is.function(get(paste0(".", f), asNamespace("quarvel"))), info = f)
  }
  # the exact test's routine is internal, behind bias_test
  expect_true(is.function(get(".exact_bias_test", asNamespace("quarvel"))))
})

test_that("entry points are reachable by name and R checks the argument count", {
  expect_identical(.Call("_quarvel_choose_C", 5, 2, PACKAGE = "quarvel"), 10)
  expect_error(.Call("_quarvel_choose_C", 5, PACKAGE = "quarvel"),
               "Incorrect number of arguments (1), expecting 2", fixed = TRUE)
  # dynamic lookup is off: unregistered symbols stay out of reach
  expect_error(getNativeSymbolInfo("choose_direct", "quarvel"))
})

test_that("arguments are coerced as R coerces them", {
  ref <- denominator_two_treatment(2, 3, 5, c(1, 0), 2, 1)
  expect_identical(choose_C(5L, 2L), 10)
  expect_identical(choose_C(TRUE, TRUE), 1)
  expect_identical(denominator_two_treatment(2.9, 3, 5.99, c(1, 0), 2.2, 1), ref)
  expect_identical(denominator_two_treatment(2L, 3L, 5L, c(1L, 0L), TRUE + 1L, 1L), ref)
  expect_identical(denominator_two_treatment(2, 3, 5, c(TRUE, FALSE), 2, TRUE), ref)
  result <- denominator_two_treatment(2, 3, 5, c(1, 0), 2, 1)
  expect_true(is.double(result) && length(result) == 1 && is.null(attributes(result)))
})

test_that("conversion failures carry the conversion layer's messages", {
  expect_error(choose_C(c(5, 6), 2), "Expecting a single value: [extent=2].", fixed = TRUE)
  expect_error(choose_C(numeric(), 2), "Expecting a single value: [extent=0].", fixed = TRUE)
  expect_error(denominator_two_treatment(c(1, 2), 3, 5, c(1, 0), 2, 1),
               "Expecting a single value: [extent=2].", fixed = TRUE)
  expect_error(denominator_two_treatment("a", 3, 5, c(1, 0), 2, 1),
               "Not compatible with requested type: [type=character; target=integer].", fixed = TRUE)
  expect_error(choose_C("5", 2),
               "Not compatible with requested type: [type=character; target=double].", fixed = TRUE)
  expect_error(denominator_two_treatment(2, 3, 5, NULL, 2, 1),
               "Not compatible with requested type: [type=NULL; target=double].", fixed = TRUE)
  expect_error(denominator_two_treatment(2, 3, 5, list(1, 0), 2, 1),
               "Not compatible with requested type: [type=list; target=double].", fixed = TRUE)
  # a never-read position is still converted
  expect_error(denominator_two_treatment(2, "x", 5, c(1, 0), 2, 1),
               "Not compatible with requested type: [type=character; target=integer].", fixed = TRUE)
})

test_that("long enumerations stop on an interrupt and the next call works", {
  # setTimeLimit's error came back from native code as an interrupt, which tryCatch(error = ) missed
  # The time limit reaches the library through the same check as Ctrl-C, and
  # now leaves it as R's own error; each of these would run for minutes. Their margins do not agree (n5 below
  # N - n1 - ... - n4, column totals one more than N, u4 bounded by n4), so
  # they take the enumeration, not the engine. The two numerators stopped
  # only after 41.9 s and 9.4 s under a 3 s limit when the poll counter
  # advanced on completed placements only; every loop level polls now.
  long_calls <- list(
    denominators = function() denominator_five_treatment(300, 300, 300, 300, 200, 1500,
                                                         c(0.1, 0.2, 0.3, 0.4, 0), 700, 1),
    numerators = function() d_numerator_three_by_five(10, 10, 10, 10, 10, 10, 10, 10, 60, 60, 80,
                                                      40, 40, 40, 40, 41, 200, c(0.5, 0.4, 0),
                                                      20, 20, 20, 20, 20, 1),
    numerators = function() d_numerator_four_by_three(10, 10, 10, 20, 20, 20, 50, 50, 50, 50,
                                                      60, 70, 71, 200, c(0.5, 0.4, 0.3, 0),
                                                      30, 30, 30, 1),
    moments = function() zu_moments_four_treatment_log(300, 300, 300, 250, 1200,
                                                       c(0.1, 0.2, 0.3, 0), 600, 1),
    cell_moments = function() zr_moments_four_by_two(300, 300, 300, 250, 600, 600, 1200,
                                                      c(0.1, 0.2, 0.3, 0), 300, 300, 1))
  for (f in long_calls) {
    # each stops within three checks, whatever the machine's speed
    expect_identical(under_poll_limit(f, k = 3), poll_limit_text)
    # R goes on, and the next call works
    expect_identical(choose_C(5, 2), 10)
  }
  # one real time limit, which must come back as R's own error
  expect_identical(under_time_limit(long_calls$denominators), time_limit_text)
  expect_identical(choose_C(5, 2), 10)
})

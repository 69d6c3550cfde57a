# Each fault of an argument has one text, whichever layer catches it: the
# front end's checks in R or the native readers of the registered routines
# (which can be called directly with anything). Each row sends one fault
# through R functions and through routines, and expects the same words with
# the name each layer gives the argument.

q <- asNamespace("quarvel")
tab <- matrix(c(3L, 1L, 1L, 3L), 2)   # column totals 4 and 4

with_cell <- function(v) {  # tab with its second cell replaced
  x <- matrix(as.double(tab), 2)
  x[2] <- v
  x
}

faults <- list(
  list(text = "'%s' must not contain NA or NaN",
       r = list(x = quote(table_probability(with_cell(NA), c(1, 1))),
                row_sums = quote(log_count_tables(c(1, NA), c(1, 1), 2)),
                sizes = quote(log_normalizing_constant(c(1, NA), 1, c(0, 0)))),
       native = list(table = quote(q$.log_table_probability(with_cell(NA), c(1, 1), c(0, 0))),
                     table = quote(q$.exact_bias_test(with_cell(NaN), c(1, 1), c(0, 0), 1e6)),
                     row_sums = quote(q$sample_log_weights(c(1, NA), c(1, 1), 2)),
                     row_sums = quote(q$.count_tables_exact(c(1, NA), c(1, 1), 1e6)))),
  list(text = "'%s' must be finite",
       r = list(x = quote(table_probability(with_cell(Inf), c(1, 1)))),
       native = list(table = quote(q$.log_table_numerator(with_cell(Inf), c(1, 1), c(0, 0))),
                     table = quote(q$.montecarlo_bias_test(with_cell(Inf), c(1, 1), c(0, 0), 10, 1)))),
  list(text = "'%s' must not be negative",
       r = list(x = quote(bias_test(with_cell(-1), c(1, 1))),
                row_sums = quote(log_count_tables(c(3, -1), c(1, 1), 2))),
       native = list(table = quote(q$.exact_bias_test(with_cell(-1), c(1, 1), c(0, 0), 1e6)),
                     row_sums = quote(q$sample_log_weights(c(3, -1), c(1, 1), 2)))),
  list(text = "'%s' must hold whole numbers",
       r = list(x = quote(bias_test(with_cell(2.5), c(1, 1))),
                marked = quote(table_probability(tab, c(1.5, 1)))),
       native = list(table = quote(q$.exact_bias_test(with_cell(2.5), c(1, 1), c(0, 0), 1e6)),
                     marked = quote(q$.log_table_probability(tab, c(1.5, 1), c(0, 0))),
                     marked = quote(q$.sample_weighted_tables(c(4, 4), c(4, 4), 2, c(1.5, 1), c(0, 0), FALSE)))),
  list(text = "'%s' holds a value beyond the integer range (2^31 - 1)",
       r = list(row_sums = quote(log_count_tables(c(3e9, 1), c(1, 3e9), 2))),
       native = list(row_sums = quote(q$.count_tables_exact(c(3e9, 1), c(1, 3e9), 1e6)),
                     table = quote(q$.exact_bias_test(with_cell(3e9), c(1, 1), c(0, 0), 1e6)))),
  list(text = "sum(%s) exceeds the integer range (2^31 - 1)",
       r = list(x = quote(table_probability(matrix(2e9, 2, 2), c(0, 0)))),
       native = list(table = quote(q$.log_table_numerator(matrix(2e9, 2, 2), c(0, 0), c(0, 0))),
                     table = quote(q$.exact_bias_test(matrix(2e9, 2, 2), c(0, 0), c(0, 0), 1e6)),
                     row_sums = quote(q$sample_log_weights(c(2e9, 2e9), c(2e9, 2e9), 2)))),
  list(text = "'%s' must be a numeric vector of counts",
       r = list(row_sums = quote(log_count_tables(c("1", "2"), c(1, 2), 2)),
                sizes = quote(log_normalizing_constant(factor(c(3, 5)), 2, c(0, 0)))),
       native = list(row_sums = quote(q$.count_tables_exact(c("1", "2"), c(1, 2), 1e6)),
                     marked = quote(q$.sample_weighted_tables(c(4, 4), c(4, 4), 2, list(1, 1), c(0, 0), FALSE)),
                     sizes = quote(q$.marked_count_moments(factor(c(3, 5)), 2, c(0, 0))))),
  list(text = "'%s' must be a numeric matrix (rows: groups, columns: outcomes)",
       r = list(x = quote(table_probability(matrix("a", 2, 2), c(1, 1)))),
       native = list(table = quote(q$.exact_bias_test(matrix("a", 2, 2), c(1, 1), c(0, 0), 1e6)),
                     table = quote(q$.log_table_numerator(1:4, c(1, 1), c(0, 0))))),
  list(text = "'%s' must have one entry per column (2), not 3",
       r = list(marked = quote(bias_test(tab, c(1, 1, 1)))),
       native = list(marked = quote(q$.exact_bias_test(tab, c(1, 1, 1), c(0, 0), 1e6)),
                     marked = quote(q$.sample_weighted_tables(c(4, 4), c(4, 4), 2, c(1, 1, 1), c(0, 0), FALSE)))),
  list(text = "'%s' must not exceed the column total (column 1: 5 marked of 4)",
       r = list(marked = quote(table_probability(tab, c(5, 1)))),
       native = list(marked = quote(q$.montecarlo_bias_test(tab, c(5, 1), c(0, 0), 10, 1)),
                     marked = quote(q$.sample_weighted_tables(c(4, 4), c(4, 4), 2, c(5, 1), c(0, 0), FALSE)),
                     marked = quote(q$.cell_moments(c(4, 4), c(4, 4), c(5, 1), c(0, 0))))),
  list(text = "'%s' must be numeric",
       r = list(log_odds = quote(table_probability(tab, c(1, 1), "0"))),
       native = list(log_odds = quote(q$.exact_bias_test(tab, c(1, 1), c("0", "0"), 1e6)),
                     log_odds = quote(q$.log_normalizing_constant(c(4, 4), 2, c("0", "0"))))),
  list(text = "'%s' must have one element per group (2), not 3",
       r = list(log_odds = quote(bias_test(tab, c(1, 1), c(0, 0, 0)))),
       native = list(log_odds = quote(q$.exact_bias_test(tab, c(1, 1), c(0, 0, 0), 1e6)),
                     log_odds = quote(q$.sample_weighted_tables(c(4, 4), c(4, 4), 2, c(1, 1), c(0, 0, 0), FALSE)))),
  list(text = "'%s' must be finite (no NA, NaN or Inf)",
       r = list(log_odds = quote(table_probability(tab, c(1, 1), c(0, NA)))),
       native = list(log_odds = quote(q$.montecarlo_bias_test(tab, c(1, 1), c(0, Inf), 10, 1)),
                     log_odds = quote(q$.marked_count_moments(c(4, 4), 2, c(NaN, 0))))),
  list(text = "'%s' and 'col_sums' must have the same total (3 and 4)",
       r = list(row_sums = quote(log_count_tables(c(1, 2), c(2, 2), 2)),
                x = quote(count_tables(c(1, 2), c(2, 2)))),
       native = list(row_sums = quote(q$.count_tables_exact(c(1, 2), c(2, 2), 1e6)),
                     row_sums = quote(q$.sample_weighted_tables(c(1, 2), c(2, 2), 2, NULL, NULL, FALSE)))),
  # one rule for work_limit in every function: 0 allows no exact work
  list(text = "'%s' must be one non-negative number",
       r = list(work_limit = quote(bias_test(tab, c(1, 1), work_limit = -1)),
                work_limit = quote(count_tables(tab, method = "exact", work_limit = -1)),
                work_limit = quote(sensitivity(tab, c(1, 1), work_limit = NA))),
       native = list(work_limit = quote(q$.exact_bias_test(tab, c(1, 1), c(0, 0), -1)),
                     work_limit = quote(q$.count_tables_exact(c(4, 4), c(4, 4), -1)),
                     work_limit = quote(q$.montecarlo_bias_test(tab, c(1, 1), c(0, 0), 10, NA))))
)

test_that("each fault reads the same through the front end and through the routines", {
  for (f in faults) {
    for (layer in c("r", "native")) {
      calls <- f[[layer]]
      for (i in seq_along(calls)) {
        expect_error(eval(calls[[i]]), sprintf(f$text, names(calls)[i]), fixed = TRUE,
                     info = paste(layer, deparse(calls[[i]])))
      }
    }
  }
})

test_that("bounds are quoted as R's format() writes them", {
  expect_error(q$.montecarlo_bias_test(tab, c(1, 1), c(0, 0), 0.5, 1),
               sprintf("'samples' must be one whole number between %s and %s", format(1), format(1e12)),
               fixed = TRUE)
  expect_error(q$.test_hook("poll_limit", -1),
               sprintf("'value' must be one whole number between %s and %s", format(0), format(2^53)),
               fixed = TRUE)
  expect_error(count_tables(tab, samples = 2.5),
               sprintf("'samples' must be one whole number between %s and %s", format(1), format(2147483647)),
               fixed = TRUE)
})

test_that("an argument has one rule in every function that takes it", {
  # work_limit was non-negative in bias_test and positive in count_tables;
  # samples ran to 1e12 in bias_test and to 2^31 - 1 elsewhere
  by_name <- list(
    list(text = "'work_limit' must be one non-negative number",
         calls = list(quote(bias_test(tab, c(1, 1), work_limit = -1)),
                      quote(sensitivity(tab, c(1, 1), c(0, 1), work_limit = "a")),
                      quote(count_tables(tab, work_limit = c(1, 2))))),
    list(text = "'samples' must be one whole number between 1 and 2147483647",
         calls = list(quote(bias_test(tab, c(1, 1), samples = 0)),
                      quote(sensitivity(tab, c(1, 1), c(0, 1), samples = 2.5)),
                      quote(count_tables(tab, samples = 3e9)),
                      quote(sample_tables(tab, samples = -1)))),
    list(text = "'workers' must be one whole number between 1 and 125",
         calls = list(quote(bias_test(tab, c(1, 1), workers = 0)),
                      quote(sensitivity(tab, c(1, 1), c(0, 1), workers = 126)),
                      quote(count_tables(tab, workers = 1.5)))),
    list(text = "'conf.level' must be one number strictly between 0 and 1",
         calls = list(quote(bias_test(tab, c(1, 1), conf.level = 1)),
                      quote(count_tables(tab, conf.level = NA)))),
    list(text = "'precision' must be one positive number (a relative standard error)",
         calls = list(quote(bias_test(tab, c(1, 1), precision = 0)),
                      quote(sensitivity(tab, c(1, 1), c(0, 1), precision = -1)))),
    list(text = "'log_odds' must be finite (no NA, NaN or Inf)",
         calls = list(quote(table_probability(tab, c(1, 1), c(0, NA))),
                      quote(bias_test(tab, c(1, 1), c(0, Inf))),
                      quote(log_table_numerator(tab, c(1, 1), c(NaN, 0))),
                      quote(cell_moments(tab, c(1, 1), c(0, -Inf))),
                      quote(marked_count_moments(tab, c(1, 1), c(0, NA))))),
    list(text = "'marked' must not exceed the column total (column 2: 5 marked of 4)",
         calls = list(quote(table_probability(tab, c(1, 5))),
                      quote(bias_test(tab, c(1, 5))),
                      quote(sensitivity(tab, c(1, 5), c(0, 1))),
                      quote(log_table_numerator(tab, c(1, 5))),
                      quote(cell_moments(tab, c(1, 5))),
                      quote(marked_count_moments(tab, c(1, 5))))))
  for (r in by_name)
    for (cl in r$calls) expect_error(eval(cl), r$text, fixed = TRUE, info = deparse(cl))
  # and the same value passes everywhere: 0 allows no exact work, so "auto"
  # falls back at once, and a count by "exact" says why it stopped
  expect_message(bias_test(tab, c(1, 1), work_limit = 0, samples = 100, max_samples = 1000),
                 "exceeds the work limit (0)", fixed = TRUE)
  expect_message(count_tables(tab, samples = 10, method = "auto", work_limit = 0),
                 "the exact count needs more than 'work_limit' = 0 steps", fixed = TRUE)
})

test_that("the front end keeps no copy of the native readers' texts", {
  # each fault's words live in src/api_args.cpp; an R copy would drift from them
  native_texts <- c("must not contain NA or NaN", "must hold whole numbers",
                    "beyond the integer range", "must be one non-negative number",
                    "must be one number strictly between 0 and 1", "must be TRUE or FALSE",
                    "must not exceed the column total", "must be finite (no NA, NaN or Inf)",
                    "draws need about", "one entry per group, not all equal",
                    "(each local worker session holds")
  ns <- asNamespace("quarvel")
  copies <- character()
  for (f in ls(ns, all.names = TRUE)) {
    fun <- get(f, ns)
    if (!is.function(fun) || is.primitive(fun)) next
    body_text <- paste(deparse(fun), collapse = "\n")
    hit <- native_texts[vapply(native_texts, grepl, TRUE, body_text, fixed = TRUE)]
    if (length(hit)) copies <- c(copies, paste0(f, ": ", hit))
  }
  expect_identical(copies, character())
  # and the check itself is live: the words reach R from the native rule
  expect_error(q$check_args(conf.level = 2), "'conf.level' must be one number strictly between 0 and 1",
               fixed = TRUE)
})

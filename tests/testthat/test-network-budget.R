# The exact network's memory budget: the test stops, as at its work limit,
# where its stores would pass the budget, and says which knob to turn.

budget_tables <- list(
  # Arthritis trial (Koch & Edwards): placebo, treated women, treated men
  arthritis_3 = list(x = matrix(c(29, 6, 7, 7, 5, 2, 7, 16, 5), 3), marked = c(10, 7, 14)),
  # job satisfaction by income (fisher.test's example)
  job = list(x = matrix(c(1, 2, 1, 0, 3, 3, 6, 1, 10, 10, 14, 9, 6, 7, 12, 11), 4, 4),
             marked = c(2, 5, 20, 14))
)

test_that("the exact test stops at the memory budget and names the remedies", {
  t <- budget_tables$job
  old <- options(quarvel.memory_limit = 2^15)
  on.exit(options(old))
  err <- tryCatch(bias_test(t$x, marked = t$marked, log_odds = 0, method = "exact"),
                  error = identity)
  expect_s3_class(err, "quarvel_memory_limit")
  # sensitivity() and "auto" treat it as a test that does not fit
  expect_s3_class(err, "quarvel_work_limit")
  expect_match(conditionMessage(err), "quarvel.memory_limit", fixed = TRUE)
  expect_match(conditionMessage(err), "method = \"montecarlo\"", fixed = TRUE)
  expect_match(conditionMessage(err), "32 KiB", fixed = TRUE)

  set.seed(1)
  expect_message(auto <- bias_test(t$x, marked = t$marked, log_odds = 0, method = "auto",
                                   samples = 2000),
                 "exceeds the memory budget (32 KiB); using method \"montecarlo\"", fixed = TRUE)
  expect_match(auto$method, "Monte Carlo")

  # the remedy the message names: a larger budget gives Fisher's p-value
  options(quarvel.memory_limit = 2^28)
  ex <- bias_test(t$x, marked = t$marked, log_odds = 0, method = "exact")
  expect_equal(ex$p.value, fisher.test(t$x)$p.value, tolerance = 1e-12)
})

test_that("a test completes within any budget above its reported peak, and stops below it", {
  # each layout the network takes: equal log-odds (rows sorted, transposed),
  # two classes of rows, three classes, every row its own class
  cases <- list(
    list(t = "arthritis_3", lo = c(0, 0, 0)),
    list(t = "arthritis_3", lo = c(0.7, 0, 0)),
    list(t = "arthritis_3", lo = c(0.7, -0.4, 0)),
    list(t = "job", lo = c(0, 0, 0, 0)),
    list(t = "job", lo = c(0.5, 0.5, 0, 0)),
    list(t = "job", lo = c(0.6, 0.2, -0.3, 0))
  )
  for (k in cases) {
    t <- budget_tables[[k$t]]
    free <- quarvel:::.exact_bias_test(t$x, t$marked, k$lo, 1e9, Inf)
    label <- sprintf("%s at log-odds %s", k$t, paste(k$lo, collapse = ", "))
    expect_true(free$completed, label = label)
    expect_gt(free$memory, 0)
    above <- quarvel:::.exact_bias_test(t$x, t$marked, k$lo, 1e9, free$memory)
    expect_true(above$completed, label = label)
    expect_identical(above$p_value, free$p_value, label = label)
    below <- quarvel:::.exact_bias_test(t$x, t$marked, k$lo, 1e9, 0.9 * free$memory)
    expect_false(below$completed, label = label)
    expect_true(below$memory_exceeded, label = label)
    expect_true(is.na(below$p_value), label = label)
    # a stop by the work limit is not one by memory
    short <- quarvel:::.exact_bias_test(t$x, t$marked, k$lo, 10, Inf)
    expect_false(short$completed, label = label)
    expect_false(short$memory_exceeded, label = label)
  }
  # at equal log-odds the p-value is Fisher's, whatever layout served
  for (nm in names(budget_tables)) {
    t <- budget_tables[[nm]]
    r <- quarvel:::.exact_bias_test(t$x, t$marked, rep(0, nrow(t$x)), 1e9)
    expect_equal(r$p_value, fisher.test(t$x)$p.value, tolerance = 1e-12, label = nm)
  }
})

test_that("the sampled test draws from the exact law only where its totals fit the budget", {
  t <- budget_tables$arthritis_3
  lo <- c(0.7, -0.4, 0)
  set.seed(3)
  fits <- quarvel:::.montecarlo_bias_test(t$x, t$marked, lo, 200, 1e7, Inf)
  set.seed(3)
  tight <- quarvel:::.montecarlo_bias_test(t$x, t$marked, lo, 200, 1e7, 1024)
  expect_true(fits$exact_law)
  expect_false(tight$exact_law)
  expect_identical(fits$samples, 200)
  expect_identical(tight$samples, 200)
})

test_that("the memory budget is checked where it enters", {
  t <- budget_tables$arthritis_3
  for (bad in list(-1, 0, NA_real_, c(1, 2), "1e9"))
    expect_error(quarvel:::.exact_bias_test(t$x, t$marked, c(0, 0, 0), 1e6, bad),
                 "'memory_limit' must be one positive number", fixed = TRUE)
  old <- options(quarvel.memory_limit = -5)
  on.exit(options(old))
  expect_error(quarvel:::.exact_bias_test(t$x, t$marked, c(0, 0, 0), 1e6),
               "option 'quarvel.memory_limit' must be one positive number of bytes", fixed = TRUE)
})

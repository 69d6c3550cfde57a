# Exact families: time per call on designs well beyond textbook size.
# bench::mark when installed (it reports median and memory), else system.time.
time_calls <- function(label, expr, reps = 5) {
  expr <- substitute(expr)
  env <- parent.frame()
  if (requireNamespace("bench", quietly = TRUE)) {
    m <- bench::mark(eval(expr, env), iterations = reps, check = FALSE, filter_gc = FALSE)
    cat(sprintf("%-58s median %9.3f ms  (%d runs)\n", label, as.numeric(m$median) * 1e3, reps))
  } else {
    t <- system.time(for (i in seq_len(reps)) eval(expr, env))[["elapsed"]] / reps
    cat(sprintf("%-58s mean   %9.3f ms  (%d runs)\n", label, t * 1e3, reps))
  }
}

lo5 <- c(0.2, -0.1, 0.3, 0.1, 0)
time_calls("denominator_three_treatment, N = 3000, m = 1500",
           denominator_three_treatment(1000, 1000, 1000, 3000, c(0.2, -0.1, 0), 1500, 1))
time_calls("denominator_four_treatment, N = 400, m = 200",
           denominator_four_treatment(100, 100, 100, 100, 400, c(0.2, -0.1, 0.3, 0), 200, 1))
time_calls("denominator_five_treatment, N = 150, m = 75",
           denominator_five_treatment(30, 30, 30, 30, 30, 150, lo5, 75, 1))
time_calls("d_numerator_two_by_five, rows 60/60, columns 24 each",
           d_numerator_two_by_five(12, 12, 12, 12, 60, 60, 24, 24, 24, 24, 24, 120,
                                   c(0.3, 0), 12, 12, 12, 12, 12, 1))
time_calls("d_numerator_three_by_three, rows 30 each, columns 30 each",
           d_numerator_three_by_three(10, 10, 10, 10, 30, 30, 30, 30, 30, 30, 90,
                                      c(0.4, -0.2, 0), 15, 15, 15, 1))
time_calls("d_numerator_three_by_five, rows 10 each, columns 6 each",
           d_numerator_three_by_five(2, 2, 2, 2, 2, 2, 2, 2, 10, 10, 10, 6, 6, 6, 6, 6, 30,
                                     c(0.4, -0.2, 0), 3, 3, 3, 3, 3, 1))
time_calls("d_numerator_four_by_three, rows 12 each, columns 16 each",
           d_numerator_four_by_three(4, 4, 4, 4, 4, 4, 12, 12, 12, 12, 16, 16, 16, 48,
                                     c(0.3, 0.1, -0.2, 0), 8, 8, 8, 1))
time_calls("d_numerator_five_by_two, rows 10 each, columns 25 each",
           d_numerator_five_by_two(10, 10, 10, 10, 10, 5, 5, 5, 5, 25, 25, 50, lo5, 12, 12, 1))

# The exact test under biased assignment (network algorithm), side by side
# with fisher.test in one run. Figures are printed, never asserted.
time_median <- function(expr, reps) {
  expr <- substitute(expr)
  env <- parent.frame()
  if (requireNamespace("bench", quietly = TRUE)) {
    m <- bench::mark(eval(expr, env), iterations = reps, check = FALSE, filter_gc = FALSE)
    as.numeric(m$median)
  } else {
    system.time(for (i in seq_len(reps)) eval(expr, env))[["elapsed"]] / reps
  }
}

# Published tables (fisher.test's examples; the Arthritis trial of Koch &
# Edwards as Treatment x Improved, as three groups - placebo, treated women,
# treated men - and as the four sex-by-treatment strata) and two larger ones.
tables <- list(
  "tea tasting 2x2" = matrix(c(3, 1, 1, 3), 2),
  "convictions 2x2" = matrix(c(2, 10, 15, 3), 2),
  "Arthritis 2x3" = matrix(c(29, 13, 7, 7, 7, 21), 2),
  "Arthritis 3x3" = matrix(c(29, 6, 7, 7, 5, 2, 7, 16, 5), 3),
  "Arthritis 4x3" = matrix(c(19, 6, 10, 7, 7, 5, 0, 2, 6, 16, 1, 5), 4),
  "job satisfaction 4x4" = matrix(c(1, 2, 1, 0, 3, 3, 6, 1, 10, 10, 14, 9, 6, 7, 12, 11), 4),
  "4x5, N = 73" = matrix(c(5, 3, 2, 4, 2, 6, 3, 3, 4, 2, 7, 3, 3, 4, 2, 6, 2, 3, 4, 5), 4),
  "3x6, N = 100" = matrix(c(8, 5, 4, 3, 9, 5, 5, 4, 10, 6, 5, 3, 4, 7, 6, 5, 3, 8), 3)
)

cat("\nAll log-odds equal: bias_test(method = \"exact\") against fisher.test\n")
cat(sprintf("%-22s %12s %12s %9s %9s %7s\n", "table", "p (network)", "|diff|",
            "ms", "fisher ms", "ratio"))
for (nm in names(tables)) {
  x <- tables[[nm]]
  mk <- rep(0, ncol(x))
  lo <- rep(0, nrow(x))
  p <- bias_test(x, mk, lo, method = "exact")$p.value
  f <- fisher.test(x, workspace = 2e7)$p.value
  t_net <- time_median(bias_test(x, mk, lo, method = "exact"), 5)
  t_fis <- time_median(fisher.test(x, workspace = 2e7), 5)
  cat(sprintf("%-22s %12.6g %12.2g %9.2f %9.2f %7.2f\n", nm, p, abs(p - f),
              t_net * 1e3, t_fis * 1e3, t_net / t_fis))
}

cat("\nArthritis 3x3 (placebo, treated women, treated men x Improved; women marked)\n")
x3 <- tables[["Arthritis 3x3"]]
women3 <- c(25, 12, 22)
settings <- list(c(0, 0, 0), c(0.5, 0, 0), c(1, -1, 0), c(2, 0.5, 0), c(-3, 1, 0), c(4, -4, 0))
for (lo in settings) {
  r <- bias_test(x3, women3, lo, method = "exact")
  t <- time_median(bias_test(x3, women3, lo, method = "exact"), 5)
  cat(sprintf("log-odds (%s): p = %.6g, %.2f ms, work %g\n", paste(lo, collapse = ", "),
              r$p.value, t * 1e3, r$work))
}

cat("\nLarge networks, log-odds distinct per group (one run each)\n")
big <- list(
  "4x5, N = 73" = tables[["4x5, N = 73"]],
  "3x6, N = 100" = tables[["3x6, N = 100"]],
  "5x5, N = 74" = matrix(c(4, 3, 2, 3, 2, 2, 5, 3, 2, 3, 3, 2, 5, 3, 2, 2, 3, 2, 5, 3,
                           3, 2, 3, 2, 5), 5)
)
for (nm in names(big)) {
  x <- big[[nm]]
  set.seed(1)
  count <- log_count_tables(rowSums(x), colSums(x), 20000)
  lo <- seq(0.6, 0, length.out = nrow(x))
  mk <- pmin(colSums(x), 4)
  t <- system.time(r <- bias_test(x, mk, lo, method = "exact", work_limit = 1e9))[["elapsed"]]
  cat(sprintf("%-14s ~%.2g tables (sampled): p = %.6g, %.2f s, work %g\n", nm,
              exp(count[[1]]), r$p.value, t, r$work))
}

cat("\nArthritis 2x3 (Treatment x Improved; women marked), bias on the placebo group\n")
xa <- tables[["Arthritis 2x3"]]
women <- c(25, 12, 22)
cat(sprintf("p at no bias: %.6g (fisher.test %.6g)\n", bias_test(xa, women, c(0, 0))$p.value,
            fisher.test(xa)$p.value))
s <- sensitivity(xa, women, seq(-6, 6, by = 0.25))
cat(sprintf("largest p over bias -6 .. 6: %.4g at bias %g; crossings of 0.05: %s\n",
            max(s$p.value), s$bias[which.max(s$p.value)],
            if (length(attr(s, "crossings"))) paste(format(attr(s, "crossings")), collapse = ", ")
            else "none"))
s1 <- sensitivity(xa, women, seq(-6, 6, by = 0.25), level = 0.001)
cat(sprintf("crossings of 0.001: %s\n", paste(format(attr(s1, "crossings"), digits = 6), collapse = ", ")))

# The exact test under biased assignment (the network behind
# bias_test(method = "exact")), side by side in one run with the library at
# the pinned commit 6ca895e (before the flat layout at distinct log-odds and
# the bulk factors of three or more classes; built from `git archive` into a
# temporary library and timed in a child R process) and with fisher.test. The network is timed through its routine
# .exact_bias_test, so that bias_test's interval for the bias (some twenty
# further tests at two groups) is not counted. Figures are printed, never
# asserted.
source(file.path("bench", "common.R"))  # median_ms, install_commit
# Median ms of `call` (a string) and the p-value it gives, on `lib` in a child
# process; NA when it does not finish within `limit` seconds.
child_run <- function(lib, call, limit, reps = 3) {
  if (is.null(lib)) return(c(ms = NA_real_, p = NA_real_))
  script <- tempfile(fileext = ".R")
  writeLines(c(sprintf("suppressMessages(library(quarvel, lib.loc = %s))", deparse(lib)),
               sprintf("setTimeLimit(elapsed = %d)", limit),
               paste("median_ms <-", paste(deparse(median_ms), collapse = "\n")),
               sprintf("r <- %s", call),
               sprintf("cat(sprintf('%%.17g %%.17g', median_ms(%s, %d), r$p_value))", call, reps)),
             script)
  out <- suppressWarnings(system2("Rscript", script, stdout = TRUE, stderr = FALSE))
  v <- suppressWarnings(as.numeric(strsplit(utils::tail(c("", out), 1), " ")[[1]]))
  if (length(v) != 2) c(ms = NA_real_, p = NA_real_) else c(ms = v[1], p = v[2])
}
pinned_commit <- "6ca895e"
pinned_lib <- install_commit(pinned_commit)

net_call <- function(x, mk, lo, limit = 1e9)
  sprintf("quarvel:::.exact_bias_test(%s, %s, %s, %g)", paste(deparse(x), collapse = ""),
          paste(deparse(mk), collapse = ""), paste(deparse(lo), collapse = ""), limit)
fmt_ms <- function(v) if (is.na(v)) "-" else sprintf("%.2f", v)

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

cat(sprintf("\npinned %s: %s; machine: %s, %s cores; load average %s\n", pinned_commit,
            if (is.null(pinned_lib)) "NOT INSTALLED" else "installed",
            sub("^.*: *", "", grep("^Model name", system("lscpu", intern = TRUE), value = TRUE)),
            system("nproc", intern = TRUE),
            paste(head(strsplit(readLines("/proc/loadavg"), " ")[[1]], 3), collapse = " ")))

cat("\nEqual and distinct log-odds (distinct: evenly from 0.6 to 0 over the rows; marks\n")
cat("min(column total, 4)). ms: median; uneq/eq: the network's unequal time over its equal one\n")
cat(sprintf("%-21s %9s %9s %9s %7s | %9s %9s %7s %9s\n", "table", "eq now", "eq pinned",
            "fisher", "now/fis", "uneq now", "uneq pin", "uneq/eq", "|p diff|"))
for (nm in names(tables)) {
  x <- tables[[nm]]
  mk <- pmin(colSums(x), 4)
  eq <- rep(0, nrow(x))
  un <- seq(0.6, 0, length.out = nrow(x))
  f <- fisher.test(x, workspace = 2e7)$p.value
  r_eq <- quarvel:::.exact_bias_test(x, mk, eq, 1e9)
  r_un <- quarvel:::.exact_bias_test(x, mk, un, 1e9)
  t_eq <- median_ms(quarvel:::.exact_bias_test(x, mk, eq, 1e9), 3)
  t_un <- median_ms(quarvel:::.exact_bias_test(x, mk, un, 1e9), 3)
  t_f <- median_ms(fisher.test(x, workspace = 2e7), 3)
  p_eq <- child_run(pinned_lib, net_call(x, mk, eq), 60)
  p_un <- child_run(pinned_lib, net_call(x, mk, un), 60)
  cat(sprintf("%-21s %9s %9s %9s %7.2f | %9s %9s %7.1f %9.1e\n", nm, fmt_ms(t_eq),
              fmt_ms(p_eq[["ms"]]), fmt_ms(t_f), t_eq / t_f, fmt_ms(t_un), fmt_ms(p_un[["ms"]]),
              t_un / t_eq, max(abs(r_eq$p_value - f) / f, abs(r_un$p_value - p_un[["p"]]) / p_un[["p"]])))
}
cat("|p diff|: the larger of |now - fisher.test| / fisher.test at equal log-odds and\n")
cat("|now - pinned| / pinned at distinct ones\n")

# The network's size at each (work: node and edge visits, plus the factors'
# operations at their charge): at distinct log-odds no row can be sorted with
# another, nor the table transposed, and pasts of distinct log values do not
# merge, so the network itself is larger.
cat("\nWork of the network, equal and distinct log-odds (this commit)\n")
cat(sprintf("%-21s %12s %12s %9s\n", "table", "work eq", "work uneq", "uneq/eq"))
for (nm in names(tables)) {
  x <- tables[[nm]]
  mk <- pmin(colSums(x), 4)
  w_eq <- quarvel:::.exact_bias_test(x, mk, rep(0, nrow(x)), 1e9)$work
  w_un <- quarvel:::.exact_bias_test(x, mk, seq(0.6, 0, length.out = nrow(x)), 1e9)$work
  cat(sprintf("%-21s %12.3g %12.3g %9.1f\n", nm, w_eq, w_un, w_un / w_eq))
}

# Three groups with columns beyond the engine's direct products (c > 48): the
# factors of every split a column can hold are what the unequal test adds.
cat("\nThree groups at N = 150 and 300 (r2dtable, seed 3; marks: a third of each column)\n")
cat(sprintf("%-18s %9s %9s %9s %9s %7s %12s\n", "table", "eq now", "eq pin", "uneq now", "uneq pin",
            "uneq/eq", "|p diff|"))
for (N in c(150, 300)) {
  set.seed(3)
  x <- r2dtable(1, rep(N / 3, 3), rep(N / 3, 3))[[1]]
  mk <- colSums(x) %/% 3
  eq <- c(0, 0, 0); un <- c(0.5, -0.3, 0)
  r_un <- quarvel:::.exact_bias_test(x, mk, un, 1e10)
  t_eq <- median_ms(quarvel:::.exact_bias_test(x, mk, eq, 1e10), 3)
  t_un <- median_ms(quarvel:::.exact_bias_test(x, mk, un, 1e10), 3)
  p_eq <- child_run(pinned_lib, net_call(x, mk, eq, 1e10), 120)
  p_un <- child_run(pinned_lib, net_call(x, mk, un, 1e10), 120)
  cat(sprintf("%-18s %9s %9s %9s %9s %7.2f %12.1e\n", sprintf("3x3, N = %d", N), fmt_ms(t_eq),
              fmt_ms(p_eq[["ms"]]), fmt_ms(t_un), fmt_ms(p_un[["ms"]]), t_un / t_eq,
              abs(r_un$p_value - p_un[["p"]]) / p_un[["p"]]))
}

cat("\nTwo groups at large N (log-odds (0.3, 0); marks: half of each column), default work limit 2e7\n")
two_row <- function(N, k) {
  cols <- rep(N %/% k, k); cols[k] <- N - sum(cols[-k])
  first <- round(cols * (0.5 + 0.04 * sin(seq_len(k))))
  matrix(rbind(first, cols - first), 2)
}
cat(sprintf("%-18s %12s %12s %12s\n", "table", "now ms", "pinned ms", "p"))
for (N in c(1e4, 1e5)) for (k in c(2, 3, 5, 10)) {
  x <- two_row(N, k)
  mk <- colSums(x) %/% 2
  r <- quarvel:::.exact_bias_test(x, mk, c(0.3, 0), 2e7)
  t <- median_ms(quarvel:::.exact_bias_test(x, mk, c(0.3, 0), 2e7), 1)
  p <- child_run(pinned_lib, net_call(x, mk, c(0.3, 0), 2e7), 120, 1)
  cat(sprintf("%-18s %12s %12s %12s\n", sprintf("2x%d, N = %g", k, N), fmt_ms(t), fmt_ms(p[["ms"]]),
              if (isTRUE(r$completed)) format(r$p_value, digits = 6) else "work limit"))
}

cat("\n5x5, N = 74, log-odds evenly from 0.6 to 0 (one run each)\n")
x <- matrix(c(4, 3, 2, 3, 2, 2, 5, 3, 2, 3, 3, 2, 5, 3, 2, 2, 3, 2, 5, 3, 3, 2, 3, 2, 5), 5)
mk <- pmin(colSums(x), 4)
lo <- seq(0.6, 0, length.out = 5)
t <- system.time(r <- quarvel:::.exact_bias_test(x, mk, lo, 1e10))
p <- child_run(pinned_lib, net_call(x, mk, lo, 1e10), 300, 1)
cat(sprintf("now %.2f s (CPU %.2f s), pinned %s s; p now %.10g, pinned %.10g; work %g\n",
            t[["elapsed"]], t[["user.self"]], fmt_ms(p[["ms"]] / 1e3), r$p_value, p[["p"]], r$work))

# == Sampled p-values to a relative standard error of 10% ==
# At no bias, where the draws of bias_test(method = "montecarlo") and of
# fisher.test(simulate.p.value = TRUE) follow the same law, the draws and the
# CPU time each needs for a relative standard error of 10% at p = 1e-4 and
# 1e-6 (two 2 x 4 tables with a trend; their exact p from fisher.test). Plain
# draws need (1 - p) / (0.01 p) of them: fisher.test is timed on at most 2e6
# and its time for the whole need extrapolated at that rate; bias_test runs
# its rounds with a budget of 60 s and reports what it reached. Run alone
# (a minute or two) with
#   sed -n '/^# == Sampled p-values/,$p' bench/bench-test.R | R_LIBS=.lib nice Rscript -
cpu_s <- function(expr) {
  t0 <- proc.time()
  force(expr)
  t <- proc.time() - t0
  t[["user.self"]] + t[["sys.self"]]
}
precision_tables <- list(
  "p = 1e-4 (2x4, N = 176)" = matrix(c(22, 22, 29, 15, 15, 29, 9, 35), 2),
  "p = 1e-6 (2x4, N = 256)" = matrix(c(32, 32, 42, 22, 22, 42, 13, 51), 2))
cat("\nDraws and CPU seconds for a relative standard error of 10% at no bias\n")
cat(sprintf("%-24s %10s | %10s %9s | %10s %9s %10s %9s %s\n", "table", "exact p", "fisher B", "fisher s",
            "quarvel B", "quarvel s", "p", "rel.se", "sampler"))
for (nm in names(precision_tables)) {
  x <- precision_tables[[nm]]
  p <- fisher.test(x)$p.value
  need <- ceiling((1 - p) / (0.01 * p))
  b <- min(need, 2e6)
  set.seed(1)
  f_s <- cpu_s(fisher.test(x, simulate.p.value = TRUE, B = b)) * need / b
  set.seed(1)
  q_s <- cpu_s(r <- suppressWarnings(suppressMessages(
    quarvel::bias_test(x, colSums(x) %/% 2, method = "montecarlo", max_seconds = 60, conf.int = FALSE))))
  cat(sprintf("%-24s %10.3g | %10.3g %9.1f | %10.3g %9.1f %10s %9.2f %s\n", nm, p, need, f_s,
              r$samples, q_s, paste(if (r$p.value.bound) "<" else "", format(r$p.value, digits = 3)),
              r$std.error / r$p.value.estimate, sub(".*Monte Carlo, ", "", sub("\\)$", "", r$method))))
}
cat("fisher s: extrapolated from at most 2e6 draws; quarvel: rounds until 10% or 60 s\n")

# The family of linear-by-linear tables beside fisher.test, with the
# prediction and the past counts (also runs alone: Rscript bench/bench-test-family.R)
source(file.path("bench", "bench-test-family.R"))

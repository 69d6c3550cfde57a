# The exact test's p-value by Monte Carlo, side by side in one run with the
# exact network (where it finishes) and fisher.test's simulation (at no
# bias, where the models coincide). Figures are printed, never asserted.
mc <- function(x, marked, lo, samples, work_limit = 0)
  quarvel:::.montecarlo_bias_test(x, as.integer(marked), lo, samples, work_limit)
secs <- function(expr) system.time(expr)[["elapsed"]]
row <- function(name, r, t, ref = NA_real_)
  cat(sprintf("%-34s %-8s %10.4g %9.2g %9.0f %8.2f %10.4g\n", name,
              if (r$exact_law) "law" else "weighted", r$p_value, r$std_error,
              r$effective_samples, t, ref))
cat(sprintf("%-34s %-8s %10s %9s %9s %8s %10s\n", "table, log-odds, draws", "sampler", "p", "se",
            "ESS", "s", "reference"))

# 3 x 4, N = 1,681 (rows 400, 600, 681; columns 300, 500, 481, 400), 40% of
# each column marked
x34 <- matrix(c(70, 111, 119, 129, 180, 191, 107, 165, 209, 94, 144, 162), 3)
storage.mode(x34) <- "integer"
m34 <- round(colSums(x34) * 0.4)
set.seed(1)
t <- secs(r <- mc(x34, m34, c(0, 0, 0), 1e5))
t_f <- secs(f <- fisher.test(x34, simulate.p.value = TRUE, B = 1e5)$p.value)
row("3x4 N=1681, (0,0,0), 1e5", r, t, f)
cat(sprintf("%-34s fisher.test(simulate.p.value = TRUE, B = 1e5): %.2f s\n", "", t_f))
t <- secs(r <- mc(x34, m34, c(0.5, -0.3, 0), 1e5))
row("3x4 N=1681, (0.5,-0.3,0), 1e5", r, t)

# The housing survey (MASS::housing): type of housing by satisfaction, the
# residents with high contact marked
if (requireNamespace("MASS", quietly = TRUE)) {
  h <- MASS::housing
  xh <- unclass(xtabs(Freq ~ Type + Sat, h)); storage.mode(xh) <- "integer"
  mh <- as.vector(xtabs(Freq ~ Sat, subset(h, Cont == "High")))
  for (lo in list(c(0, 0, 0, 0), c(0.3, -0.2, 0.1, 0))) {
    t <- secs(r <- mc(xh, mh, lo, 1e5))
    row(sprintf("housing 4x3 N=1681, (%s), 1e5", paste(lo, collapse = ",")), r, t)
  }
}

# 5 x 5, N = 74, distinct log-odds: exact network against both samplers
x55 <- matrix(c(4, 3, 2, 3, 2, 2, 5, 3, 2, 3, 3, 2, 5, 3, 2, 2, 3, 2, 5, 3, 3, 2, 3, 2, 5), 5)
storage.mode(x55) <- "integer"
m55 <- pmin(colSums(x55), 4)
lo55 <- seq(0.6, 0, length.out = 5)
t_ex <- secs(ex <- quarvel:::.exact_bias_test(x55, as.integer(m55), lo55, 1e10))
t <- secs(r <- mc(x55, m55, lo55, 1e5))
row("5x5 N=74, distinct, 1e5", r, t, ex$p_value)
cat(sprintf("%-34s exact network: %.2f s\n", "", t_ex))
t <- secs(r <- mc(x55, m55, lo55, 1e4, 1e10))
row("5x5 N=74, distinct, 1e4 (law)", r, t, ex$p_value)

# a small table where the node totals are cheap: the exact law's draws
x23 <- matrix(c(12L, 5L, 7L, 9L, 3L, 11L), 2)
t_ex <- secs(ex <- quarvel:::.exact_bias_test(x23, c(6L, 5L, 4L), c(0.7, 0), 1e8))
t <- secs(r <- mc(x23, c(6, 5, 4), c(0.7, 0), 1e5, 1e7))
row("2x3 N=47, (0.7,0), 1e5 (law)", r, t, ex$p_value)

# Two groups at unequal log-odds: the network with the direct two-class
# column factors
cat("\nTwo groups, unequal log-odds: the exact network\n")
x22 <- matrix(c(25000L, 24000L, 26000L, 25000L), 2)
t <- secs(r <- quarvel:::.exact_bias_test(x22, c(10000L, 12000L), c(0.3, 0), 1e9))
cat(sprintf("2x2 N=100000, (0.3, 0): p = %.6g, %.3f s, work %.3g\n", r$p_value, t, r$work))
set.seed(1)
x25 <- r2dtable(1, c(5000L, 5000L), rep(2000L, 5))[[1]]
t <- secs(r <- quarvel:::.exact_bias_test(x25, rep(800L, 5), c(0.3, 0), 1e9))
cat(sprintf("2x5 N=10000, (0.3, 0): p = %.6g, %.3f s, work %.3g\n", r$p_value, t, r$work))

# What "auto" answers on published tables, and how long it takes
cat("\nbias_test(method = \"auto\") on published tables (messages say which method ran)\n")
auto <- function(name, ...) {
  set.seed(1)
  t <- secs(r <- suppressMessages(bias_test(..., conf.int = FALSE)))
  cat(sprintf("%-38s %-60s p = %-10.4g se = %-8.2g %.2f s\n", name, sub(".*\\((.*)\\)$", "\\1", r$method),
              r$p.value, if (is.null(r$std.error)) NA else r$std.error, t))
}
ucb <- aperm(UCBAdmissions, c(3, 1, 2))
auto("UCB 6x2 (women marked), no bias", ucb, marked = "Female")
if (requireNamespace("MASS", quietly = TRUE)) {
  hh <- xtabs(Freq ~ Type + Sat + Cont, MASS::housing)
  auto("housing 4x3 (high contact), no bias", hh, marked = "High")
  auto("housing 4x3, (0.3,-0.2,0.1,0)", hh, marked = "High", log_odds = c(0.3, -0.2, 0.1, 0))
}
auto("3x4 N=1681, (0.5,-0.3,0)", x34, m34, c(0.5, -0.3, 0))

# The exact law's draws on the 5 x 5 at N = 74, distinct log-odds, side by
# side with the pinned commit 6ca895e (node totals in log space through keyed
# nodes, every child of a reached node kept with its row sums), installed
# from `git archive` and run in a child R process. One draw times the node
# totals alone; the draws are the difference.
cat("\n5x5 N=74, distinct log-odds, exact law: node totals, then 1e5 draws (seed 1)\n")
law_call <- function(n, y = x55)
  sprintf(paste("{x <- matrix(as.integer(%s), 5); set.seed(1);",
                "t <- system.time(r <- quarvel:::.montecarlo_bias_test(x, %s, %s, %g, 1e10))[['elapsed']];",
                "cat(sprintf('%%.3f %%.17g %%.0f\\n', t, r$p_value, r$hits))}"),
          paste(deparse(as.vector(y)), collapse = ""), paste(deparse(as.integer(m55)), collapse = ""),
          paste(deparse(lo55), collapse = ""), n)
law_run <- function(lib, n, limit = 600, y = x55) {
  if (is.null(lib)) return(c(NA, NA, NA))
  script <- tempfile(fileext = ".R")
  writeLines(c(sprintf("suppressMessages(library(quarvel, lib.loc = %s))", deparse(lib)),
               sprintf("setTimeLimit(elapsed = %d)", limit), law_call(n, y)), script)
  out <- suppressWarnings(system2("Rscript", script, stdout = TRUE, stderr = FALSE))
  v <- suppressWarnings(as.numeric(strsplit(utils::tail(c("", out), 1), " ")[[1]]))
  if (length(v) != 3) c(NA, NA, NA) else v
}
source(file.path("bench", "common.R"))  # install_commit
this_lib <- dirname(find.package("quarvel"))
pinned <- "6ca895e"
pinned_lib <- install_commit(pinned)
cat(sprintf("machine: %s, %s cores; load average %s\n",
            sub("^.*: *", "", grep("^Model name", system("lscpu", intern = TRUE), value = TRUE)),
            system("nproc", intern = TRUE),
            paste(head(strsplit(readLines("/proc/loadavg"), " ")[[1]], 3), collapse = " ")))
cat(sprintf("%-22s %10s %10s %10s %12s %8s\n", "library", "totals s", "1e5 s", "draws s", "p", "hits"))
libs <- list(list(sprintf("%s (pinned)", pinned), pinned_lib), list("this commit", this_lib))
for (who in libs) {
  one <- law_run(who[[2]], 1)
  all <- law_run(who[[2]], 1e5)
  cat(sprintf("%-22s %10.2f %10.2f %10.2f %12.6f %8.0f\n", who[[1]], one[1], all[1], all[1] - one[1],
              all[2], all[3]))
}
# The draws of a seed depend on the margins only; the observed table sets the
# threshold. The same hits at the thresholds of ten tables with the margins
# (1e4 draws each, seed 1) say the same tables were drawn, up to a uniform
# that falls within rounding of the boundary between two children.
set.seed(7)
others <- r2dtable(10, rowSums(x55), colSums(x55))
hits <- vapply(libs, function(who) vapply(others, function(y) law_run(who[[2]], 1e4, y = y)[3], 0),
               numeric(10))
cat(sprintf("hits of 1e4 draws at 10 thresholds: %s (pinned) / %s (this commit); %d of 10 differ\n",
            paste(hits[, 1], collapse = ","), paste(hits[, 2], collapse = ","),
            sum(hits[, 1] != hits[, 2])))

# The Monte Carlo test through the front end: bias_test(method = "montecarlo",
# samples = 1e5) draws in chunks, each building its network and its column
# factors again. This commit against the pinned 6ca895e (chunks of 1,000
# draws), each in a child R process; elapsed and CPU seconds, and the p-value.
cat("\nbias_test(method = \"montecarlo\", samples = 1e5), seed 1: this commit against", pinned, "\n")
front_calls <- c(
  "3x4 N=1681, (0.5,-0.3,0)" = sprintf(
    "bias_test(matrix(as.integer(%s), 3), %s, c(0.5, -0.3, 0), method = 'montecarlo', samples = 1e5)",
    paste(deparse(as.vector(x34)), collapse = ""), paste(deparse(as.vector(m34)), collapse = "")),
  "housing Infl x Sat, (0.4,0,-0.3)" = paste(
    "bias_test(xtabs(Freq ~ Infl + Sat + Cont, MASS::housing), marked = 'High',",
    "log_odds = c(0.4, 0, -0.3), method = 'montecarlo', samples = 1e5)"))
front_run <- function(lib, call) {
  script <- tempfile(fileext = ".R")
  writeLines(c(sprintf("suppressMessages(library(quarvel, lib.loc = %s))", deparse(lib)),
               "set.seed(1)",
               sprintf("t <- system.time(r <- suppressWarnings(%s))", call),
               "cat(t[['elapsed']], t[['user.self']] + t[['sys.self']], r$p.value, '\\n')"), script)
  out <- suppressWarnings(system2("Rscript", script, stdout = TRUE, stderr = FALSE))
  v <- suppressWarnings(as.numeric(strsplit(trimws(utils::tail(c("", out), 1)), " ")[[1]]))
  if (length(v) != 3) c(NA, NA, NA) else v
}
cat(sprintf("%-34s %-16s %10s %10s %10s\n", "table", "library", "elapsed s", "CPU s", "p"))
for (nm in names(front_calls)) {
  if (grepl("housing", nm) && !requireNamespace("MASS", quietly = TRUE)) next
  for (who in libs) {
    if (is.null(who[[2]])) next
    v <- front_run(who[[2]], front_calls[[nm]])
    cat(sprintf("%-34s %-16s %10.2f %10.2f %10.4g\n", nm, who[[1]], v[1], v[2], v[3]))
  }
}

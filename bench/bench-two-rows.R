# The exact test on 2 x k tables (the two-row programme met in the middle),
# side by side in one run with the library at a pinned commit (the network
# before it, from `git archive` into a temporary library) and with
# fisher.test(workspace = 2e8). Each library is timed in a child R process
# (CPU time, median of 3 where a call takes under a second, else one call);
# the tables are drawn from a linear trend of the first row's share across
# the columns, seed fixed; marks are half of each column. Run from the
# project root: Rscript bench/bench-two-rows.R [pinned commit [its library]]. Figures are
# printed, never asserted.
source(file.path("bench", "common.R"))  # median_ms, install_commit
args <- commandArgs(trailingOnly = TRUE)
pinned_commit <- if (length(args)) args[1] else "a5ac9f2"
# a library of that commit already installed may be named second
pinned_lib <- if (length(args) > 1) args[2] else install_commit(pinned_commit)
current_lib <- normalizePath(file.path(".lib"))

child <- function(lib, x, mk, lo, limit = 60) {
  script <- tempfile(fileext = ".R")
  call <- sprintf("quarvel:::.exact_bias_test(%s, %s, %s, 1e10)", paste(deparse(x), collapse = ""),
                  paste(deparse(mk), collapse = ""), paste(deparse(lo), collapse = ""))
  writeLines(c(sprintf("suppressMessages(library(quarvel, lib.loc = %s))", deparse(lib)),
               sprintf("setTimeLimit(elapsed = %d)", limit),
               "cpu <- function() sum(proc.time()[c('user.self', 'sys.self')])",
               sprintf("t0 <- cpu(); r <- %s; t1 <- cpu() - t0", call),
               sprintf("if (t1 < 1) t1 <- median(replicate(2, {t0 <- cpu(); %s; cpu() - t0}), t1)", call),
               "cat(sprintf('%.17g %.17g %d %.6g', t1, r$p_value, isTRUE(r$completed), sum(unlist(r$pasts))))"),
             script)
  out <- suppressWarnings(system2("nice", c("-n", "10", "Rscript", script), stdout = TRUE, stderr = FALSE))
  v <- suppressWarnings(as.numeric(strsplit(utils::tail(c("", out), 1), " ")[[1]]))
  if (length(v) != 4) c(s = NA, p = NA, done = 0, pasts = NA)
  else c(s = v[1], p = v[2], done = v[3], pasts = v[4])
}

draw_table <- function(k, n) {
  share <- seq(0.3, 0.7, length.out = k)
  cols <- as.vector(stats::rmultinom(1, n, rep(1, k)))
  first <- stats::rbinom(k, cols, share)
  rbind(first, cols - first)
}

set.seed(2026)
rows <- list()
for (k in c(5, 8, 10)) for (n in c(100, 500, 1000)) {
  x <- draw_table(k, n)
  mk <- colSums(x) %/% 2
  t0 <- sum(proc.time()[1:2])
  fp <- tryCatch(stats::fisher.test(x, workspace = 2e8)$p.value, error = function(e) NA)
  ft <- sum(proc.time()[1:2]) - t0
  for (lo in list(c(0, 0), c(0.7, 0))) {
    old <- child(pinned_lib, x, mk, lo)
    new <- child(current_lib, x, mk, lo)
    rows[[length(rows) + 1]] <- data.frame(
      k = k, N = n, log_odds = paste(lo, collapse = ","),
      before_s = if (old[["done"]] == 1) old[["s"]] else NA, before_pasts = old[["pasts"]],
      after_s = if (new[["done"]] == 1) new[["s"]] else NA, after_parts = new[["pasts"]],
      fisher_s = if (all(lo == 0)) ft else NA,
      diff_before = abs(new[["p"]] - old[["p"]]),
      diff_fisher = if (all(lo == 0)) abs(new[["p"]] - fp) else NA, p = new[["p"]])
    print(utils::tail(rows, 1)[[1]], digits = 3)
  }
}
print(do.call(rbind, rows), digits = 3)

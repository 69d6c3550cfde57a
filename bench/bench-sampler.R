# Tables per second of the table sampler, 2 x 2 to 20 x 20 with every margin
# 10, 1,000, 100,000 and 10^7, beside the former algorithm (where it finishes
# within a minute) and R's r2dtable (a different distribution, uniform tables
# given the margins, but the job users compare with). Run from the package
# root after `make build`:
#   R_LIBS=.lib Rscript bench/bench-sampler.R
# Figures are printed as a markdown table for bench/RESULTS.md, never asserted.
library(quarvel)

# The former sampler, kept as a test copy; compiled here when Rcpp can.
old_source <- file.path("tests", "testthat", "native", "old_sampler.cpp")
have_old <- file.exists(old_source) && requireNamespace("Rcpp", quietly = TRUE)
if (have_old) Rcpp::sourceCpp(old_source, env = environment())

# Where the former code finishes a table well within a minute: its spreads
# loop as long as the total left, and are stored only up to 2^20 values.
old_feasible <- function(size, margin) margin <= 10 || (margin <= 1000 && size <= 10)
# r2dtable keeps a table of log factorials as long as the total.
r2d_feasible <- function(size, margin) size * margin <= 2e7

# Tables per second: calls with 1, 2, 4, ... tables until `min_time` seconds
# are spent (a single table may take longer).
rate <- function(draw, min_time = 1) {
  n <- 1; tables <- 0; spent <- 0
  repeat {
    spent <- spent + system.time(draw(n))[["elapsed"]]
    tables <- tables + n
    if (spent >= min_time) break
    n <- 2 * n
  }
  tables / spent
}

sizes <- c(2L, 5L, 10L, 20L)
margins <- c(10L, 1000L, 100000L, 10000000L)
rows <- list()
set.seed(1)
for (size in sizes) for (margin in margins) {
  m <- rep(margin, size)
  if (sum(as.numeric(m)) > .Machine$integer.max) next
  new <- rate(function(n) sample_sis_good_tables(m, m, as.integer(n), 0L))
  old <- if (have_old && old_feasible(size, margin)) rate(function(n) old_sample_tables(m, m, as.integer(n))) else NA
  r2d <- if (r2d_feasible(size, margin)) rate(function(n) r2dtable(n, m, m)) else NA
  rows[[length(rows) + 1]] <- data.frame(
    table = sprintf("%d x %d", size, size), margin = format(margin, big.mark = ",", scientific = FALSE),
    new_per_s = new, ms_per_table = 1000 / new, old_per_s = old, speedup = new / old, r2dtable_per_s = r2d)
}
res <- do.call(rbind, rows)

fmt <- function(x, digits = 3) ifelse(is.na(x), "-", formatC(x, digits = digits, format = "g"))
cat("\n| table | every margin | new tables/s | new ms/table | former tables/s | speed-up | r2dtable tables/s |\n")
cat("|---|---|---|---|---|---|---|\n")
for (k in seq_len(nrow(res))) with(res[k, ], cat(sprintf("| %s | %s | %s | %s | %s | %s | %s |\n",
  table, margin, fmt(new_per_s), fmt(ms_per_table), fmt(old_per_s), fmt(speedup), fmt(r2dtable_per_s))))

# Doubling every margin should at most double the time per table: the work
# is one step per candidate value, and a cell's candidates grow with the
# margins at most in proportion.
cat("\n| table | margin -> doubled | ms/table | ms/table doubled | ratio |\n|---|---|---|---|---|\n")
for (d in list(c(10, 1000), c(10, 100000), c(5, 1000000))) {
  a <- 1000 / rate(function(n) sample_sis_good_tables(rep(as.integer(d[2]), d[1]), rep(as.integer(d[2]), d[1]), as.integer(n), 0L))
  b <- 1000 / rate(function(n) sample_sis_good_tables(rep(as.integer(2 * d[2]), d[1]), rep(as.integer(2 * d[2]), d[1]), as.integer(n), 0L))
  cat(sprintf("| %d x %d | %s -> %s | %s | %s | %.2f |\n", d[1], d[1], format(d[2], big.mark = ",", scientific = FALSE),
              format(2 * d[2], big.mark = ",", scientific = FALSE), fmt(a), fmt(b), b / a))
}

# Representative calls of every native subsystem, timed for a pinned commit
# and the current tree side by side in one run.
#
#   Rscript bench/bench-layout.R [--pinned=REV] [--current=WHAT] [--rounds=N]
#
# --pinned and --current as in bench/bench-identical.R (defaults 0ebae0d and
# "." , the working tree's .lib); --rounds (default 5, at least 3) is how
# many times each build is timed. The builds alternate: round 1 pinned, round
# 1 current, round 2 pinned, ..., each round a fresh Rscript process that
# times every call by its CPU time (median of 3 samples, each sample repeating
# the call for at least 20 ms, after one untimed call). The table gives per
# call the median over the rounds for each build and the ratio current /
# pinned: above 1 is slower. Figures are printed, never asserted.
#
# Run from the project root, as bench/run.R does.

if (!exists("script_arg")) source(file.path("bench", "common.R"))

# Each call is an expression over the R wrappers of the 32 and the registered
# routines (by .Call, so that a renamed internal R wrapper does not matter).
layout_calls <- function() {
  q <- function(name, ...) .Call(paste0("_quarvel_", name), ..., PACKAGE = "quarvel")
  three <- matrix(c(10L, 8L, 6L, 9L, 7L, 12L, 5L, 6L, 8L, 4L, 9L, 7L), 3)
  flat <- matrix(c(6L, 3L, 4L, 5L, 4L, 5L, 3L, 4L, 3L, 4L, 6L, 3L, 5L, 4L, 3L, 4L), 4)
  tied <- matrix(c(5L, 4L, 3L, 6L, 2L, 4L, 5L, 3L, 3L, 5L, 4L, 2L, 4L, 3L, 5L, 4L), 4)
  two_rows <- matrix(c(22L, 19L, 17L, 21L, 15L, 18L, 13L, 20L, 16L, 14L, 12L, 17L), 2)
  list(
    counting = list(
      "choose_C, 1000 values" = function() for (k in 0:999) choose_C(1000, k)),
    positional = list(
      "closed form: denominator, 3 groups, N = 3000" = function()
        denominator_three_treatment(1000L, 900L, 1100L, 3000L, c(0, 0, 0), 1400L, 1),
      "enumeration: numerator 3 x 3, NaN log-odds, N = 30" = function()
        d_numerator_three_by_three(3L, 4L, 3L, 2L, 10L, 10L, 10L, 9L, 11L, 10L, 30L,
                                   c(NaN, 0.2, 0), 4L, 5L, 4L, 1),
      "enumeration: numerator 2 x 3, Inf log-odds, N = 300" = function()
        d_numerator_two_by_three(50L, 50L, 150L, 150L, 100L, 100L, 100L, 300L, c(Inf, 0), 40L, 40L, 40L, 1)),
    engine = list(
      "denominator, 5 distinct log-odds, N = 1e5" = function()
        denominator_five_treatment(2e4L, 2e4L, 2e4L, 2e4L, 2e4L, 1e5L, c(0.4, 0.2, -0.1, 0.3, 0), 4e4L, 1),
      "numerator 2 x 2, N = 2^31 - 1" = function()
        d_numerator_two_by_two(536870911L, 1073741823L, 1073741824L, 1073741824L, 1073741823L,
                               2147483647L, c(0.5, 0), 429496729L, 429496729L, 1),
      "log moments, 4 distinct log-odds, N = 40000" = function()
        zu_moments_four_treatment_log(10000L, 10000L, 10000L, 10000L, 40000L, c(0.3, -0.2, 0.1, 0), 15000L, 1),
      "cell moments 4 x 2, N = 800" = function()
        zr_moments_four_by_two(200L, 200L, 200L, 200L, 400L, 400L, 800L, c(0.3, -0.2, 0.1, 0), 150L, 150L, 1),
      "log_table_numerator 10 x 10, N = 1e5" = function()
        q("log_table_numerator", matrix(1000L, 10, 10), rep(400L, 10), seq(0.9, 0, length.out = 10))),
    network = list(
      "exact test, two rows (2 x 6)" = function() q("exact_bias_test", two_rows, c(18L, 16L, 15L, 14L, 13L, 12L),
                                                   c(0.4, 0), 2e7, NULL),
      "exact test, flat layout (4 x 4)" = function() q("exact_bias_test", flat, c(7L, 6L, 7L, 6L),
                                                      c(0.6, -0.3, 0.2, 0), 2e7, NULL),
      "exact test, hashed, two classes (4 x 4)" = function() q("exact_bias_test", tied, c(7L, 6L, 6L, 6L),
                                                              c(0.5, 0.5, 0, 0), 2e7, NULL),
      "Monte Carlo, 2000 draws (3 x 4)" = function() {
        set.seed(1); q("montecarlo_bias_test", three, c(8L, 7L, 9L, 6L), c(0.3, -0.2, 0), 2000, 2e7, NULL) }),
    count = list(
      "exact count, 6 x 7 margins" = function()
        q("count_tables_exact_r", c(9L, 8L, 7L, 6L, 5L, 4L), c(10L, 8L, 7L, 6L, 4L, 3L, 1L), 1e9),
      "exact count, two columns (closed form)" = function()
        q("count_tables_exact_r", c(80L, 90L, 100L, 110L, 120L), c(250L, 250L), 1e9)),
    sampler = list(
      "sample_sis_good_tables, 5 x 6, 200 tables" = function() {
        set.seed(1); sample_sis_good_tables(c(30L, 12L, 45L, 20L, 8L), c(25L, 25L, 30L, 15L, 10L, 10L), 200L, 0L) },
      "sample_log_weights, large cells, 200 draws" = function() {
        set.seed(1); sample_log_weights(c(50000L, 30000L, 20000L), c(40000L, 60000L), 200L) },
      "weighted tables under a bias, 500 draws" = function() {
        set.seed(1); q("sample_weighted_tables", c(30L, 12L, 45L, 20L, 8L), c(25L, 25L, 30L, 15L, 10L, 10L),
                       500, c(8L, 8L, 10L, 5L, 3L, 3L), c(0.4, 0.1, -0.2, 0.3, 0), FALSE) },
      "column proposal, 5 x 6, 200 draws" = function() {
        set.seed(1); q("sample_column_tables", c(30L, 12L, 45L, 20L, 8L), c(25L, 25L, 30L, 15L, 10L, 10L),
                       200, FALSE) },
      "tail pilot and 1000 tail draws (3 x 4)" = function() {
        set.seed(1)
        pilot <- q("tail_pilot", three, c(8L, 7L, 9L, 6L), c(0.3, -0.2, 0), 500)
        q("tail_draws", three, c(8L, 7L, 9L, 6L), c(0.3, -0.2, 0), pilot$mean_table, c(0.5, 0.3),
          c(0.1, 0.6, 0.3), 1000) }),
    front = list(
      "bias_test exact, two groups, with interval" = function()
        bias_test(matrix(c(12L, 5L, 9L, 11L, 7L, 14L), 2), marked = c(7, 5, 6), method = "exact"),
      "table_probability, 20 settings (3 x 4)" = function()
        table_probability(three, c(8, 7, 9, 6), log_odds = cbind(seq(-1, 1, length.out = 20), 0, 0))))
}

# One round in a child process: every call's median CPU milliseconds.
time_layout_calls <- function(lib, out) {
  load_quarvel_from(lib)
  calls <- layout_calls()
  res <- list()
  for (sub in names(calls)) for (name in names(calls[[sub]])) {
    f <- calls[[sub]][[name]]
    ok <- !inherits(try(f(), silent = TRUE), "try-error")
    res[[length(res) + 1L]] <- data.frame(subsystem = sub, call = name,
                                          ms = if (ok) median_ms(f(), reps = 3, clock = "cpu") else NA_real_)
  }
  saveRDS(do.call(rbind, res), out)
}

layout_child <- script_arg("child", NULL)
if (!is.null(layout_child)) {
  time_layout_calls(layout_child, script_arg("out", NULL))
  quit(save = "no", status = 0)
}

local({
  if (!file.exists("DESCRIPTION") || !dir.exists("bench"))
    stop("run from the project root: Rscript bench/bench-layout.R")
  rounds <- max(3L, as.integer(script_arg("rounds", "5")))
  libs <- c(pinned = commit_library(script_arg("pinned", "0ebae0d")),
            current = current_library(script_arg("current", ".")))
  cat("pinned: ", libs[["pinned"]], "\ncurrent:", libs[["current"]], "\n")
  script <- normalizePath(file.path("bench", "bench-layout.R"))
  times <- list(pinned = list(), current = list())
  for (r in seq_len(rounds)) for (which in names(libs)) {
    out <- tempfile(fileext = ".rds")
    status <- system2(file.path(R.home("bin"), "Rscript"),
                      c("--vanilla", shQuote(script), paste0("--child=", shQuote(libs[[which]])),
                        paste0("--out=", shQuote(out))))
    if (status != 0) stop("round ", r, " of the ", which, " build failed")
    times[[which]][[r]] <- readRDS(out)
    unlink(out)
  }
  med <- function(which) apply(sapply(times[[which]], `[[`, "ms"), 1, stats::median)
  first <- times$pinned[[1]]
  tab <- data.frame(subsystem = first$subsystem, call = first$call,
                    pinned_ms = signif(med("pinned"), 3), current_ms = signif(med("current"), 3))
  tab$ratio <- round(tab$current_ms / tab$pinned_ms, 2)
  old <- options(width = 200); on.exit(options(old))
  print(tab, row.names = FALSE, right = FALSE)
  cat(sprintf("\n%d rounds per build, alternating; ratio current / pinned: median %.2f, range %.2f to %.2f\n",
              rounds, stats::median(tab$ratio, na.rm = TRUE), min(tab$ratio, na.rm = TRUE),
              max(tab$ratio, na.rm = TRUE)))
})

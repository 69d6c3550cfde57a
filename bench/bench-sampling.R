# Time of the table sampler on 5 x 5 tables: 1000 draws for the estimate of
# the number of tables, with margins in the tens and in the hundreds. A cell
# costs one proposal weight per candidate value, so the time grows with the
# margins. Run from the package root after `make build`:
#   R_LIBS=.lib Rscript bench/bench-sampling.R
library(quarvel)

cases <- list(
  tens     = list(rows = c(12L, 25L, 40L, 18L, 33L), cols = c(30L, 22L, 41L, 15L, 20L)),
  hundreds = list(rows = c(120L, 250L, 310L, 45L, 75L), cols = c(90L, 60L, 400L, 150L, 100L))
)
num_samples <- 1000L

time_case <- function(m) {
  run <- function() estimate_tables_good_cpp(m$rows, m$cols, num_samples, 0L)
  if (requireNamespace("bench", quietly = TRUE)) {
    # every run draws other tables, so results are not compared
    b <- bench::mark(run(), iterations = 5, check = FALSE, filter_gc = FALSE)
    c(median_s = as.numeric(b$median), min_s = as.numeric(b$min))
  } else {
    t <- vapply(1:5, function(i) system.time(run())[["elapsed"]], 0)
    c(median_s = median(t), min_s = min(t))
  }
}

set.seed(1)
for (name in names(cases)) {
  m <- cases[[name]]
  t <- time_case(m)
  est <- estimate_tables_good_cpp(m$rows, m$cols, num_samples, 0L)
  cat(sprintf("5x5, margins in the %-8s (total %4d): %d samples in %.3f s (median of 5, min %.3f s); estimate %.4g +- %.2g\n",
              name, sum(m$rows), num_samples, t[["median_s"]], t[["min_s"]],
              est$estimate, est$standard_error))
}

# Timings of the exact moments on designs with N in the hundreds.
# `make bench` runs it (or, after `make build`: R_LIBS=.lib Rscript bench/bench-moments.R).
library(quarvel)

designs <- list(
  "zu two groups log, N = 600" =
    quote(zu_moments_two_treatment_log(300, 300, 600, c(0.1, 0), 300, 1)),
  "zu two groups linear, N = 600" =
    quote(zu_moments_two_treatment(300, 300, 600, c(0.1, 0), 300, 1)),
  "zu three groups log, N = 300" =
    quote(zu_moments_three_treatment_log(100, 100, 100, 300, c(0.2, -0.1, 0), 150, 1)),
  "zu four groups log, N = 200" =
    quote(zu_moments_four_treatment_log(50, 50, 50, 50, 200, c(0.2, -0.1, 0.3, 0), 100, 1)),
  "zu four groups linear, N = 200" =
    quote(zu_moments_four_treatment(50, 50, 50, 50, 200, c(0.2, -0.1, 0.3, 0), 100, 1)),
  "zr 3 x 3, N = 300" =
    quote(zr_moments_three_by_three(100, 100, 100, 120, 90, 90, 300, c(0.2, -0.1, 0),
                                    60, 50, 40, 1)),
  "zr 4 x 2, N = 200" =
    quote(zr_moments_four_by_two(50, 50, 50, 50, 110, 90, 200, c(0.2, -0.1, 0.3, 0),
                                 60, 40, 1))
)

if (requireNamespace("bench", quietly = TRUE)) {
  for (name in names(designs)) {
    expr <- designs[[name]]
    b <- bench::mark(eval(expr), iterations = 5, check = FALSE, memory = FALSE)
    cat(sprintf("%-32s median %9.3f ms\n", name, as.numeric(b$median) * 1000))
  }
} else {
  for (name in names(designs)) {
    t <- system.time(for (i in 1:5) eval(designs[[name]]))[["elapsed"]] / 5
    cat(sprintf("%-32s mean   %9.3f ms\n", name, t * 1000))
  }
}

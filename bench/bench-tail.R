# The tail sampler (R/sampler-tail.R): its estimates against the exact
# network's p-value over many seeds (z-scores), and the draws and time it
# needs for a 10% relative standard error at p = 1e-4 and 1e-6, side by side
# with the draws from the model's own law (.montecarlo_bias_test) and with
# fisher.test(simulate.p.value = TRUE) at no bias. Figures are printed, never
# asserted. Run from the project root:
#   R_LIBS=.lib nice -n 10 Rscript bench/bench-tail.R [zscores|timing]
library(quarvel)
what <- commandArgs(trailingOnly = TRUE)
if (!length(what)) what <- c("zscores", "timing")

tail_chunk <- function(x, marked, lo, draws) {
  d <- quarvel:::.tail_sampler(x, marked, lo)
  d(draws)
}
cpu <- function(expr) {
  t0 <- sum(proc.time()[c("user.self", "sys.self")])
  force(expr)
  sum(proc.time()[c("user.self", "sys.self")]) - t0
}

# 3 x 4, N = 195: a base table pushed along a two-degree pattern by k units,
# which walks the exact p-value from 1e-3 (k = 8) to 1e-10 (k = 12) at no
# bias and at a bias. The network finishes each in well under a second.
base <- matrix(c(20, 20, 20, 15, 15, 15, 18, 18, 18, 12, 12, 12), 3)
pattern <- matrix(c(1, 0, -1, -1, 1, 0, 0, -1, 1, 0, 0, 0), 3)
marked34 <- c(25, 20, 27, 15)
# 4 x 3, N = 44 to 58, sparse (cells from 0 to 12): a different shape, where
# the normal picture the tilt is chosen from is rough; k moves units back
# toward independence (p from 1e-3 at k = 3 to 7e-6 at k = 0), and a sparser
# table of N = 41 reaches 1e-11.
sparse <- matrix(c(9, 1, 0, 4, 2, 7, 1, 3, 0, 2, 9, 5), 4)
sparse_push <- matrix(c(-1, 1, 0, 0, 1, -1, 0, 0, 0, 0, 0, 0), 4)
sparser <- matrix(c(12, 0, 1, 0, 0, 10, 2, 1, 1, 0, 11, 3), 4)
marked43 <- c(7, 8, 9)

if ("zscores" %in% what) {
  seeds <- 100
  draws <- 2000
  cases <- list()
  for (lo in list(c(0, 0, 0), c(0.7, -0.5, 0)))
    for (k in 8:12) cases[[length(cases) + 1]] <- list(x = base + k * pattern, m = marked34, lo = lo,
                                                         name = sprintf("3x4 N=195 k=%d", k))
  for (lo in list(c(0, 0, 0, 0), c(1, -0.5, 0.3, 0)))
  {
    for (k in c(3, 1, 0)) cases[[length(cases) + 1]] <- list(x = sparse + k * sparse_push, m = marked43,
                                                          lo = lo, name = sprintf("4x3 N=58 k=%d", k))
    cases[[length(cases) + 1]] <- list(x = sparser, m = marked43, lo = lo, name = "4x3 N=41")
  }
  cat(sprintf("%d seeds, %d draws each (after 1000 pilot draws)\n", seeds, draws))
  cat(sprintf("%-16s %-18s %10s %8s %7s %6s %7s %7s %8s %8s\n", "table", "log-odds", "exact p",
              "mean z", "sd z", "|z|>2", "rel.bias", "(se)", "med RSE", "KS p"))
  for (cs in cases) {
    ex <- quarvel:::.exact_bias_test(cs$x, cs$m, cs$lo, 1e9)$p_value
    r <- t(vapply(seq_len(seeds), function(s) {
      set.seed(s)
      ch <- tail_chunk(cs$x, cs$m, cs$lo, draws)
      c(ch$p_value, ch$std_error)
    }, numeric(2)))
    z <- (r[, 1] - ex) / r[, 2]
    cat(sprintf("%-16s %-18s %10.3g %8.3f %7.3f %6d %7.3f %7.3f %8.3f %8.3f\n", cs$name,
                paste(cs$lo, collapse = ","), ex, mean(z), sd(z), sum(abs(z) > 2),
                mean(r[, 1]) / ex - 1, sd(r[, 1]) / sqrt(seeds) / ex, median(r[, 2] / r[, 1]),
                suppressWarnings(ks.test(z, "pnorm")$p.value)))
  }
}

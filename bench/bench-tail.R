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
  for (lo in list(c(0, 0, 0, 0), c(1, -0.5, 0.3, 0))) {
    for (k in c(3, 1, 0)) cases[[length(cases) + 1]] <- list(x = sparse + k * sparse_push, m = marked43,
                                                          lo = lo, name = sprintf("4x3 N=58 k=%d", k))
    cases[[length(cases) + 1]] <- list(x = sparser, m = marked43, lo = lo, name = "4x3 N=41",
                                       draws = 30000)
  }
  cat(sprintf("%d seeds per case (distinct across cases), %d draws each unless stated, after the pilot and trial draws\n",
              seeds, draws))
  cat(sprintf("%-22s %-14s %10s %8s %7s %6s %7s %7s %8s %8s\n", "table", "log-odds", "exact p",
              "mean z", "sd z", "|z|>2", "rel.bias", "(se)", "med RSE", "KS p"))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    n <- if (is.null(cs$draws)) draws else cs$draws
    ex <- quarvel:::.exact_bias_test(cs$x, cs$m, cs$lo, 1e9)$p_value
    r <- t(vapply(seq_len(seeds), function(s) {
      set.seed(1000 * i + s)
      ch <- tail_chunk(cs$x, cs$m, cs$lo, n)
      c(ch$p_value, ch$std_error)
    }, numeric(2)))
    z <- (r[, 1] - ex) / r[, 2]
    cat(sprintf("%-22s %-14s %10.3g %8.3f %7.3f %6d %7.3f %7.3f %8.3f %8.3f\n",
                paste0(cs$name, if (n != draws) sprintf(" (%g)", n)),
                paste(cs$lo, collapse = ","), ex, mean(z), sd(z), sum(abs(z) > 2),
                mean(r[, 1]) / ex - 1, sd(r[, 1]) / sqrt(seeds) / ex, median(r[, 2] / r[, 1]),
                suppressWarnings(ks.test(z, "pnorm")$p.value)))
  }
}

if ("timing" %in% what) {
  # 4 x 8, N = 3,000, 40% of each column marked: a table near independence
  # pushed k units along a pattern over six of its columns: p = 7e-5, 2e-6
  # and 3e-7 at k = 23, 25, 26 (k found once with short runs of the tail
  # sampler itself; no exact reference finishes at this size, fisher.test's
  # own draws check the first at no bias).
  rs <- c(800, 700, 900, 600); cs <- c(500, 400, 300, 450, 350, 400, 300, 300)
  near <- round(outer(rs, cs) / sum(rs))
  near[4, ] <- near[4, ] + cs - colSums(near)
  near[, 8] <- near[, 8] + rs - rowSums(near)
  storage.mode(near) <- "double"
  push <- matrix(0, 4, 8)
  push[1, 1:3] <- c(1, -1, 0); push[2, 1:3] <- c(-1, 0, 1); push[3, 1:3] <- c(0, 1, -1)
  push[1, 4:6] <- c(-1, 1, 0); push[4, 4:6] <- c(1, -1, 0)
  m48 <- round(cs * 0.4)
  draw_until <- function(x, lo, rse = 0.1, chunk = 1000, max_draws = 1e6) {
    set.seed(1)
    t <- cpu(d <- quarvel:::.tail_sampler(x, m48, lo))
    sums <- NULL; n <- 0
    repeat {
      t <- t + cpu(ch <- d(chunk))
      sums <- rbind(sums, ch$log_sums); n <- n + chunk
      s <- apply(sums, 2, function(v) max(v) + log(sum(exp(v - max(v)))))
      all <- log(exp(s[["w_hit"]] - s[["w_miss"]]) + 1) + s[["w_miss"]]
      p <- exp(s[["w_hit"]] - all)
      se <- sqrt((1 - p)^2 * exp(s[["w2_hit"]] - 2 * all) + p^2 * exp(s[["w2_miss"]] - 2 * all))
      if (se <= rse * p || n >= max_draws) break
    }
    list(p = p, se = se, n = n, cpu = t, tilts = environment(d)$tilts)
  }
  cat("\n4 x 8, N = 3000: the tail sampler run in chunks of 1000 until its RSE <= 10%\n")
  cat(sprintf("%-22s %3s %10s %8s %8s %8s %12s %10s\n", "log-odds", "k", "p", "RSE",
              "draws", "CPU s", "tilts", "plain draws"))
  found <- list()
  for (lo in list(c(0, 0, 0, 0), c(0.5, -0.3, 0.2, 0))) {
    for (k in c(23, 25, 26)) {
      x <- near + k * push
      r <- draw_until(x, lo)
      found[[length(found) + 1]] <- list(x = x, lo = lo, k = k, p = r$p)
      cat(sprintf("%-22s %3d %10.3g %8.3f %8d %8.2f %12s %10.3g\n", paste(lo, collapse = ","), k,
                  r$p, r$se / r$p, r$n, r$cpu, paste(signif(r$tilts, 2), collapse = ","),
                  100 * (1 - r$p) / r$p))
    }
  }
  # the others' cost per draw, and the draws they need for 10% (100 (1 - p) / p
  # from the exact law; the hypergeometric draws weighted to the model need
  # at least as many)
  x <- found[[1]]$x
  t_f <- cpu(f <- fisher.test(x, simulate.p.value = TRUE, B = 1e5))
  t_mc0 <- cpu(mc0 <- quarvel:::.montecarlo_bias_test(x, m48, c(0, 0, 0, 0), 2e4, 1e5))
  t_mc1 <- cpu(mc1 <- quarvel:::.montecarlo_bias_test(x, m48, c(0.5, -0.3, 0.2, 0), 2e4, 1e5))
  cat(sprintf("\nper draw: fisher.test(simulate) %.1f us; .montecarlo_bias_test %.1f us at no bias, %.1f us at the bias (%s)\n",
              t_f / 1e5 * 1e6, t_mc0 / 2e4 * 1e6, t_mc1 / 2e4 * 1e6,
              if (mc1$exact_law) "exact law" else "hypergeometric, weighted"))
  for (fd in found) {
    need <- 100 * (1 - fd$p) / fd$p
    cat(sprintf("k = %d, log-odds %s: p = %.3g needs %.3g plain draws: fisher.test %s, montecarlo %.0f s (extrapolated)\n",
                fd$k, paste(fd$lo, collapse = ","), fd$p, need,
                if (all(fd$lo == 0)) sprintf("%.0f s", need * t_f / 1e5) else "(other model)",
                need * (if (all(fd$lo == 0)) t_mc0 else t_mc1) / 2e4))
  }
  # an independent check at p near 1e-4 and no bias: fisher.test's own draws
  fd <- found[[1]]
  t <- cpu(f <- fisher.test(fd$x, simulate.p.value = TRUE, B = 2e6))
  cat(sprintf("\ncheck: fisher.test(simulate.p.value = TRUE, B = 2e6) on k = %d: p = %.3g (%.0f hits, %.0f s); tail %.3g\n",
              fd$k, f$p.value, f$p.value * (2e6 + 1) - 1, t, fd$p))
}

# Sampled p-values against a reference made another way: unweighted draws
# from the model's exact law (bench/law-reference.cpp, which shares no code
# with the package's samplers or its probability engine), or the exact
# network where it finishes. Figures are printed, never asserted. Run from
# the project root, one part at a time (each a few CPU-minutes):
#   R_LIBS=.lib nice -n 10 Rscript bench/bench-reference.R esoph
#   R_LIBS=.lib nice -n 10 Rscript bench/bench-reference.R auto esoph|housing|aids2
#   R_LIBS=.lib nice -n 10 Rscript bench/bench-reference.R sensitivity
# QUARVEL_REF_DRAWS caps the reference's draws (1e7 by default).
library(quarvel)
Rcpp::sourceCpp("bench/law-reference.cpp", cacheDir = file.path(tempdir(), "law-reference"))
args <- commandArgs(trailingOnly = TRUE)
what <- if (length(args)) args[1] else "esoph"
max_ref <- as.numeric(Sys.getenv("QUARVEL_REF_DRAWS", "1e7"))
tie <- quarvel:::.tie_relative_error()

cpu <- function(expr) {
  t0 <- sum(proc.time()[c("user.self", "sys.self")])
  force(expr)
  sum(proc.time()[c("user.self", "sys.self")]) - t0
}

# Published tables none of the tests uses, four groups each (the
# reference's draws are cheap per distinct column, not per group):
# oesophageal cancer (alcohol x tobacco, cases marked), MASS's housing
# (type x satisfaction, high contact marked), MASS's Aids2 (state x
# transmission category from 2,843 patient records, women marked).
marked_of <- function(t, level) as.integer(colSums(t[, , level]))
two_way <- function(t) {
  x <- unclass(margin.table(t, 1:2))
  storage.mode(x) <- "integer"
  x
}
tables <- list(
  esoph = local({
    t <- xtabs(cbind(ncases, ncontrols) ~ alcgp + tobgp, datasets::esoph)
    list(x = two_way(t), marked = marked_of(t, 1))
  }),
  housing = local({
    t <- xtabs(Freq ~ Type + Sat + Cont, MASS::housing)
    list(x = two_way(t), marked = marked_of(t, "High"))
  }),
  aids2 = local({
    t <- xtabs(~ state + T.categ + sex, MASS::Aids2)
    list(x = two_way(t), marked = marked_of(t, "F"))
  })
)
settings <- list(c(0, 0, 0, 0), c(0, 0.5, 1, 1.5), c(0.8, 0, -0.4, 0.3), c(-1, 0.5, 0, 1))

# The reference p-value: the exact network where it finishes within 3e9
# visits, else draws from the exact law, enough for about 1,100 hits (3%)
# at the p-value under test, up to max_ref; none where max_ref draws would
# expect fewer than 10 hits.
reference <- function(x, marked, lo, p_test) {
  pred <- quarvel:::.predict_exact_work(x, marked, lo, 3e9)
  if (isTRUE(pred$complete) && pred$build_work <= 3e9) {
    ex <- quarvel:::.exact_bias_test(x, marked, lo, 3e9, quarvel:::memory_budget())
    if (isTRUE(ex$completed)) return(list(p = ex$p_value, se = 0, n = NA, how = "exact"))
  }
  if (p_test * max_ref < 10) return(list(p = NA, se = NA, n = NA, how = "out of reach"))
  n <- min(max_ref, max(1e5, ceiling(1100 / p_test)))
  hits <- law_reference(x, marked, lo, n, tie, 0)$hits
  p <- hits / n
  list(p = p, se = sqrt(p * (1 - p) / n), n = n, hits = hits, how = "law")
}

if (what == "esoph") {
  # The tail sampler against the exact law at log-odds (0, 0.5, 1, 1.5):
  # three seeds of bias_test(method = "montecarlo"), the package's weighted
  # hypergeometric draws, and the reference.
  tb <- tables$esoph
  lo <- c(0, 0.5, 1, 1.5)
  for (s in 1:3) {
    set.seed(s)
    t <- cpu(r <- bias_test(tb$x, tb$marked, lo, method = "montecarlo"))
    cat(sprintf("tail, seed %d: p %.4g se %.2g (%g draws, %.0f hits, ESS %.0f, %.1f s)\n", s,
                r$p.value, r$std.error, r$samples, r$hits, r$effective_samples, t))
  }
  set.seed(4)
  t <- cpu(w <- quarvel:::.montecarlo_bias_test(tb$x, tb$marked, lo, 1e6, 1e5))
  cat(sprintf("weighted hypergeometric draws: p %.4g se %.2g (1e6 draws, %.0f hits, ESS %.0f, %.1f s)\n",
              w$p_value, w$std_error, w$hits, w$effective_samples, t))
  set.seed(20261218)
  t <- cpu(ref <- law_reference(tb$x, tb$marked, lo, max_ref, tie, 0))
  p <- ref$hits / max_ref
  cat(sprintf("exact law: p %.4g se %.2g (%g draws, %.0f hits, %.0f s)\n", p,
              sqrt(p * (1 - p) / max_ref), max_ref, ref$hits, t))
}

if (what == "auto") {
  name <- if (length(args) > 1) args[2] else "esoph"
  tb <- tables[[name]]
  cat(sprintf("%s: %d x %d, N = %d, %d marked\n", name, nrow(tb$x), ncol(tb$x), sum(tb$x),
              sum(tb$marked)))
  for (lo in settings) {
    set.seed(1)
    t <- cpu(r <- suppressMessages(bias_test(tb$x, tb$marked, lo, method = "auto")))
    t_ref <- cpu(ref <- reference(tb$x, tb$marked, lo, r$p.value))
    se <- if (is.null(r$std.error)) 0 else r$std.error
    z <- (r$p.value - ref$p) / sqrt(se^2 + ref$se^2)
    cat(sprintf("%-16s auto: %-24s p %.4g se %.2g bound %s draws %s, %.1f s | ref (%s, %s draws, %.0f s): %.4g se %.2g | z %.2f\n",
                paste(lo, collapse = ","), substr(sub(".*\\((.*)\\)", "\\1", r$method), 1, 24), r$p.value, se, isTRUE(r$p.value.bound),
                format(r$samples), t, ref$how, format(ref$n), t_ref, ref$p, ref$se, z))
  }
}

if (what == "sensitivity") {
  # 13 points on each table, "montecarlo" and "auto": one method per curve,
  # no error
  for (name in names(tables)) {
    tb <- tables[[name]]
    for (m in c("montecarlo", "auto")) {
      set.seed(1)
      t <- cpu(s <- tryCatch(suppressWarnings(suppressMessages(
        sensitivity(tb$x, tb$marked, seq(-3, 3, by = 0.5), method = m, level = 0.001,
                    direction = c(1, 0.5, 0, -0.5), max_seconds = 3))),
        error = function(e) e))
      if (inherits(s, "error")) {
        cat(sprintf("%s %s: ERROR %s\n", name, m, conditionMessage(s)))
        next
      }
      cat(sprintf("%s %s: %d points, methods %s, bounds %d, p from %.3g to %.3g, crossings %s, %.0f s\n",
                  name, m, nrow(s), paste(unique(s$method), collapse = "/"), sum(s$bound),
                  min(s$p.value), max(s$p.value),
                  paste(signif(attr(s, "crossings"), 3), collapse = ", "), t))
    }
  }
}

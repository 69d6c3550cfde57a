# The fast exact engine against the direct enumeration it replaces for
# agreeing inputs, and against BiasedUrn's exact moments.
#
# The direct path is the library at the pinned commit 66c57ed (built once
# into a temporary library from `git archive`); each direct call runs in
# a child R process of that library under a 60 s time limit, so both paths
# are measured in one run on the same machine. Direct timings are taken only
# where they finish within a minute; cases known to take longer are skipped
# and marked so.
source(file.path("bench", "common.R"))  # median_ms, install_commit
suppressPackageStartupMessages(library(quarvel))

# The median time of a call on the pinned library, in a child R process (NA
# when it does not finish within `limit` seconds).
child_ms <- function(lib, call, limit) {
  if (is.null(lib)) return(NA_real_)
  script <- tempfile(fileext = ".R")
  writeLines(c(sprintf("suppressMessages(library(quarvel, lib.loc = %s))", deparse(lib)),
               sprintf("setTimeLimit(elapsed = %d)", limit),
               paste("median_ms <-", paste(deparse(median_ms), collapse = "\n")),
               sprintf("cat(median_ms(%s))", call)), script)
  out <- suppressWarnings(system2("Rscript", script, stdout = TRUE, stderr = FALSE))
  v <- suppressWarnings(as.numeric(utils::tail(out, 1)))
  if (length(v) == 0) NA_real_ else v
}
# QUARVEL_BENCH_ENGINE=products runs only the last section (leave-one-out
# products and FFT windows against abe4be8), which needs no other baseline;
# QUARVEL_BENCH_ENGINE=small-groups only the table probabilities and the
# designs with one small group among large ones, against cdcb0db.
bench_section <- Sys.getenv("QUARVEL_BENCH_ENGINE")
only_products <- identical(bench_section, "products")
if (identical(bench_section, "small-groups")) {
# ---------------------------------------------------------------------------
# Table probabilities from the columns' own anchors, and windows multiplied
# widest first, against the pinned cdcb0db (the probability from point
# probabilities at the constant's tilt; classes multiplied in the order of
# the groups): the same calls side by side in one run, the pinned ones in a
# child process of that commit's library under a 60 s limit. Targets: the
# probabilities within 2x of cdcb0db; one group of 1e3 to 8e5 units among
# groups of ~1e9 (N = 2^31 - 1) under 1 s, as a balanced design.
# QUARVEL_PINNED_LIB names an installed library of the pinned commit to
# reuse; QUARVEL_PINNED_REV names that commit (cdcb0db unless given: 89d13a1
# for the curvature of nearly fixed groups, whose moment designs close the
# list)
pinned_rev <- Sys.getenv("QUARVEL_PINNED_REV", "cdcb0db")
pinned_lib <- Sys.getenv("QUARVEL_PINNED_LIB")
if (!nzchar(pinned_lib)) pinned_lib <- install_commit(pinned_rev)
big <- 2^31 - 1
split_of <- function(small) {
  a <- floor((big - small) * 0.45)
  sprintf("c(%.0f, %.0f, %.0f)", small, a, big - small - a)
}
small_cases <- list(
  c("table_probability 2 x 2, N = 1e6", "table_probability(matrix(c(324471, 275529, 225529, 174471), 2), c(180000, 220000), c(0.375, 0))"),
  c("table_probability 2 x 2, N = 2^31 - 1", "table_probability(matrix(c(6e8, 4e8, 5e8, 2^31 - 1 - 15e8), 2), c(3e8, 4e8), c(0.375, 0))"),
  c("table_probability 3 x 2, N = 2^31 - 1", "table_probability(matrix(c(3e8, 4e8, 3e8, 2e8, 4e8, 2^31 - 1 - 16e8), 3), c(3e8, 4e8), c(0.5, -0.25, 0))"),
  c("table_probability 5 x 2, N = 3e4", "table_probability(matrix(c(2000, 1000, 4000, 3000, 1000, 5000, 2000, 2000, 4000, 1000), 5), c(8000, 7000), c(0.5, -0.25, 0, 1, 2))"))
for (small in c(1e3, 1e5, 8e5))
  small_cases[[length(small_cases) + 1]] <- c(
    sprintf("log_normalizing_constant, a group of %.0f", small),
    sprintf("log_normalizing_constant(%s, %.0f, c(0.4, 0.1, 0))", split_of(small), floor(big / 3)))
small_cases[[length(small_cases) + 1]] <- c("log_normalizing_constant, balanced",
  sprintf("log_normalizing_constant(%s, %.0f, c(0.4, 0.1, 0))", split_of(floor(big / 3)), floor(big / 3)))
small_cases[[length(small_cases) + 1]] <- c("table_probability 3 x 2, a group of 1e5",
  "table_probability(matrix(c(3e4, 6e8, 5e8, 7e4, 4e8, 2^31 - 1 - 15e8 - 1e5), 3), c(4e4, 6e8), c(0.4, 0.1, 0))")
# Moments: nearly fixed groups (log-odds up to +-30) at 1e4 units and at
# N = 2^31 - 1, a small group among large ones, and a balanced design
small_cases <- c(small_cases, list(
  c("marked_count_moments, nearly fixed, 1e4 units",
    "marked_count_moments(c(25, 20, 20, 20, 15) * 100, 9000, c(30, 15, 0, -15, -30))"),
  c("marked_count_moments, nearly fixed, N = 2^31 - 1",
    "marked_count_moments(c(644245094, 644245094, 429496729, 429496730), 1073741823, c(30, 0.5, -30, 0))"),
  c("marked_count_moments, a group of 1e3",
    sprintf("marked_count_moments(%s, %.0f, c(0.4, 0.1, 0))", split_of(1e3), floor(big / 3))),
  c("marked_count_moments, balanced",
    sprintf("marked_count_moments(%s, %.0f, c(0.4, 0.1, 0))", split_of(floor(big / 3)), floor(big / 3))),
  c("cell_moments 5 x 2, nearly fixed, 1e4 units",
    "cell_moments(c(25, 20, 20, 20, 15) * 100, c(6000, 4000), c(5500, 3500), c(30, 15, 0, -15, -30))")))
small_rows <- do.call(rbind, lapply(small_cases, function(cs) {
  # CPU time on both sides: the machine is shared
  now <- median_ms(eval(parse(text = cs[2])), 3, clock = "cpu")
  then <- child_ms(pinned_lib, paste0(cs[2], ", 3, clock = \"cpu\""), 60)
  cat(sprintf("%s: %s %s ms, now %.2f ms (CPU)\n", cs[1], pinned_rev, format(then), now))
  data.frame(call = cs[1], pinned_ms = if (is.na(then)) "> 60 s" else sprintf("%.2f", then),
             now_cpu_ms = sprintf("%.2f", now), stringsAsFactors = FALSE)
}))
print(small_rows, row.names = FALSE, right = FALSE)
quit(save = "no")
}
if (!only_products) {
pinned_commit <- "66c57ed"
pinned_lib <- install_commit(pinned_commit)

# Median time of `call` (a string) on the pinned commit's library; NA when it
# does not finish within 60 s.
direct_ms <- function(call) child_ms(pinned_lib, call, 60)

rows <- list()
record <- function(case, N, call, skip_direct = FALSE, reps = 5) {
  engine <- median_ms(eval(parse(text = call)), reps)
  direct <- if (skip_direct) NA_real_ else direct_ms(call)
  rows[[length(rows) + 1]] <<- data.frame(
    case = case, N = format(N, big.mark = ",", scientific = FALSE),
    direct_ms = if (skip_direct) "skipped (> 1 min)" else if (is.na(direct)) "> 60 s" else sprintf("%.1f", direct),
    engine_ms = sprintf("%.3f", engine),
    ratio = if (is.na(direct)) "" else sprintf("%.0f", direct / max(engine, 1e-3)),
    stringsAsFactors = FALSE)
  cat(sprintf("%s, N = %s: direct %s ms, engine %.3f ms\n", case, N,
              if (is.na(direct)) "-" else format(direct), engine))
}

# A table with R rows and C columns holding about N units, every row and
# column near N / R and N / C, half of each column marked.
layout_call <- function(R, C, N) {
  words <- c("two", "three", "four", "five")
  x <- matrix(N %/% (R * C), R, C)
  N <- sum(x)
  n <- rowSums(x); cc <- colSums(x); mk <- cc %/% 2
  lo <- c(seq(0.3, by = -0.2, length.out = R - 1), 0)
  free <- as.vector(x[-R, -C, drop = FALSE])
  args <- if (R == 5) c(n, free) else c(free, n)
  sprintf("d_numerator_%s_by_%s(%s, %s, %.0f, c(%s), %s, 1)", words[R - 1], words[C - 1],
          paste(args, collapse = ", "), paste(cc, collapse = ", "), N,
          paste(lo, collapse = ", "), paste(mk, collapse = ", "))
}

layouts <- list(c(2, 2), c(2, 3), c(2, 4), c(2, 5), c(3, 2), c(3, 3), c(3, 4), c(3, 5),
                c(4, 2), c(4, 3), c(5, 2))
# direct sums beyond a minute at N = 100 (3 x 5 takes 8.5 s at N = 90 and
# grows ~ N^8): skip those; at N >= 1,000 only the two-column two-group ones run
slow_at_100 <- c("3x4", "3x5", "4x3")
for (N in c(20, 100, 1000, 100000)) for (rc in layouts) {
  id <- paste(rc, collapse = "x")
  skip <- (N == 100 && id %in% slow_at_100) || (N >= 1000 && !(id %in% c("2x2", "2x3"))) ||
    (N >= 100000)
  record(paste("numerator", id), N, layout_call(rc[1], rc[2], N), skip_direct = skip)
}

den_call <- function(k, N) {
  f <- c("two", "three", "four", "five")[k - 1]
  n <- rep(N %/% k, k); n[k] <- N - sum(n[-k])
  sprintf("denominator_%s_treatment(%s, %.0f, c(%s), %.0f, 1)", f, paste(n, collapse = ", "), N,
          paste(c(seq(0.2, by = 0.1, length.out = k - 1), 0), collapse = ", "), N %/% 3)
}
for (k in 2:5) for (N in c(300, 1000, 1e4, 1e6)) {
  skip <- (k >= 4 && N > 300) || (k == 3 && N > 1000)
  record(sprintf("denominator, %d groups", k), N, den_call(k, N), skip_direct = skip)
}

for (N in c(400, 800, 1e4, 1e6)) {
  n <- as.integer(rep(N / 4, 4))
  record("four-group log moments (own log-odds)", N,
         sprintf("zu_moments_four_treatment_log(%d, %d, %d, %d, %d, c(0.1, 0.2, 0.3, 0), %d, 1)",
                 n[1], n[2], n[3], n[4], as.integer(N), as.integer(N / 2)), skip_direct = N > 800)
  record("4 x 2 cell moments", N,
         sprintf("zr_moments_four_by_two(%d, %d, %d, %d, %d, %d, %d, c(0.1, 0.2, 0.3, 0), %d, %d, 1)",
                 n[1], n[2], n[3], n[4], as.integer(N / 2), as.integer(N / 2), as.integer(N),
                 as.integer(N / 4), as.integer(N / 4)), skip_direct = N > 800)
}
for (N in c(1e4, 1e6))
  record("five distinct log-odds, new entry point", N,
         sprintf("log_normalizing_constant(rep(%d, 5), %d, c(0.4, 0.1, -0.2, 0.3, 0))",
                 as.integer(N / 5), as.integer(N %/% 3)),
         skip_direct = TRUE)
record("10 x 10 table, new entry point", 1e5,
       "log_table_numerator(matrix(1000, 10, 10), rep(400, 10), seq(0.5, 0, length.out = 10))",
       skip_direct = TRUE)

res <- do.call(rbind, rows)
print(res, row.names = FALSE, right = FALSE)

# BiasedUrn's exact multivariate moments on the same four-group case
if (requireNamespace("BiasedUrn", quietly = TRUE)) {
  for (N in c(400, 1e4)) {
    n <- rep(N / 4, 4); odds <- exp(c(0.1, 0.2, 0.3, 0))
    urn <- median_ms(list(BiasedUrn::meanMFNCHypergeo(n, N / 2, odds, precision = 1e-12),
                          BiasedUrn::varMFNCHypergeo(n, N / 2, odds, precision = 1e-12)), 3)
    eng <- median_ms(marked_count_moments(n, N / 2, c(0.1, 0.2, 0.3, 0)), 5)
    cat(sprintf("four groups, N = %s: BiasedUrn mean+var %.2f ms, engine %.3f ms, ratio %.0f\n",
                format(N, big.mark = ","), urn, eng, urn / eng))
  }
}

# ---------------------------------------------------------------------------
# The engine against the pinned commit 66c57ed (before the tilt was solved to
# its last bit, the table probability built from probabilities, and the
# mirror and tiny-mean paths of the moments): the same calls, timed side by
# side in one run, the pinned ones in a child process of that commit's
# library. Only times here; the accuracy is the tests' business.
pinned_ms <- function(call) child_ms(pinned_lib, call, 120)
pinned_calls <- c(
  "log_normalizing_constant(rep(2000, 5), 3333, c(0.4, 0.1, -0.2, 0.3, 0))",
  "log_normalizing_constant(rep(2e5, 5), 333333, c(0.4, 0.1, -0.2, 0.3, 0))",
  "marked_count_moments(rep(2000, 5), 3333, c(0.4, 0.1, -0.2, 0.3, 0))",
  "cell_moments(rep(2000, 5), c(4000, 6000), c(1500, 1833), c(0.4, 0.1, -0.2, 0.3, 0))",
  "table_probability(matrix(c(1000, 3000, 3000, 3000), 2), c(1500, 2000), c(0.5, 0))",
  "table_probability(matrix(c(1e5, 3e5, 3e5, 3e5), 2), c(1.5e5, 2e5), c(0.5, 0))",
  "table_probability(matrix(400, 5, 5), rep(150, 5), c(0.4, 0.1, -0.2, 0.3, 0))",
  "table_probability(matrix(c(1e5, 3e5, 3e5, 3e5), 2), c(1.5e5, 2e5), c(0, 0))")
for (call in pinned_calls) {
  now <- median_ms(eval(parse(text = call)))
  then <- pinned_ms(call)
  cat(sprintf("%-90s 66c57ed %8.3f ms, now %8.3f ms\n", call, then, now))
}
}  # !only_products

# ---------------------------------------------------------------------------
# Moments of three or more classes from spectra (each window transformed
# once), against the pinned commit abe4be8 (which convolved every
# leave-one-out and leave-two-out product from scratch, a double sum over two
# windows per pair), the pinned 6ca895e (leave-one-out and leave-two-out
# products of windows, each product by its own transforms) and the direct
# products in this build: the same calls side by side in one run, each
# pinned commit in a child process of its library under a 120 s limit. Cases the old code is
# known to take minutes on are not run on it ("skipped"). Targets: moments
# with 3 to 5 distinct log-odds 1 ms at N = 1e4 and 30 ms at 1e6; the
# constant with 5 distinct log-odds 1 ms at 1e4, 20 ms at 1e6, and 3 to 5
# distinct log-odds within 1 s at N = 2^31 - 1.
products_lib <- install_commit("abe4be8")
equal_groups <- function(N, k) {
  n <- rep(N %/% k, k); n[k] <- N - sum(n[-k])
  sprintf("c(%s)", paste(sprintf("%.0f", n), collapse = ", "))
}
log_odds_of <- function(k) sprintf("c(%s)", paste(c(c(0.4, 0.1, -0.2, 0.3)[seq_len(k - 1)], 0), collapse = ", "))
product_cases <- list()
add_case <- function(what, k, N, call, skip_old = FALSE, target = NA)
  product_cases[[length(product_cases) + 1]] <<- list(what = what, k = k, N = N, call = call,
                                                      skip_old = skip_old, target = target)
for (k in 3:5) for (N in c(1e3, 1e4, 1e5, 1e6)) {
  if (k < 5 && N %in% c(1e3, 1e5)) next
  args <- sprintf("%s, %.0f, %s", equal_groups(N, k), floor(N / 3), log_odds_of(k))
  target <- if (N == 1e4) 1 else if (N == 1e6) 30 else NA
  add_case("marked_count_moments", k, N, sprintf("marked_count_moments(%s)", args), target = target)
  m1 <- floor(N / 3) %/% 2
  add_case("cell_moments k x 2", k, N,
           sprintf("cell_moments(%s, c(%.0f, %.0f), c(%.0f, %.0f), %s)", equal_groups(N, k), N / 2, N / 2,
                   m1, floor(N / 3) - m1, log_odds_of(k)), target = target)
}
for (N in c(1e4, 1e6))
  add_case("log_normalizing_constant", 5, N,
           sprintf("log_normalizing_constant(%s, %.0f, %s)", equal_groups(N, 5), floor(N / 3), log_odds_of(5)),
           target = if (N == 1e4) 1 else 20)
big <- 2^31 - 1
for (k in 3:5)
  add_case("log_normalizing_constant", k, big,
           sprintf("log_normalizing_constant(%s, %.0f, %s)", equal_groups(big, k), floor(big / 3), log_odds_of(k)),
           skip_old = TRUE, target = 1000)
add_case("marked_count_moments", 3, big,
         sprintf("marked_count_moments(%s, %.0f, %s)", equal_groups(big, 3), floor(big / 3), log_odds_of(3)),
         skip_old = TRUE, target = 1000)
# "direct" is these sources with the direct product path, through the test
# wrapper tests/testthat/native/wrap_engine.cpp: every product of windows by
# its direct sum and the moments from those products, the reference the
# transforms and spectra replace (run up to N = 1e5 only: it grows like
# N^2; the marked counts' moments and constants, not the cells').
engine_native <- NULL
direct_ms <- function(call, reps) {
  e <- parse(text = call)[[1]]
  what <- as.character(e[[1]])
  if (!what %in% c("marked_count_moments", "log_normalizing_constant")) return(NA_real_)
  if (is.null(engine_native)) {
    engine_native <<- new.env()
    old <- Sys.getenv("PKG_CPPFLAGS")
    Sys.setenv(PKG_CPPFLAGS = paste0("-I", shQuote(normalizePath("src"))))
    on.exit(Sys.setenv(PKG_CPPFLAGS = old), add = TRUE)
    Rcpp::sourceCpp(file.path("tests", "testthat", "native", "wrap_engine.cpp"), env = engine_native)
  }
  a <- lapply(as.list(e)[-1], eval)
  lw <- a[[3]] - a[[3]][length(a[[3]])]
  if (what == "marked_count_moments") median_ms(engine_native$t_marked_moments(a[[1]], a[[2]], lw, TRUE), reps)
  else median_ms(engine_native$t_log_constant(a[[1]], a[[2]], lw, TRUE), reps)
}
# "now" is timed twice, elapsed and CPU: the machine is shared, and the CPU
# time is the call's own cost.
previous_lib <- install_commit("6ca895e")
product_rows <- do.call(rbind, lapply(product_cases, function(cs) {
  reps <- if (cs$N > 1e7) 3 else 5
  new <- median_ms(eval(parse(text = cs$call)), reps)
  cpu <- median_ms(eval(parse(text = cs$call)), reps, clock = "cpu")
  direct <- NA_real_
  if (cs$N <= 1e5) direct <- direct_ms(cs$call, 3)
  old <- if (cs$skip_old) NA_real_ else child_ms(products_lib, cs$call, 120)
  previous <- child_ms(previous_lib, cs$call, 120)
  fmt <- function(v) if (is.na(v)) "-" else sprintf("%.2f", v)
  data.frame(quantity = cs$what, distinct = cs$k, N = format(cs$N, big.mark = ",", scientific = FALSE),
             abe4be8_ms = if (cs$skip_old) "skipped" else if (is.na(old)) "> 120 s" else sprintf("%.2f", old),
             `6ca895e_ms` = fmt(previous), direct_ms = fmt(direct),
             now_ms = sprintf("%.2f", new), now_cpu_ms = sprintf("%.2f", cpu),
             target_ms = if (is.na(cs$target)) "" else format(cs$target),
             met = if (is.na(cs$target)) "" else if (cpu <= cs$target) "yes" else sprintf("no (x%.1f)", cpu / cs$target),
             stringsAsFactors = FALSE, check.names = FALSE)
}))
print(product_rows, row.names = FALSE, right = FALSE)

# The table sampler and the counts, side by side in one run: this package
# (.lib), the same package with the sampler's extended type as double
# (.lib-double, `make sampler-double`), the code at 66c57ed (.lib-base: built
# from `git archive 66c57ed` when missing) and R's r2dtable (uniform tables
# given the margins: a different distribution, the job users compare with).
# Every figure comes from a child R process per library, the median of three
# timings. Run from the package root after `make build`:
#   R_LIBS=.lib Rscript bench/bench-sampler.R
# Figures are printed as markdown for bench/RESULTS.md, never asserted.
#
# `Rscript bench/bench-sampler.R proposals` runs only the comparison of the
# two proposals on the classic tables (in this process, against .lib);
# `... double` only the comparison of the double build with the x87 build;
# `... cellsums` only the cells drawn from closed-form sums, against 6ca895e;
# `... quick` only the cells weighed in double, against dba249d;
# `... sums` only the large cells summed in double, against 59a921f.
suppressPackageStartupMessages(library(quarvel))

# The two proposals of count_tables on the three classic tables: squared CV of
# the weights (20,000 draws), CPU microseconds per draw (median of three runs
# of 20,000), cost = CV2 x microseconds, and the share of 200 seeds whose 95%
# interval from 1,000 draws covers the exact count.
proposal_table <- function() {
  fmt <- function(x, d = 3) formatC(x, digits = d, format = "g")
  hair <- margin.table(HairEyeColor, c(1, 2))
  classic <- list(
    "Diaconis-Gangolli 5 x 3" = list(c(10, 62, 13, 11, 39), c(65, 25, 45)),
    "hair/eye 4 x 4" = list(unname(rowSums(hair)), unname(colSums(hair))),
    "Holmes-Jones 5 x 4" = list(c(9, 49, 182, 478, 551), c(9, 309, 355, 596)))
  draw <- list(
    cells = function(r, c, n) sample_log_weights(r, c, n),
    columns = function(r, c, n) quarvel:::.sample_column_tables(r, c, n, FALSE)$log_weights)
  cat("\n| table | proposal | count (exact) | CV2 | us per draw | cost | coverage of 95% (200 seeds) |\n")
  cat("|---|---|---|---|---|---|---|\n")
  for (nm in names(classic)) {
    r <- classic[[nm]][[1]]; c <- classic[[nm]][[2]]
    exact <- count_tables(r, c, method = "exact")
    for (p in names(draw)) {
      set.seed(1)
      lw <- draw[[p]](r, c, 20000L)
      e <- exp(lw - max(lw))
      cv2 <- mean((e / mean(e) - 1)^2)
      cpu <- median(replicate(3, {
        t <- system.time(draw[[p]](r, c, 20000L))
        t[["user.self"]] + t[["sys.self"]]
      })) / 20000 * 1e6
      covered <- vapply(1:200, function(seed) {
        set.seed(seed)
        n <- count_tables(r, c, samples = 1000, proposal = p)
        n$log_conf.int[1] <= exact$log_estimate && exact$log_estimate <= n$log_conf.int[2]
      }, NA)
      cat(sprintf("| %s | %s | %s | %s | %s | %s | %.3f |\n", nm, p, exact$count, fmt(cv2),
                  fmt(cpu), fmt(cv2 * cpu), mean(covered)))
    }
  }
}
if (identical(commandArgs(TRUE), "proposals")) {
  proposal_table()
  quit(save = "no")
}

# The double build (.lib-double, `make sampler-double`) against the x87 build
# (.lib): the same seed's tables, and the largest relative difference of
# their weights, from child processes. `Rscript bench/bench-sampler.R double`.
double_table <- function() {
  code <- c("suppressPackageStartupMessages(library(quarvel))",
            "cases <- list('5 x 5, margins 1e6' = list(rep(1000000L, 5), 4L),",
            "  '20 x 20, margins 100' = list(rep(100L, 20), 10L),",
            "  '10 x 10, margins 1,000' = list(rep(1000L, 10), 10L))",
            "out <- lapply(cases, function(m) { set.seed(7); sample_sis_good_tables(m[[1]], m[[1]], m[[2]], 0L) })",
            "saveRDS(out, commandArgs(TRUE)[1])")
  script <- tempfile(fileext = ".R"); writeLines(code, script)
  got <- lapply(c(x87 = ".lib", double = ".lib-double"), function(lib) {
    f <- tempfile(fileext = ".rds")
    system2("Rscript", c(script, f), env = paste0("R_LIBS=", normalizePath(lib)))
    readRDS(f)
  })
  cat("\n| margins | same tables | largest relative difference of the weights |\n|---|---|---|\n")
  for (n in names(got$x87))
    cat(sprintf("| %s | %s | %.2g |\n", n, identical(got$x87[[n]]$tables, got$double[[n]]$tables),
                max(abs(got$double[[n]]$weights / got$x87[[n]]$weights - 1))))
}
if (identical(commandArgs(TRUE), "double")) {
  double_table()
  quit(save = "no")
}

# Cells drawn from closed-form sums (`Rscript bench/bench-sampler.R cellsums`):
# milliseconds per table of sample_tables(proposal = "cells") with this
# package (.lib) and with the pinned 6ca895e (installed from `git archive`),
# beside r2dtable, each from a child R process: the median of three timed
# calls (one call for the pinned 2 x 2 at 1e9, about a minute per table, and
# for r2dtable there).
cellsum_table <- function() {
  source("bench/common.R")
  base <- "6ca895e"
  libs <- c(new = normalizePath(".lib"), base = install_commit(base))
  per_table <- function(lib, margins, code, n, reps = 3) {
    script <- tempfile(fileext = ".R")
    writeLines(c("suppressPackageStartupMessages(library(quarvel))", margins, "set.seed(1)",
                 sprintf("t <- replicate(%d, system.time({%s})[['elapsed']])", reps, code),
                 "cat(median(t))"), script)
    out <- system2("Rscript", script, stdout = TRUE, stderr = FALSE, env = paste0("R_LIBS=", lib))
    as.numeric(tail(out, 1)) * 1000 / n
  }
  cases <- list(
    list("10 x 10, margins 1,000", "r <- rep(1000L, 10); cc <- r", 200, 200, 20000),
    list("10 x 10, margins 10,000", "r <- rep(10000L, 10); cc <- r", 20, 20, 5000),
    list("5 x 5, margins 1e6", "r <- rep(1000000L, 5); cc <- r", 200, 5, 2000),
    list("2 x 2, margins 1e9", "r <- c(1e9L, 1e9L); cc <- r", 2000, 1, 20))
  fmt <- function(x) formatC(x, digits = 3, format = "g")
  cat("\n| table | new, ms | at", base, "ms | r2dtable, ms | new / r2dtable | at", base, "/ new |\n")
  cat("|---|---|---|---|---|---|\n")
  for (k in cases) {
    draw <- function(n) sprintf("sample_tables(r, cc, samples = %d, proposal = 'cells')", n)
    t_new <- per_table(libs[["new"]], k[[2]], draw(k[[3]]), k[[3]])
    t_base <- per_table(libs[["base"]], k[[2]], draw(k[[4]]), k[[4]], reps = if (k[[4]] == 1) 1 else 3)
    # r2dtable tabulates log factorials up to the total: 16 GB at 2e9, so one call
    t_r2d <- per_table(libs[["new"]], k[[2]], sprintf("r2dtable(%d, r, cc)", k[[5]]), k[[5]],
                       reps = if (k[[5]] <= 20) 1 else 3)
    cat(sprintf("| %s | %s | %s | %s | %s | %s |\n", k[[1]], fmt(t_new), fmt(t_base), fmt(t_r2d),
                fmt(t_new / t_r2d), fmt(t_base / t_new)))
  }
}
if (identical(commandArgs(TRUE), "cellsums")) {
  cellsum_table()
  quit(save = "no")
}

# Cells weighed in double (`Rscript bench/bench-sampler.R quick`): milliseconds
# per table of sample_tables(proposal = "cells") with this package as built
# (.lib), the kernel under another policy of cell strategies (compiled from
# src/ with the sampler's test wrapper, whose draw_tables() takes the policy:
# mode 0 the extended visit alone, 3 no closed-form sums in double), the pinned `base`
# (installed from `git archive`) and r2dtable, each from a child R process:
# the median of three timed calls, in elapsed and in CPU time (user +
# system), the CPU time being what the load of a shared machine leaves alone.
# `... sums` compares the sums in double with the code before them (59a921f).
# The test wrapper compiled once into a cache, and the policy of `mode`.
policy_setup <- function(mode) {
  cache <- file.path(tempdir(), "quarvel-bench-wrapper")
  c(sprintf("Sys.setenv(PKG_CPPFLAGS = '-I%s -I%s')", normalizePath("src"),
            normalizePath("tests/testthat/native")),
    sprintf("Rcpp::sourceCpp('tests/testthat/native/wrap_sampling.cpp', cacheDir = '%s')", cache),
    if (mode == 0) "policy <- list(double_sums = FALSE, quick_visit = FALSE)"
    else "policy <- list(double_sums = FALSE)")
}

quick_table <- function(base = "dba249d", mode = 0, mode_name = "extended visit alone",
                        extra = list()) {
  source("bench/common.R")
  libs <- c(new = normalizePath(".lib"), base = install_commit(base))
  per_table <- function(lib, setup, code, n) {
    script <- tempfile(fileext = ".R")
    writeLines(c("suppressPackageStartupMessages(library(quarvel))", setup, "set.seed(1)",
                 sprintf("t <- replicate(3, system.time({%s}))", code),
                 "cat(median(t['elapsed', ]), median(t['user.self', ] + t['sys.self', ]))"), script)
    out <- system2("Rscript", script, stdout = TRUE, stderr = FALSE, env = paste0("R_LIBS=", lib))
    as.numeric(strsplit(tail(out, 1), " ")[[1]]) * 1000 / n
  }
  hair <- margin.table(HairEyeColor, c(1, 2))
  cases <- c(list(
    list("10 x 10, margins 1,000", "r <- rep(1000L, 10); cc <- r", 2000, 20000),
    list("10 x 10, margins 10,000", "r <- rep(10000L, 10); cc <- r", 200, 5000),
    list("20 x 20, margins 100", "r <- rep(100L, 20); cc <- r", 1000, 20000),
    list("Diaconis-Gangolli 5 x 3", "r <- c(10, 62, 13, 11, 39); cc <- c(65, 25, 45)", 20000, 20000),
    list("hair/eye 4 x 4", sprintf("r <- c(%s); cc <- c(%s)", toString(rowSums(hair)),
                                   toString(colSums(hair))), 20000, 20000),
    list("Holmes-Jones 5 x 4", "r <- c(9, 49, 182, 478, 551); cc <- c(9, 309, 355, 596)", 20000, 20000),
    list("5 x 5, margins 1e6", "r <- rep(1000000L, 5); cc <- r", 200, 2000)), extra)
  fmt <- function(x) formatC(x, digits = 3, format = "g")
  cat("\n| table | new, ms (CPU) |", mode_name, "| at", base, "| r2dtable | new / r2dtable (CPU) | at",
      base, "/ new (CPU) |\n")
  cat("|---|---|---|---|---|---|---|\n")
  for (k in cases) {
    draw <- sprintf("sample_tables(r, cc, samples = %d, proposal = 'cells')", k[[3]])
    t_new <- per_table(libs[["new"]], k[[2]], draw, k[[3]])
    t_mode <- per_table(libs[["new"]], c(k[[2]], policy_setup(mode)),
                        sprintf("draw_tables(r, cc, %d, policy)", k[[3]]), k[[3]])
    t_base <- per_table(libs[["base"]], k[[2]], draw, k[[3]])
    t_r2d <- per_table(libs[["new"]], k[[2]], sprintf("r2dtable(%d, r, cc)", k[[4]]), k[[4]])
    two <- function(t) sprintf("%s (%s)", fmt(t[1]), fmt(t[2]))
    cat(sprintf("| %s | %s | %s | %s | %s | %s | %s |\n", k[[1]], two(t_new), two(t_mode), two(t_base),
                two(t_r2d), two(t_new / t_r2d), two(t_base / t_new)))
  }
}
if (identical(commandArgs(TRUE), "quick")) {
  quick_table()
  quit(save = "no")
}
if (identical(commandArgs(TRUE), "sums")) {
  quick_table("59a921f", 3, "no sums in double (mode 3)", list(
    list("3 x 3, margins 1e5", "r <- rep(100000L, 3); cc <- r", 200, 2000),
    list("5 x 5, margins 1e5", "r <- rep(100000L, 5); cc <- r", 200, 2000),
    list("2 x 3, margins 3e5 to 6e5", "r <- c(600000L, 450000L); cc <- c(350000L, 400000L, 300000L)",
         200, 2000)))
  quit(save = "no")
}

base_commit <- "66c57ed"
libs <- c(new = ".lib", double = ".lib-double", base = ".lib-base")
if (!dir.exists(libs[["base"]])) {
  src <- file.path(tempdir(), "quarvel-base")
  dir.create(src)
  system(sprintf("git archive %s | tar -x -C %s", base_commit, src))
  dir.create(libs[["base"]])
  system2("R", c("CMD", "INSTALL", "--no-multiarch", paste0("--library=", libs[["base"]]), src))
}
have <- vapply(libs, function(l) file.exists(file.path(l, "quarvel")), NA)

# Seconds for `code` in a fresh R with `lib` first on the library path: the
# median of three runs of `code` after `setup`.
timed <- function(lib, setup, code) {
  script <- tempfile(fileext = ".R")
  writeLines(c("suppressPackageStartupMessages(library(quarvel))", setup,
               sprintf("t <- replicate(3, system.time({%s})[['elapsed']])", code),
               "cat(median(t))"), script)
  out <- system2("Rscript", script, stdout = TRUE, stderr = FALSE,
                 env = paste0("R_LIBS=", normalizePath(lib)))
  as.numeric(tail(out, 1))
}
fmt <- function(x) ifelse(is.na(x), "-", formatC(x, digits = 3, format = "g"))
row <- function(...) cat(paste0("| ", paste(..., sep = " | "), " |\n"))

cat("\nTime per table (ms); calls of 20,000 / 2,000 / 200 tables at margins 10 / 1,000 / 10,000:\n\n")
row("case", "new", "double build", paste("at", base_commit), "r2dtable", "new / r2dtable")
row("---", "---", "---", "---", "---", "---")
for (m in c(10, 1000, 10000)) for (size in c(5, 10)) {
  n <- 2e6 / m / (if (m == 10) 10 else 1)
  setup <- sprintf("m <- rep(%dL, %d); set.seed(1)", m, size)
  draw <- sprintf("sample_sis_good_tables(m, m, %dL, 0L)", as.integer(n))
  t <- vapply(names(libs), function(l) if (have[[l]]) timed(libs[[l]], setup, draw) * 1000 / n else NA, 0)
  r2d <- timed(".lib", setup, sprintf("r2dtable(%d, m, m)", as.integer(n * 20))) * 1000 / (n * 20)
  row(sprintf("%d x %d, margins %s", size, size, format(m, big.mark = ",")), fmt(t[["new"]]),
      fmt(t[["double"]]), fmt(t[["base"]]), fmt(r2d), fmt(t[["new"]] / r2d))
}

cat("\nOne pass against two (seconds per call):\n\n")
row("call", "new", paste("at", base_commit), "ratio")
row("---", "---", "---", "---")
x3 <- "x <- matrix(c(12L, 5L, 9L, 7L, 11L, 6L, 4L, 8L, 10L), 3)"
passes <- list(
  c("sample_tables, 10 x 10 margins 1,000, 2,000 tables", "m <- rep(1000, 10); set.seed(1)",
    "sample_tables(m, m, samples = 2000)"),
  c("sample_tables, 3 x 3, 100,000 tables", paste(x3, "; set.seed(1)"),
    "sample_tables(rowSums(x), colSums(x), samples = 1e5)"),
  c("bias_test(method = \"sis\"), 3 x 3, 20,000 samples", paste(x3, "; set.seed(1)"),
    "bias_test(x, c(10L, 12L, 9L), c(0.5, 0.2, 0), method = 'sis', samples = 20000)"))
for (p in passes) {
  a <- timed(libs[["new"]], p[2], p[3])
  b <- if (have[["base"]]) timed(libs[["base"]], p[2], p[3]) else NA
  row(p[1], fmt(a), fmt(b), fmt(b / a))
}

cat("\nExact counts (new; the code at", base_commit, "only estimates):\n\n")
row("table", "count", "exact, s", "sis 10,000 samples, s (new)", "CV2")
row("---", "---", "---", "---", "---")
hair <- "x <- margin.table(HairEyeColor, c(1, 2)); r <- rowSums(x); cc <- colSums(x)"
classic <- list(
  c("Diaconis-Gangolli 5 x 3", "r <- c(10, 62, 13, 11, 39); cc <- c(65, 25, 45)"),
  c("hair/eye 4 x 4", hair),
  c("Holmes-Jones 5 x 4", "r <- c(9, 49, 182, 478, 551); cc <- c(9, 309, 355, 596)"))
for (k in classic) {
  count <- local({ eval(parse(text = k[2])); count_tables(r, cc, method = "exact")$count })
  te <- timed(libs[["new"]], k[2], "count_tables(r, cc, method = 'exact')")
  ts <- timed(libs[["new"]], paste(k[2], "; set.seed(1)"), "count_tables(r, cc, samples = 10000)")
  cv2 <- local({ eval(parse(text = k[2])); set.seed(1); count_tables(r, cc, samples = 10000)$cv2 })
  row(k[1], count, fmt(te), fmt(ts), fmt(cv2))
}

cat("\nAnswer to a 0.5 s time limit (elapsed seconds until the call returns):\n\n")
row("call", "new", paste("at", base_commit))
row("---", "---", "---")
limit <- function(call) sprintf(
  "setTimeLimit(elapsed = 0.5, transient = TRUE); try(%s, silent = TRUE); setTimeLimit()", call)
for (call in c("sample_sis_good_tables(c(2L, 1L), c(2L, 1L), 1e7L, 0L)",
               "sample_tables(c(2, 1), c(2, 1), samples = 1e7)",
               "estimate_tables_good_cpp(c(2L, 1L), c(2L, 1L), 1e8L, 0L)")) {
  a <- timed(libs[["new"]], "", limit(call))
  b <- if (have[["base"]]) timed(libs[["base"]], "", limit(call)) else NA
  row(sprintf("`%s`", call), fmt(a), fmt(b))
}

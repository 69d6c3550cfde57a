# The engine with many distinct log-odds (one class per group), against the
# library as it was before its partial products were scaled and cut: that
# library overflowed to Inf from about two thousand classes, and its work
# grew with the sum of the classes' widths. The earlier library is built from
# `git archive` of BENCH_MANY_BASE (default d78544f) into a temporary library
# and called in a child process, so both are measured in one run.
local({
  base <- Sys.getenv("BENCH_MANY_BASE", "d78544f")
  lib <- file.path(tempdir(), "quarvel-many-base")
  src <- file.path(tempdir(), "quarvel-many-base-src")
  dir.create(lib, showWarnings = FALSE); dir.create(src, showWarnings = FALSE)
  built <- system(sprintf("git archive %s | tar -x -C %s", base, shQuote(src))) == 0 &&
    system(sprintf("R CMD INSTALL --no-multiarch --library=%s %s > %s 2>&1", shQuote(lib),
                   shQuote(src), shQuote(file.path(tempdir(), "many-base.log")))) == 0
  call_for <- function(k) sprintf(
    "{set.seed(1); lo <- rnorm(%d); log_normalizing_constant(rep(3, %d), %d, lo)}", k, k, round(1.25 * k))
  # value and median seconds of three calls, in this process or in a child of the base library
  here <- function(k) {
    expr <- parse(text = call_for(k))
    v <- eval(expr)
    t <- replicate(3, system.time(eval(expr))[["elapsed"]])
    c(v, stats::median(t))
  }
  there <- function(k) {
    if (!built) return(c(NA, NA))
    script <- tempfile(fileext = ".R")
    writeLines(c(sprintf("suppressMessages(library(quarvel, lib.loc = %s))", deparse(lib)),
                 sprintf("v <- %s", call_for(k)),
                 sprintf("t <- replicate(3, system.time(%s)[['elapsed']])", call_for(k)),
                 "cat(sprintf('%.17g %.4f', v, median(t)))"), script)
    as.numeric(strsplit(utils::tail(system2("Rscript", script, stdout = TRUE), 1), " ")[[1]])
  }
  rows <- lapply(c(50, 500, 2000, 5000, 20000), function(k) {
    a <- there(k); b <- here(k)
    data.frame(classes = k, base_value = format(a[1], digits = 15), base_s = a[2],
               value = format(b[1], digits = 15), s = b[2])
  })
  print(do.call(rbind, rows), row.names = FALSE)
})

# What the benchmarks that compare against a pinned commit share: a median
# timer and the installer of the pinned library. Sourced by those scripts
# (run from the project root); not a benchmark itself.

# Median milliseconds per call of `expr` over `reps` samples; each sample
# repeats the call until 20 ms have passed (the timer's resolution is a
# millisecond, many calls far below it). clock = "cpu" counts the process's
# own CPU time (user and system) instead of the elapsed time: on a machine
# that other jobs load, that is the cost of the call itself.
median_ms <- function(expr, reps = 5, clock = c("elapsed", "cpu")) {
  expr <- substitute(expr)
  env <- parent.frame()
  clock <- match.arg(clock)
  now <- if (clock == "elapsed") function() proc.time()[["elapsed"]]
         else function() sum(proc.time()[c("user.self", "sys.self")])
  one <- function() {
    k <- 0; t0 <- now()
    repeat {
      eval(expr, env); k <- k + 1
      dt <- now() - t0
      if (dt >= 0.02) return(dt / k)
    }
  }
  stats::median(vapply(seq_len(reps), function(i) one(), 0)) * 1e3
}

# The library of a pinned commit, installed from `git archive` into the
# session's temporary directory (NULL when that fails). Current main is never
# the baseline: it would time the code against itself.
install_commit <- function(rev) {
  lib <- file.path(tempdir(), paste0("quarvel-", rev))
  src <- file.path(tempdir(), paste0("quarvel-", rev, "-src"))
  dir.create(lib, showWarnings = FALSE)
  dir.create(src, showWarnings = FALSE)
  ok <- system(sprintf("git archive %s | tar -x -C %s", rev, shQuote(src))) == 0 &&
    system(sprintf("R CMD INSTALL --no-multiarch --library=%s %s > %s 2>&1", shQuote(lib),
                   shQuote(src), shQuote(file.path(tempdir(), paste0(rev, "-install.log"))))) == 0
  if (ok) lib else NULL
}

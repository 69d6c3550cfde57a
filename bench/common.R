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

# The library of a commit for the scripts that compare two builds in child
# processes (bench-identical.R, bench-layout.R): built from `git archive` into
# .bench-cache/ under the project root `root`, kept by the commit's full
# hash so that later runs reuse it.
commit_library <- function(rev, root = ".") {
  cache <- file.path(normalizePath(root), ".bench-cache")
  dir.create(cache, showWarnings = FALSE)
  sha <- system2("git", c("-C", shQuote(root), "rev-parse", "--verify", paste0(rev, "^{commit}")),
                 stdout = TRUE)
  lib <- file.path(cache, paste0("lib-", sha))
  if (file.exists(file.path(lib, "quarvel", "DESCRIPTION"))) return(lib)
  src <- file.path(cache, paste0("src-", sha))
  unlink(c(src, lib), recursive = TRUE)
  dir.create(src); dir.create(lib)
  log <- file.path(cache, paste0("install-", sha, ".log"))
  cat("building", rev, "into", lib, "\n")
  ok <- system(sprintf("git -C %s archive %s | tar -x -C %s", shQuote(root), sha, shQuote(src))) == 0 &&
    system(sprintf("MAKEFLAGS=-j2 nice -n 10 R CMD INSTALL --no-multiarch --library=%s %s > %s 2>&1",
                   shQuote(lib), shQuote(src), shQuote(log))) == 0
  unlink(src, recursive = TRUE)
  if (!ok) { unlink(lib, recursive = TRUE); stop("could not build ", rev, ": see ", log) }
  lib
}

# The library to compare with the pinned one: "." is the working tree's .lib
# (rebuilt by `make build` unless it is newer than every file of src/ and R/),
# a directory holding an installed quarvel is taken as it is, anything else is
# a commit for commit_library().
current_library <- function(what = ".", root = ".") {
  root <- normalizePath(root)
  if (what == ".") {
    lib <- file.path(root, ".lib")
    so <- file.path(lib, "quarvel", "libs", "quarvel.so")
    sources <- list.files(file.path(root, c("src", "R")), full.names = TRUE)
    fresh <- file.exists(so) && all(file.mtime(sources) <= file.mtime(so))
    if (!fresh && system(sprintf("make -C %s --no-print-directory build", shQuote(root))) != 0)
      stop("make build failed")
    return(lib)
  }
  if (file.exists(file.path(what, "quarvel", "DESCRIPTION"))) return(normalizePath(what))
  commit_library(what, root)
}

# Loads quarvel from `lib` alone (in a child process of one of those scripts).
load_quarvel_from <- function(lib) {
  .libPaths(c(lib, .libPaths()))
  suppressPackageStartupMessages(library(quarvel, lib.loc = lib))
  stopifnot(normalizePath(dirname(find.package("quarvel"))) == normalizePath(lib))
}

# The value of `--name=value` among the script's arguments, else `default`.
script_arg <- function(name, default, args = commandArgs(trailingOnly = TRUE)) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[[1]]) else default
}

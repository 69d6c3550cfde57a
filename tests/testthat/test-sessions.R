# What one call leaves to the next: a call that is interrupted, stopped by a
# limit or refused leaves the session as a fresh one (the future plan, the
# generator, the package's state), and a limit or an interrupt reaches the
# caller as R raised it, wherever it falls. Interrupts come from the
# library's poll limit (helper-interrupts.R), never from the clock.

# A sampled count for a fixed seed: what a fresh session answers.
fresh_count <- function() {
  set.seed(5)
  count_tables(c(3, 2), c(2, 2, 1), samples = 2000, method = "sis", proposal = "cells")$log_estimate
}

test_that("a call after an interrupted or refused one with workers behaves as in a fresh session", {
  skip_if_not_installed("future.apply")
  reference <- fresh_count()
  # the count of 5 tables (test-count-exact.R) is what the estimate is near
  expect_equal(exp(reference), 5, tolerance = 0.1)
  plan_before <- class(future::plan())
  connections_before <- nrow(showConnections())
  # workers = 1e6 set a plan that could not start, and every later sampled
  # call failed with "Cannot create 1000000 parallel PSOCK nodes"
  expect_error(count_tables(c(3, 2), c(2, 2, 1), samples = 100, workers = 1e6),
               "'workers' must be one whole number between 1 and 125", fixed = TRUE)
  expect_identical(class(future::plan()), plan_before)
  expect_identical(fresh_count(), reference)
  # an interrupt once the two workers have started (the chunk runner's first
  # check) used to leave the multisession plan set; the plan is restored
  stopped <- under_poll_limit(function()
    count_tables(c(3, 2), c(2, 2, 1), samples = 2000, method = "sis", proposal = "cells", workers = 2), k = 1)
  expect_identical(stopped, poll_limit_text)
  expect_identical(class(future::plan()), plan_before)
  expect_identical(future::nbrOfWorkers(), 1L)
  # and its workers' connections are closed
  expect_identical(nrow(showConnections()), connections_before)
  expect_identical(fresh_count(), reference)
  # and when it is not interrupted, two workers give the fresh session's draws
  set.seed(5)
  two <- count_tables(c(3, 2), c(2, 2, 1), samples = 2000, method = "sis", proposal = "cells", workers = 2)
  expect_identical(two$log_estimate, reference)
  expect_identical(class(future::plan()), plan_before)
  expect_identical(nrow(showConnections()), connections_before)
})

test_that("a plan that fails to start leaves the session's plan in place", {
  skip_if_not_installed("future.apply")
  plan_before <- class(future::plan())
  draw <- function(size) stats::runif(size)
  # past the bound: refused before the plan is touched
  expect_error(run_in_chunks(3000, draw, workers = 126), "'workers' must be one whole number between 1 and 125",
               fixed = TRUE)
  # a failure while the plan is in use, after it was changed
  expect_error(run_in_chunks(3000, function(size) stop("drawing failed"), workers = 1), "drawing failed",
               fixed = TRUE)
  expect_identical(class(future::plan()), plan_before)
  set.seed(3); after <- run_in_chunks(3000, draw, parallel = FALSE)
  set.seed(3); expect_identical(run_in_chunks(3000, draw), after)
  # chunks that fail on two workers leave a future unread; the next call's
  # workers, on the same port and connection numbers, were taken for the
  # same cluster and failed on it ("object of type 'closure' is not
  # subsettable")
  expect_error(run_in_chunks(3000, function(size) stop("drawing failed"), workers = 2), "drawing failed",
               fixed = TRUE)
  expect_identical(class(future::plan()), plan_before)
  set.seed(3); expect_identical(run_in_chunks(3000, draw, workers = 2), after)
})

# Installs into a temporary library a package named `name` whose loading
# fails, as a time limit that passes while it loads makes it fail.
failing_package <- function(name, lib) {
  src <- file.path(tempfile("pkg-"), name)
  dir.create(file.path(src, "R"), recursive = TRUE)
  writeLines(c(paste("Package:", name), "Version: 0.0.1", "Title: Fails to Load",
               "Description: Fails to load.", "License: GPL-2", "Authors@R: person('A', 'B', role = c('aut', 'cre'), email = 'a@b.c')"),
             file.path(src, "DESCRIPTION"))
  writeLines(sprintf(".onLoad <- function(lib, pkg) stop('%s failed to load')", name),
             file.path(src, "R", "zzz.R"))
  writeLines("", file.path(src, "NAMESPACE"))
  out <- system2(file.path(R.home("bin"), "R"), c("CMD", "INSTALL", "--no-test-load", paste0("--library=", shQuote(lib)),
                                                 shQuote(src)), stdout = TRUE, stderr = TRUE)
  if (!dir.exists(file.path(lib, name))) stop("could not install the failing package: ", paste(out, collapse = "\n"))
  invisible(out)
}

test_that("an error while an optional package loads reaches the caller", {
  # requireNamespace() caught the error of a time limit that passed while
  # future.apply or progressr loaded, answered FALSE, and the call ran on
  # with no limit (160 s under a 0.2 s limit). Loaded outside any handler,
  # the failure of the load is the failure of the call. Each case runs in a
  # fresh R whose library path puts the failing package first.
  skip_if_not_installed("future.apply")
  skip_if_not_installed("progressr")
  quarvel_lib <- dirname(find.package("quarvel"))
  for (name in c("future.apply", "progressr")) {
    lib <- tempfile("lib-")
    dir.create(lib)
    failing_package(name, lib)
    script <- tempfile(fileext = ".R")
    writeLines(c(sprintf(".libPaths(c(%s, %s, .libPaths()))", deparse(lib), deparse(quarvel_lib)),
                 "library(quarvel)",
                 "r <- tryCatch(count_tables(c(3, 2), c(2, 2, 1), samples = 100, method = 'sis'),",
                 "              error = conditionMessage)",
                 "cat(if (is.character(r)) r else 'returned', '\\n')"), script)
    out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE, stderr = FALSE)
    expect_match(paste(out, collapse = " "), sprintf("%s failed to load", name), fixed = TRUE, info = name)
    unlink(lib, recursive = TRUE)
  }
})

test_that("a limit that future reports as its own error reaches the caller as R's", {
  # future caught the limit while the session waited for its workers and
  # raised "MultisessionFuture ... failed to receive results ... The reason
  # reported was 'reached elapsed time limit'" instead
  skip_if_not_installed("future")
  wrapped <- future::FutureError(paste("MultisessionFuture (future_lapply-2) failed to receive results from",
                                       "cluster RichSOCKnode #2. The reason reported was",
                                       "'reached elapsed time limit'. Post-mortem diagnostic: ..."))
  e <- tryCatch(relay_limits(stop(wrapped)), error = identity)
  expect_identical(class(e), c("simpleError", "error", "condition"))
  expect_identical(conditionMessage(e), "reached elapsed time limit")
  # the globals' lookup puts its words before R's (seen under a 5.9 s limit
  # on a call with two workers)
  looked_up <- simpleError(paste("Identified global objects via static code inspection (function(size)",
                                 "draw(size)). reached CPU time limit"))
  e <- tryCatch(relay_limits(stop(looked_up)), error = identity)
  expect_identical(class(e), c("simpleError", "error", "condition"))
  expect_identical(conditionMessage(e), "reached CPU time limit")
  # R's own goes on as it came
  own <- simpleError("reached session elapsed time limit")
  expect_identical(tryCatch(relay_limits(stop(own)), error = identity), own)
  # any other failure of future goes on as it came
  other <- future::FutureError("worker 1 died")
  expect_identical(tryCatch(relay_limits(stop(other)), error = identity), other)
  expect_identical(relay_limits(1 + 1), 2)
})

# Puts `startup` in place of the package's start of local workers while
# `code` runs.
with_worker_startup <- function(startup, code) {
  ns <- asNamespace("quarvel")
  real <- get("start_workers", envir = ns)
  unlockBinding("start_workers", ns)
  assign("start_workers", startup, envir = ns)
  on.exit({
    assign("start_workers", real, envir = ns)
    lockBinding("start_workers", ns)
  })
  code
}

test_that("a limit or an interrupt while the workers start reaches the caller as R's", {
  # parallelly's start-up caught the error of a time limit in a handler of
  # its own and the call ran on with no limit (7 s under a 0.05 s limit);
  # future's test of a new plan reports a limit as its own error. Stand-ins
  # start one worker, change the plan as the start-up does, then fail as a
  # limit or an interrupt makes the start-up fail: the caller sees R's own
  # condition, the session's plan is back and the worker's connection closed.
  skip_if_not_installed("future.apply")
  plan_before <- class(future::plan())
  connections_before <- nrow(showConnections())
  reference <- fresh_count()
  limit_text <- gettext("reached elapsed time limit", domain = "R")
  wrapped <- future::FutureError(paste0(
    "Initialization of plan() failed, because the test future used for validation failed. ",
    "The reason was: ClusterFuture (future-plan-test) failed to receive results from cluster ",
    "SOCK0node #1. The reason reported was '", limit_text, "'. Post-mortem diagnostic: ..."))
  interrupt <- structure(class = c("interrupt", "condition"), list(message = "", call = NULL))
  stand_in <- function(condition) function(workers, saved) {
    saved$cluster <- parallel::makePSOCKcluster(1L, setup_strategy = "sequential")
    future::plan(future::sequential, label = "started")
    stop(condition)
  }
  calls <- list(
    chunks = function() run_in_chunks(3000, stats::runif, workers = 2),
    count = function() count_tables(c(3, 2), c(2, 2, 1), samples = 2000, method = "sis", workers = 2),
    # the sampled test sets the plan once for all its rounds
    test = function() bias_test(matrix(c(3, 1, 2, 4), 2), c(2, 3), log_odds = c(1, 0), method = "montecarlo",
                                samples = 2000, workers = 2))
  for (what in names(calls)) {
    got <- with_worker_startup(stand_in(wrapped), tryCatch(calls[[what]](), condition = identity))
    expect_identical(class(got), c("simpleError", "error", "condition"), info = what)
    expect_identical(conditionMessage(got), limit_text, info = what)
    expect_identical(class(future::plan()), plan_before, info = what)
    expect_identical(nrow(showConnections()), connections_before, info = what)
    got <- with_worker_startup(stand_in(interrupt), tryCatch(calls[[what]](), interrupt = function(e) "interrupted"))
    expect_identical(got, "interrupted", info = what)
    expect_identical(class(future::plan()), plan_before, info = what)
    expect_identical(nrow(showConnections()), connections_before, info = what)
  }
  expect_identical(fresh_count(), reference)
})

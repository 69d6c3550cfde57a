# Runs one batch of fuzzed calls of one routine in this process and writes a
# line per call: "S i" when the call starts, then "R i kind warnings elapsed
# message". A crash leaves a start line without its result; the driver sees it.
# Usage: Rscript worker.R <fuzz dir> <routine> <first> <count> <seed> <time limit> <out>
a <- commandArgs(trailingOnly = TRUE)
source(file.path(a[1], "generators.R"))
routine <- a[2]; first <- as.integer(a[3]); count <- as.integer(a[4])
seed <- as.numeric(a[5]); time_limit <- as.numeric(a[6])
suppressPackageStartupMessages(library(quarvel))
info <- registered_routines()[[routine]]
front <- !is.null(info$fun)
test_hook <- get(".test_hook", envir = asNamespace("quarvel"))
set_poll_limit <- function(k) test_hook("poll_limit", k)
con <- file(a[7], open = "w")
writeLines(paste("P", Sys.getpid()), con); flush(con)
# the session as it starts (with its output open), against which each
# front-end call is judged
fresh <- if (front) front_state()

# Rcpp's conversion errors name no argument: the first 32 routines keep
# them, as their callers rely on; the routines added since read their
# arguments with checks that name them.
original <- !front && routine %in% names(registered_routines())[seq_len(n_original_routines)]
bad_text <- function(msg) {
  !nzchar(trimws(msg)) ||
    grepl("unknown reason|bad_alloc|bad_array_new_length|^(std::|vector::|basic_string)|_M_", msg) ||
    (!original && grepl("^Not compatible with requested type|^Expecting a single value", msg))
}
clean <- function(msg) substr(gsub("[\t\r\n]+", " ", msg), 1, 300)

for (i in seq.int(first, length.out = count)) {
  call <- make_call(routine, info$arg_names, seed, i)
  writeLines(paste("S", i), con); flush(con)
  warns <- character()
  t0 <- proc.time()[["elapsed"]]
  # The limit can pass while a handler below runs, before it clears the
  # limit: R then raises its error from the handler. R clears the limit as it
  # raises that error, so the outer handler sees it and calls it a timeout.
  out <- tryCatch(
    tryCatch(withCallingHandlers({
        if (!is.null(call$poll)) set_poll_limit(call$poll)
        setTimeLimit(elapsed = time_limit, transient = TRUE)
        value <- if (front) do.call(getExportedValue("quarvel", info$fun), call$args)
                 else do.call(.Call, c(list(info$symbol), unname(call$args)))
        setTimeLimit()
        list(kind = "returned", value = value)
      }, warning = function(w) {
        warns <<- c(warns, conditionMessage(w))
        invokeRestart("muffleWarning")
      }),
      interrupt = function(e) { setTimeLimit(); list(kind = "timeout") },
      error = function(e) {
        setTimeLimit()
        msg <- conditionMessage(e)
        if (grepl("reached (elapsed|CPU) time limit", msg)) list(kind = "timeout")
        else list(kind = "error", msg = msg)
      }),
    error = function(e) {
      setTimeLimit()
      if (grepl("reached (elapsed|CPU) time limit", conditionMessage(e))) list(kind = "timeout")
      else stop(e)
    })
  elapsed <- proc.time()[["elapsed"]] - t0
  set_poll_limit(0)
  kind <- out$kind; msg <- if (is.null(out$msg)) "" else out$msg
  if (kind == "error" && identical(msg, "stopped by the poll limit")) kind <- "stopped"
  if (kind == "error" && bad_text(msg)) { kind <- "bad_error"; msg <- paste("error text says nothing:", msg) }
  if (any(vapply(warns, bad_text, TRUE))) { kind <- "bad_error"; msg <- paste("warning text says nothing:", warns[1]) }
  if (kind == "returned" && call$valid) {
    problem <- if (front) check_front(out$value) else fuzz_recipes[[routine]]$check(out$value)
    if (!is.null(problem)) { kind <- "nonfinite"; msg <- problem }
  }
  # whatever the call did (returned, failed, stopped, timed out), the next
  # one must find the session as a fresh one
  if (front) {
    now <- tryCatch(front_state(), error = function(e) list(error = conditionMessage(e)))
    differ <- names(fresh)[!vapply(names(fresh), function(f) identical(now[[f]], fresh[[f]]), TRUE)]
    if (length(differ)) {
      kind <- "state"
      msg <- paste("the session differs from a fresh one after this call:", paste(differ, collapse = ", "),
                   if (!is.null(now$error)) now$error else "")
      fresh <- now  # judge the next call against what it found
      if (!is.null(now$error)) fresh <- front_state()
    }
  }
  writeLines(sprintf("R %d %s %d %.3f %s", i, kind, length(warns), elapsed, clean(msg)), con)
  flush(con)
}
close(con)

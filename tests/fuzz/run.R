# Fuzz harness: calls every registered .Call routine of quarvel many times
# with hostile and valid arguments, each call under setTimeLimit, in child R
# processes so that a crash is seen and located. Fails (exit status 1) on a
# crash or sanitizer report, a hang (a call that outlives its time limit by
# more than the grace), a non-finite result from valid arguments, an error
# or warning whose text says nothing about what is wrong, or (for the
# exported front-end functions, fuzzed alongside) a session left different
# from a fresh one by a call that returned, failed, timed out or was stopped.
#
# A busy machine delays every answer, so by default only a call that has not
# answered --grace (30) seconds after its limit is a hang; calls that answered
# more than --slow (3) seconds late are listed as figures. --strict=1 makes
# those slow answers failures too: the latency check of `make sanitize`, for a
# quiet machine.
#
# Usage: Rscript tests/fuzz/run.R [--calls=20000] [--seed=1] [--jobs=2]
#          [--time-limit=0.5] [--grace=30] [--slow=3] [--strict=0]
#          [--batch=1000] [--routines=REGEX] [--memory-mb=4096] [--front-share=0.1]
# Each worker's address space is capped at --memory-mb (under ASan, which
# reserves a huge shadow, its max_allocation_size_mb option does that job), so
# that a request for a billion tables fails as on a smaller machine instead of
# filling this one.
# --calls is the total, shared equally by the selected native routines
# after the front-end functions have taken --front-share of it. The same
# seed gives the same calls; a failure is printed with its seed and index and
# rerun alone with --routines=^name$ --first=index --calls=1.
opt <- list(calls = 20000, seed = 1, jobs = 2, time_limit = 0.5, grace = 30, slow = 3, strict = 0,
            batch = 1000, front_share = 0.1,
            routines = ".", first = 1, memory_mb = 4096)
for (a in commandArgs(trailingOnly = TRUE)) {
  kv <- regmatches(a, regexec("^--([a-z-]+)=(.*)$", a))[[1]]
  key <- gsub("-", "_", kv[2])
  if (length(kv) != 3 || !key %in% names(opt)) stop("fuzz: unknown option ", a, call. = FALSE)
  opt[[key]] <- if (key == "routines") kv[3] else as.numeric(kv[3])
}
here <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))))
source(file.path(here, "generators.R"))
suppressPackageStartupMessages(library(quarvel))
routines <- registered_routines()
check_recipes(routines)
names_run <- grep(opt$routines, names(routines), value = TRUE)
if (!length(names_run)) stop("fuzz: no routine matches ", opt$routines, call. = FALSE)
# The front-end functions run whole R calls (and a check of the session after
# each), many times slower than a native routine: together they take
# --front-share of the calls, the native routines the rest.
is_front <- names_run %in% names(front_functions)
share <- if (all(is_front) || !any(is_front)) {
  rep(1 / length(names_run), length(names_run))
} else {
  ifelse(is_front, opt$front_share / sum(is_front), (1 - opt$front_share) / sum(!is_front))
}
calls_of <- setNames(pmax(1, ceiling(opt$calls * share)), names_run)
batches <- do.call(rbind, lapply(names_run, function(r) {
  per_routine <- calls_of[[r]]
  starts <- seq(opt$first, by = opt$batch, length.out = ceiling(per_routine / opt$batch))
  data.frame(routine = r, first = starts,
             count = pmin(opt$batch, opt$first + per_routine - starts), stringsAsFactors = FALSE)
}))
rscript <- file.path(R.home("bin"), "Rscript")
# ASan's "failed to allocate" warnings are the refusals that
# max_allocation_size_mb asks for (the caller then sees R's allocation error)
sanitizer_mark <- "ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:"

# Starts a worker for calls first .. last of a routine and watches its output:
# a call that has not finished kill_after seconds after it started is a hang,
# and its worker is killed. Returns the worker's exit status and output lines.
kill_after <- opt$time_limit + opt$grace + 20
run_worker <- function(routine, first, last, out, log) {
  status_file <- tempfile("fuzz-status-")
  on.exit(unlink(status_file))
  cap <- if (grepl("asan", Sys.getenv("LD_PRELOAD"))) "" else sprintf("ulimit -v %d;", opt$memory_mb * 1024)
  cmd <- paste(cap, shQuote(rscript), shQuote(file.path(here, "worker.R")), shQuote(here), routine, first,
               last - first + 1, opt$seed, opt$time_limit, shQuote(out))
  system(sprintf("(%s > %s 2>&1; echo $? > %s) &", cmd, shQuote(log), shQuote(status_file)))
  seen <- -1; changed <- proc.time()[["elapsed"]]; killed <- FALSE
  repeat {
    if (file.exists(status_file) && length(st <- readLines(status_file, warn = FALSE))) break
    Sys.sleep(0.2)
    size <- file.size(out)
    if (!is.na(size) && size != seen) { seen <- size; changed <- proc.time()[["elapsed"]]; next }
    if (!killed && proc.time()[["elapsed"]] - changed > kill_after) {
      pid <- suppressWarnings(as.integer(sub("^P ", "", readLines(out, n = 1, warn = FALSE))))
      if (length(pid) == 1 && !is.na(pid)) tools::pskill(pid, tools::SIGKILL)
      killed <- TRUE
    }
  }
  list(status = if (killed) "killed" else as.integer(st[1]),
       lines = if (file.exists(out)) readLines(out, warn = FALSE) else character())
}

# Runs calls first .. first+count-1 of a routine; after a crash or a killed
# worker, records it against the call that had started and goes on after it.
run_batch <- function(b) {
  rows <- list(); fails <- list()
  first <- b$first; last <- b$first + b$count - 1
  while (first <= last) {
    out <- tempfile("fuzz-out-"); log <- tempfile("fuzz-log-")
    w <- run_worker(b$routine, first, last, out, log)
    lines <- w$lines
    logtext <- if (file.exists(log)) readLines(log, warn = FALSE) else character()
    unlink(c(out, log))
    res <- grep("^R ", lines, value = TRUE)
    if (length(res)) {
      f <- strsplit(res, " ", fixed = TRUE)
      rows[[length(rows) + 1]] <- data.frame(
        i = as.integer(vapply(f, `[`, "", 2)), kind = vapply(f, `[`, "", 3),
        warnings = as.integer(vapply(f, `[`, "", 4)), elapsed = as.numeric(vapply(f, `[`, "", 5)),
        msg = vapply(f, function(x) paste(x[-(1:5)], collapse = " "), ""), stringsAsFactors = FALSE)
    }
    started <- as.integer(sub("^S ", "", grep("^S ", lines, value = TRUE)))
    done <- as.integer(sub("^R ([0-9]+) .*", "\\1", res))
    open_call <- setdiff(started, done)
    san <- grep(sanitizer_mark, logtext)
    if (length(open_call) || length(san) || !identical(w$status, 0L)) {
      at <- if (length(open_call)) open_call[1] else if (length(done)) max(done) else first
      what <- if (identical(w$status, "killed")) sprintf("hang: no return %g s after the call started", kill_after)
              else if (length(san)) "sanitizer report" else sprintf("crash (worker exit status %s)", w$status)
      fails[[length(fails) + 1]] <- list(routine = b$routine, i = at, what = what,
                                         detail = tail(logtext, 40))
      if (length(open_call)) rows[[length(rows) + 1]] <- data.frame(
        i = at, kind = "crash", warnings = 0L, elapsed = NA_real_, msg = "", stringsAsFactors = FALSE)
      first <- max(at, if (length(done)) max(done) else 0) + 1
    } else {
      first <- last + 1
    }
  }
  list(routine = b$routine, rows = do.call(rbind, rows), fails = fails)
}

cat(sprintf("fuzz: %d routines (%d of them front-end functions), %d calls, seed %g, time limit %g s, %d jobs\n",
            length(names_run), sum(is_front), sum(calls_of), opt$seed, opt$time_limit, opt$jobs))
started <- proc.time()[["elapsed"]]
results <- parallel::mclapply(split(batches, seq_len(nrow(batches))), run_batch,
                              mc.cores = opt$jobs, mc.preschedule = FALSE)
if (any(vapply(results, inherits, TRUE, "try-error")))
  stop("fuzz: a batch failed in the driver: ", Filter(function(r) inherits(r, "try-error"), results)[[1]])

all_rows <- do.call(rbind, lapply(results, function(r) if (!is.null(r$rows)) cbind(routine = r$routine, r$rows)))
fails <- do.call(c, lapply(results, `[[`, "fails"))
late <- !is.na(all_rows$elapsed) & all_rows$elapsed > opt$time_limit
hangs <- all_rows[late & all_rows$elapsed > opt$time_limit + opt$grace, ]
for (k in seq_len(nrow(hangs))) fails[[length(fails) + 1]] <- list(
  routine = hangs$routine[k], i = hangs$i[k],
  what = sprintf("hang: the call took %.1f s under a %g s time limit", hangs$elapsed[k], opt$time_limit),
  detail = character())
slow <- all_rows[late & all_rows$elapsed > opt$time_limit + opt$slow &
                 all_rows$elapsed <= opt$time_limit + opt$grace, ]
if (opt$strict) for (k in seq_len(nrow(slow))) fails[[length(fails) + 1]] <- list(
  routine = slow$routine[k], i = slow$i[k],
  what = sprintf("slow: the call took %.1f s under a %g s time limit", slow$elapsed[k], opt$time_limit),
  detail = character())
bad <- all_rows[all_rows$kind %in% c("nonfinite", "bad_error", "state"), ]
for (k in seq_len(nrow(bad))) fails[[length(fails) + 1]] <- list(
  routine = bad$routine[k], i = bad$i[k], what = bad$msg[k], detail = character())

tab <- do.call(rbind, lapply(names_run, function(r) {
  x <- all_rows[all_rows$routine == r, ]
  data.frame(routine = r, calls = nrow(x), returned = sum(x$kind %in% c("returned", "nonfinite")),
             errors = sum(x$kind %in% c("error", "bad_error")), warned = sum(x$warnings > 0),
             timed_out = sum(x$kind == "timeout"), stopped = sum(x$kind == "stopped"),
             state = sum(x$kind == "state"),
             failures = sum(vapply(fails, function(f) f$routine == r, TRUE)))
}))
print(tab, row.names = FALSE, right = FALSE)
cat(sprintf("fuzz: %d calls in %.0f s: %d returned, %d errors, %d warned, %d timed out, %d stopped by the poll limit, %d left the session changed\n",
            sum(tab$calls), proc.time()[["elapsed"]] - started, sum(tab$returned), sum(tab$errors),
            sum(tab$warned), sum(tab$timed_out), sum(tab$stopped), sum(tab$state)))

if (nrow(slow)) {
  cat(sprintf("fuzz: %d calls answered more than %g s after their %g s limit (%s):\n", nrow(slow), opt$slow,
              opt$time_limit, if (opt$strict) "failures under --strict=1" else "figures, not failures"))
  print(slow[order(-slow$elapsed), c("routine", "i", "kind", "elapsed")][seq_len(min(10, nrow(slow))), ],
        row.names = FALSE, right = FALSE)
}

if (length(fails)) {
  for (f in fails) {
    call <- make_call(f$routine, routines[[f$routine]]$arg_names, opt$seed, f$i)
    cat(sprintf("\nFAILURE %s call %d (seed %g, %s arguments): %s\n", f$routine, f$i, opt$seed,
                if (call$valid) "valid" else "hostile", f$what))
    cat("  arguments:", substr(paste(deparse(call$args, width.cutoff = 500L), collapse = " "), 1, 2000), "\n")
    if (length(f$detail)) cat(paste0("  | ", f$detail), sep = "\n")
  }
  cat(sprintf("\nfuzz: FAILED, %d failures\n", length(fails)))
  quit(status = 1)
}
cat("fuzz: no crash, no hang, no sanitizer report, no non-finite result from valid arguments\n")

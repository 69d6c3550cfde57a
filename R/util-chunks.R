# Long Monte-Carlo runs in chunks, with progress and optional workers.
#
# run_in_chunks(n, draw_chunk, workers = NULL) splits n draws into chunks
# whose sizes depend on n alone (and the caller's fixed least chunk size), gives chunk i its own L'Ecuyer-CMRG stream
# (the i-th stream after one seed drawn from the caller's generator), and
# returns the list of draw_chunk(size) results in chunk order. draw_chunk runs
# with its chunk's stream as R's generator, so whatever it draws through R's
# random numbers (the samplers do) depends only on n, the caller's seed and
# the chunk index: the sequential loop, one worker and any number of workers
# give identical results. The caller's generator advances by one draw, and
# its kind is left as it was.
#
# With future.apply installed the chunks go through future_lapply() under the
# user's future::plan() (or a temporary plan of `workers` local sessions, at
# most 125);
# without it (or with parallel = FALSE) they run in a plain loop. Progress is one progressr step per
# chunk, silent unless the user turns progress reporting on.

# Chunk sizes fixed by n: about a hundred chunks for big runs (fine enough
# for progress and for spreading over workers), at least `min_draws` draws
# each so that the per-chunk overhead stays small against the draws (a
# caller whose chunks each set up something costly asks for more).
min_chunk_draws <- 1000

chunk_sizes <- function(n, min_draws = min_chunk_draws) {
  if (n <= 0) return(numeric(0))
  size <- max(min_draws, ceiling(n / 100))
  full <- n %/% size
  c(rep(size, full), if (n - full * size > 0) n - full * size)
}

# L'Ecuyer-CMRG seeds for k chunks, from one integer drawn from the caller's
# stream. The caller's generator state is restored apart from that draw.
chunk_seeds <- function(k) {
  start <- sample.int(.Machine$integer.max, 1L)
  seed <- with_generator(NULL, {
    RNGkind("L'Ecuyer-CMRG")
    set.seed(start)
    get(".Random.seed", envir = globalenv())
  })
  seeds <- vector("list", k)
  for (i in seq_len(k)) {
    seeds[[i]] <- seed
    seed <- parallel::nextRNGStream(seed)
  }
  seeds
}

# Evaluate `expr` with `seed` as R's generator state (NULL: leave it), then
# put back the caller's state, kind included (it is encoded in .Random.seed).
with_generator <- function(seed, expr) {
  env <- globalenv()
  had <- exists(".Random.seed", envir = env, inherits = FALSE)
  old <- if (had) get(".Random.seed", envir = env, inherits = FALSE)
  old_kind <- RNGkind()
  on.exit({
    if (had) assign(".Random.seed", old, envir = env)
    else {
      RNGkind(old_kind[1], old_kind[2], old_kind[3])
      if (exists(".Random.seed", envir = env, inherits = FALSE)) rm(".Random.seed", envir = env)
    }
  })
  if (!is.null(seed)) assign(".Random.seed", seed, envir = env)
  expr
}

# Local worker sessions a call may start: at most 125, as the native rule of
# `workers` says (each holds one of R's 128 connections, three of which are
# the console's, so more could never start, and a plan asked for more failed
# only once it had changed the session).
check_workers <- function(workers) {
  check_args(workers = workers)
  workers
}

# TRUE when the optional package `pkg` is installed, which is then loaded.
# Loading happens here, outside any handler: requireNamespace() catches every
# error, and so swallowed the error of a time limit that fell while a package
# loaded, after which the call ran on with no limit at all. An interrupt or a
# limit now reaches the caller as R raised it.
use_package <- function(pkg) {
  if (isNamespaceLoaded(pkg)) return(TRUE)
  if (!nzchar(system.file(package = pkg))) return(FALSE)
  loadNamespace(pkg)
  TRUE
}

# The session's plan, saved before a plan of local workers replaces it, with
# the workers started for that plan as they start. The caller registers
# restore_plan() before plan_for_workers() changes anything.
save_plan <- function() {
  saved <- new.env(parent = emptyenv())
  saved$plan <- future::plan("list")
  saved$cluster <- NULL
  saved
}

restore_plan <- function(saved) {
  future::plan(saved$plan)
  cl <- saved$cluster
  saved$cluster <- NULL
  # the workers end when their connection closes, whether or not they could
  # still read the request to stop
  if (!is.null(cl)) {
    try(parallel::stopCluster(cl), silent = TRUE)
    for (node in cl) try(close(node$con), silent = TRUE)
  }
  invisible(NULL)
}

# The plan of `workers` local sessions. A limit or an interrupt that passes
# while they start reaches the caller as R raised it: the start-up of
# future's multisession (parallelly's) ran parts of itself under
# tryCatch(error = ), which caught the error of a time limit that passed
# there; the call then ran on with no limit (7 s under a 0.05 s limit) or
# waited two minutes for a worker whose connection the handler had closed.
# R's own start of one worker after another leaves every error to its
# caller, and future's test of the new plan reports one as an error of its
# own, which relay_limits() turns back into R's.
plan_for_workers <- function(workers, saved) {
  relay_limits(start_workers(workers, saved))
  .check_interrupt()
  invisible(NULL)
}

start_workers <- function(workers, saved) {
  if (workers == 1) return(future::plan(future::sequential))
  for (i in seq_len(workers)) {
    node <- parallel::makePSOCKcluster(1L, setup_strategy = "sequential")
    saved$cluster <- if (is.null(saved$cluster)) node
                     else structure(c(unclass(saved$cluster), unclass(node)), class = class(node))
  }
  # Each worker loads packages from where this session does, and its node
  # keeps the worker's process id: future keys the futures it has sent to a
  # cluster by the cluster's contents, and the connections of new workers
  # read as those of the last ones (same port, same numbers), so that after
  # a call whose chunks failed, the next one met the futures left behind
  # and failed on their closed connections.
  pids <- parallel::clusterCall(saved$cluster, worker_setup, .libPaths())
  for (k in seq_along(pids)) saved$cluster[[k]]$pid <- pids[[k]]
  future::plan(future::cluster, workers = saved$cluster)
}

# Run on each new worker; its environment is base's, so that sending it
# sends no package namespace along.
worker_setup <- local(function(libs) {
  .libPaths(libs)
  Sys.getpid()
}, baseenv())

# parallel = NULL: through future.apply when it is installed.
run_in_chunks <- function(n, draw_chunk, workers = NULL, parallel = NULL,
                          min_draws = min_chunk_draws) {
  if (!is.null(workers)) check_workers(workers)
  sizes <- chunk_sizes(n, min_draws)
  if (!length(sizes)) return(list())
  if (is.null(parallel)) parallel <- use_package("future.apply")
  step <- if (use_package("progressr")) progressr::progressor(steps = length(sizes))
          else function(...) invisible()
  seeds <- chunk_seeds(length(sizes))
  one_chunk <- function(i) {
    out <- with_generator(seeds[[i]], draw_chunk(sizes[[i]]))
    step()
    out
  }
  if (!parallel) {
    if (!is.null(workers) && workers > 1)
      warning("'workers' needs the future.apply package; running sequentially", call. = FALSE)
    return(lapply(seq_along(sizes), one_chunk))
  }
  # Sequentially (one worker, or the default plan) the plain loop gives the
  # same draws without future's machinery, whose first use in a session
  # caught a time limit inside handlers of its own and ran on with none.
  if (identical(as.numeric(workers), 1) || (is.null(workers) && inherits(future::plan(), "sequential")))
    return(lapply(seq_along(sizes), one_chunk))
  if (!is.null(workers)) {
    # The session's plan is saved and its return registered before it is
    # changed: a plan that fails to start, or a limit or an interrupt while
    # its workers start, leaves the session's own plan in place.
    saved <- save_plan()
    on.exit(restore_plan(saved), add = TRUE)
    plan_for_workers(workers, saved)
  }
  # A pending interrupt or a passed limit is acted on here, with R's own
  # condition, before any chunk is sent; this is one of the library's polls.
  .check_interrupt()
  # The seeds are handed to future too: it then knows the chunks draw random
  # numbers and sets each worker's stream to exactly the seed the chunk uses.
  # Future may move the caller's stream itself; with_generator puts it back,
  # so that the caller sees one draw whatever the backend.
  relay_limits(with_generator(NULL, future.apply::future_lapply(seq_along(sizes), one_chunk,
                                                                future.seed = seeds)))
}

# While this session starts its workers or waits for them, a time limit
# that passes is caught by future and raised again as an error of its own
# (a FutureError, or the error of the globals' lookup with words put before
# R's), which names the limit among its words. It goes on to the caller as R
# raises it: an error whose message is R's own (in the session's language).
relay_limits <- function(expr) {
  tryCatch(expr, error = function(e) {
    msg <- conditionMessage(e)
    for (limit in c("reached session elapsed time limit", "reached session CPU time limit",
                    "reached elapsed time limit", "reached CPU time limit")) {
      text <- gettext(limit, domain = "R")
      if (grepl(text, msg, fixed = TRUE)) {
        if (identical(msg, text)) stop(e)
        stop(simpleError(text))
      }
    }
    stop(e)
  })
}

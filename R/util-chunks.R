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
# user's future::plan() (or a temporary plan of `workers` local sessions);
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

run_in_chunks <- function(n, draw_chunk, workers = NULL,
                          parallel = requireNamespace("future.apply", quietly = TRUE),
                          min_draws = min_chunk_draws) {
  sizes <- chunk_sizes(n, min_draws)
  if (!length(sizes)) return(list())
  seeds <- chunk_seeds(length(sizes))
  step <- if (requireNamespace("progressr", quietly = TRUE))
    progressr::progressor(steps = length(sizes)) else function(...) invisible()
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
  if (!is.null(workers)) {
    old_plan <- if (workers == 1) future::plan(future::sequential)
                else future::plan(future::multisession, workers = workers)
    on.exit(future::plan(old_plan), add = TRUE)
  }
  # The seeds are handed to future too: it then knows the chunks draw random
  # numbers and sets each worker's stream to exactly the seed the chunk uses.
  # Future may move the caller's stream itself; with_generator puts it back,
  # so that the caller sees one draw whatever the backend.
  with_generator(NULL, future.apply::future_lapply(seq_along(sizes), one_chunk,
                                                   future.seed = seeds))
}

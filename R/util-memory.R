# The memory one call may keep for its results and its working storage, in
# bytes: the option "quarvel.memory_limit", 4 GiB by default. A stated budget
# rather than the machine's free memory, so that a call is refused (or stops
# early) the same way on every machine, and the message can name the knob.
default_memory_limit <- 4 * 2^30

memory_budget <- function() {
  b <- getOption("quarvel.memory_limit", default_memory_limit)
  if (!is.numeric(b) || length(b) != 1L || is.na(b) || b <= 0)
    stop("option 'quarvel.memory_limit' must be one positive number of bytes",
         call. = FALSE)
  as.numeric(b)
}

format_bytes <- function(b) {
  units <- c("bytes", "KiB", "MiB", "GiB", "TiB")
  k <- max(0L, min(length(units) - 1L, floor(log(max(b, 1), 1024))))
  sprintf("%.3g %s", b / 1024^k, units[k + 1L])
}

# The error of an exact test stopped by the memory budget. It is also a
# "quarvel_work_limit" condition: whoever falls back from a test that does
# not fit its work limit falls back the same way from one that does not fit
# its memory.
memory_limit_error <- function() {
  structure(class = c("quarvel_memory_limit", "quarvel_work_limit", "error", "condition"), list(
    message = sprintf("the exact test needs more memory than its budget of %s; raise it with options(quarvel.memory_limit = <bytes>) or use method = \"montecarlo\"",
                      format_bytes(memory_budget())),
    call = NULL))
}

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

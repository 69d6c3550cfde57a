# What a call gives when setTimeLimit(elapsed = seconds) passes during it: the
# message of the error it raised ("reached elapsed time limit" when the
# library's interrupt check saw the limit), "interrupted" for an interrupt, or
# else its value.
under_time_limit <- function(f, seconds = 1) {
  on.exit(setTimeLimit(), add = TRUE)
  setTimeLimit(elapsed = seconds, transient = TRUE)
  tryCatch({
    value <- f()
    setTimeLimit()
    value
  }, interrupt = function(e) "interrupted", error = conditionMessage)
}

time_limit_text <- "reached elapsed time limit"

# What a call gives when the library's k-th interrupt check from now raises
# "stopped by the poll limit": that text when the call polled at least k
# times, else its value. Independent of the machine's speed.
under_poll_limit <- function(f, k = 1) {
  hook <- get(".test_hook", envir = asNamespace("quarvel"))
  set_limit <- function(k) hook("poll_limit", k)
  on.exit(set_limit(0), add = TRUE)
  set_limit(k)
  tryCatch(f(), error = conditionMessage)
}

poll_limit_text <- "stopped by the poll limit"

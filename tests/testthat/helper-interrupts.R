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

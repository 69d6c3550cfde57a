# What a call gives under setTimeLimit(elapsed = seconds): "interrupted" when
# the library noticed the limit through its interrupt check, "stopped" when R
# raised it as an error, else the call's value. R reports the limit on stderr
# as it turns it into the interrupt; that line is swallowed.
under_time_limit <- function(f, seconds = 1) {
  on.exit(setTimeLimit(), add = TRUE)
  got <- NULL
  setTimeLimit(elapsed = seconds)
  capture.output(type = "message", got <- tryCatch(
    f(), interrupt = function(e) "interrupted", error = function(e) "stopped"))
  setTimeLimit()
  got
}

# Runs the test suite against the installed package and ends with the line
# "N passed, M failed, K skipped" (tests, not expectations); exit status 1
# when anything failed.
suppressPackageStartupMessages(library(testthat))
res <- test_dir("tests/testthat", package = "quarvel", load_package = "installed",
                reporter = ProgressReporter$new(show_praise = FALSE),
                stop_on_failure = FALSE, stop_on_warning = FALSE)
df <- as.data.frame(res)
bad <- df$failed > 0 | df$error
skipped <- df$skipped & !bad
cat(sprintf("\n%d passed, %d failed, %d skipped\n",
            sum(!bad & !skipped), sum(bad), sum(skipped)))
quit(status = if (any(bad) || nrow(df) == 0) 1 else 0)

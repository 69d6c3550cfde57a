# The exact count's refusal of margins out of reach: the pilot prediction
# against the work the programme then does, and the time to a refusal,
# side by side with the pinned 89d13a1 (before the prediction, when only the
# margins' floor of states refused a count up front). Each call of the pinned
# library runs in a child R process (QUARVEL_PINNED_LIB names an installed
# one; otherwise it is built from `git archive`).
source(file.path("bench", "common.R"))  # install_commit
suppressPackageStartupMessages(library(quarvel))
q <- asNamespace("quarvel")

pinned_lib <- Sys.getenv("QUARVEL_PINNED_LIB")
if (!nzchar(pinned_lib)) pinned_lib <- install_commit("89d13a1")

# Seconds and outcome of .count_tables_exact(r, c, limit) on the pinned library.
pinned_count <- function(r, c, limit) {
  if (is.null(pinned_lib)) return(c(NA, NA))
  script <- tempfile(fileext = ".R")
  writeLines(c(sprintf("suppressMessages(library(quarvel, lib.loc = %s))", deparse(pinned_lib)),
               sprintf("t <- system.time(res <- quarvel:::.count_tables_exact(%s, %s, %g))",
                       deparse(r), deparse(c), limit),
               "cat(t[['elapsed']], if (res$done) 'done' else res$stopped)"), script)
  out <- strsplit(utils::tail(system2("Rscript", script, stdout = TRUE, stderr = FALSE), 1), " ")[[1]]
  c(out[1], out[2])
}

margins <- list(
  list(rep(30, 5), rep(30, 5)), list(rep(40, 5), rep(40, 5)), list(rep(15, 6), rep(15, 6)),
  list(rep(20, 6), rep(20, 6)), list(rep(25, 6), rep(25, 6)), list(rep(10, 7), rep(10, 7)),
  list(rep(8, 8), rep(8, 8)), list(rep(10, 8), rep(10, 8)),
  list(c(10, 20, 30, 40, 50), rep(30, 5)), list(c(12, 18, 25, 33, 40, 22), rep(25, 6)),
  list(c(2, 4, 8, 16, 32, 64), rep(21, 6)),
  # out of reach at the default limit
  list(rep(30, 6), rep(30, 6)), list(rep(20, 7), rep(20, 7)), list(rep(10, 9), rep(10, 9)))

cat("\nPrediction against the work done (limit 4e8), and the time to an answer at the default",
    "limit 1e8, now and at 89d13a1:\n")
rows <- lapply(margins, function(m) {
  pred <- q$.count_tables_exact(m[[1]], m[[2]], 1)   # the floor refuses first
  pred <- q$.count_tables_exact(m[[1]], m[[2]], 1e5)
  full <- q$.count_tables_exact(m[[1]], m[[2]], 4e8)
  t_now <- system.time(now <- q$.count_tables_exact(m[[1]], m[[2]], 1e8))[["elapsed"]]
  then <- pinned_count(m[[1]], m[[2]], 1e8)
  data.frame(rows = paste(m[[1]], collapse = ","), cols = paste(m[[2]], collapse = ","),
             predicted = if (pred$stopped == "predicted") signif(pred$work, 3) else NA,
             work = signif(full$work, 3), done = full$done,
             ratio = if (pred$stopped == "predicted" && full$done) round(pred$work / full$work, 2) else NA,
             now = if (now$done) "done" else now$stopped, now_s = round(t_now, 2),
             then = then[2], then_s = as.numeric(then[1]), stringsAsFactors = FALSE)
})
print(do.call(rbind, rows), row.names = FALSE)

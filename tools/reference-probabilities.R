# Writes tests/testthat/reference-probabilities.csv: logs of table
# probabilities from the fixed-point reference of helper-precise.R, for
# tables at the mode, a few sd out and past the underflow of double, at
# N = 1e4, 1e6, 1e8 and 2^31 - 1, with 2 to 5 distinct log-odds. Slow (half
# an hour); run from the package root with the package installed:
#   R_LIBS=.lib nice Rscript tools/reference-probabilities.R
suppressMessages(library(quarvel))
source("tests/testthat/helper-precise.R")

# the table nearest the cells' means, moved `shift` sd along the first cell
# (and against it in the second row and column, keeping the margins)
table_at <- function(sizes, cols, marked, lo, shift) {
  cm <- cell_moments(sizes, cols, marked, lo)
  k <- length(sizes); C <- length(cols)
  x <- round(cm$mean)
  x[k, ] <- 0; x[, C] <- 0
  x[-k, C] <- sizes[-k] - rowSums(x[-k, , drop = FALSE])
  x[k, ] <- cols - colSums(x[-k, , drop = FALSE])
  step <- round(shift * sqrt(cm$covariance[1, 1]))
  x[1, 1] <- x[1, 1] + step; x[2, 1] <- x[2, 1] - step
  x[1, 2] <- x[1, 2] - step; x[2, 2] <- x[2, 2] + step
  stopifnot(all(x >= 0), rowSums(x) == sizes, colSums(x) == cols)
  x
}

designs <- list(
  two     = list(rows = c(0.6, 0.4), cols = c(0.55, 0.45), marks = c(0.3, 0.5), lo = c(0.375, 0)),
  two_by3 = list(rows = c(0.3, 0.7), cols = c(0.2, 0.5, 0.3), marks = c(0.6, 0.4, 0.1), lo = c(-1.25, 0)),
  merged  = list(rows = c(0.2, 0.3, 0.5), cols = c(0.4, 0.6), marks = c(0.5, 0.25), lo = c(0.375, 0.375, 0)),
  far     = list(rows = c(0.3, 0.3, 0.4), cols = c(0.5, 0.5), marks = c(0.3, 0.4), lo = c(30, 0, -30)),
  five    = list(rows = c(0.2, 0.2, 0.2, 0.2, 0.2), cols = c(0.5, 0.5), marks = c(0.35, 0.45),
                 lo = c(30, 15, 0, -15, -30)),
  three   = list(rows = c(0.25, 0.35, 0.4), cols = c(0.45, 0.55), marks = c(0.4, 0.3), lo = c(0.5, -0.25, 0)))
Ns <- c(1e4, 1e6, 1e8, 2^31 - 1)
shifts <- c(0, 3, 40)
# nested sums grow with the classes of wide windows: three of them took a
# quarter of an hour a table past N = 1e6 here, so the other designs carry
# the large N (the stored file holds five up to N = 1e6 and not three: each
# took 20 minutes a table on the shared machine)
# (QUARVEL_REFERENCE_DESIGNS="five three" adds those designs' rows to the file)
out_file <- "tests/testthat/reference-probabilities.csv"
chosen <- strsplit(Sys.getenv("QUARVEL_REFERENCE_DESIGNS"), " ")[[1]]
if (length(chosen) == 0) unlink(out_file) else designs <- designs[chosen]
for (name in names(designs)) for (N in Ns) for (sh in shifts) {
  if (name == "three" && N > 1e6) next
  d <- designs[[name]]
  sizes <- floor(d$rows * N); sizes[length(sizes)] <- N - sum(sizes[-length(sizes)])
  cols <- floor(d$cols * N); cols[length(cols)] <- N - sum(cols[-length(cols)])
  marked <- round(d$marks * cols)
  x <- tryCatch(table_at(sizes, cols, marked, d$lo, sh), error = function(e) NULL)
  if (is.null(x)) next
  t0 <- proc.time()[[3]]
  lp <- hp_log_table_probability(x, marked, d$lo)
  cat(sprintf("%-8s N = %-10.0f shift %2d: log p = %.17g (%.1f s)\n", name, N, sh, lp,
              proc.time()[[3]] - t0))
  row <- data.frame(
    design = name, N = N, shift = sh, rows = nrow(x), cells = paste(x, collapse = " "),
    marked = paste(marked, collapse = " "), log_odds = paste(d$lo, collapse = " "),
    log_p = sprintf("%.17g", lp))
  utils::write.table(row, out_file, sep = ",", row.names = FALSE,
                     col.names = !file.exists(out_file), append = file.exists(out_file))
}

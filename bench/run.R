# Runs every benchmark script in bench/ against the installed package.
# (make bench installs first.) Figures are printed, never asserted.
suppressPackageStartupMessages(library(quarvel))
for (f in sort(list.files("bench", pattern = "^bench-.*\\.R$", full.names = TRUE))) {
  cat("\n==", f, "==\n")
  source(f, echo = FALSE, print.eval = TRUE)
}

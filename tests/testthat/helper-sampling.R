# References shared by the tests of the table sampler and of the counts.

# Number of tables with row sums r and column sums c, by enumerating every
# admissible first row and recursing on the rest.
count_by_rows <- function(r, c) {
  if (length(r) == 0) return(as.numeric(all(c == 0)))
  firsts <- as.matrix(expand.grid(lapply(c, function(ci) seq(0, ci))))
  firsts <- firsts[rowSums(firsts) == r[1], , drop = FALSE]
  total <- 0
  for (k in seq_len(nrow(firsts))) total <- total + count_by_rows(r[-1], c - firsts[k, ])
  total
}

# TRUE when f() moves R's stream exactly as runif(n) does from the same seed.
draws_like_runif <- function(n, f, seed = 20240601) {
  set.seed(seed); f(); after <- get(".Random.seed", envir = globalenv())
  set.seed(seed); runif(n)
  identical(after, get(".Random.seed", envir = globalenv()))
}

# Reference computations written independently of the library's loops.

# The normalizing constant as the multinomial N! / (n1! ... nk!) times
# E[exp(delta * q)] under the central (multivariate hypergeometric) law of the
# marked counts, enumerated over the whole grid of counts.
ref_denominator <- function(n, log_odds, m, scale = 1, zero = 1e-14) {
  k <- length(n)
  N <- sum(n)
  d <- log_odds[-k] - log_odds[k]
  nz <- abs(d) >= zero
  log_multinomial <- lfactorial(N) - sum(lfactorial(n))
  if (!any(nz)) return(exp(log_multinomial) / scale)
  delta <- d[nz][1]
  grid <- as.matrix(expand.grid(lapply(n, function(x) 0:x)))
  grid <- grid[rowSums(grid) == m, , drop = FALSE]
  if (nrow(grid) == 0) return(0)
  lp <- apply(grid, 1, function(u) sum(lchoose(n, u)) - lchoose(N, m))   # central law
  q <- as.vector(grid[, seq_len(k - 1), drop = FALSE] %*% nz)
  exp(log_multinomial + log(sum(exp(lp + delta * q)))) / scale
}

# Collects the messages of the warnings an expression raises, in order.
warning_messages <- function(expr) {
  msgs <- character()
  withCallingHandlers(expr, warning = function(w) {
    msgs <<- c(msgs, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  msgs
}

oob <- function(index, size) sprintf("subscript out of bounds (index %d >= vector size %d)", index, size)

# Calls the k-group denominator with sizes n (the last one in its own slot).
denominator_k <- function(n, log_odds, m, scale = 1) {
  f <- list(denominator_two_treatment, denominator_three_treatment,
            denominator_four_treatment, denominator_five_treatment)[[length(n) - 1]]
  do.call(f, c(as.list(n), list(sum(n), log_odds, m, scale)))
}

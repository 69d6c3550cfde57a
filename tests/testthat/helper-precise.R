# Logs of table probabilities to about 1e-15 absolute, by a method that shares
# nothing with the engine: fixed-point numbers with 192 fractional bits held
# in gmp integers, log n! from Stirling's series with exact Bernoulli
# numbers (n!'s own log below 300), and the coefficient sums taken term by
# term from the definition.
#
# Error bound. Each fixed-point operation truncates by at most 2^-192; a log
# takes ~70 of them and log n! below 1e-40 besides (its first omitted term
# at n = 300 is 3e-59), so every log-factorial is good to 1e-50 of an
# absolute log. A sum sum_k exp(f(k)) is taken relative to its largest term,
# exp(f(k) - f_max) in double (1.1e-16 each, all positive), over k within
# reach of the mode (outwards until the terms fall below exp(-80) of the
# largest: the sums are log-concave, so the terms left out weigh below
# 1e-25). Where the deviation is large the sum is sampled every h-th term
# and multiplied by h: by Poisson's summation formula that is off by
# about exp(-2 pi^2 (sd / h)^2) relative, exp(-490) with h <= sd / 5 (taken
# only where 25 sd lie inside the support). So a log sum is good
# to 2.2e-16 (plus one rounding of its double part), and the log of a
# probability with C columns to about (C + 1) 3e-16 absolute: a relative
# error of P well under 1e-14.
hp_bits <- 192

hp_one <- function() gmp::as.bigz(2)^hp_bits

# A fixed-point value from a bigq (or a number), truncated.
hp_from <- function(q) gmp::as.bigz(gmp::as.bigq(q) * hp_one())

hp_double <- function(x) as.double(gmp::as.bigq(x, hp_one()))

# log 2 = 2 atanh(1/3), exactly summed before the cut
hp_log2 <- local({
  cached <- NULL
  function() {
    if (is.null(cached)) {
      z <- gmp::as.bigq(1, 3); s <- gmp::as.bigq(0)
      for (k in 0:70) s <- s + z^(2 * k + 1) / (2 * k + 1)
      cached <<- hp_from(2 * s)
    }
    cached
  }
})

# log of positive fixed-point values x (vectorised): x = 2^e f with f in
# [1, 2), log f = 2 atanh((f - 1) / (f + 1)), |z| <= 1/3.
hp_log <- function(x) {
  one <- hp_one()
  b <- gmp::sizeinbase(x, 2) - 1          # 2^b <= x < 2^(b + 1)
  e <- b - hp_bits
  f <- x
  up <- e < 0; down <- e > 0
  if (any(up)) f[up] <- x[up] * gmp::as.bigz(2)^(-e[up])
  if (any(down)) f[down] <- x[down] %/% gmp::as.bigz(2)^e[down]
  z <- ((f - one) * one) %/% (f + one)
  z2 <- (z * z) %/% one
  term <- z; s <- z
  for (k in 1:70) {
    term <- (term * z2) %/% one
    s <- s + term %/% (2 * k + 1)
  }
  2 * s + e * hp_log2()
}

hp_bernoulli <- local({
  cached <- NULL
  function() {
    if (is.null(cached)) {
      B <- list(gmp::as.bigq(1))
      for (n in 1:30) {
        s <- gmp::as.bigq(0)
        for (k in 0:(n - 1)) s <- s + gmp::chooseZ(n + 1, k) * B[[k + 1]]
        B[[n + 1]] <- -s / (n + 1)
      }
      cached <<- B
    }
    cached
  }
})

hp_log_sqrt_2pi <- local({
  cached <- NULL
  function() {
    if (is.null(cached)) {
      atan_inv <- function(a) {
        s <- gmp::as.bigq(0)
        for (k in 0:80) s <- s + (-1)^k * gmp::as.bigq(1, a)^(2 * k + 1) / (2 * k + 1)
        s
      }
      pi_q <- 16 * atan_inv(5) - 4 * atan_inv(239)
      cached <<- hp_log(hp_from(2 * pi_q)) %/% 2
    }
    cached
  }
})

# log n! for whole n >= 0 (vectorised), each value computed once
hp_lfact_cache <- new.env(parent = emptyenv())
hp_lfact <- function(n) {
  keys <- sprintf("%.0f", n)
  todo <- unique(keys[!vapply(keys, exists, NA, envir = hp_lfact_cache, inherits = FALSE)])
  if (length(todo)) {
    v <- hp_lfact_direct(as.numeric(todo))
    for (i in seq_along(todo)) assign(todo[i], v[i], envir = hp_lfact_cache)
  }
  do.call(c, mget(keys, envir = hp_lfact_cache))
}

hp_lfact_direct <- function(n) {
  out <- gmp::as.bigz(rep(0, length(n)))
  small <- n < 300
  if (any(small)) out[small] <- hp_log(gmp::factorialZ(n[small]) * hp_one())
  if (any(!small)) {
    nz <- gmp::as.bigz(n[!small])
    L <- hp_log(nz * hp_one())
    v <- ((2 * nz + 1) * L) %/% 2 - nz * hp_one() + hp_log_sqrt_2pi()
    B <- hp_bernoulli()
    for (k in 1:14) {
      q <- B[[2 * k + 1]] / (2 * k * (2 * k - 1))
      v <- v + (gmp::numerator(q) * hp_one()) %/% (gmp::denominator(q) * nz^(2 * k - 1))
    }
    out[!small] <- v
  }
  out
}

# log of sum over k (k_1 + ... + k_D = m) of prod_d C(sizes_d, k_d) e^(v_d k_d),
# as a fixed-point value. Classes are summed one at a time from the first:
# the inner sums are nested calls.
hp_log_coef <- function(sizes, v, m) {
  keep <- sizes > 0
  sizes <- sizes[keep]; v <- v[keep]
  D <- length(sizes)
  term <- function(d, k) hp_lfact(sizes[d]) - hp_lfact(k) - hp_lfact(sizes[d] - k) +
    gmp::as.bigz(gmp::as.bigq(v[d]) * k * hp_one())
  if (D == 0) return(gmp::as.bigz(0))
  if (D == 1) return(term(1, m))
  rest <- sum(sizes[-1])
  lo <- max(0, m - rest); hi <- min(sizes[1], m)
  if (lo == hi) return(term(1, lo) + hp_log_coef(sizes[-1], v[-1], m - lo))
  # the mode and spread of k_1 from a rough saddle point in double
  s <- uniroot(function(s) sum(sizes * plogis(v + s)) - m,
               c(-800, 800) - mean(range(v)), tol = 1e-12)$root
  p <- plogis(v + s)
  var_all <- sizes * p * (1 - p)
  sd <- sqrt(max(var_all[1] * sum(var_all[-1]) / sum(var_all), 0))
  mode <- min(hi, max(lo, round(sizes[1] * p[1])))
  h <- max(1, floor(sd / 5))
  if (mode - 25 * sd - 30 < lo || mode + 25 * sd + 30 > hi) h <- 1
  at <- function(ks) term(1, ks) +
    if (D == 2) term(2, m - ks)
    else do.call(c, lapply(ks, function(k) hp_log_coef(sizes[-1], v[-1], m - k)))
  r <- hp_terms_about_mode(at, mode, sd, h, lo, hi, -80)
  total <- sum(exp(hp_double(r$f - r$top))) * h
  r$top + hp_from(gmp::as.bigq(log(total)))
}

# The fixed-point log terms at(k) of a log-concave sum, sampled every h-th
# k in [lo, hi]: 14 sd and 3 terms either side of the mode at once, then
# outwards in batches of 8 samples until a batch's largest term is below
# exp(below) of the top (every term beyond is smaller still). Returns the
# terms f and the largest of them, top.
hp_terms_about_mode <- function(at, mode, sd, h, lo, hi, below) {
  reach <- ceiling((14 * sd + 3) / h)
  ks <- mode + h * (-reach:reach)
  ks <- ks[ks >= lo & ks <= hi]
  f <- at(ks)
  top <- f[which.max(hp_double(f - f[1]))]
  for (side in c(-1, 1)) {
    i <- reach
    repeat {
      edge <- if (side < 0) which.min(ks) else which.max(ks)
      if (hp_double(f[edge] - top) < below) break
      k <- mode + side * h * (i + 1:8)
      k <- k[k >= lo & k <= hi]
      if (length(k) == 0) break
      f <- c(f, at(k)); ks <- c(ks, k)
      i <- i + 8
    }
  }
  list(f = f, top = f[which.max(hp_double(f - top))])
}

# log P(table) at log-odds theta (one per row), to ~1e-15 absolute.
hp_log_table_probability <- function(x, marked, theta) {
  x <- as.matrix(x)
  cls <- match(theta, unique(theta))
  v <- unique(theta)
  class_sum <- function(counts) vapply(seq_along(v), function(d) sum(counts[cls == d]), 0)
  lp <- gmp::as.bigz(0)
  for (j in seq_len(ncol(x))) {
    cj <- sum(x[, j])
    lp <- lp + hp_lfact(marked[j]) + hp_lfact(cj - marked[j]) - sum(hp_lfact(x[, j])) +
      hp_log_coef(class_sum(x[, j]), v, marked[j])
  }
  n <- rowSums(x); m <- sum(marked)
  lp <- lp - (hp_lfact(m) + hp_lfact(sum(n) - m) - sum(hp_lfact(n)) +
                hp_log_coef(class_sum(n), v, m))
  hp_double(lp)
}

# The probability of a table at rational odds w (one per row), as a bigq:
# the coefficients of prod_g (1 + w_g t)^n_g formed one factor at a time,
# exactly, for every column and for the row sums.
exact_table_probability <- function(x, marked, w) {
  zero <- gmp::as.bigq(0)
  coef <- function(n, w) {
    poly <- gmp::as.bigq(1)
    for (g in seq_along(n)) for (r in seq_len(n[g])) poly <- c(poly, zero) + c(zero, poly * w[g])
    poly
  }
  fact <- function(v) gmp::factorialZ(v)
  x <- as.matrix(x)
  num <- gmp::as.bigq(1)
  for (j in seq_len(ncol(x)))
    num <- num * fact(marked[j]) * fact(sum(x[, j]) - marked[j]) / prod(fact(x[, j])) *
      coef(x[, j], w)[marked[j] + 1]
  m <- sum(marked); n <- rowSums(x)
  num / (fact(m) * fact(sum(n) - m) / prod(fact(n)) * coef(n, w)[m + 1])
}

# The engine where its windows are long enough to be multiplied by FFT and
# its moments come from leave-one-out and leave-two-out products: against
# exact rationals, a grid of marked counts summed here in log space, and
# R's own fft on the largest size. One tolerance for all that the engine
# computes to full precision: tol$engine (means relative, covariances relative
# to sd x sd, log constants relative).

# Coefficients of prod_g (1 + w_g t)^n_g as exact integers (w_g integers).
exact_poly <- function(n, w) {
  f <- gmp::as.bigz(1)
  for (g in seq_along(n)) {
    k <- 0:n[g]
    p <- gmp::chooseZ(n[g], k) * gmp::as.bigz(w[g])^k
    out <- gmp::as.bigz(rep(0, length(f) + n[g]))
    at <- seq_along(f) - 1
    for (j in seq_along(p)) out[j + at] <- out[j + at] + p[j] * f
    f <- out
  }
  f
}

# [t^j] of F / ((1 + a t)(1 + b t)) (b = NULL: of F / (1 + a t)), exactly:
# the sum over i <= j of F_i times the coefficient of t^(j - i) in the
# series of the divisor's inverse, (-a)^k, or (-1)^k sum_(r + s = k) a^r b^s.
divided_coefficient <- function(f, j, a, b = NULL) {
  k <- gmp::as.bigz(j:0)
  sgn <- gmp::as.bigz((-1)^(j:0))
  series <- if (is.null(b)) sgn * gmp::as.bigz(a)^k
            else if (a == b) sgn * (k + 1) * gmp::as.bigz(a)^k
            else sgn * (gmp::as.bigz(a)^(k + 1) - gmp::as.bigz(b)^(k + 1)) / (a - b)
  sum(series * f[seq_len(j + 1)])
}

# Means, covariances and the log constant from factorial moments, each a
# ratio of coefficients: E[u_g] = n_g w_g [t^(m-1)] F / (1 + w_g t) / [t^m] F,
# E[u_g u_h] with two units taken out (h = g: E[u_g (u_g - 1)]). The law is
# that of the weights relative to the last group's, w / w_k; the constant is
# divided by w_k^m accordingly.
exact_moments <- function(n, w, m) {
  k <- length(n); N <- sum(n)
  f <- exact_poly(n, w)
  fm <- f[m + 1]
  mean <- lapply(seq_len(k), function(g) gmp::as.bigq(n[g] * w[g] * divided_coefficient(f, m - 1, w[g]), fm))
  cov <- matrix(0, k, k)
  for (g in seq_len(k)) for (h in g:k) {
    pairs <- if (g == h) n[g] * (n[g] - 1) else n[g] * n[h]
    raw <- gmp::as.bigq(pairs * w[g] * w[h] * divided_coefficient(f, m - 2, w[g], w[h]), fm)
    c <- raw - mean[[g]] * mean[[h]] + if (g == h) mean[[g]] else 0
    cov[g, h] <- cov[h, g] <- as.double(c)
  }
  log_z <- lfactorial(m) + lfactorial(N - m) - sum(lfactorial(n)) +
    as.double(log(fm)) - m * log(w[k])
  list(mean = vapply(mean, as.double, 0), covariance = cov, log_z = log_z)
}

expect_moments <- function(got, ref, label) {
  sd <- sqrt(diag(ref$covariance))
  expect_equal(unname(got$mean), ref$mean, tolerance = tol$engine, label = label)
  expect_equal(unname(got$covariance) / outer(sd, sd), ref$covariance / outer(sd, sd),
               tolerance = tol$engine, label = label)
}

test_that("five distinct log-odds at N = 600 (FFT products) give the exact rationals", {
  skip_if_not_installed("gmp")
  # integer weights w (relative weights 3, 2, 3/2, 1/2, 1), passed as their
  # logs; windows of some 100 counts per class, long enough for the transform
  n <- rep(120, 5)
  w <- c(6, 4, 3, 1, 2)
  lo <- log(w)
  for (m in c(210, 420)) {  # 420: more than half marked, the mirrored path
    ref <- exact_moments(n, w, m)
    expect_moments(marked_count_moments(n, m, lo), ref, paste("m =", m))
    expect_equal(log_normalizing_constant(n, m, lo), ref$log_z, tolerance = tol$engine, label = m)
  }
})

test_that("moments from spectra agree with the direct products of windows", {
  # The direct path forms every product of windows by its direct sum and the
  # moments from those products: the reference the transforms replace, in
  # the same sources. The designs take the spectral path (three or more
  # classes, long windows), with the cases that strain it: a wide window
  # against narrow ones, classes far out (+-8), tied log-odds, twelve
  # classes, and more than half the units marked.
  nat <- native("wrap_engine")
  designs <- list(
    list(n = c(3000, 2000, 4000, 1000), m = 3333, lo = c(0.4, 0.1, -0.2, 0)),
    list(n = c(9400, 400, 200), m = 3000, lo = c(0.3, -2, 0)),
    list(n = c(449, 351, 2000, 1200), m = 1000, lo = c(8, -8, 0.5, 0)),
    list(n = c(2500, 2500, 1500, 1500, 2000), m = 4000, lo = c(0.7, 0.7, -0.4, -0.4, 0)),
    list(n = rep(c(700, 900, 1100), 4), m = 4500, lo = seq(-1.1, 1.1, length.out = 12)),
    list(n = c(4000, 3000, 2000, 1000), m = 9100, lo = c(-0.5, 0.2, 0.6, 0)))
  for (d in designs) {
    lw <- d$lo - d$lo[length(d$lo)]  # the engine's log-odds: relative to the last group
    ref <- nat$t_marked_moments(d$n, d$m, lw, TRUE)
    got <- nat$t_marked_moments(d$n, d$m, lw, FALSE)
    # the wrapper's default path is the one the package takes
    front <- marked_count_moments(d$n, d$m, d$lo)
    expect_identical(got$mean, unname(front$mean))
    expect_identical(got$covariance, unname(front$covariance))
    sd <- sqrt(diag(ref$covariance))
    label <- paste(d$n, collapse = " ")
    expect_equal(got$mean, ref$mean, tolerance = tol$engine, label = label)
    expect_equal(got$covariance / outer(sd, sd), ref$covariance / outer(sd, sd),
                 tolerance = tol$engine, label = label)
    expect_equal(nat$t_log_constant(d$n, d$m, lw, FALSE), nat$t_log_constant(d$n, d$m, lw, TRUE),
                 tolerance = tol$engine, label = label)
  }
})

# The law of the classes' marked counts given their sum, summed here over a
# grid of (k1, k2) with k3 = m - k1 - k2 in log space, each class binomial
# at a common tilt s (any s gives the same conditional law).
grid_moments <- function(n, m, lo) {
  s <- uniroot(function(s) sum(n * plogis(lo + s)) - m, c(-50, 50), tol = 1e-14)$root
  p <- plogis(lo + s)
  around <- function(g) {
    sd <- sqrt(n[g] * p[g] * (1 - p[g]))
    max(0, floor(n[g] * p[g] - 12 * sd)):min(n[g], ceiling(n[g] * p[g] + 12 * sd))
  }
  k1 <- around(1); k2 <- around(2)
  l1 <- dbinom(k1, n[1], p[1], log = TRUE); l2 <- dbinom(k2, n[2], p[2], log = TRUE)
  k3 <- outer(k1, k2, function(a, b) m - a - b)
  l3 <- dbinom(k3, n[3], p[3], log = TRUE)
  lw <- outer(l1, l2, "+") + l3
  wt <- exp(lw - max(lw)); wt <- wt / sum(wt)
  K1 <- matrix(k1, length(k1), length(k2)); K2 <- matrix(k2, length(k1), length(k2), byrow = TRUE)
  e <- c(sum(wt * K1), sum(wt * K2), sum(wt * k3))
  d <- list(K1 - e[1], K2 - e[2], k3 - e[3])
  cov <- matrix(0, 3, 3)
  for (g in 1:3) for (h in 1:3) cov[g, h] <- sum(wt * d[[g]] * d[[h]])
  list(mean = e, covariance = cov)
}

test_that("three distinct log-odds at N = 3e4 give the moments of a grid summed here", {
  cases <- list(
    list(n = c(9000, 6000, 15000), m = 12000, lo = c(0.5, -1, 0)),
    list(n = c(18000, 7500, 4500), m = 21000, lo = c(-0.3, 0.8, 0)),
    list(n = c(29400, 450, 150), m = 9000, lo = c(0.3, -2, 0)))  # one wide window, two narrow
  for (cs in cases) {
    got <- marked_count_moments(cs$n, cs$m, cs$lo)
    ref <- grid_moments(cs$n, cs$m, cs$lo)
    # the grid's own sums carry some 1e-14 of rounding
    sd <- sqrt(diag(ref$covariance))
    expect_equal(unname(got$mean), ref$mean, tolerance = tol$sum, label = deparse(cs$n))
    expect_equal(unname(got$covariance) / outer(sd, sd), ref$covariance / outer(sd, sd),
                 tolerance = tol$sum, label = deparse(cs$n))
  }
})

test_that("the cell moments of a 5 x 2 table at N = 1e5 keep their margins", {
  # the cells of a column sum to its total and those of a row to the
  # group's size, whatever the marks: in the mean, and with no spread
  n <- rep(20000, 5); lo <- c(0.4, 0.1, -0.2, 0.3, 0)
  for (marked in list(c(15000, 18333), c(39000, 59000))) {
    cm <- cell_moments(n, c(40000, 60000), marked, lo)
    expect_equal(unname(colSums(cm$mean)), c(40000, 60000), tolerance = tol$engine)
    expect_equal(unname(rowSums(cm$mean)), n, tolerance = tol$engine)
    column <- rep(1:2, each = 5)
    scale <- max(diag(cm$covariance))
    for (j in 1:2) expect_lt(max(abs(rowSums(cm$covariance[, column == j]))) / scale, tol$engine)
  }
})

# log Z = log(m! (N - m)! / prod n_g!) (the arrangements of the marked and
# the unmarked units) - s m + sum_g n_g log(1 + e^(lo_g + s)) + log P(S = m), S a sum of
# independent binomials at the tilt s: P(S = m) by R's fft of the pmfs of
# two classes (cut 12 sd from their means) against the third's.
fft_log_constant <- function(n, m, lo) {
  lo <- lo - lo[length(lo)]
  s <- uniroot(function(s) sum(n * plogis(lo + s)) - m, c(-50, 50), tol = 1e-14)$root
  p <- plogis(lo + s)
  win <- function(g) {
    sd <- sqrt(n[g] * p[g] * (1 - p[g]))
    k <- max(0, floor(n[g] * p[g] - 12 * sd)):min(n[g], ceiling(n[g] * p[g] + 12 * sd))
    list(k = k, d = dbinom(k, n[g], p[g]))
  }
  a <- win(1); b <- win(2); c3 <- win(3)
  L <- nextn(length(a$d) + length(b$d) - 1)
  ab <- Re(fft(fft(c(a$d, rep(0, L - length(a$d)))) * fft(c(b$d, rep(0, L - length(b$d)))),
               inverse = TRUE)) / L
  kab <- a$k[1] + b$k[1] + seq_len(L) - 1
  third <- dbinom(m - kab, n[3], p[3])
  lfactorial(m) + lfactorial(sum(n) - m) - sum(lfactorial(n)) -
    s * m + sum(n * log1p(exp(lo + s))) + log(sum(ab * third))
}

test_that("three distinct log-odds at N = 2^31 - 1 give the constant of R's fft", {
  N <- 2^31 - 1
  cases <- list(
    list(n = c(715827882, 715827882, 715827883), m = 715827882, lo = c(0.4, 0.1, 0)),
    list(n = c(1e9, 6e8, N - 1.6e9), m = 1.2e9, lo = c(-0.5, 0.7, 0)))
  for (cs in cases) {
    got <- log_normalizing_constant(cs$n, cs$m, cs$lo)
    expect_equal(got, fft_log_constant(cs$n, cs$m, cs$lo), tolerance = tol$engine, label = cs$m)
    # the mirror: the unmarked units carry the negated log-odds
    expect_equal(got, sum((cs$lo - cs$lo[3]) * cs$n) +
                   log_normalizing_constant(cs$n, N - cs$m, -cs$lo), tolerance = tol$engine, label = cs$m)
  }
})

test_that("a narrow window against a much wider one keeps every value's digits", {
  # A class of 1e3 units beside classes of 1e9 made products of a window of
  # ~350 values with one of ~3e5: the transform of the pair rounds relative
  # to their norms, far above such a product's peak, so the direct sum ran
  # (1e8 multiply-adds, seconds a product). They are now multiplied in
  # blocks as wide as the narrow window, each block transformed against it.
  # Against the direct sum in long double: every value, out to the tails,
  # within 1e-13 of itself plus 1e-14 of the largest value near it (a
  # block's rounding is relative to its own values, where the transform of
  # the whole pair kept nothing below 1e-16 of the peak).
  nat <- native("wrap_products")
  bell <- function(n, p) {
    k <- seq(floor(n * p - 12 * sqrt(n * p * (1 - p))), ceiling(n * p + 12 * sqrt(n * p * (1 - p))))
    k <- k[k >= 0 & k <= n]
    v <- dbinom(k, n, p, log = TRUE)
    list(v = exp(v - max(v)), lo = k[1])
  }
  cases <- list(
    list(a = bell(1000, 0.3), b = bell(2e8, 0.4)),       # ~350 against ~1.6e5
    list(a = bell(5000, 0.02), b = bell(1e7, 0.5)),      # a skewed narrow one
    list(a = bell(3e5, 0.5), b = bell(5e8, 0.3)))        # 16x, the threshold
  for (cs in cases) {
    a <- cs$a; b <- cs$b
    lo <- a$lo + b$lo; hi <- lo + length(a$v) + length(b$v) - 2
    got <- nat$t_multiply(a$v, a$lo, b$v, b$lo, lo, hi, FALSE)
    ref <- nat$t_multiply(a$v, a$lo, b$v, b$lo, lo, hi, TRUE)
    label <- sprintf("%d against %d", length(a$v), length(b$v))
    # the largest value within twice the narrow width of each
    L <- length(a$v)
    chunk <- ceiling(seq_along(ref) / L)
    top <- tapply(ref, chunk, max)
    near <- vapply(seq_along(top), function(k) max(top[max(1, k - 3):min(length(top), k + 3)]), 0)
    local <- near[chunk]
    expect_true(all(abs(got - ref) <= 1e-13 * ref + 1e-14 * local), label = label)
    # a sub-range, as the leave-one-out products ask for
    mid <- round((lo + hi) / 2)
    part <- nat$t_multiply(a$v, a$lo, b$v, b$lo, mid - 500, mid + 500, FALSE)
    expect_equal(part, ref[(mid - 500 - lo + 1):(mid + 500 - lo + 1)], tolerance = 1e-14)
  }
})

test_that("results do not depend on the transform tables earlier calls left", {
  # A call with classes of a billion units takes transforms of 2^19 and
  # more, whose table of roots the next call that does not need it
  # releases; a later large call grows a table again. Each entry of a table
  # depends only on its stage and index, so the same call before and after
  # gives the same bits.
  moderate <- function() marked_count_moments(c(3000, 2000, 4000, 1000), 3333, c(0.4, 0.1, -0.2, 0))
  huge <- function() log_normalizing_constant(c(715827882, 715827882, 715827883), 715827882, c(0.4, 0.1, 0))
  first <- moderate()
  big_first <- huge()
  expect_identical(moderate(), first)
  expect_identical(huge(), big_first)
  expect_identical(moderate(), first)
})

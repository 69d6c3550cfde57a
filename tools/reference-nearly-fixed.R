# Writes tests/testthat/reference-nearly-fixed.csv: the covariance of two
# nearly fixed groups beside two free ones at N = 2^31 - 1, from fixed-point
# numbers of helper-precise.R (192 fractional bits in gmp integers), sharing
# nothing with the engine. Run from the package root (a minute or two):
#   R_LIBS=.lib nice Rscript tools/reference-nearly-fixed.R
#
# Groups: `up` at a large log-odds (almost all of its units marked), `down`
# at a small one (almost none), and two free groups a and b. With j the
# unmarked units of `up` and k the marked units of `down`, the law of (j, k)
# is proportional to
#
#   W(j, k) = C(n_up, j) e^(-theta_up j) C(n_down, k) e^(theta_down k) Z(y),
#   Z(y) = sum_i C(n_a, i) C(n_b, y - i) e^((theta_a - theta_b) i),
#
# y = m - n_up + j - k the marked units left to the free groups (every
# weight relative to the design with `up` all marked and a common factor
# dropped). Cov(u_up, u_down) = -Cov(j, k).
#
# Error bound. Z(y) is summed over i sampled every h-th term (h <= sd / 5,
# sd the spread of i) and multiplied by h: by Poisson's summation formula
# off by about exp(-2 pi^2 (sd / h)^2) = exp(-490) relative; the sampled
# terms run outwards from the mode until they fall below exp(-100) of the
# largest (log-concave: the terms left out weigh below 1e-40). Each term is
# exp of a fixed-point log (log n! to 1e-50 by Stirling's series with exact
# Bernoulli numbers, exp by a Taylor series after reduction by log 2), so
# to 1e-50 relative; j and k run until W falls below 1e-60 of the largest
# (each unit costs a factor below 1e-4). The moments are then exact
# rational sums of these weights. The covariance, a difference of products
# that agree to 1e-9, keeps every digit to well below 1e-30 relative.
source("tests/testthat/helper-precise.R")

# exp of fixed-point values x <= 0 (vectorised), to about 2^-190 absolute
hp_exp <- function(x) {
  one <- hp_one(); ln2 <- hp_log2()
  k <- as.numeric((-x) %/% ln2)
  r <- x + gmp::as.bigz(k) * ln2            # in (-log 2, 0]
  s <- one + 0 * r; term <- s
  for (i in 1:70) {
    term <- ((term * r) %/% one) %/% i
    s <- s + term
  }
  out <- s
  for (t in seq_along(k)) out[t] <- s[t] %/% gmp::as.bigz(2)^k[t]
  out
}

hp_lchoose <- function(n, k) hp_lfact(n) - hp_lfact(k) - hp_lfact(n - k)

# sum_i C(na, i) C(nb, y - i) e^(d i) as (log of the largest term, the sum
# relative to it in fixed point)
hp_pair_sum <- function(na, nb, d, y) {
  s <- uniroot(function(s) na * plogis(d + s) + nb * plogis(s) - y, c(-50, 50), tol = 1e-12)$root
  va <- na * plogis(d + s) * plogis(-d - s); vb <- nb * plogis(s) * plogis(-s)
  sd <- sqrt(va * vb / (va + vb))
  mode <- round(na * plogis(d + s))
  h <- max(1, floor(sd / 5))
  lo <- max(0, y - nb); hi <- min(na, y)
  dq <- gmp::as.bigq(d)
  f <- function(i) hp_lchoose(na, i) + hp_lchoose(nb, y - i) + gmp::as.bigz(dq * i * hp_one())
  r <- hp_terms_about_mode(f, mode, sd, h, lo, hi, -100)
  list(top = r$top, sum = sum(hp_exp(r$f - r$top)) * h)
}

nearly_fixed_covariance <- function(n, m, theta, up, down, free, J = 14, K = 14) {
  y0 <- m - n[up]
  grid <- expand.grid(j = 0:J, k = 0:K)
  ys <- sort(unique(y0 + grid$j - grid$k))
  d <- theta[free[1]] - theta[free[2]]
  Z <- lapply(ys, function(y) hp_pair_sum(n[free[1]], n[free[2]], d, y))
  logZ <- do.call(c, lapply(Z, function(z) z$top + hp_log(z$sum)))
  lw <- hp_lchoose(n[up], grid$j) - gmp::as.bigz(gmp::as.bigq(theta[up]) * grid$j * hp_one()) +
    hp_lchoose(n[down], grid$k) + gmp::as.bigz(gmp::as.bigq(theta[down]) * grid$k * hp_one()) +
    logZ[match(y0 + grid$j - grid$k, ys)]
  top <- lw[which.max(hp_double(lw - lw[1]))]
  rel <- hp_double(lw - top)
  stopifnot(max(rel[grid$j == J | grid$k == K]) < log(1e-60))
  w <- hp_exp(lw - top)
  T0 <- sum(w); Tj <- sum(w * grid$j); Tk <- sum(w * grid$k); Tjk <- sum(w * (grid$j * grid$k))
  cov_jk <- gmp::as.bigq(Tjk, T0) - gmp::as.bigq(Tj, T0) * gmp::as.bigq(Tk, T0)
  -cov_jk  # Cov(u_up, u_down)
}

cases <- list(
  list(design = "issue, groups 1 and 3", n = c(644245094, 644245094, 429496729, 429496730),
       m = 1073741823, theta = c(30, 0.5, -30, 0), up = 1, down = 3, free = c(2, 4)))
rows <- lapply(cases, function(cs) {
  v <- nearly_fixed_covariance(cs$n, cs$m, cs$theta, cs$up, cs$down, cs$free)
  data.frame(design = cs$design, sizes = paste(sprintf("%.0f", cs$n), collapse = " "),
             m = sprintf("%.0f", cs$m), log_odds = paste(cs$theta, collapse = " "),
             g = cs$up, h = cs$down,
             covariance = sprintf("%.17g", as.numeric(v)),
             stringsAsFactors = FALSE)
})
utils::write.csv(do.call(rbind, rows), "tests/testthat/reference-nearly-fixed.csv", row.names = FALSE)

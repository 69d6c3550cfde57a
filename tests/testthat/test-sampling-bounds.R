# The two ways of drawing a cell in double keep their pick only where a bound
# proves it the pick of the definition, the visit of every candidate in the
# extended type (inst/design/sampler-bounds.md). Here each is fed uniforms at
# the definition's own cumulative shares plus or minus small multiples of the
# bound it claims, written out below from that document rather than read
# from the code, on random cells of every shape and in both arithmetics of
# the extended type (x87 long double and double). Everywhere it must decline
# or pick what the definition picks; within 0.4 of the band it must decline
# (the band it enforces is at least the one claimed), and at 2 bands and more
# from every boundary, where it picks at all, it must pick (the band is not
# wider than claimed).

gamma_m <- function(m, eps) {
  mu <- m * eps / 2
  mu / (1 - mu)
}
eps_double <- 2^-52
# a cumulative share of the visit over n + 1 candidates, from the exact one
visit_band <- function(n, eps_real) 2.0001 * gamma_m(8 * n + 2, eps_real) + 8 * eps_double
# the quick visit's guard around a boundary at share s
quick_band <- function(n, s, eps_real) 2.0001 * gamma_m(7 * n + 4, eps_double) * s + visit_band(n, eps_real)

# What is left of the margins before cell (i, j) (0-based) of an nr x nc
# table: the columns before j full, random totals elsewhere, and a cell of
# `size` candidates give or take.
random_cell <- function(nr, nc, i, j, size) {
  repeat {
    total <- sample(size:(3 * size), 1) * (nc - j)
    rows <- as.vector(rmultinom(1, total, runif(nr) + 0.2))
    cols <- c(rep(0L, j), as.vector(rmultinom(1, total, runif(nc - j) + 0.2)))
    c0 <- cols[j + 1]
    lower <- max(0, c0 - sum(rows[seq_len(nr) > i + 1]))
    upper <- min(rows[i + 1], c0)
    if (upper - lower >= 2) return(list(rows = as.integer(rows), cols = as.integer(cols), i = i, j = j))
  }
}

# The uniforms of one boundary: its share s plus m bands, inside (0, 1); a
# band of two values is the band below the boundary and the band above.
probe <- function(s, band, m) {
  u <- s + m * (if (length(band) == 2) ifelse(m < 0, band[1], band[2]) else band)
  keep <- u > 0 & u < 1
  list(u = u[keep], m = m[keep])
}

multiples <- c(-4, -2, -0.4, -0.1, 0, 0.1, 0.4, 2, 4)

# Holds one strategy to the definition on one cell, around the boundaries
# after the candidates in `boundaries`. `band(k, s)` is the claimed band
# around the boundary after candidate k, at share s. `guard`: within 0.4 of
# the band the strategy must decline; `reach`: at 2 bands or more from every
# boundary it must pick, where it picks in the cell at all.
check_cell <- function(nat, cell, strategy, band, boundaries, guard = TRUE, reach = TRUE) {
  picks <- function(what, u) nat$pick_cell(cell$rows, cell$cols, cell$i, cell$j, what, u, list())$x
  shares <- nat$visit_boundaries(cell$rows, cell$cols, cell$i, cell$j, boundaries)[, 1]
  takes_cell <- any(!is.na(picks(strategy, c(0.3, 0.5, 0.7))))
  out <- c(checked = 0, declined_inside = 0, picked_outside = 0)
  for (b in seq_along(boundaries)) {
    s <- shares[b]
    w <- band(boundaries[b], s)
    p <- probe(s, w, multiples)
    if (!length(p$u)) next
    got <- picks(strategy, p$u)
    want <- picks("visit", p$u)
    where <- sprintf("%s, cell (%d, %d) of %d x %d, boundary after %g, m = %s", strategy,
                     cell$i, cell$j, length(cell$rows), length(cell$cols), boundaries[b],
                     format(p$m))
    # never a pick other than the definition's
    wrong <- !is.na(got) & got != want
    expect_false(any(wrong), info = where[which(wrong)[1]])
    out["checked"] <- out["checked"] + length(p$u)
    if (guard) {
      # inside the claimed band nothing is proved
      inside <- abs(p$m) <= 0.4
      expect_true(all(is.na(got[inside])), info = where[inside & !is.na(got)][1])
      out["declined_inside"] <- out["declined_inside"] + sum(inside)
    }
    # the neighbouring boundaries, where known, must stand clear of the probe
    gap_below <- if (b > 1 && boundaries[b - 1] == boundaries[b] - 1) s - shares[b - 1] else NA
    gap_above <- if (b < length(boundaries) && boundaries[b + 1] == boundaries[b] + 1) shares[b + 1] - s else NA
    gap <- ifelse(p$m < 0, gap_below, gap_above)
    outside <- abs(p$m) >= 2 & !is.na(gap) & gap > (abs(p$m) + 2) * max(w)
    if (reach && takes_cell && any(outside)) {
      expect_true(all(!is.na(got[outside])), info = where[outside & is.na(got)][1])
      out["picked_outside"] <- out["picked_outside"] + sum(outside)
    }
  }
  out
}

arithmetics <- list(extended = FALSE, double = TRUE)

test_that("the quick visit declines or picks the definition's pick around every boundary", {
  for (a in names(arithmetics)) {
    nat <- native("wrap_sampling", sampler_double = arithmetics[[a]])
    eps_real <- if (arithmetics[[a]]) 2^-52 else 2^-63
    set.seed(40)
    totals <- c(checked = 0, declined_inside = 0, picked_outside = 0)
    shapes <- expand.grid(nr = 2:5, nc = 2:4)
    for (k in seq_len(nrow(shapes))) {
      nr <- shapes$nr[k]; nc <- shapes$nc[k]
      for (size in c(3, 40, 1500)) {
        cell <- random_cell(nr, nc, sample(0:(nr - 2), 1), sample(0:(nc - 2), 1), size)
        range <- nat$pick_cell(cell$rows, cell$cols, cell$i, cell$j, "visit", 0.5, list())
        n <- range$upper - range$lower
        # every boundary of a short cell; of a long one a run of neighbours
        # around the median and a few at random
        bounds <- if (n <= 8) range$lower + 0:(n - 1) else
          sort(unique(c(range$lower + sample(0:(n - 1), 3), range$lower + floor(n / 2) + -1:2)))
        got <- check_cell(nat, cell, "quick", function(x, s) quick_band(n, s, eps_real), bounds)
        totals <- totals + got
      }
    }
    # the three kinds of uniform were all there
    expect_true(all(totals > 50), info = paste(a, toString(totals)))
  }
})

# The band of the sums in double (inst/design/sampler-bounds.md): with t and
# r the roundings of one evaluation of the sums and of the weight ratio at
# lower - 1, kappa the cancellation of the one difference, W the candidates
# walked after the halving and r_a the ratio's roundings at its start,
# 2.0001 (e_sum + gamma(r_a + 7 W + 8) + floors) + 4 eps + the visit's band,
# e_sum = 1.01 kappa gamma(t + r + 1) + eps. W and r_a follow from where the
# halving stops, which the guard works out for each boundary (the floors, at
# most 1e-15, left out: they only widen the band); the reach takes the
# largest band, W = 256, r_a = r and floors of 1e-15.
double_sums_bands <- function(cell, lower, upper, eps_real) {
  nr <- length(cell$rows); nc <- length(cell$cols)
  below <- nr - 1 - cell$i; right <- nc - 1 - cell$j
  after <- below + nr * right
  b1 <- below - 1; b2 <- right - 1; k <- after - 1; d <- b1 + b2; n <- upper - lower
  c0 <- cell$cols[cell$j + 1]; r0 <- cell$rows[cell$i + 1]; left <- sum(as.numeric(cell$rows))
  log_w <- function(y) lchoose(b1 + c0 - y, b1) + lchoose(b2 + r0 - y, b2) - lchoose(k + left - y, k)
  top <- log_w(upper)
  total <- sum(exp(log_w(lower:upper) - top))
  # the candidates' weights extended below `lower`, summed until their terms
  # (of order y^(d - k), d <= k - 2) no longer count
  virtual <- 0
  for (start in seq(lower - 1, lower - 4e6, by = -1e5)) {
    part <- sum(exp(log_w(start - 0:99999) - top))
    virtual <- virtual + part
    if (part < 1e-17 * virtual) break
  }
  kappa <- (2 * virtual + total) / total
  apart <- n + 1
  t <- 9 * d + 5 + (b1 + 1) * (b2 + 1)
  r <- 2 * (min(b1, apart) + min(b2, apart) + min(k, apart)) + 2
  e_sum <- 1.01 * kappa * gamma_m(t + r + 1, eps_double) + eps_double
  largest <- 2.0001 * (e_sum + gamma_m(r + 7 * 256 + 8, eps_double) + 1e-15) + 4 * eps_double +
    visit_band(n, eps_real)
  # the band the pick of a uniform just below (m < 0) or just above the
  # boundary after candidate x is held to: the halving stops at the probe a
  # below the pick (the probes' partial sums compare with the uniform as
  # their candidates do with x), and the walk covers W = pick - a candidates
  at_boundary <- function(x) {
    vapply(c(below = 0, above = 1), function(side) {
      a <- lower - 1; b <- upper
      while (b - a > 256) {
        mid <- a + (b - a) %/% 2
        if (mid > x || (mid == x && side == 0)) b <- mid else a <- mid
      }
      apart_a <- upper - a
      r_a <- 2 * (min(b1, apart_a) + min(b2, apart_a) + min(k, apart_a)) + 2
      walked <- x + side - a
      2.0001 * (e_sum + gamma_m(r_a + 7 * walked + 8, eps_double)) + 4 * eps_double + visit_band(n, eps_real)
    }, 0)
  }
  list(largest = largest, kappa = kappa, at_boundary = at_boundary)
}

test_that("the sums in double decline or pick the definition's pick around every boundary", {
  for (a in names(arithmetics)) {
    nat <- native("wrap_sampling", sampler_double = arithmetics[[a]])
    eps_real <- if (arithmetics[[a]]) 2^-52 else 2^-63
    set.seed(41)
    totals <- c(checked = 0, declined_inside = 0, picked_outside = 0)
    took <- 0
    shapes <- list(c(3, 3, 0, 0), c(3, 3, 0, 1), c(4, 3, 1, 0), c(2, 4, 0, 0), c(2, 3, 0, 1),
                   c(5, 3, 2, 0), c(4, 4, 0, 2), c(3, 5, 1, 1))
    for (sh in shapes) for (size in c(1500, 6000)) {
      cell <- random_cell(sh[1], sh[2], sh[3], sh[4], size)
      range <- nat$pick_cell(cell$rows, cell$cols, cell$i, cell$j, "visit", 0.5, list())
      lower <- range$lower; upper <- range$upper; n <- upper - lower
      if (n < 512) next
      bands <- double_sums_bands(cell, lower, upper, eps_real)
      # the boundaries around the median and the quartiles, and one at random
      bounds <- sort(unique(pmin(upper - 1, lower + c(rep(floor(n * c(0.25, 0.5, 0.75)), each = 4) + -1:2,
                                                     sample(0:(n - 1), 1)))))
      # the band of each boundary for the guard, the largest for the reach
      got <- check_cell(nat, cell, "double_sums", function(x, s) bands$at_boundary(x), bounds, reach = FALSE)
      far <- check_cell(nat, cell, "double_sums", function(x, s) bands[["largest"]], bounds, guard = FALSE)
      totals <- totals + got + c(0, 0, far[["picked_outside"]])
      took <- took + (far[["picked_outside"]] > 0)
    }
    expect_true(took >= 4, info = paste(a, "cells the sums took:", took))
    expect_true(all(totals > 20), info = paste(a, toString(totals)))
  }
})

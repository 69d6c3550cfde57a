# Designs with almost every unit marked, computed from the unmarked side, and
# moments that the combinatorics make exactly zero. The references enumerate
# the few unmarked units (or the one marked unit) here.

# Moments of the cells of a 2-row table in which all but P = sum(um) units are
# marked: enumerate u', the unmarked units in group 1 (group 1's log-odds d
# above group 2's makes each unmarked unit e^-d as likely there); given u', its
# marked and unmarked units are hypergeometric draws from each column.
mirror_cells <- function(n1, n2, mk, um, d) {
  M <- sum(mk); P <- sum(um); up <- max(0, P - n2):min(P, n1)
  w <- lchoose(n1, up) + lchoose(n2, P - up) - d * up
  p <- exp(w - max(w)); p <- p / sum(p)
  hyp_cov <- function(k, total, draws) {
    if (total <= 1) return(matrix(0, length(k), length(k)))
    draws * (total - draws) / (total^2 * (total - 1)) * (diag(k * total, length(k)) - outer(k, k))
  }
  means <- sapply(up, function(u) (n1 - u) * mk / M + u * um / P)
  mean <- drop(means %*% p)
  within <- Reduce(`+`, Map(function(u, pu) pu * (hyp_cov(mk, M, n1 - u) + hyp_cov(um, P, u)), up, p))
  centred <- means - mean
  list(mean = mean, covariance = within + centred %*% (p * t(centred)))
}

test_that("cell moments with almost every unit marked equal the enumeration of the unmarked", {
  # with M near N a cell variance was 1e-10 off at N = 1e6, and the two cells of a column differed by 1.1e-5
  N <- 1e6; n1 <- 3e5; tot <- c(2e5, 5e5, 3e5); um <- c(1, 0, 1); mk <- tot - um; d <- 0.4
  ref <- mirror_cells(n1, N - n1, mk, um, d)
  sd <- sqrt(diag(ref$covariance))
  # the positional 2 x 3 member: means, variances and covariance of x11, x12
  z <- zr_moments_two_by_three(n1, N - n1, tot[1], tot[2], tot[3], N, c(d, 0), mk[1], mk[2], mk[3], 1)
  expect_equal(z[1:4], c(ref$mean[1:2], diag(ref$covariance)[1:2]), tolerance = tol$engine)
  expect_equal(z[5] / (sd[1] * sd[2]), ref$covariance[1, 2] / (sd[1] * sd[2]), tolerance = tol$engine)
  # the engine's k x C moments: row 1 as enumerated, row 2 its mirror image
  cm <- cell_moments(c(n1, N - n1), tot, mk, c(d, 0))
  row1 <- c(1, 3, 5)
  expect_equal(unname(cm$mean[1, ]), ref$mean, tolerance = tol$engine)
  expect_equal(unname(cm$covariance[row1, row1]) / outer(sd, sd), ref$covariance / outer(sd, sd),
               tolerance = tol$engine)
  expect_equal(unname(cm$covariance[row1 + 1, row1 + 1]) / outer(sd, sd), ref$covariance / outer(sd, sd),
               tolerance = tol$engine)
})

test_that("marked-count moments of tied groups with almost every unit marked equal the enumeration", {
  # with tied log-odds and M near N the covariances were 8e-11 off relative to sd x sd at N = 1e6
  n <- c(3e5, 3e5, 4e5); lo <- c(0.5, 0.5, 0); P <- 5
  grid <- as.matrix(expand.grid(0:P, 0:P, 0:P)); grid <- grid[rowSums(grid) == P, ]
  # the unmarked counts: weights prod C(n_g, u'_g) e^(-lo_g u'_g)
  t <- apply(grid, 1, function(u) sum(lchoose(n, u)) - sum(lo * u))
  p <- exp(t - max(t)); p <- p / sum(p)
  mean <- unname(n - colSums(grid * p))
  centred <- sweep(grid, 2, colSums(grid * p))
  cov <- crossprod(centred * sqrt(p))
  mm <- marked_count_moments(n, sum(n) - P, lo)
  sd <- sqrt(diag(cov))
  expect_equal(unname(mm$mean), mean, tolerance = tol$rounding)
  expect_equal(unname(mm$covariance) / outer(sd, sd), unname(cov) / outer(sd, sd), tolerance = tol$engine)
})

test_that("raw cross moments with one marked unit are exactly zero on every path", {
  # zu_moments_four_treatment(9L, 6L, 1L, 2L, 18L, ..., 1L, 1) gave 4.2e-17 and -8.7e-19 instead of 0
  lo <- c(-0.14989691, 0.72938929, 1.459902, 1.0986123)
  for (f in list(zu_moments_four_treatment, zu_moments_four_treatment_log)) {
    z <- f(9L, 6L, 1L, 2L, 18L, lo, 1L, 1)
    expect_identical(z[7:9], c(0, 0, 0))
    # one marked unit: u_g is 0 or 1, so E[u_g^2] = E[u_g]
    expect_equal(z[4:6], z[1:3], tolerance = tol$rounding)
  }
  expect_identical(zu_moments_three_treatment(5L, 4L, 3L, 12L, c(0.3, -0.2, 0), 1L, 1)[5], 0)
  expect_identical(zu_moments_three_treatment_log(5L, 4L, 3L, 12L, c(0.3, -0.2, 0), 1L, 1)[5], 0)
})

test_that("means and variances far below the others keep their relative accuracy", {
  # marked_count_moments(c(449, 351, 200), 1, c(30, -30, 0)) gave mean 0 for group 2, true 6.85e-27
  # the enumeration of the marked counts: every term positive, so a tiny
  # moment is summed to full relative accuracy
  enumerate <- function(n, m, lo) {
    grid <- as.matrix(expand.grid(lapply(n, function(x) 0:min(x, m))))
    grid <- grid[rowSums(grid) == m, , drop = FALSE]
    t <- apply(grid, 1, function(u) sum(lchoose(n, u)) + sum(lo * u))
    p <- exp(t - max(t)); p <- p / sum(p)
    mean <- colSums(grid * p)
    centred <- sweep(grid, 2, mean)
    list(mean = unname(mean), covariance = unname(crossprod(centred * sqrt(p))))
  }
  set.seed(21)
  cases <- c(lapply(1:4, function(m) list(n = c(449, 351, 200), m = m, lo = c(30, -30, 0))),
             lapply(1:6, function(i) list(n = sample(50:500, 3), m = sample(1:5, 1),
                                          lo = c(sample(c(-30, 30), 2), 0) + runif(3))))
  for (cs in cases) {
    ref <- enumerate(cs$n, cs$m, cs$lo)
    mm <- marked_count_moments(cs$n, cs$m, cs$lo)
    expect_equal(unname(mm$mean), ref$mean, tolerance = tol$engine, label = deparse(cs))
    # the variances, and the covariances relative to sd x sd
    sd <- sqrt(diag(ref$covariance))
    expect_equal(unname(diag(mm$covariance)), diag(ref$covariance), tolerance = tol$engine,
                 label = deparse(cs))
    expect_equal(unname(mm$covariance) / outer(sd, sd), ref$covariance / outer(sd, sd),
                 tolerance = tol$engine, label = deparse(cs))
  }
  # one marked unit: it lands in group g with probability n_g w_g / sum(n w)
  w <- c(449, 351, 200) * exp(c(30, -30, 0))
  expect_equal(unname(marked_count_moments(c(449, 351, 200), 1, c(30, -30, 0))$mean)[2:3],
               w[2:3] / sum(w), tolerance = tol$engine)
})

test_that("covariances of nearly fixed groups keep their digits and their rows sum to 0", {
  # Groups at log-odds 30, 15, 0, -15, -30 with 90% of the units marked:
  # the first holds every marked unit but for 4e-25, and eight covariances
  # between -3.6e-25 and -8e-44 came back as exactly 0 (the windows' 1e-20
  # absolute), so rows summed to 3.6e-25 instead of 0. Against exact
  # rationals: the law of the unmarked counts v_g, weighted by
  # prod C(n_g, v_g) e^(-theta_g v_g), enumerated in bigq with e^-15 to 90
  # digits, over a box whose left-out terms weigh below 1e-40 of the
  # smallest moment (each unit more in a group of higher log-odds costs a
  # factor of at least 1e-3).
  skip_if_not_installed("gmp")
  r <- gmp::as.bigq(0)
  for (k in 0:160) r <- r + gmp::as.bigq(-15)^k / gmp::factorialZ(k)   # e^-15
  # At 1e4 units the variance of the last group, formed from its window
  # (spread 18 where its own is 0.035), was 5.8e-11 off, and the pairs from
  # three logs of point probabilities 1.6e-13 (a curvature of 3e-3).
  cases <- list(list(scale = 1, box = c(10, 10, 10, 10)),
                list(scale = 10, box = c(4, 6, 10, 25)),
                list(scale = 100, box = c(4, 6, 10, 25)))
  theta <- c(30, 15, 0, -15, -30)
  for (cs in cases) {
    n <- c(25, 20, 20, 20, 15) * cs$scale
    m <- 90 * cs$scale
    U <- sum(n) - m
    grid <- expand.grid(lapply(cs$box, function(b) 0:b))
    v <- cbind(as.matrix(grid), U - rowSums(grid))
    v <- v[v[, 5] >= 0 & v[, 5] <= n[5] & apply(t(v) <= n, 2, all), , drop = FALSE]
    # e^(-theta_g v_g) up to the factor e^(30 U) common to every v: r^e,
    # e = sum_g (theta_g + 30) / 15 v_g, times the denominator of r to the
    # largest e, so that every weight is an integer and the sums are fast
    e <- as.vector(v %*% ((theta + 30) / 15))
    w <- gmp::numerator(r)^e * gmp::denominator(r)^(max(e) - e)
    for (g in 1:5) w <- w * gmp::chooseZ(n[g], v[, g])
    total <- sum(w)
    ev <- lapply(1:5, function(g) gmp::as.bigq(sum(w * v[, g]), total))
    res <- marked_count_moments(n, m, theta)
    label <- paste("scale", cs$scale)
    for (g in 1:5) for (h in 1:5) {
      exact <- as.numeric(gmp::as.bigq(sum(w * (v[, g] * v[, h])), total) - ev[[g]] * ev[[h]])
      expect_lte(abs(res$covariance[g, h] - exact), 1e-13 * abs(exact),
                 label = sprintf("%s, Cov(u%d, u%d) = %.6g", label, g, h, exact))
    }
    expect_true(all(res$covariance[upper.tri(res$covariance)] < 0), label = label)
    rows <- rowSums(res$covariance)
    expect_true(all(abs(rows) <= 1e-13 * apply(abs(res$covariance), 1, max)), label = label)
  }
  # exact zeros where the exact value is 0, and only there: an empty group's
  # row and column, beside the same nearly fixed groups
  res <- marked_count_moments(c(25, 0, 20, 20, 15) * 10, 700, theta)
  expect_identical(unname(res$covariance[2, ]), rep(0, 5))
  expect_identical(unname(res$covariance[, 2]), rep(0, 5))
  expect_true(all(res$covariance[-2, -2] != 0))
})

test_that("two nearly fixed groups beside two free ones: their covariance at N = 2^31 - 1", {
  # Group 1 (log-odds 30) holds all but 1e-4 of its units marked, group 3
  # (-30) all but 3e-5 unmarked; their covariance is the product of those
  # tiny counts and T's log-curvature, -4e-9, which three logs of point
  # probabilities gave to 4e-16 absolute: 4e-7 relative. Against the
  # fixed-point value of tools/reference-nearly-fixed.R (error bound stated
  # there, far below 1e-20 relative).
  ref <- utils::read.csv(test_path("reference-nearly-fixed.csv"),
                         colClasses = c(sizes = "character", m = "character",
                                        log_odds = "character", covariance = "character"))
  num <- function(s) as.numeric(strsplit(s, " ")[[1]])
  for (i in seq_len(nrow(ref))) {
    r <- ref[i, ]
    want <- as.numeric(r$covariance)
    got <- marked_count_moments(num(r$sizes), as.numeric(r$m), num(r$log_odds))$covariance
    expect_lte(abs(got[r$g, r$h] - want), 1e-13 * abs(want), label = r$design)
    expect_identical(got[r$g, r$h], got[r$h, r$g])
  }
})

# The fast exact engine through its own entry points: values against
# enumerations written here, exact rational arithmetic, identities; argument
# validation word for word.

# log of the weight sum over every assignment of sum(n) units (m marked) to
# groups of sizes n, each weighted by exp(sum (lo_g - lo_k) u_g): enumerated
# over the whole grid of marked counts, with the prefactor as the number of
# arrangements of the marked and the unmarked units.
brute_log_constant <- function(n, m, lo) {
  lw <- lo - lo[length(lo)]
  grid <- as.matrix(expand.grid(lapply(n, function(x) 0:x)))
  grid <- grid[rowSums(grid) == m, , drop = FALSE]
  if (nrow(grid) == 0) return(-Inf)
  t <- apply(grid, 1, function(u) lfactorial(m) + lfactorial(sum(n) - m) -
               sum(lfactorial(u)) - sum(lfactorial(n - u)) + sum(lw * u))
  max(t) + log(sum(exp(t - max(t))))
}

# Moments of the marked counts by the same enumeration.
brute_moments <- function(n, m, lo) {
  lw <- lo - lo[length(lo)]
  grid <- as.matrix(expand.grid(lapply(n, function(x) 0:x)))
  grid <- grid[rowSums(grid) == m, , drop = FALSE]
  t <- apply(grid, 1, function(u) sum(lchoose(n, u)) + sum(lw * u))
  p <- exp(t - max(t)); p <- p / sum(p)
  mean <- colSums(grid * p)
  centred <- sweep(grid, 2, mean)
  list(mean = mean, covariance = crossprod(centred * sqrt(p)))
}

test_that("the log normalizing constant equals an enumeration of the marked counts", {
  cases <- list(
    list(n = c(5, 7), m = 5, lo = c(0.3, -0.2)),
    list(n = c(3, 4, 5), m = 6, lo = c(0.3, -0.2, 0)),
    list(n = c(2, 0, 1), m = 1, lo = c(1, 2, 3)),
    list(n = c(6, 5, 4, 3), m = 9, lo = c(0.5, -1, 0.25, 0)),
    list(n = c(4, 3, 3, 2, 5), m = 8, lo = c(0.1, 0.2, 0.3, 0.4, 0)),
    list(n = c(30, 25), m = 20, lo = c(2, 0)),      # large column: windowed path
    list(n = c(20, 20, 15), m = 27, lo = c(-0.7, 0.4, 0)),
    list(n = 9, m = 4, lo = 5),
    list(n = c(10, 10), m = 0, lo = c(1, 0)),
    list(n = c(10, 10), m = 20, lo = c(1, 0)),
    list(n = c(3, 3), m = 4, lo = c(40, -40)))       # spread too wide for the direct product
  for (cs in cases) {
    expect_equal(log_normalizing_constant(cs$n, cs$m, cs$lo),
                 brute_log_constant(cs$n, cs$m, cs$lo), tolerance = tol$engine,
                 label = paste(deparse(cs), collapse = ""))
  }
})

test_that("a table numerator is the product of its column factors and sums to the constant", {
  # every 2 x 3 table with rows (4, 5) and columns (3, 3, 3), marks (1, 2, 1)
  lo <- c(0.4, -0.3)
  rows <- c(4, 5); cols <- c(3, 3, 3); mk <- c(1, 2, 1)
  total <- -Inf
  for (a in 0:3) for (b in 0:3) {
    x13 <- 4 - a - b
    if (x13 < 0 || x13 > 3) next
    tab <- rbind(c(a, b, x13), cols - c(a, b, x13))
    v <- log_table_numerator(tab, mk, lo)
    total <- max(v, total) + log1p(exp(min(v, total) - max(v, total)))
  }
  expect_equal(total, log_normalizing_constant(rows, sum(mk), lo), tolerance = tol$engine)
  # the 2 x 2 table whose numerator is known: 900.871419098512
  expect_equal(exp(log_table_numerator(matrix(c(2, 4, 3, 3), 2), c(3, 2), c(0.3, -0.2))),
               900.871419098512, tolerance = tol$engine)
})

test_that("marked-count moments equal an enumeration", {
  for (cs in list(list(n = c(6, 5, 4, 3), m = 9, lo = c(0.5, -1, 0.25, 0)),
                  list(n = c(20, 30, 25), m = 33, lo = c(0.3, 0, 0)),
                  list(n = c(12, 9), m = 10, lo = c(0, 0)),
                  list(n = c(4, 0, 6), m = 3, lo = c(1, 5, 0)))) {
    got <- marked_count_moments(cs$n, cs$m, cs$lo)
    ref <- brute_moments(cs$n, cs$m, cs$lo)
    expect_equal(unname(got$mean), unname(ref$mean), tolerance = tol$sum)
    expect_equal(unname(got$covariance), unname(ref$covariance), tolerance = tol$moments)
  }
})

test_that("invalid arguments fail with a message that names them", {
  lnc <- log_normalizing_constant
  cases <- list(
    list(quote(lnc("a", 1, 0)), "'sizes' must be a numeric vector of counts"),
    list(quote(lnc(TRUE, 1, 0)), "'sizes' must be a numeric vector of counts"),
    list(quote(lnc(c(1L, NA), 1, c(0, 0))), "'sizes' must not contain NA or NaN"),
    list(quote(lnc(c(1, NaN), 1, c(0, 0))), "'sizes' must not contain NA or NaN"),
    list(quote(lnc(c(1, Inf), 1, c(0, 0))), "'sizes' must be finite"),
    list(quote(lnc(c(-1, 2), 1, c(0, 0))), "'sizes' must not be negative"),
    list(quote(lnc(c(1.5, 2), 1, c(0, 0))), "'sizes' must hold whole numbers"),
    list(quote(lnc(integer(), 0, numeric())), "'sizes' must have at least one group"),
    list(quote(lnc(c(2^31, 1), 1, c(0, 0))), "'sizes' holds a value beyond the integer range (2^31 - 1)"),
    list(quote(lnc(c(2^30, 2^30), 1, c(0, 0))), "sum(sizes) exceeds the integer range (2^31 - 1)"),
    list(quote(lnc(c(1, 2), c(1, 2), c(0, 0))), "'marked' must be a single count"),
    list(quote(lnc(c(1, 2), NA, c(0, 0))), "'marked' must be a single count"),
    list(quote(lnc(c(1, 2), -1, c(0, 0))), "'marked' must not be negative"),
    list(quote(lnc(c(1, 2), 4, c(0, 0))), "'marked' must not exceed sum(sizes)"),
    list(quote(lnc(c(1, 2), 1, c(0, 0, 0))), "'log_odds' must have one element per group (2)"),
    list(quote(lnc(c(1, 2), 1, c(NaN, 0))), "'log_odds' must be finite (no NA, NaN or Inf)"),
    list(quote(lnc(c(1, 2), 1, c(NA, 0L))), "'log_odds' must be finite (no NA, NaN or Inf)"),
    list(quote(lnc(c(1, 2), 1, c(-Inf, 0))), "'log_odds' must be finite (no NA, NaN or Inf)"),
    list(quote(lnc(c(1, 2), 1, "a")), "'log_odds' must be numeric"),
    list(quote(log_table_numerator(1:4, c(1, 1), c(0, 0))),
         "'x' must be a two-way table or matrix (rows: groups, columns: outcomes), or a three-way table group x outcome x mark"),
    list(quote(log_table_numerator(matrix(numeric(), 0, 2), c(1, 1), numeric())),
         "'x' must have at least one row and one column"),
    list(quote(log_table_numerator(matrix(c(1, -1, 1, 1), 2), c(1, 1), c(0, 0))),
         "'x' must not be negative"),
    list(quote(log_table_numerator(matrix(1:4, 2), 1, c(0, 0))), "'marked' must have one entry per column (2)"),
    list(quote(log_table_numerator(matrix(1:4, 2), c(1, 8), c(0, 0))),
         "'marked' must not exceed the column total (column 2: 8 marked of 7)"),
    list(quote(log_table_numerator(matrix(1:4, 2), c(1, 1), c(0, 0, 0))), "'log_odds' must have one element per group (2)"),
    list(quote(marked_count_moments(c(1, 2), 5, c(0, 0))), "'marked' must not exceed sum(sizes)"),
    list(quote(cell_moments(c(1, 2), c(1, 1), c(0, 0), c(0, 0))),
         "'sizes' and 'col_totals' must have the same total (3 and 2)"),
    list(quote(cell_moments(c(1, 2), c(1, 2), c(2, 0), c(0, 0))),
         "'marked' must not exceed the column total (column 1: 2 marked of 1)"),
    list(quote(cell_moments(c(1, 2), numeric(), numeric(), c(0, 0))),
         "'col_totals' must have at least one column"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE)
})

# Exact references: with rational odds every sum is a rational number.
# Z = m! (N - m)! / prod n_g! * [t^m] prod (1 + w_g t)^n_g, the coefficient by
# multiplying the polynomials in exact arithmetic.
gmp_constant <- function(n, m, odds) {
  poly <- gmp::as.bigq(1)
  for (g in seq_along(n)) {
    i <- 0:n[g]
    p <- gmp::as.bigq(gmp::chooseZ(n[g], i)) * gmp::as.bigq(odds[[g]])^i
    out <- gmp::as.bigq(rep(0, length(poly) + length(p) - 1))
    for (a in seq_along(poly)) {
      idx <- a + seq_along(p) - 1
      out[idx] <- out[idx] + poly[a] * p
    }
    poly <- out
  }
  poly[m + 1] * gmp::factorialZ(m) * gmp::factorialZ(sum(n) - m) / prod(gmp::factorialZ(n))
}

test_that("the engine agrees with exact rational arithmetic to 1e-13", {
  skip_if_not_installed("gmp")
  cases <- list(
    list(n = c(300, 300), m = 300, odds = list(2, 1)),
    list(n = c(60, 50, 40), m = 70, odds = list(2, gmp::as.bigq(3, 2), 1)),
    list(n = c(35, 30, 25, 20), m = 40, odds = list(gmp::as.bigq(3, 2), 2, gmp::as.bigq(1, 2), 1)),
    list(n = c(20, 30, 25, 15, 10), m = 33, odds = list(3, gmp::as.bigq(3, 2), 2, gmp::as.bigq(2, 3), 1)),
    list(n = c(700, 5), m = 10, odds = list(gmp::as.bigq(1, 3), 1)))
  for (cs in cases) {
    lo <- vapply(cs$odds, function(o) log(as.double(o)), 0)
    exact <- gmp_constant(cs$n, cs$m, cs$odds)
    expect_equal(exp(log_normalizing_constant(cs$n, cs$m, lo) - log(as.double(exact))), 1,
                 tolerance = tol$engine, label = paste(cs$n, collapse = "/"))
  }
  # the 32 entry points on the same footing: a 2 x 2 table with N = 600
  tab <- matrix(c(170, 130, 150, 150), 2)
  exact <- gmp_constant(tab[, 1], 160, list(2, 1)) * gmp_constant(tab[, 2], 140, list(2, 1))
  expect_equal(d_numerator_two_by_two(170, 320, 280, 300, 300, 600, c(log(2), 0), 160, 140, 1e200) /
                 (as.double(exact / gmp::as.bigq(10)^200)), 1, tolerance = tol$engine)
})

test_that("the 3 x 3 numerator matches its 60-digit value", {
  # the direct sum gave 6.448511855614e69 (1.9e-9 short): it dropped every
  # term below half an ulp of its running log sum
  expect_equal(d_numerator_three_by_three(16, 16, 16, 16, 48, 48, 48, 48, 48, 48, 144,
                                          c(0.3, -0.2, 0), 24, 24, 24, 1),
               6.448511867849216e69, tolerance = tol$engine)
})

test_that("scale divides before the exponential, so quotients in range stay finite", {
  # was Inf: the sum was exponentiated before it was divided
  v <- d_numerator_two_by_two(250, 500, 500, 500, 500, 1000, c(0.3, 0), 250, 250, 1e300)
  expect_equal(v, 8.4979e31, tolerance = tol$printed5)
  expect_equal(log(v), log_table_numerator(matrix(c(250, 250, 250, 250), 2), c(250, 250), c(0.3, 0)) -
                 log(1e300), tolerance = tol$engine)
  # zero, negative and infinite scales keep the plain division
  expect_identical(denominator_two_treatment(5, 7, 12, c(0.3, -0.2), 5, 0), Inf)
  expect_identical(denominator_two_treatment(1000, 1000, 2000, c(0.3, 0), 1000, -1), -Inf)
  expect_identical(denominator_two_treatment(5, 7, 12, c(0.3, -0.2), 5, Inf), 0)
})

test_that("every numerator layout equals its column factors enumerated apart", {
  set.seed(7)
  layouts <- list(c(2, 2), c(2, 3), c(2, 4), c(2, 5), c(3, 2), c(3, 3), c(3, 4), c(3, 5),
                  c(4, 2), c(4, 3), c(5, 2))
  for (rc in layouts) for (rep in 1:2) {
    x <- matrix(sample(0:4, prod(rc), replace = TRUE), rc[1], rc[2])
    mk <- vapply(colSums(x), function(c) sample(0:c, 1), 0)
    lo <- c(0.6, rep(0, rc[1] - 1))  # single-difference rule: one weighted group
    ref <- sum(vapply(seq_len(rc[2]), function(j) brute_log_constant(x[, j], mk[j], lo), 0))
    expect_equal(log(numerator_of(x, mk, lo)), ref, tolerance = tol$engine,
                 label = paste(rc, collapse = "x"))
  }
})

test_that("large designs: identities and a peer", {
  # numerators of every 2 x 3 table with these margins sum to the constant
  rows <- c(90, 60); cols <- c(60, 50, 40); mk <- c(30, 20, 25); lo <- c(0.2, 0)
  acc <- -Inf
  for (a in 0:60) for (b in 0:50) {
    c3 <- 90 - a - b
    if (c3 < 0 || c3 > 40) next
    v <- log_table_numerator(rbind(c(a, b, c3), cols - c(a, b, c3)), mk, lo)
    acc <- max(acc, v) + log1p(exp(-abs(acc - v)))
  }
  expect_equal(acc, log_normalizing_constant(rows, sum(mk), lo), tolerance = tol$engine)
  # equal odds: the multivariate hypergeometric law
  n <- c(3e5, 2e5, 5e5); N <- sum(n); m <- 4e5
  got <- marked_count_moments(n, m, c(0.7, 0.7, 0.7))
  expect_equal(unname(got$mean), n * m / N, tolerance = tol$engine)
  hyper <- -outer(n, n) * m * (N - m) / (N^2 * (N - 1))
  diag(hyper) <- n * (N - n) * m * (N - m) / (N^2 * (N - 1))
  expect_equal(unname(got$covariance), hyper, tolerance = tol$sum)
  # BiasedUrn's multivariate Fisher law is the law of the marked counts
  skip_if_not_installed("BiasedUrn")
  n <- c(600, 800, 1000, 400); lo <- c(0.4, -0.3, 0.2, 0)
  got <- marked_count_moments(n, 1200, lo)
  expect_equal(unname(got$mean), BiasedUrn::meanMFNCHypergeo(n, 1200, exp(lo), precision = 1e-12),
               tolerance = tol$peer)
  # its variances are the less accurate side here (1.8e-11 from an
  # enumeration at N = 280, where the engine is within 9e-14)
  expect_equal(unname(diag(got$covariance)),
               BiasedUrn::varMFNCHypergeo(n, 1200, exp(lo), precision = 1e-12), tolerance = tol$biasedurn)
})

test_that("cell moments: the engine's k x C law equals the fixed layouts and the table law", {
  # a 3 x 3 design through the fixed layout (free cells; the single-difference
  # rule, so both weighted groups at 0.5) and the general one
  lo <- c(0.5, 0.5, 0)
  fixed <- zr_moments_three_by_three(20, 15, 25, 18, 22, 20, 60, lo, 10, 12, 8, 1)
  gen <- cell_moments(c(20, 15, 25), c(18, 22, 20), c(10, 12, 8), lo)
  free <- c(1, 4, 2, 5)  # x11, x12, x21, x22 in the column-major cell order
  expect_equal(fixed[1:4], gen$mean[free], tolerance = tol$engine)
  expect_equal(fixed[5:8], unname(diag(gen$covariance))[free], tolerance = tol$sum)
  expect_equal(fixed[9:14], gen$covariance[rbind(c(1, 4), c(1, 2), c(1, 5), c(4, 2), c(4, 5), c(2, 5))],
               tolerance = tol$sum)
  # small table: mean and covariance by enumerating every table
  n <- c(3, 2, 2); cols <- c(3, 4); mk <- c(2, 1); lo <- c(0.8, -0.5, 0)
  lz <- log_normalizing_constant(n, sum(mk), lo)
  tabs <- list(); p <- numeric()
  for (a in 0:3) for (b in 0:2) {
    x1 <- c(a, b, 3 - a - b)
    if (x1[3] < 0 || x1[3] > 2) next
    x <- cbind(x1, n - x1)
    if (any(x[, 2] < 0)) next
    tabs[[length(tabs) + 1]] <- as.vector(x)
    p <- c(p, exp(log_table_numerator(x, mk, lo) - lz))
  }
  X <- do.call(rbind, tabs)
  expect_equal(sum(p), 1, tolerance = tol$engine)
  mu <- colSums(X * p)
  got <- cell_moments(n, cols, mk, lo)
  expect_equal(as.vector(got$mean), mu, tolerance = tol$sum)
  expect_equal(unname(got$covariance), crossprod(sweep(X, 2, mu) * sqrt(p)), tolerance = tol$moments)
  expect_identical(dimnames(got$mean), list(c("group1", "group2", "group3"), c("outcome1", "outcome2")))
})

test_that("no Inf or NaN at the size limit", {
  big <- .Machine$integer.max
  expect_true(is.finite(log_normalizing_constant(c(big - 1e9, 1e9), 7e8, c(0.3, 0))))
  expect_true(is.finite(log_table_numerator(matrix(c(1, big - 3, 1, 1), 2), c(1, 1), c(2, 0))))
  mm <- marked_count_moments(c(1e9, big - 1e9), 1e9, c(-0.1, 0))
  expect_true(all(is.finite(c(mm$mean, mm$covariance))))
})

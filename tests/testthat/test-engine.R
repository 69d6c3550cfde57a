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
                 brute_log_constant(cs$n, cs$m, cs$lo), tolerance = 1e-13,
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
  expect_equal(total, log_normalizing_constant(rows, sum(mk), lo), tolerance = 1e-13)
  # the 2 x 2 table whose numerator is known: 900.871419098512
  expect_equal(exp(log_table_numerator(matrix(c(2, 4, 3, 3), 2), c(3, 2), c(0.3, -0.2))),
               900.871419098512, tolerance = 1e-13)
})

test_that("marked-count moments equal an enumeration", {
  for (cs in list(list(n = c(6, 5, 4, 3), m = 9, lo = c(0.5, -1, 0.25, 0)),
                  list(n = c(20, 30, 25), m = 33, lo = c(0.3, 0, 0)),
                  list(n = c(12, 9), m = 10, lo = c(0, 0)),
                  list(n = c(4, 0, 6), m = 3, lo = c(1, 5, 0)))) {
    got <- marked_count_moments(cs$n, cs$m, cs$lo)
    ref <- brute_moments(cs$n, cs$m, cs$lo)
    expect_equal(unname(got$mean), unname(ref$mean), tolerance = 1e-12)
    expect_equal(unname(got$covariance), unname(ref$covariance), tolerance = 1e-11)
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
    list(quote(lnc(c(1, 2), 1, 0)), "'log_odds' must have one element per group (2)"),
    list(quote(lnc(c(1, 2), 1, c(NaN, 0))), "'log_odds' must be finite (no NA, NaN or Inf)"),
    list(quote(lnc(c(1, 2), 1, c(NA, 0L))), "'log_odds' must be finite (no NA, NaN or Inf)"),
    list(quote(lnc(c(1, 2), 1, c(-Inf, 0))), "'log_odds' must be finite (no NA, NaN or Inf)"),
    list(quote(lnc(c(1, 2), 1, "a")), "'log_odds' must be a numeric vector"),
    list(quote(log_table_numerator(1:4, c(1, 1), c(0, 0))),
         "'table' must be a numeric matrix (rows: groups, columns: outcomes)"),
    list(quote(log_table_numerator(matrix(numeric(), 0, 2), c(1, 1), numeric())),
         "'table' must have at least one row and one column"),
    list(quote(log_table_numerator(matrix(c(1, -1, 1, 1), 2), c(1, 1), c(0, 0))),
         "'table' must not be negative"),
    list(quote(log_table_numerator(matrix(1:4, 2), 1, c(0, 0))), "'marked' must have one entry per column (2)"),
    list(quote(log_table_numerator(matrix(1:4, 2), c(1, 8), c(0, 0))),
         "'marked' must not exceed the column total (column 2)"),
    list(quote(log_table_numerator(matrix(1:4, 2), c(1, 1), 0)), "'log_odds' must have one element per group (2)"),
    list(quote(marked_count_moments(c(1, 2), 5, c(0, 0))), "'marked' must not exceed sum(sizes)"),
    list(quote(cell_moments(c(1, 2), c(1, 1), c(0, 0), c(0, 0))),
         "margins do not agree: sum(col_totals) must equal sum(sizes)"),
    list(quote(cell_moments(c(1, 2), c(1, 2), c(2, 0), c(0, 0))),
         "'marked' must not exceed the column total (column 1)"),
    list(quote(cell_moments(c(1, 2), numeric(), numeric(), c(0, 0))),
         "'col_totals' must have at least one column"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE)
})

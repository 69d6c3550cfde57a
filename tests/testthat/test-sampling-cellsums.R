# Cells with many candidates are drawn from closed-form sums of their weights
# instead of a visit of every candidate: telescoping sums where the cell has
# one free cell below and one to its right (a candidate x weighs
# 1 / C(k + L - x, k)), sums by parts elsewhere, each only where its rounding
# and the weight floor cannot matter. Cells of up to 2^20 candidates are
# summed by parts in double instead, and smaller ones weighed candidate by
# candidate in double, where a bound proves the pick the visit's. Which of
# these ways run is a policy the caller passes; the native wrapper draws the
# same seed under any policy, so the ways can be compared on it.

# The library's policy, and the others the tests compare it with: the closed
# forms from k candidates, every cell to the extended visit, the double
# strategies computed and always declined, the quick visit without the sums
# in double.
policy <- list(
  library = list(),
  visit_only = list(double_sums = FALSE, quick_visit = FALSE),
  fallback = list(keep_double_picks = FALSE),
  unsummed = list(double_sums = FALSE))
closed_forms_from <- function(k, p = policy$library) c(p, list(closed_forms_from = k))

policy_draws <- function(r, c, n, seed, p) {
  set.seed(seed)
  native("wrap_sampling")$draw_tables(r, c, n, p)
}

draws <- function(r, c, n, seed) {
  set.seed(seed)
  quarvel:::.sample_weighted_tables(r, c, n, NULL, NULL, TRUE)
}

test_that("the closed forms draw the tables of the candidate-by-candidate visit, weights within 1e-12", {
  # one telescoping cell per table and a few of other shapes, with 2 to a few
  # thousand candidates; the closed forms are never taken (threshold 1e15) or
  # wherever they hold (threshold 2), against the extended visit alone (the
  # sums in double would take the larger cells otherwise)
  cases <- list(list(c(3000L, 2500L), c(2000L, 3500L), 3000L),
                list(c(1500L, 2600L, 900L), c(2100L, 1800L, 1100L), 1000L),
                list(c(1200L, 700L, 2500L, 1600L), c(3000L, 2200L, 800L), 1000L),
                list(c(rep(0L, 99), 30000L, 33600L), c(37600L, 26000L), 200L))
  cells <- 0; differ <- 0
  for (m in cases) {
    visit <- policy_draws(m[[1]], m[[2]], m[[3]], 11, closed_forms_from(1e15, policy$visit_only))
    sums <- policy_draws(m[[1]], m[[2]], m[[3]], 11, closed_forms_from(2, policy$visit_only))
    same <- mapply(identical, visit$tables, sums$tables)
    cells <- cells + m[[3]]; differ <- differ + sum(!same)
    expect_equal(sums$log_weights[same], visit$log_weights[same], tolerance = tol$sum)
    expect_equal(sums$weights[same], visit$weights[same], tolerance = tol$sum)
  }
  # a pick can differ only where the uniform falls within rounding (about
  # 1e-16 of the share) of a boundary: not once in 5,200 tables
  expect_identical(c(tables = cells, differ = differ), c(tables = 5200, differ = 0))
})

# The law of one telescoping cell, in R: every candidate's weight from lchoose,
# floored at 1e-300, and the first candidate whose cumulative share reaches
# the uniform; the log weight is log(sum) - log(weight of the pick).
telescoping_reference <- function(u, lo, hi, left, k) {
  x <- lo:hi
  lw <- pmax(-lchoose(k + left - x, k), log(1e-300))
  top <- max(lw)
  share <- cumsum(exp(lw - top)) / sum(exp(lw - top))
  pick <- vapply(u, function(v) min(which(v <= share), length(x)), 0)
  list(x = x[pick], log_weight = top + log(sum(exp(lw - top))) - lw[pick])
}

test_that("a telescoping cell draws from its law, above and below the weight floor", {
  # 101 x 2 with 99 empty rows: cell (100, 1) alone is free, with k = 101;
  # from 4,000 to 30,000 its weights start under the 1e-300 floor and pass it
  # (11% of the law at the floor), or stay under it throughout (all equal)
  cases <- list(list(c(rep(0L, 99), 30000L, 33600L), c(37600L, 26000L)),
                list(c(rep(0L, 99), 30000L, 40000L), c(30000L, 40000L)))
  for (m in cases) {
    r <- m[[1]]; c <- m[[2]]; n <- 300L
    set.seed(12); u <- matrix(runif(n * 202), 202)[100, ]
    got <- draws(r, c, n, 12)
    ref <- telescoping_reference(u, max(0, c[1] - r[101]), min(r[100], c[1]), sum(r), 101)
    expect_identical(vapply(got$tables, function(t) t[100, 1], 0L), as.integer(ref$x))
    expect_equal(got$log_weights, ref$log_weight, tolerance = tol$log_large)
  }
})

test_that("2 x 2 with margins near 10^9: the pick and weight of the cell's closed-form law", {
  # weights 2 / ((L - x + 1)(L - x + 2)), whose sums telescope to
  # F(x) = (1 / (L - x + 1) - 1 / (L - lo + 2)) / (1 / (L - hi + 1) - 1 / (L - lo + 2)):
  # the pick for u is the least x with F(x) >= u, its weight the sum 2d over its
  # own, with d the bracket of F's denominator
  # (the last at the int range: total 2^31 - 1, 83,648 candidates)
  for (m in list(list(c(1e9L, 1e9L), c(1e9L, 1e9L)),
                 list(c(1.5e9L, 5e8L), c(1e9L, 1e9L)),
                 list(c(2147400000L, 83647L), c(1073741823L, 1073741824L)))) {
    r <- m[[1]]; c <- m[[2]]; n <- 500L
    L <- sum(as.numeric(r)); lo <- max(0, r[1] - c[2]); hi <- min(r[1], c[1])
    set.seed(13); u <- runif(4 * n)[seq(1, 4 * n, by = 4)]
    got <- draws(r, c, n, 13)
    x <- vapply(got$tables, function(t) t[1, 1], 0)
    d <- (hi - lo + 1) / ((L - hi + 1) * (L - lo + 2))
    expect_identical(x, pmin(hi, pmax(lo, ceiling(L + 1 - 1 / (1 / (L - lo + 2) + u * d)))))
    expect_equal(got$log_weights, log(d) + log(L - x + 1) + log(L - x + 2), tolerance = tol$sum)
    expect_equal(got$weights, exp(got$log_weights), tolerance = tol$sum)
  }
})

test_that("the library's policy draws, through the wrapper, what the package's routines draw", {
  # the same kernel, compiled with the tests, under the default policy: every
  # way of drawing a cell takes part on these margins
  for (m in list(list(c(10L, 62L, 13L, 11L, 39L), c(65L, 25L, 45L), 200L),
                 list(rep(10000L, 10), rep(10000L, 10), 4L),
                 list(c(3000L, 2500L), c(2000L, 3500L), 200L),
                 list(c(30000L, 25000L, 40000L), c(50000L, 20000L, 25000L), 10L))) {
    got <- policy_draws(m[[1]], m[[2]], m[[3]], 31, policy$library)
    ref <- draws(m[[1]], m[[2]], m[[3]], 31)
    expect_identical(got, ref[c("tables", "weights", "log_weights")])
  }
})

# The tables and log weights the proposal gives for the uniforms drawn, in R:
# every candidate's weight from lchoose, floored at 1e-300, and the first
# candidate whose cumulative share reaches the cell's uniform.
replay <- function(r, c, n, seed) {
  set.seed(seed)
  u <- runif(n * length(r) * length(c))
  nr <- length(r); nc <- length(c); k <- 0
  lapply(seq_len(n), function(t) {
    rr <- r; cc <- c; tab <- matrix(0L, nr, nc); lw_table <- 0
    for (j in seq_len(nc)) for (i in seq_len(nr)) {
      k <<- k + 1
      below <- nr - i; right <- nc - j
      x <- seq(max(0, cc[j] - sum(rr[seq_len(below) + i])), min(rr[i], cc[j]))
      if (length(x) > 1) {
        lw <- pmax(lchoose(below - 1 + cc[j] - x, below - 1) + lchoose(right - 1 + rr[i] - x, right - 1) -
                     lchoose(below + nr * right - 1 + sum(rr) - x, below + nr * right - 1), log(1e-300))
        e <- exp(lw - max(lw))
        pick <- min(which(u[k] <= cumsum(e) / sum(e)), length(x))
        lw_table <- lw_table + log(sum(e)) - log(e[pick])
      } else pick <- 1
      tab[i, j] <- as.integer(x[pick])
      rr[i] <- rr[i] - x[pick]; cc[j] <- cc[j] - x[pick]
    }
    list(table = tab, log_weight = lw_table)
  })
}

test_that("cells of every shape draw the tables and weights of the proposal, as replayed in R", {
  # margins of 10^4 to 10^5: every cell with more than 4,096 candidates is
  # drawn from sums by parts or telescoping sums
  for (m in list(list(c(30000L, 25000L, 40000L), c(50000L, 20000L, 25000L), 40L),
                 list(c(9000L, 12000L, 7000L, 5000L), c(15000L, 8000L, 10000L), 40L))) {
    got <- draws(m[[1]], m[[2]], m[[3]], 14)
    ref <- replay(m[[1]], m[[2]], m[[3]], 14)
    expect_identical(got$tables, lapply(ref, `[[`, "table"))
    expect_equal(got$log_weights, vapply(ref, `[[`, 0, "log_weight"), tolerance = tol$log_large)
  }
})

test_that("the double-precision visit draws the extended visit's tables; its fallback keeps the cell's uniform", {
  hair_eye <- margin.table(HairEyeColor, c(1, 2))
  cases <- list(
    list(c(10L, 62L, 13L, 11L, 39L), c(65L, 25L, 45L), 1000L),        # Diaconis and Gangolli
    list(as.integer(rowSums(hair_eye)), as.integer(colSums(hair_eye)), 1000L),
    list(c(9L, 49L, 182L, 478L, 551L), c(9L, 309L, 355L, 596L), 500L),  # Holmes and Jones
    list(rep(1000L, 10), rep(1000L, 10), 60L),
    # weights of the later cells at the 1e-300 floor and far under it
    list(rep(100L, 20), rep(100L, 20), 30L),
    list(c(rep(0L, 99), 3000L, 3360L), c(3760L, 2600L), 200L),
    # first weights past 2^-1000 of the floor: stepped with levels in double
    list(rep(50L, 40), rep(50L, 40), 3L),
    # cells of 4,096 candidates and more: sums in double, with the floor in
    # the first column and a large cancellation where the rows below bound a
    # cell from below
    list(rep(10000L, 10), rep(10000L, 10), 12L),
    # cells of 10^5 to 10^6 candidates, a telescoping one among them
    list(c(600000L, 450000L), c(350000L, 400000L, 300000L), 6L),
    list(c(300000L, 250000L, 200000L), c(400000L, 150000L, 200000L), 4L),
    # empty rows and columns among cells of a few thousand candidates
    list(c(0L, 3500L, 1200L, 0L, 2900L), c(2600L, 0L, 5000L), 200L))
  for (m in cases) {
    visit <- policy_draws(m[[1]], m[[2]], m[[3]], 21, policy$visit_only)
    quick <- policy_draws(m[[1]], m[[2]], m[[3]], 21, policy$library)
    fallback <- policy_draws(m[[1]], m[[2]], m[[3]], 21, policy$fallback)
    unsummed <- policy_draws(m[[1]], m[[2]], m[[3]], 21, policy$unsummed)
    info <- paste(length(m[[1]]), "x", length(m[[2]]), "total", sum(m[[1]]))
    # the pick is proved to be the visit's wherever it is kept
    for (double_pick in list(quick, unsummed)) {
      expect_identical(double_pick$tables, visit$tables, info = info)
      expect_equal(double_pick$weights, visit$weights, tolerance = tol$sum, info = info)
      expect_equal(double_pick$log_weights, visit$log_weights, tolerance = tol$sum, info = info)
    }
    # the sums in double did the work in the large cells: rounded their own way
    if (max(m[[1]]) >= 10000) expect_false(identical(quick$log_weights, unsummed$log_weights), info = info)
    # falling back every time is the visit itself, bit for bit: the uniform
    # drawn for the double weights is the one the visit uses
    expect_identical(fallback, visit, info = info)
  }
  # the double weights did the work: their rounding shows in the weights
  expect_false(identical(quick$log_weights, visit$log_weights))
})

test_that("cells weighed in double draw the proposal's tables and weights, as replayed in R", {
  # margins of a few hundred to a few thousand: every cell below the closed
  # forms' threshold, each drawn from the double weights
  for (m in list(list(c(700L, 1300L, 450L, 900L, 1650L), c(1200L, 800L, 2000L, 1000L), 30L),
                 list(rep(400L, 6), c(900L, 300L, 600L, 600L), 30L))) {
    got <- draws(m[[1]], m[[2]], m[[3]], 22)
    ref <- replay(m[[1]], m[[2]], m[[3]], 22)
    expect_identical(got$tables, lapply(ref, `[[`, "table"))
    expect_equal(got$log_weights, vapply(ref, `[[`, 0, "log_weight"), tolerance = tol$log_large)
  }
})

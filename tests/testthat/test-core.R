# The numeric core: log-factorial tables, the two tiers of log C(n, k), log p
# and log q from a logit, the odometer, the hash of count vectors and the work
# budget. References: gmp's exact integers, R's own lgamma/lchoose/plogis
# (computed by other code), and hand counts.

eps <- .Machine$double.eps

test_that("a log-factorial table keeps the lgamma values, in and beyond it", {
  nat <- native("wrap_core")
  n <- c(0, 1, 2, 10, 170, 171, 1000, 5000, 5001, 2^20, 2^31 - 1)
  for (extended in c(FALSE, TRUE)) {
    small <- nat$t_log_factorial(5000, n, extended)   # the last ones beyond the table
    large <- nat$t_log_factorial(-1, n, extended)     # an empty table: every lookup by lgamma
    expect_identical(small, large, info = extended)
    expect_identical(small[1:3], c(0, 0, log(2)))
    expect_equal(small, lfactorial(n), tolerance = tol$rounding, info = extended)
  }
  skip_if_not_installed("gmp")
  for (k in c(25, 171, 1000, 4321))
    expect_equal(nat$t_log_factorial(5000, k, FALSE), log(gmp::factorialZ(k)), tolerance = 4 * eps)
})

test_that("a log-factorial table holds at most its cap", {
  nat <- native("wrap_core")
  sizes <- rbind(c(10, 100, 11), c(-1, 100, 0), c(0, 100, 1), c(99, 100, 100), c(1e6, 100, 100),
                 c(2^21, 2^20 + 1, 2^20 + 1))
  for (i in seq_len(nrow(sizes)))
    expect_identical(nat$t_log_factorial_size(sizes[i, 1], sizes[i, 2]), sizes[i, 3])
})

test_that("the table-fast tier has the bits of lgamma differences", {
  nat <- native("wrap_core")
  for (nk in list(c(0, 0), c(5, 2), c(40, 13), c(123456, 777), c(2^21, 2^20), c(2^31 - 1, 5)))
    expect_identical(nat$t_log_choose_tier(nk[1], nk[2], "table"),
                     nat$t_log_choose_tier(nk[1], nk[2], "wide"))
  for (nk in list(c(5, 6), c(5, -1)))
    for (tier in c("table", "wide", "accurate"))
      expect_identical(nat$t_log_choose_tier(nk[1], nk[2], tier), -Inf)
})

test_that("each tier keeps its stated error against exact binomials", {
  skip_if_not_installed("gmp")
  nat <- native("wrap_core")
  # table-fast: absolute, a few units of log n!; Stirling-accurate: a few
  # units in the last place of the result itself
  cases <- rbind(c(7, 3), c(60, 30), c(61, 1), c(61, 30), c(200, 3), c(1000, 999),
                 c(5000, 17), c(40000, 20000), c(100000, 3), c(100000, 50000))
  for (i in seq_len(nrow(cases))) {
    n <- cases[i, 1]; k <- cases[i, 2]
    exact <- log(gmp::chooseZ(n, k))
    table <- nat$t_log_choose_tier(n, k, "table")
    accurate <- nat$t_log_choose_tier(n, k, "accurate")
    expect_lte(abs(table - exact), 4 * eps * lfactorial(n) + 4 * eps * exact)
    expect_lte(abs(accurate - exact), 4 * eps * exact)
  }
  # where the result is small against log n!, only the accurate tier keeps
  # its digits: log C(2^31 - 1, 1) = log(2^31 - 1)
  n <- 2^31 - 1
  expect_equal(nat$t_log_choose_tier(n, 1, "accurate"), log(n), tolerance = 4 * eps)
  expect_equal(nat$t_log_choose_tier(n, 2, "accurate"), lchoose(n, 2), tolerance = 4 * eps)
  # the table-fast tier is off by up to its bound, 1e-5 here (log n! = 4.4e10)
  expect_lte(abs(nat$t_log_choose_tier(n, 2, "table") - lchoose(n, 2)), 4 * eps * lfactorial(n))
})

test_that("log p and log q from a logit agree with plogis at every size", {
  nat <- native("wrap_core")
  t <- c(-800, -40, -30, -1, -1e-300, 0, 1e-300, 1e-8, 0.5, 30, 40, 800)
  for (extended in c(FALSE, TRUE)) for (x in t) {
    got <- nat$t_log_logistic(x, extended)
    ref <- c(plogis(x, log.p = TRUE), plogis(x, lower.tail = FALSE, log.p = TRUE))
    expect_equal(got, ref, tolerance = tol$rounding, info = paste(x, extended))
  }
  expect_identical(nat$t_log_logistic(0, FALSE), rep(-log(2), 2))
  # the two are mirror images: log p(t) = log q(-t)
  for (x in c(-30, -2.5, 3, 30))
    expect_identical(nat$t_log_logistic(x, FALSE), rev(nat$t_log_logistic(-x, FALSE)))
})

test_that("the odometer lists every bounded vector with a sum, in its order", {
  nat <- native("wrap_core")
  brute <- function(caps, total) {
    g <- as.matrix(expand.grid(lapply(rev(caps), function(b) 0:b)))[, rev(seq_along(caps)), drop = FALSE]
    g <- g[rowSums(g) == total, , drop = FALSE]
    g[do.call(order, as.data.frame(g)), , drop = FALSE]
  }
  for (case in list(list(c(2, 3, 1), 3), list(c(4, 0, 2, 3), 5), list(c(1, 1, 1, 1, 1), 2),
                    list(5, 5), list(5, 6), list(c(3, 3), 0), list(c(2, 2, 2), 6))) {
    caps <- as.integer(case[[1]]); total <- as.integer(case[[2]])
    ref <- unname(brute(caps, total))
    storage.mode(ref) <- "integer"
    up <- nat$t_vectors_with_sum(caps, total, FALSE)
    down <- nat$t_vectors_with_sum(caps, total, TRUE)
    expect_identical(up, ref, info = paste(caps, collapse = " "))
    expect_identical(down, ref[rev(seq_len(nrow(ref))), , drop = FALSE])
  }
  # a hand count: (2, 3, 1) summing to 3 is 0+2+1, 0+3+0, 1+1+1, 1+2+0, 2+0+1, 2+1+0
  expect_identical(nrow(nat$t_vectors_with_sum(c(2L, 3L, 1L), 3L, FALSE)), 6L)
  expect_identical(dim(nat$t_vectors_with_sum(integer(), 0L, FALSE)), c(1L, 0L))
  expect_identical(dim(nat$t_vectors_with_sum(integer(), 1L, FALSE)), c(0L, 0L))
})

test_that("an odometer range may depend on the entries before it", {
  nat <- native("wrap_core")
  for (lt in list(c(1, 2), c(3, 4), c(4, 3), c(0, 5))) {
    v <- nat$t_non_increasing(lt[1], lt[2])
    expect_identical(nrow(v), as.integer(choose(lt[1] + lt[2], lt[1])))
    if (lt[1] > 1) expect_true(all(v[, -1] <= v[, -ncol(v)]))
    expect_identical(anyDuplicated(v), 0L)
    # every value taken is a step, and so is every entry handed back
    expect_identical(attr(v, "steps"), 2 * attr(v, "entered") + 1 - nrow(v))
  }
  expect_identical(attr(nat$t_non_increasing(1L, 2L), "steps"), 4)
})

test_that("count vectors hash alike as int and 64-bit and spread over buckets", {
  nat <- native("wrap_core")
  grid <- expand.grid(a = 0:99, b = 0:99)
  vectors <- lapply(seq_len(nrow(grid)), function(i) c(grid$a[i], grid$b[i], 7L))
  h <- nat$t_hash_counts(c(vectors, vectors[1:10]))
  expect_identical(h$narrow, h$wide)
  expect_identical(h$distinct, 10000)
  expect_identical(h$narrow[10001:10010], h$narrow[1:10])
  # small counts differ in the low bits alone before the finalizer: the
  # buckets of 10,000 neighbouring vectors among 1024 stay near the mean (10)
  expect_lt(max(tabulate(h$low + 1, 1024)), 40)
})

test_that("a work budget allows its limit and stops past it with its text", {
  nat <- native("wrap_core")
  b <- nat$t_work_budget(10, c(3, 3, 4, 1, 5))
  expect_identical(b[c("spent", "stopped", "text")],
                   list(spent = 11, stopped = TRUE, text = "the work limit was reached"))
  expect_identical(nat$t_work_budget(10, c(3, 3, 4))$stopped, FALSE)
  expect_identical(nat$t_work_budget(2, 3)$first_fits, FALSE)
  expect_identical(nat$t_work_budget(3, 3)$first_fits, TRUE)
  expect_identical(nat$t_work_budget(Inf, c(1e300, 1e300))$stopped, FALSE)
})

test_that("a poll with its own count checks once per period", {
  nat <- native("wrap_core")
  cases <- list(list(5, 12, TRUE, 2), list(5, c(3, 3), FALSE, 1), list(5, 5, FALSE, 1),
                list(5, 4, FALSE, 0), list(5, 12, FALSE, 1), list(1, 7, TRUE, 7))
  for (cs in cases)
    expect_identical(nat$t_poll_checks(cs[[1]], cs[[2]], cs[[3]]), as.integer(cs[[4]]),
                     info = paste(unlist(cs), collapse = " "))
})

test_that("polls without a check of their own share one count", {
  nat <- native("wrap_core")
  # 65536 ticks of the shared count hold exactly one check, wherever the
  # count stands, though each of the two polls ticks only half of them
  expect_identical(nat$t_shared_poll(65536, 2), 1)
  expect_error(nat$t_shared_poll(65536, 1), poll_limit_text, fixed = TRUE)
  expect_identical(nat$t_shared_poll(0, 2), 2)
})

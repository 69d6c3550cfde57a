# Exact counts of tables with given margins. References: the published
# counts of three classic tables, an exhaustive enumeration row by row
# (helper-sampling.R), and for counts past 2^64 the coefficient of a
# polynomial product in exact integers (gmp): a 2 x n table is fixed by its
# first row, whose cell j takes 0 .. c_j, so the count is the coefficient of
# t^r1 in prod_j (1 + t + ... + t^c_j).

exact <- function(r, c, limit = 1e9) quarvel:::.count_tables_exact(r, c, limit)

# The 2 x n count from the polynomial product, in gmp.
two_rows <- function(r1, c) {
  poly <- gmp::as.bigz(1)
  for (cj in c) {
    nxt <- gmp::as.bigz(rep(0, length(poly) + cj))
    for (v in 0:cj) nxt[seq_along(poly) + v] <- nxt[seq_along(poly) + v] + poly
    poly <- nxt
  }
  as.character(poly[r1 + 1])
}

test_that("the three classic tables have their published counts", {
  hair_eye <- margin.table(HairEyeColor, c(1, 2))
  cases <- list(
    # Diaconis and Gangolli's 5 x 3 table
    list(c(10, 62, 13, 11, 39), c(65, 25, 45), "239382173"),
    # hair by eye colour of 592 students
    list(rowSums(hair_eye), colSums(hair_eye), "1225914276768514"),
    # Holmes and Jones's 5 x 4 table: past 2^53, where doubles skip integers
    list(c(9, 49, 182, 478, 551), c(9, 309, 355, 596), "33819042818100768"))
  for (k in cases) {
    n <- exact(k[[1]], k[[2]])
    expect_true(n$done)
    expect_identical(n$count, k[[3]])
    expect_equal(n$log_count, log(as.numeric(k[[3]])), tolerance = tol$rounding)
  }
  # the count does not depend on which margin makes the rows
  expect_identical(exact(cases[[2]][[2]], cases[[2]][[1]])$count, cases[[2]][[3]])
})

test_that("small tables: the count of an exhaustive enumeration", {
  set.seed(31)
  for (trial in 1:40) {
    nr <- sample(1:4, 1); nc <- sample(1:4, 1)
    tab <- matrix(sample(0:3, nr * nc, replace = TRUE), nr, nc)
    r <- rowSums(tab); c <- colSums(tab)
    expect_identical(as.numeric(exact(r, c)$count), count_by_rows(r, c), info = paste(r, c))
  }
  # forced and empty margins: one table each
  for (k in list(list(5, 5), list(c(0, 0), c(0, 0)), list(integer(0), integer(0)),
                 list(c(3, 0, 4), 7), list(2, c(1, 0, 1))))
    expect_identical(exact(k[[1]], k[[2]])$count, "1")
})

test_that("counts past 2^64 and 2^128 are exact integers", {
  skip_if_not_installed("gmp")
  for (k in list(list(c(300, 20 * 30 - 300), rep(30, 20)),      # about 2^76
                 list(c(1000, 40 * 50 - 1000), rep(50, 40)))) { # about 2^217
    n <- exact(k[[1]], k[[2]])
    expect_identical(n$count, two_rows(k[[1]][1], k[[2]]))
  }
})

test_that("count_tables chooses: exact, sampled, or exact where it fits", {
  x <- margin.table(HairEyeColor, c(1, 2))
  n <- count_tables(x, method = "exact")
  expect_s3_class(n, "quarvel_exact_count")
  expect_identical(n$count, "1225914276768514")
  expect_match(format(n)[2], "exactly 1225914276768514", fixed = TRUE)
  expect_identical(count_tables(c(3, 2), c(2, 2, 1), method = "auto")$count, "5")
  big <- list(rep(1000, 10), rep(1000, 10))
  expect_error(count_tables(big[[1]], big[[2]], method = "exact", work_limit = 1e6),
               "the exact count needs more than 'work_limit' = 1e+06 steps; raise it or use method = \"sis\"",
               fixed = TRUE)
  set.seed(3)
  expect_message(s <- count_tables(big[[1]], big[[2]], samples = 50, method = "auto", work_limit = 1e6),
                 "count_tables: the exact count needs more than 'work_limit' = 1e+06 steps; estimating by sampling",
                 fixed = TRUE)
  expect_s3_class(s, "quarvel_count")
  expect_error(count_tables(c(1, 2), c(2, 1), method = "exactly"),
               "'method' must be one of \"sis\", \"auto\", \"exact\"", fixed = TRUE)
  expect_error(count_tables(c(1, 2), c(2, 1), method = "exact", work_limit = -1),
               "'work_limit' must be one non-negative number", fixed = TRUE)
  # 0 allows no exact work, as in bias_test: "auto" samples at once
  expect_error(count_tables(c(1, 2), c(2, 1), method = "exact", work_limit = 0),
               "the exact count needs more than 'work_limit' = 0 steps", fixed = TRUE)
})

test_that("the exact count polls for interrupts and reads its arguments with checks", {
  expect_identical(under_poll_limit(function() exact(rep(10, 10), rep(10, 10)), k = 3),
                   poll_limit_text)
  expect_identical(exact(c(2, 1), c(2, 1))$count, "2")
  expect_error(exact("3", 3), "'row_sums' must be a numeric vector of counts", fixed = TRUE)
  expect_error(exact(3, 4), "'row_sums' and 'col_sums' must have the same total (3 and 4)", fixed = TRUE)
})

test_that("two columns or two rows: the closed form, against exact integers", {
  skip_if_not_installed("gmp")
  # the rows' share of the first column, by inclusion and exclusion in gmp
  by_sets <- function(r, c1) {
    m <- length(r)
    total <- gmp::as.bigz(0)
    for (set in 0:(2^m - 1)) {
      J <- bitwAnd(set, 2^(seq_len(m) - 1)) > 0
      left <- c1 - sum(r[J] + 1)
      if (left >= 0) total <- total + (-1)^sum(J) * gmp::chooseZ(left + m - 1, m - 1)
    }
    as.character(total)
  }
  cases <- list(
    # 8 x 2 with row sums 5000: its 26 digits, kept as data (inclusion and
    # exclusion's side of the choice: 2^8 sets)
    list(rep(5000, 8), c(20000, 20000), "37502859544913109049073001"),
    # rows small against the column (the polynomial's side)
    list(1:10, c(25, 30), NULL),
    # 2 x 2 with half a billion units: the smaller column sum plus one
    list(c(2e8, 3e8), c(1e8, 4e8), "100000001"))
  for (k in cases) {
    r <- k[[1]]; c <- k[[2]]
    n <- exact(r, c)
    expect_true(n$done)
    expect_true(n$closed_form)
    if (!is.null(k[[3]])) expect_identical(n$count, k[[3]])
    expect_identical(n$count, if (length(r) <= 10) by_sets(r, c[1]) else two_rows(c[1], r),
                     info = paste(r, collapse = " "))
    # the margins the other way round: the same count
    expect_identical(exact(c, r)$count, n$count)
  }
  # small ones against the enumeration, empty rows and columns aside
  set.seed(7)
  for (trial in 1:20) {
    r <- sample(0:6, sample(2:5, 1), replace = TRUE)
    c1 <- sample(0:sum(r), 1)
    expect_identical(as.numeric(exact(r, c(c1, sum(r) - c1))$count), count_by_rows(r, c(c1, sum(r) - c1)),
                     info = paste(r, collapse = " "))
  }
})

test_that("a count out of reach is refused before any work, with its true reason", {
  # 20 rows of 1e8 into two columns: 2^20 sets for each of 9 primes, known
  # from the margins alone; nothing is counted (work is the prediction)
  n <- exact(rep(1e8, 20), c(1e9, 1e9), 1e8)
  expect_false(n$done)
  expect_identical(n$stopped, "work")
  expect_identical(n$work, 2^20 * 20 * 9)
  expect_identical(exact(rep(1e8, 20), c(1e9, 1e9), n$work)$done, TRUE)
  # the programme's layers of states, counted from the margins, pass the
  # limit by far: refused with that floor as the work, not after spending
  # the limit (a run stopped by the limit ends one step batch past it)
  for (k in list(list(rep(1000, 10), rep(1000, 10)), list(rep(5000, 4), rep(5000, 4)))) {
    n <- exact(k[[1]], k[[2]], 1e6)
    expect_identical(n$stopped, "work")
    expect_gt(n$work, 1e3 * 1e6)
  }
  # the floor never overstates: counts that finish still finish with their
  # own work as the limit
  for (k in list(list(c(10, 62, 13, 11, 39), c(65, 25, 45)), list(rep(10, 6), rep(10, 6)),
                 list(c(3, 8, 15, 2, 9), c(7, 7, 7, 9, 7)), list(c(9, 49, 182, 478, 551), c(9, 309, 355, 596)),
                 list(rowSums(margin.table(HairEyeColor, 1:2)), colSums(margin.table(HairEyeColor, 1:2))))) {
    n <- exact(k[[1]], k[[2]])
    expect_true(exact(k[[1]], k[[2]], n$work)$done, info = paste(k[[1]], collapse = " "))
  }
  # a state of ten rows of 1e5 takes 11 entries of 18 bits: no work limit helps
  p <- exact(rep(1e5, 10), rep(1e5, 10), 1e12)
  expect_identical(p$stopped, "size")
  expect_error(count_tables(rep(1e5, 10), rep(1e5, 10), method = "exact", work_limit = 1e12),
               "the exact count cannot pack these margins (a state of every row sum takes more than 128 bits), whatever the work limit; use method = \"sis\"",
               fixed = TRUE)
})

test_that("exact and sampled counts answer the same methods", {
  skip_if_not_installed("generics")
  x <- margin.table(HairEyeColor, c(1, 2))
  truth <- 1225914276768514
  exact_n <- count_tables(x, method = "exact")
  set.seed(9)
  sampled <- count_tables(x, samples = 400)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (n in list(exact_n, sampled)) {
    info <- n$method
    expect_s3_class(n, "quarvel_count")
    expect_equal(n$log_conf.int, structure(log(n$conf.int), conf.level = 0.95), tolerance = tol$rounding,
                 info = info)
    ci <- confint(n)
    expect_equal(unname(ci[1, ]), as.vector(n$conf.int), tolerance = tol$rounding, info = info)
    expect_equal(unname(confint(n, log = TRUE)[1, ]), as.vector(n$log_conf.int), info = info)
    d <- as.data.frame(n)
    expect_identical(d$estimate, n$estimate, info = info)
    expect_identical(d$method, n$method, info = info)
    expect_identical(generics::tidy(n)[c("estimate", "std.error", "conf.low", "conf.high")],
                     d[c("estimate", "std.error", "conf.low", "conf.high")], info = info)
    expect_identical(generics::glance(n)$method, n$method, info = info)
    expect_output(print(summary(n)), "Number of 4 x 4 tables with row sums (108, 286, 71, 127)", fixed = TRUE)
    expect_identical(plot(n, main = "Hair and eyes", ylim = c(14, 16), log = "y"), n, info = info)
    expect_true(graphics::par("ylog"), info = info)
    expect_equal(graphics::par("usr")[3:4], log10(c(14, 16)) + c(-0.04, 0.04) * diff(log10(c(14, 16))),
                 tolerance = tol$sum, info = info)
  }
  # the exact count is the published one, and its interval is itself
  expect_identical(exact_n$count, "1225914276768514")
  expect_identical(as.vector(confint(exact_n)), c(truth, truth))
  expect_identical(exact_n$std.error, 0)
  expect_output(print(summary(exact_n)), "1225914276768514\n  16 digits", fixed = TRUE)
  # the sampled one covers it
  expect_true(sampled$conf.int[1] < truth && truth < sampled$conf.int[2])
})

test_that("every stage of the exact count polls within a bounded amount of work", {
  # The poll limit stops the count at its k-th interrupt check; the work limit
  # ends it (done = FALSE) once it has spent that much. A stage that works
  # without polling reaches the work limit first. The closed form's
  # inclusion and exclusion (2^12 terms per state for 12 rows) ran minutes
  # between checks, and the sorts of millions of states seconds.
  cases <- list(
    list(rows = rep(8, 12), cols = rep(8, 12), work = 2e7, k = 5),
    list(rows = c(315, 335, 127, 484, 438, 335), cols = c(607, 745, 682), work = 2e7, k = 5),
    list(rows = rep(10, 10), cols = rep(10, 10), work = 1e6, k = 3))
  for (cs in cases) {
    expect_identical(under_poll_limit(function() exact(cs$rows, cs$cols, cs$work), k = cs$k),
                     poll_limit_text, info = paste(cs$rows, collapse = " "))
  }
  # the twelve rows of 60 that ran minutes without a check are now refused
  # from their margins before any work, at any work limit
  for (w in c(2e7, 1e15)) {
    n <- under_poll_limit(function() exact(rep(60, 12), rep(60, 12), w), k = 1)
    expect_false(n$done)
    expect_gt(n$work, 1e11)
  }
  # stopped or not, the next count is the hand count: 2 x 2 tables with
  # margins (2, 1) have their top-left cell 1 or 2
  expect_identical(exact(c(2, 1), c(2, 1))$count, "2")
})

test_that("the exact count keeps within the memory budget and says which limit stopped it", {
  big <- list(c(315, 335, 127, 484, 438, 335), c(607, 745, 682))
  old <- options(quarvel.memory_limit = 2e6)
  on.exit(options(old))
  res <- exact(big[[1]], big[[2]], 1e12)
  expect_false(res$done)
  expect_identical(res$stopped, "memory")
  expect_error(count_tables(big[[1]], big[[2]], method = "exact", work_limit = 1e12),
               "the exact count's states pass the memory budget of 1.91 MiB, whatever the work limit; raise it with options(quarvel.memory_limit = <bytes>) or use method = \"sis\"",
               fixed = TRUE)
  set.seed(1)
  expect_message(count_tables(big[[1]], big[[2]], method = "auto", samples = 20, work_limit = 1e12),
                 "count_tables: the exact count's states pass the memory budget of 1.91 MiB, whatever the work limit; estimating by sampling",
                 fixed = TRUE)
  # small counts fit in a small budget: 5 tables by hand (test above)
  expect_identical(exact(c(3, 2), c(2, 2, 1))$count, "5")
  expect_identical(exact(rep(10, 10), rep(10, 10), 10)$stopped, "work")
  options(quarvel.memory_limit = -1)
  expect_error(exact(c(3, 2), c(2, 2, 1)),
               "option 'quarvel.memory_limit' must be one positive number of bytes", fixed = TRUE)
})

test_that("a count its margins predict out of reach is refused before it runs", {
  q <- asNamespace("quarvel")
  # 7 x 7 tables of 20 need some 2e9 steps; the programme spent its whole
  # work limit (some 10 s) finding out
  res <- q$.count_tables_exact(rep(20, 7), rep(20, 7), 1e8)
  expect_identical(res$stopped, "predicted")
  expect_gt(res$work, 3e8)
  expect_error(count_tables(rep(30, 6), rep(30, 6), method = "exact"),
               "the exact count is predicted from its margins to need about", fixed = TRUE)
  expect_message(count_tables(rep(30, 6), rep(30, 6), method = "auto", samples = 10),
                 "count_tables: the exact count is predicted from its margins to need about", fixed = TRUE)
  # the prediction against the work the count then does, on equal and
  # unequal margins: within the factor of 3 past which it refuses
  for (m in list(list(rep(15, 6), rep(15, 6)), list(c(10, 20, 30, 40, 50), rep(30, 5)))) {
    pred <- q$.count_tables_exact(m[[1]], m[[2]], 1e5)
    expect_identical(pred$stopped, "predicted", info = deparse(m))
    done <- q$.count_tables_exact(m[[1]], m[[2]], 3 * pred$work)
    expect_true(done$done, info = deparse(m))
    expect_true(pred$work > done$work / 3 && pred$work < 3 * done$work, info = deparse(m))
  }
})

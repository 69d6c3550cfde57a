# Exact counts of tables with given margins. References: the published
# counts of three classic tables, an exhaustive enumeration row by row
# (helper-sampling.R), and for counts past 2^64 the coefficient of a
# polynomial product in exact integers (gmp): a 2 x n table is fixed by its
# first row, whose cell j takes 0 .. c_j, so the count is the coefficient of
# t^r1 in prod_j (1 + t + ... + t^c_j).

exact <- function(r, c, limit = 1e9) quarvel:::.count_tables_exact(r, c, limit)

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
  two_rows <- function(r1, c) {
    poly <- gmp::as.bigz(1)
    for (cj in c) {
      nxt <- gmp::as.bigz(rep(0, length(poly) + cj))
      for (v in 0:cj) nxt[seq_along(poly) + v] <- nxt[seq_along(poly) + v] + poly
      poly <- nxt
    }
    as.character(poly[r1 + 1])
  }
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
  expect_error(count_tables(c(1, 2), c(2, 1), method = "exact", work_limit = 0),
               "'work_limit' must be one positive number", fixed = TRUE)
})

test_that("the exact count polls for interrupts and reads its arguments with checks", {
  expect_identical(under_poll_limit(function() exact(rep(10, 10), rep(10, 10)), k = 3),
                   poll_limit_text)
  expect_identical(exact(c(2, 1), c(2, 1))$count, "2")
  expect_error(exact("3", 3), "'row_sums' must be a numeric vector of counts", fixed = TRUE)
  expect_error(exact(3, 4), "'row_sums' and 'col_sums' must have the same total (3 and 4)", fixed = TRUE)
})

test_that("every stage of the exact count polls within a bounded amount of work", {
  # The poll limit stops the count at its k-th interrupt check; the work limit
  # ends it (done = FALSE) once it has spent that much. A stage that works
  # without polling reaches the work limit first. The closed form's
  # inclusion and exclusion (2^12 terms per state for 12 rows) ran minutes
  # between checks, and the sorts of millions of states seconds.
  cases <- list(
    list(rows = rep(60, 12), cols = rep(60, 12), work = 2e7, k = 5),
    list(rows = c(315, 335, 127, 484, 438, 335), cols = c(607, 745, 682), work = 2e7, k = 5),
    list(rows = rep(10, 10), cols = rep(10, 10), work = 1e6, k = 3))
  for (cs in cases) {
    expect_identical(under_poll_limit(function() exact(cs$rows, cs$cols, cs$work), k = cs$k),
                     poll_limit_text, info = paste(cs$rows, collapse = " "))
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
               "the exact count needs more than the memory budget of 0.002 GB (option 'quarvel.memory_limit'); raise it or use method = \"sis\"",
               fixed = TRUE)
  set.seed(1)
  expect_message(count_tables(big[[1]], big[[2]], method = "auto", samples = 20, work_limit = 1e12),
                 "count_tables: the exact count needs more than the memory budget of 0.002 GB",
                 fixed = TRUE)
  # small counts fit in a small budget: 5 tables by hand (test above)
  expect_identical(exact(c(3, 2), c(2, 2, 1))$count, "5")
  expect_identical(exact(rep(10, 10), rep(10, 10), 10)$stopped, "work")
  options(quarvel.memory_limit = -1)
  expect_error(exact(c(3, 2), c(2, 2, 1)),
               "option 'quarvel.memory_limit' must be one positive number of bytes", fixed = TRUE)
})

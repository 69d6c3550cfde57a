# The table-in functions: argument checks, probabilities against the multiple
# hypergeometric and a brute-force sum, moments taken from a table, table
# counts against published and enumerated counts, and the chunked runner
# (same results whatever the workers).

# --- argument checks ------------------------------------------------------

test_that("every table-in function names the argument it rejects", {
  x <- matrix(c(3, 1, 2, 4), 2)   # column totals 4 and 6
  cases <- list(
    list(quote(table_probability(c(1, 2), c(1, 1), c(0, 0))),
         "'x' must be a two-way table or matrix (rows: groups, columns: outcomes), or a three-way table group x outcome x mark"),
    list(quote(table_probability(matrix("a", 2, 2), c(1, 1), c(0, 0))), "'x' must be a numeric matrix (rows: groups, columns: outcomes)"),
    list(quote(table_probability(matrix(c(1, NA, 2, 3), 2), c(1, 1), c(0, 0))),
         "'x' must not contain NA or NaN"),
    list(quote(table_probability(matrix(c(1, Inf, 2, 3), 2), c(1, 1), c(0, 0))), "'x' must be finite"),
    list(quote(table_probability(matrix(c(1, -1, 2, 3), 2), c(0, 1), c(0, 0))),
         "'x' must not be negative"),
    list(quote(table_probability(matrix(c(1, 2.7, 2, 3), 2), c(1, 1), c(0, 0))),
         "'x' must hold whole numbers"),
    list(quote(table_probability(matrix(c(2e9, 2e9), 1), c(0, 0), 0)),
         "sum(x) exceeds the integer range (2^31 - 1)"),
    list(quote(table_probability(matrix(numeric(0), 0, 2), c(0, 0), numeric(0))),
         "'x' must have at least one row and one column"),
    list(quote(table_probability(x, c(1, 1, 1), c(0, 0))),
         "'marked' must have one entry per column (2), not 3"),
    list(quote(table_probability(x, c(5, 1), c(0, 0))),
         "'marked' must not exceed the column total (column 1: 5 marked of 4)"),
    list(quote(table_probability(x, c(1, -1), c(0, 0))), "'marked' must not be negative"),
    list(quote(table_probability(x, c(1.5, 1), c(0, 0))), "'marked' must hold whole numbers"),
    list(quote(table_probability(x, c(1, NA), c(0, 0))), "'marked' must not contain NA or NaN"),
    list(quote(table_probability(x, c(1, 1), c(0, NA))), "'log_odds' must be finite (no NA, NaN or Inf)"),
    list(quote(table_probability(x, c(1, 1), c(0, Inf))), "'log_odds' must be finite (no NA, NaN or Inf)"),
    list(quote(table_probability(x, c(1, 1), "0")), "'log_odds' must be numeric"),
    list(quote(table_probability(x, c(1, 1), c(0, 0, 0))),
         "'log_odds' must have one element per group (2), not 3"),
    list(quote(table_probability(x, c(1, 1), matrix(0, 4, 3))),
         "'log_odds' must have one column per group (2), not 3"),
    list(quote(table_probability(x, c(1, 1), c(0, 0), log = NA)), "'log' must be TRUE or FALSE"),
    list(quote(count_tables(c(1, 2), c(1, 1))),
         "'x' and 'col_sums' must have the same total (3 and 2)"),
    list(quote(count_tables(x, col_sums = c(4, 6))),
         "'col_sums' must be left out when 'x' is a table (its margins are used)"),
    list(quote(sample_tables(x, 10, 20)), "sample_tables(): unknown argument (1 unnamed)"),
    list(quote(count_tables(c(1, 2))), "'col_sums' is missing: give the column sums, or a table as 'x'"),
    list(quote(count_tables(c(1, 2), c(2, 1), samples = 1)),
         "'samples' must be at least 2 for a count (its standard error needs two draws)"),
    list(quote(count_tables(c(1, 2), c(2, 1), samples = 10.5)), "'samples' must be one whole number between 1 and 2147483647"),
    list(quote(count_tables(c(1, 2), c(2, 1), samples = 3e9)), "'samples' must be one whole number between 1 and 2147483647"),
    list(quote(count_tables(c(1, 2), c(2, 1), conf.level = 1)),
         "'conf.level' must be one number strictly between 0 and 1"),
    list(quote(count_tables(c(1, 2), c(2, 1), workers = 0)), "'workers' must be one whole number between 1 and 125"),
    list(quote(count_tables(c(1, -2), c(-1, 0))), "'x' must not be negative"),
    list(quote(sample_tables(c(1, NA), c(1, 1))), "'x' must not contain NA or NaN"),
    list(quote(sample_tables(c(1, 1), c(1, 0.5, 0.5))), "'col_sums' must hold whole numbers"),
    list(quote(sample_tables(c(1, 1), c(1, 1), samples = 0)), "'samples' must be one whole number between 1 and 2147483647")
  )
  for (k in cases) expect_error(eval(k[[1]]), k[[2]], fixed = TRUE, info = deparse(k[[1]]))
})

# --- the chunked runner -----------------------------------------------------

test_that("chunk sizes depend on the number of draws alone and add up to it", {
  expect_equal(chunk_sizes(0), numeric(0))
  expect_equal(chunk_sizes(999), 999)
  expect_equal(chunk_sizes(2500), c(1000, 1000, 500))
  expect_equal(chunk_sizes(1e6), rep(1e4, 100))
  expect_equal(sum(chunk_sizes(123457)), 123457)
  # a caller with a costly set-up per chunk asks for larger ones
  expect_equal(chunk_sizes(25000, min_draws = 1e4), c(1e4, 1e4, 5000))
  expect_equal(chunk_sizes(1e7, min_draws = 1e4), rep(1e5, 100))
})

test_that("chunked draws are reproducible, leave the caller's generator as it was bar one draw", {
  draw <- function(size) stats::runif(size)
  set.seed(11); a <- run_in_chunks(2500, draw); after_a <- stats::runif(1)
  set.seed(11); b <- run_in_chunks(2500, draw, parallel = FALSE)
  expect_identical(a, b)
  expect_identical(lengths(a), c(1000L, 1000L, 500L))
  # the caller's stream moved by exactly one draw, and its kind is unchanged
  set.seed(11); sample.int(.Machine$integer.max, 1L)
  expect_identical(after_a, stats::runif(1))
  expect_identical(RNGkind()[1], "Mersenne-Twister")
  # chunks draw from different streams
  expect_false(isTRUE(all.equal(a[[1]][1:500], a[[3]])))
})

test_that("one worker, several workers and the plain loop give the same draws", {
  skip_if_not_installed("future.apply")
  draw <- function(size) stats::runif(size)
  set.seed(3); loop <- run_in_chunks(3000, draw, parallel = FALSE)
  set.seed(3); one <- run_in_chunks(3000, draw, workers = 1)
  expect_identical(one, loop)
  set.seed(3); two <- run_in_chunks(3000, draw, workers = 2)   # two local R sessions
  expect_identical(two, loop)
})

# --- probabilities ------------------------------------------------------------

# Multiple hypergeometric probability of a table, from log factorials.
hypergeometric <- function(x) {
  exp(sum(lfactorial(rowSums(x))) + sum(lfactorial(colSums(x))) -
        lfactorial(sum(x)) - sum(lfactorial(x)))
}

test_that("with equal log-odds the probability is the multiple hypergeometric", {
  # 2 x 2: dhyper over the whole support of x11
  for (x11 in 0:4) {
    x <- matrix(c(x11, 4 - x11, 5 - x11, 2 + x11), 2)     # rows 5 and 6, columns 4 and 7
    expect_equal(table_probability(x, c(2, 3), c(0.7, 0.7)),
                 dhyper(x11, 4, 7, rowSums(x)[1]), tolerance = tol$sum)
  }
  # bigger tables, the marks play no role
  set.seed(1)
  for (dims in list(c(3, 3), c(2, 5), c(4, 2), c(5, 4))) {
    x <- matrix(rpois(prod(dims), 6), dims[1])
    marked <- vapply(colSums(x), function(ct) sample(0:ct, 1), 0)
    expect_equal(table_probability(x, marked, rep(-0.4, dims[1])), hypergeometric(x),
                 tolerance = tol$sum)
  }
  # Titanic-sized 2 x 2 (N = 2201) is finite and equals dhyper
  x <- apply(Titanic, c(2, 4), sum)
  expect_equal(table_probability(x, c(10, 10), c(0, 0), log = TRUE),
               dhyper(x[1, 1], sum(x[, 1]), sum(x[, 2]), sum(x[1, ]), log = TRUE), tolerance = tol$sum)
})

# The probability of x written from its definition: per column, the ways of
# putting u_gj of the m_j marked and x_gj - u_gj of the unmarked units into
# group g, weighted by exp(theta_g u_gj); over the same for the group sizes.
brute_probability <- function(x, marked, theta) {
  weighted_ways <- function(sizes, m, total) {
    us <- as.matrix(expand.grid(lapply(sizes, function(s) 0:s)))
    us <- us[rowSums(us) == m, , drop = FALSE]
    sum(apply(us, 1, function(u) exp(lfactorial(m) - sum(lfactorial(u)) + lfactorial(total - m) -
                                         sum(lfactorial(sizes - u)) + sum(theta * u))))
  }
  num <- prod(vapply(seq_len(ncol(x)), function(j) weighted_ways(x[, j], marked[j], sum(x[, j])), 0))
  num / weighted_ways(rowSums(x), sum(marked), sum(x))
}

test_that("at unequal log-odds: a sum of weighted ways, and all tables sum to one", {
  x <- matrix(c(2, 1, 3, 1, 2, 0), 3)        # columns of 6 and 3 units
  marked <- c(3, 1)
  for (theta in list(c(0.5, -0.3, 0), c(2, 0, 1), c(-1, -1, 0))) {
    expect_equal(table_probability(x, marked, theta), brute_probability(x, marked, theta),
                 tolerance = tol$sum)
  }
  # every 2 x 3 table with rows (4, 3) and columns (3, 2, 2), marks (2, 1, 1)
  tabs <- all_tables(c(4, 3), c(3, 2, 2))
  expect_length(tabs, 8)   # first rows (a, b, c) with a + b + c = 4: 2 + 3 + 3
  for (theta in list(c(0, 0), c(1.3, 0), c(-0.6, 0.9))) {
    p <- vapply(tabs, table_probability, 0, marked = c(2, 1, 1), log_odds = theta)
    expect_equal(sum(p), 1, tolerance = tol$engine)
  }
})

test_that("a matrix of settings gives what one call per setting gives, named by row", {
  x <- matrix(c(12, 5, 9, 7, 11, 4), 2)
  marked <- c(6, 4, 5)
  settings <- rbind(none = c(0, 0), up = c(0.4, 0), down = c(-1.2, 0.3))
  one_by_one <- vapply(1:3, function(s) table_probability(x, marked, settings[s, ], log = TRUE), 0)
  expect_equal(table_probability(x, marked, settings, log = TRUE),
               setNames(one_by_one, rownames(settings)), tolerance = tol$closed)
  expect_equal(table_probability(x, marked, settings), exp(table_probability(x, marked, settings, log = TRUE)))
  # only differences count; a table object works as its matrix does
  expect_equal(table_probability(as.table(x), marked, c(5.4, 5)),
               table_probability(x, marked, c(0.4, 0)), tolerance = tol$engine)
})

# --- moments from a table ---------------------------------------------------

test_that("moments from a table: its margins, named cells, hypergeometric without bias", {
  x <- matrix(c(7, 3, 5, 4, 6, 2), 2, dimnames = list(arm = c("drug", "placebo"),
                                                     outcome = c("worse", "same", "better")))
  marked <- c(4, 2, 3)
  n <- rowSums(x); cols <- colSums(x); N <- sum(x)
  # no bias: row g is a draw of n_g units from N without replacement
  cm <- cell_moments(x, marked, c(0, 0))
  expect_s3_class(cm, "quarvel_cell_moments")
  expect_equal(cm$mean, outer(n, cols) / N, tolerance = tol$sum, ignore_attr = TRUE)
  hyper_var <- outer(n * (N - n) / (N - 1), cols / N * (1 - cols / N))
  expect_equal(unname(diag(cm$covariance)), as.vector(hyper_var), tolerance = tol$sum)
  expect_identical(dimnames(cm$mean), dimnames(x))
  expect_identical(rownames(cm$covariance)[1:3], c("drug:worse", "placebo:worse", "drug:same"))
  # the table forms give what the sizes forms give
  theta <- c(0.8, 0)
  by_sizes <- cell_moments(n, cols, marked, theta)
  expect_equal(cell_moments(x, marked, theta)$covariance, by_sizes$covariance)
  expect_equal(cell_moments(x, marked = marked, log_odds = theta)$mean, by_sizes$mean,
               ignore_attr = TRUE)
  expect_equal(marked_count_moments(x, marked, theta)$mean,
               marked_count_moments(n, sum(marked), theta)$mean)
  expect_equal(marked_count_moments(x, sum(marked), theta)$covariance,
               marked_count_moments(n, sum(marked), theta)$covariance)
  # without bias the marked counts are hypergeometric too
  mm <- marked_count_moments(x, marked, c(0, 0))
  expect_equal(mm$mean, n * sum(marked) / N, tolerance = tol$sum)
  expect_equal(cell_moments(x, marked = marked, theta)$covariance, by_sizes$covariance)
  expect_equal(cell_moments(x, log_odds = theta, marked)$covariance, by_sizes$covariance)
  expect_error(cell_moments(x, col_totals = cols, marked, theta),
               "'col_totals' must be left out when 'x' is a table (its margins are used)",
               fixed = TRUE)
  expect_error(cell_moments(x, cols, marked, theta), "cell_moments(): unknown argument (1 unnamed)", fixed = TRUE)
  expect_error(marked_count_moments(x, c(11, 0, 0), theta),
               "'marked' must not exceed the column total (column 1: 11 marked of 10)", fixed = TRUE)
  # printing shows means and spreads, and the covariance only while small
  expect_output(print(mm), "Standard deviation:.*Covariance:")
  out <- capture.output(print(cm))
  expect_match(out[1], "Cells of a 2 x 3 table: N = 27", fixed = TRUE)
  expect_identical(out[length(out)], "Covariance: 6 x 6 matrix in $covariance")
  expect_output(expect_identical(print(cm), cm))
})

# --- counts -------------------------------------------------------------------

# Number of 5 x 3 tables with given margins: columns 1 and 2 of each row
# chosen by a sum over the row's (a, b), convolved row by row.
count_three_columns <- function(r, c) {
  ways <- matrix(0, c[1] + 1, c[2] + 1); ways[1, 1] <- 1   # ways[a + 1, b + 1]: totals so far
  for (ri in r) {
    nxt <- matrix(0, c[1] + 1, c[2] + 1)
    for (a in 0:min(ri, c[1])) for (b in 0:min(ri - a, c[2])) {
      rows <- (a + 1):(c[1] + 1); cols <- (b + 1):(c[2] + 1)
      nxt[rows, cols] <- nxt[rows, cols] + ways[rows - a, cols - b]
    }
    ways <- nxt
  }
  ways[c[1] + 1, c[2] + 1]   # the third column takes what is left of every row
}

test_that("the count's interval covers published and enumerated counts", {
  # Diaconis and Gangolli's 5 x 3 example: 239,382,173 tables
  r <- c(10, 62, 13, 11, 39); c <- c(65, 25, 45)
  expect_equal(count_three_columns(r, c), 239382173)
  set.seed(2024)
  n <- count_tables(r, c, samples = 5000, conf.level = 0.999)
  expect_gte(239382173, n$conf.int[1])
  expect_lte(239382173, n$conf.int[2])
  # hand counts: 5 tables with rows (3, 2) and columns (2, 2, 1); 4! permutation matrices
  for (k in list(list(c(3, 2), c(2, 2, 1), 5), list(rep(1, 4), rep(1, 4), 24))) {
    n <- count_tables(k[[1]], k[[2]], samples = 3000, conf.level = 0.999)
    # (the column proposal counts permutation matrices with no spread at all:
    # an interval of zero width, at the count up to rounding)
    expect_true(n$log_conf.int[1] - 1e-12 <= log(k[[3]]) && log(k[[3]]) <= n$log_conf.int[2] + 1e-12,
                info = k[[3]])
  }
  # a table gives its margins
  set.seed(5); a <- count_tables(matrix(c(2, 1, 0, 1, 1, 1), 2), samples = 200)
  set.seed(5); b <- count_tables(c(3, 3), c(3, 1, 2), samples = 200)
  set.seed(5); c <- count_tables(matrix(c(2, 1, 0, 1, 1, 1), 2), 200)   # the next argument moves up
  expect_identical(a, b)
  expect_identical(c, b)
})

test_that("the count is the mean of the positional sampler's weights under the chunk's stream", {
  r <- c(6L, 1L, 2L, 3L); c <- c(5L, 7L)
  set.seed(8); n <- count_tables(r, c, samples = 600, proposal = "cells")
  set.seed(8); start <- sample.int(.Machine$integer.max, 1L)
  old <- RNGkind("L'Ecuyer-CMRG"); on.exit(RNGkind(old[1]))
  set.seed(start)
  w <- estimate_tables_good_cpp(r, c, 600L, 0L)$weights
  RNGkind(old[1])
  expect_equal(exp(n$log_weights), w, tolerance = tol$sum)
  expect_equal(n$estimate, mean(w), tolerance = tol$sum)
  expect_equal(n$std.error, sd(w) / sqrt(600), tolerance = tol$peer)
  expect_equal(n$effective_samples, sum(w)^2 / sum(w^2), tolerance = tol$sum)
  z <- qnorm(0.975)
  expect_equal(n$conf.int, structure(mean(w) * exp(c(-z, z) * sd(w) / sqrt(600) / mean(w)),
                                     conf.level = 0.95), tolerance = tol$sum)
  expect_equal(unname(confint(n, level = 0.9, log = TRUE)[1, ]),
               log(mean(w)) + c(-1, 1) * qnorm(0.95) * sd(w) / sqrt(600) / mean(w), tolerance = tol$sum)
  expect_identical(colnames(confint(n)), c("2.5 %", "97.5 %"))
  expect_match(capture.output(print(n))[3], sprintf("95%% interval %.4g to %.4g", n$conf.int[1],
                                                    n$conf.int[2]), fixed = TRUE)
})

test_that("counts beyond the double range are reported through their log", {
  set.seed(1)
  n <- count_tables(rep(1000, 20), rep(1000, 20), samples = 100)
  expect_true(is.finite(n$log_estimate) && n$log_estimate > log(.Machine$double.xmax))
  expect_identical(n$estimate, Inf)
  expect_true(all(is.finite(n$log_conf.int)))
  out <- capture.output(print(n))
  expect_length(out, 4)
  expect_match(out[2], sprintf("estimate [0-9.]+e\\+%d ", floor(n$log_estimate / log(10))))
  expect_output(print(summary(n)), "log10")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(n), n)
})

test_that("one worker gives the sequential count", {
  skip_if_not_installed("future.apply")
  set.seed(4); seq_count <- count_tables(c(5, 4, 3), c(4, 4, 4), samples = 2500, workers = 1)
  old <- future::plan(future::sequential); on.exit(future::plan(old))
  set.seed(4); plan_count <- count_tables(c(5, 4, 3), c(4, 4, 4), samples = 2500)
  expect_identical(seq_count, plan_count)
})

# --- sampled tables -------------------------------------------------------------

test_that("sampled tables are the positional sampler's, named, with log weights, printed briefly", {
  r <- c(a = 3, b = 2); c <- c(x = 2, y = 2, z = 1)
  set.seed(9); s <- sample_tables(r, c, samples = 300, proposal = "cells"); after <- runif(1)
  set.seed(9); ref <- sample_sis_good_tables(c(3L, 2L), c(2L, 2L, 1L), 300L, 0L)
  expect_identical(after, runif(1))   # the stream ends where the positional sampler leaves it
  expect_identical(lapply(s$tables, unname), ref$tables)
  expect_identical(s$weights, ref$weights)
  expect_equal(exp(s$log_weights), s$weights, tolerance = tol$sum)
  expect_identical(dimnames(s$tables[[1]]), list(names(r), names(c)))
  out <- capture.output(print(s))
  expect_lt(length(out), 12)
  expect_match(out[1], "300 sampled 2 x 3 tables", fixed = TRUE)
})

test_that("tidy and glance: registered for generics when it loads, hypergeometric moments", {
  skip_if_not_installed("generics")
  loadNamespace("generics")
  ns <- asNamespace("quarvel")
  found <- ls(ns, pattern = "^(tidy|glance)\\.quarvel_", all.names = TRUE)
  expect_true(all(c("tidy.quarvel_count", "glance.quarvel_count", "tidy.quarvel_marked_moments",
                    "tidy.quarvel_cell_moments") %in% found))
  for (name in found) {
    generic <- sub("\\..*$", "", name)
    expect_identical(utils::getS3method(generic, substring(name, nchar(generic) + 2L),
                                        envir = asNamespace("generics")),
                     get(name, envir = ns), info = name)
  }
  # loaded after quarvel, generics finds the methods too
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(paste(
    "library(quarvel); stopifnot(!isNamespaceLoaded('generics'));",
    "cat(generics::tidy(marked_count_moments(c(a = 30, b = 70), 40))$estimate)"))),
    stdout = TRUE, stderr = FALSE, env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  expect_identical(out, "12 28")
  # no bias: hypergeometric means and variances, n K (N - K) (N - n) / (N^2 (N - 1))
  sizes <- c(a = 30, b = 20, c = 50)
  m <- marked_count_moments(sizes, 40, 0)
  t <- generics::tidy(m)
  expect_identical(t$group, c("a", "b", "c"))
  expect_equal(t$estimate, unname(sizes) * 40 / 100, tolerance = tol$sum)
  expect_equal(t$std.dev, sqrt(unname(sizes) * 40 * 60 * (100 - unname(sizes)) / (100^2 * 99)),
               tolerance = tol$sum)
  expect_identical(generics::glance(m), data.frame(groups = 3L, n = 100, marked = 40))
  # cells: one row per group and outcome, in the table's order
  cm <- cell_moments(c(g1 = 3, g2 = 2), c(o1 = 2, o2 = 3), c(1, 1), 0)
  tc <- generics::tidy(cm)
  expect_identical(paste(tc$group, tc$outcome), c("g1 o1", "g2 o1", "g1 o2", "g2 o2"))
  expect_equal(tc$estimate, c(6, 4, 9, 6) / 5, tolerance = tol$sum)
  expect_identical(tc$std.dev, as.vector(sqrt(diag(cm$covariance))))
})

# The exact network's memory budget: the test stops, as at its work limit,
# where its stores would pass the budget, and says which knob to turn.

budget_tables <- list(
  # Arthritis trial (Koch & Edwards): placebo, treated women, treated men
  arthritis_3 = list(x = matrix(c(29, 6, 7, 7, 5, 2, 7, 16, 5), 3), marked = c(10, 7, 14)),
  # job satisfaction by income (fisher.test's example)
  job = list(x = matrix(c(1, 2, 1, 0, 3, 3, 6, 1, 10, 10, 14, 9, 6, 7, 12, 11), 4, 4),
             marked = c(2, 5, 20, 14))
)

test_that("the exact test stops at the memory budget and names the remedies", {
  t <- budget_tables$job
  old <- options(quarvel.memory_limit = 2^15)
  on.exit(options(old))
  err <- tryCatch(bias_test(t$x, marked = t$marked, log_odds = 0, method = "exact"),
                  error = identity)
  expect_s3_class(err, "quarvel_memory_limit")
  # sensitivity() and "auto" treat it as a test that does not fit
  expect_s3_class(err, "quarvel_work_limit")
  expect_match(conditionMessage(err), "quarvel.memory_limit", fixed = TRUE)
  expect_match(conditionMessage(err), "method = \"montecarlo\"", fixed = TRUE)
  expect_match(conditionMessage(err), "32 KiB", fixed = TRUE)

  set.seed(1)
  expect_message(auto <- bias_test(t$x, marked = t$marked, log_odds = 0, method = "auto",
                                   samples = 2000),
                 "exceeds the memory budget (32 KiB); sampling with method \"montecarlo\"", fixed = TRUE)
  expect_match(auto$method, "Monte Carlo")

  # the remedy the message names: a larger budget gives Fisher's p-value
  options(quarvel.memory_limit = 2^28)
  ex <- bias_test(t$x, marked = t$marked, log_odds = 0, method = "exact")
  expect_equal(ex$p.value, fisher.test(t$x)$p.value, tolerance = 1e-12)
})

test_that("a test completes within any budget above its reported peak, and stops below it", {
  # each layout the network takes: equal log-odds (rows sorted, transposed),
  # two classes of rows, three classes, every row its own class
  cases <- list(
    list(t = "arthritis_3", lo = c(0, 0, 0)),
    list(t = "arthritis_3", lo = c(0.7, 0, 0)),
    list(t = "arthritis_3", lo = c(0.7, -0.4, 0)),
    list(t = "job", lo = c(0, 0, 0, 0)),
    list(t = "job", lo = c(0.5, 0.5, 0, 0)),
    list(t = "job", lo = c(0.6, 0.2, -0.3, 0))
  )
  for (k in cases) {
    t <- budget_tables[[k$t]]
    free <- quarvel:::.exact_bias_test(t$x, t$marked, k$lo, 1e9, Inf)
    label <- sprintf("%s at log-odds %s", k$t, paste(k$lo, collapse = ", "))
    expect_true(free$completed, label = label)
    expect_gt(free$memory, 0)
    above <- quarvel:::.exact_bias_test(t$x, t$marked, k$lo, 1e9, free$memory)
    expect_true(above$completed, label = label)
    expect_identical(above$p_value, free$p_value, label = label)
    below <- quarvel:::.exact_bias_test(t$x, t$marked, k$lo, 1e9, 0.9 * free$memory)
    expect_false(below$completed, label = label)
    expect_true(below$memory_exceeded, label = label)
    expect_true(is.na(below$p_value), label = label)
    # a stop by the work limit is not one by memory
    short <- quarvel:::.exact_bias_test(t$x, t$marked, k$lo, 10, Inf)
    expect_false(short$completed, label = label)
    expect_false(short$memory_exceeded, label = label)
  }
  # at equal log-odds the p-value is Fisher's, whatever layout served
  for (nm in names(budget_tables)) {
    t <- budget_tables[[nm]]
    r <- quarvel:::.exact_bias_test(t$x, t$marked, rep(0, nrow(t$x)), 1e9)
    expect_equal(r$p_value, fisher.test(t$x)$p.value, tolerance = 1e-12, label = nm)
  }
})

test_that("the sampled test draws from the exact law only where its totals fit the budget", {
  t <- budget_tables$arthritis_3
  lo <- c(0.7, -0.4, 0)
  set.seed(3)
  fits <- quarvel:::.montecarlo_bias_test(t$x, t$marked, lo, 200, 1e7, Inf)
  set.seed(3)
  tight <- quarvel:::.montecarlo_bias_test(t$x, t$marked, lo, 200, 1e7, 1024)
  expect_true(fits$exact_law)
  expect_false(tight$exact_law)
  expect_identical(fits$samples, 200)
  expect_identical(tight$samples, 200)
})

test_that("the memory budget is checked where it enters", {
  t <- budget_tables$arthritis_3
  for (bad in list(-1, 0, NA_real_, c(1, 2), "1e9"))
    expect_error(quarvel:::.exact_bias_test(t$x, t$marked, c(0, 0, 0), 1e6, bad),
                 "'memory_limit' must be one positive number", fixed = TRUE)
  old <- options(quarvel.memory_limit = -5)
  on.exit(options(old))
  expect_error(quarvel:::.exact_bias_test(t$x, t$marked, c(0, 0, 0), 1e6),
               "option 'quarvel.memory_limit' must be one positive number of bytes", fixed = TRUE)
})

# The network's nodes and edges by brute force: columns from the smallest
# total to the largest; a layer's nodes are the vectors of row sums left (at
# most the row totals, summing to the units left), sorted within each class
# of equal log-odds unless `apart`; a node's edges are the columns it can
# place next.
enumerate_network <- function(x, log_odds, apart = FALSE) {
  x <- x[, order(colSums(x)), drop = FALSE]
  root <- rowSums(x)
  ord <- order(log_odds)
  root <- root[ord]
  cls <- if (apart) seq_along(log_odds) else log_odds[ord]
  canon <- function(s) unlist(lapply(split(s, factor(cls, unique(cls))), sort), use.names = FALSE)
  grid <- function(bound, total) {
    g <- as.matrix(expand.grid(lapply(bound, function(b) 0:b)))
    g[rowSums(g) == total, , drop = FALSE]
  }
  nodes <- 0; edges <- 0
  left <- sum(root)
  for (j in seq_len(ncol(x) - 1L)) {
    layer <- if (j == 1L) matrix(canon(root), 1) else {
      g <- grid(root, left)
      unique(t(apply(g, 1, canon)))
    }
    nodes <- nodes + nrow(layer)
    edges <- edges + sum(apply(layer, 1, function(r) nrow(grid(r, sum(x[, j])))))
    left <- left - sum(x[, j])
  }
  c(nodes = nodes, edges = edges)
}

test_that("the prediction counts the nodes and edges the network has", {
  cases <- list(
    list(x = matrix(c(3, 1, 2, 2, 4, 1, 0, 3, 2, 1, 2, 3), 3), lo = c(0.4, -0.2, 0)),
    list(x = matrix(c(3, 1, 2, 2, 4, 1, 0, 3, 2, 1, 2, 3), 3), lo = c(0, 0, 0)),
    list(x = matrix(c(2, 0, 1, 3, 1, 2, 2, 2, 0, 1, 3, 1, 2, 1, 1, 2), 4), lo = c(0.5, 0.5, 0, 0)),
    list(x = matrix(c(2, 0, 1, 3, 1, 2, 2, 2, 0, 1, 3, 1, 2, 1, 1, 2), 4), lo = c(0.9, 0.5, 0.2, 0)),
    list(x = matrix(c(5, 2, 1, 4, 3, 3, 0, 6, 2, 2), 2), lo = c(0.3, 0))
  )
  for (k in cases) {
    label <- paste(dim(k$x), collapse = " x ")
    p <- quarvel:::.predict_exact_work(k$x, colSums(k$x) %/% 2, k$lo)
    e <- enumerate_network(k$x, k$lo)
    expect_true(p$complete, label = label)
    # at equal log-odds the network may keep the rows apart (see network_of)
    apart <- length(unique(k$lo)) == 1L &&
      identical(p$nodes, enumerate_network(k$x, k$lo, apart = TRUE)[["nodes"]])
    if (apart) e <- enumerate_network(k$x, k$lo, apart = TRUE)
    expect_identical(p$nodes, e[["nodes"]], label = label)
    # rows of one class with equal sums left place their entries in one
    # order only: the prediction counts every order
    if (anyDuplicated(k$lo) && !apart) expect_gte(p$edges, e[["edges"]], label = label)
    else expect_identical(p$edges, e[["edges"]], label = label)
    # the build walks every edge: its work is at least rows times the edges
    r <- quarvel:::.exact_bias_test(k$x, colSums(k$x) %/% 2, k$lo, 1e9)
    expect_gte(r$work, nrow(k$x) * e[["edges"]])
    expect_gte(p$work, p$build_work)
    expect_gte(p$memory, p$build_memory)
  }
  # one table with these margins: nothing to build
  p <- quarvel:::.predict_exact_work(matrix(c(4, 0, 3, 0), 2), c(2, 1), c(0.5, 0))
  expect_identical(c(p$nodes, p$edges, p$work), c(0, 0, 0))
})

test_that("at equal log-odds both layouts of two and three rows give Fisher's p-value", {
  # without a limit the rows are kept apart (the flat layout); a limit just
  # below that network's predicted work leaves the sorted nodes, fewer
  # (the Arthritis table's sorted nodes need more work than the prediction
  # gives its rows apart, so no limit leaves them room: it is not here)
  cases <- list(
    matrix(c(12, 5, 9, 7, 3, 14, 6, 6, 10, 2, 8, 11), 2),     # 2 x 6
    matrix(c(1, 2, 1, 0, 3, 3, 6, 1, 10, 10, 14, 9), 3)       # job satisfaction, 3 columns
  )
  for (x in cases) {
    label <- paste(dim(x), collapse = " x ")
    lo <- rep(0, nrow(x))
    mk <- colSums(x) %/% 2
    f <- fisher.test(x)$p.value
    apart <- quarvel:::.predict_exact_work(x, mk, lo)
    expect_identical(apart$nodes, enumerate_network(x, lo, apart = TRUE)[["nodes"]], label = label)
    limit <- 0.999 * apart$work
    sorted <- quarvel:::.predict_exact_work(x, mk, lo, limit)
    expect_identical(sorted$nodes, enumerate_network(x, lo)[["nodes"]], label = label)
    expect_lt(sorted$nodes, apart$nodes, label = label)
    for (lim in c(Inf, limit)) {
      r <- quarvel:::.exact_bias_test(x, mk, lo, lim)
      expect_true(r$completed, label = label)
      expect_equal(r$p_value, f, tolerance = 1e-12, label = label)
    }
  }
})

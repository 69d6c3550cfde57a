# The test of a table under biased assignment, and its sensitivity to the
# bias. The exact p-value comes from the network routine in C++; the sampled
# one from the table sampler; the normal one from the exact cell moments.

# The arguments of the test functions, through the checks every table-in
# function shares (R/validate.R), in the storage the native routines take.
.check_test_args <- function(x, marked, log_odds) {
  x <- as_count_table(x)
  marked <- check_marked(marked, colSums(x))
  lo <- as_log_odds_settings(log_odds, nrow(x))
  if (nrow(lo) != 1L)
    stop("'log_odds' must be one setting (one value per group); sensitivity() takes several",
         call. = FALSE)
  list(x = x, marked = as.vector(marked), log_odds = as.vector(lo))
}

# log numerators of many tables (a list of matrices with the margins of one
# table): the numerator is a product of column factors, so each distinct
# column is computed once, as a one-column table.
.log_numerators <- function(tables, marked, log_odds) {
  total <- numeric(length(tables))
  for (j in seq_along(marked)) {
    cols <- vapply(tables, function(t) t[, j], numeric(nrow(tables[[1]])))
    cols <- matrix(cols, nrow = nrow(tables[[1]]))
    key <- apply(cols, 2L, paste, collapse = ",")
    first <- !duplicated(key)
    f <- apply(cols[, first, drop = FALSE], 2L, function(v)
      .log_table_numerator(matrix(as.integer(v), ncol = 1L), marked[j], log_odds))
    total <- total + f[match(key, key[first])]
  }
  total
}

# The p-value estimated from importance-weighted draws of tables with the
# margins of x: sum w P 1[P <= P(x)(1 + 1e-7)] / sum w P, a ratio estimator
# whose standard error follows by the delta method.
.sis_p_value <- function(a, samples, workers = NULL) {
  x <- a$x
  rs <- as.integer(rowSums(x))
  cs <- as.integer(colSums(x))
  log_obs <- .log_numerators(list(x), a$marked, a$log_odds)
  draw <- function(size) {
    draws <- draw_weighted_tables(rs, cs, size, a$marked, a$log_odds, keep_tables = FALSE)
    log_num <- draws$log_numerators
    list(lb = draws$log_weights + log_num, extreme = log_num <= log_obs + log1p(1e-7))
  }
  chunks <- run_in_chunks(samples, draw, workers)
  lb <- unlist(lapply(chunks, `[[`, "lb"))
  extreme <- unlist(lapply(chunks, `[[`, "extreme"))
  b <- exp(lb - max(lb))  # shifted: the common factor cancels in the ratio
  num <- b * extreme
  p <- sum(num) / sum(b)
  n <- length(b)
  se <- if (n > 1L) stats::sd(num - p * b) / (sqrt(n) * mean(b)) else NaN
  list(p.value = p, standard_error = se, samples = n,
       effective_samples = sum(b)^2 / sum(b^2))
}

# The quadratic form of the free cells' deviations from their exact means in
# the inverse of their exact covariance.
.normal_statistic <- function(a) {
  x <- a$x
  mom <- .cell_moments(as.integer(rowSums(x)), as.integer(colSums(x)), a$marked, a$log_odds)
  free <- as.vector(row(x) < nrow(x) & col(x) < ncol(x))
  d <- as.vector(x)[free] - as.vector(mom$mean)[free]
  v <- mom$covariance[free, free, drop = FALSE]
  list(statistic = if (length(d)) sum(d * solve(v, d)) else 0,
       df = (nrow(x) - 1L) * (ncol(x) - 1L))
}

#' Test a table under biased assignment
#'
#' Tests the observed table \code{x} against all tables with its margins
#' under the biased-assignment model: the units of outcome column j, of which
#' \code{marked[j]} carry the mark, are assigned to the groups (rows) with
#' probability proportional to \eqn{\exp(\sum_g \theta_g u_g)}, where
#' \eqn{u_g} counts the marked units in group g and \eqn{\theta} is
#' \code{log_odds}. The p-value is the probability of the tables that are at
#' most as probable as \code{x}, \eqn{P(y) \le P(x)(1 + 10^{-7})} (the
#' ordering of \code{\link[stats]{fisher.test}}). With every log-odds equal
#' the model is the multivariate hypergeometric and the exact p-value is
#' Fisher's.
#'
#' Methods:
#' \describe{
#'   \item{"exact"}{sums the probabilities exactly, with a network algorithm:
#'     the tables are the paths through the row sums still to fill after each
#'     column, and whole sets of completions are added or dropped at once
#'     from their largest and smallest probability. Fails with an error when
#'     more than \code{work_limit} nodes and edges would be visited.}
#'   \item{"sis"}{estimates it from \code{samples} tables drawn by
#'     \code{\link{sample_sis_good_tables}} with their importance weights:
#'     \eqn{\hat p = \sum w_i P(y_i) 1[P(y_i) \le P(x)(1 + 10^{-7})] / \sum
#'     w_i P(y_i)}. The result holds its \code{standard_error} (delta method)
#'     and \code{effective_samples}; \code{\link{set.seed}} reproduces it.}
#'   \item{"normal"}{refers the quadratic form of the free cells' (the
#'     first R - 1 rows and C - 1 columns) deviations from their exact means
#'     in the inverse of their exact covariance (\code{\link{cell_moments}})
#'     to the chi-squared law with (R - 1)(C - 1) degrees of freedom.}
#'   \item{"auto"}{"exact", unless its work limit is reached: then "sis",
#'     with a message saying so.}
#' }
#'
#' @param x A table or numeric matrix of counts: rows are groups, columns
#'   outcomes.
#' @param marked The number of marked units in each column of \code{x}.
#' @param log_odds One log-odds per row of \code{x}; only differences count.
#' @param method One of "auto", "exact", "sis", "normal".
#' @param samples Number of tables to draw for "sis".
#' @param ... Not used; an error if given.
#' @param work_limit Nodes and edges the exact network may visit (memory is
#'   at most proportional to it).
#' @param workers For "sis": \code{NULL} to draw under the current
#'   \code{future::plan()}, or a number of local worker sessions; the draws
#'   are split into chunks fixed by \code{samples} alone, so the result is the
#'   same for any number of workers (see \code{\link{count_tables}}).
#' @return An object of class \code{"htest"} with \code{p.value},
#'   \code{method}, \code{data.name}, and, by method, \code{statistic} and
#'   \code{parameter} ("normal": the chi-squared statistic and its degrees
#'   of freedom; "sis": the number of samples), \code{standard_error} and
#'   \code{effective_samples} ("sis"), \code{log_probability} (the log
#'   probability of \code{x}) and \code{work} ("exact"); \code{log_odds} and
#'   \code{marked} as given.
#' @examples
#' # Arthritis trial: treatment by improvement, no bias: Fisher's test
#' x <- matrix(c(29, 13, 7, 7, 7, 21), 2,
#'             dimnames = list(Treatment = c("Placebo", "Treated"),
#'                             Improved = c("None", "Some", "Marked")))
#' women <- c(25, 12, 22)   # marked units (women) per outcome column
#' bias_test(x, women, c(0, 0))$p.value
#' fisher.test(x)$p.value
#' # women twice as likely to be assigned to the placebo group
#' bias_test(x, women, c(log(2), 0))
#' set.seed(1)
#' bias_test(x, women, c(log(2), 0), method = "sis", samples = 2000)$p.value
#' @export
bias_test <- function(x, marked, log_odds, method = c("auto", "exact", "sis", "normal"),
                      samples = 10000, ..., work_limit = 2e7, workers = NULL) {
  chkDots(...)
  data_name <- deparse1(substitute(x))
  method <- match.arg(method)
  a <- .check_test_args(x, marked, log_odds)
  check_whole(samples, "samples", 1, max_samples)
  if (!is.null(workers)) check_whole(workers, "workers")
  if (!is.numeric(work_limit) || length(work_limit) != 1L || is.na(work_limit) || work_limit < 0)
    stop("'work_limit' must be one non-negative number", call. = FALSE)
  res <- list(data.name = data_name)
  if (method %in% c("auto", "exact")) {
    ex <- .exact_bias_test(a$x, a$marked, a$log_odds, as.double(work_limit))
    if (isTRUE(ex$completed)) {
      res$p.value <- ex$p_value
      res$method <- "Exact test of a table under biased assignment (network algorithm)"
      res$log_probability <- ex$log_probability
      res$work <- ex$work
    } else if (method == "exact") {
      stop(sprintf("the exact test needs more than 'work_limit' = %g node and edge visits; raise it or use method = \"sis\"",
                   work_limit), call. = FALSE)
    } else {
      message(sprintf("bias_test: the exact network exceeds the work limit (%g); using method \"sis\" with %d samples",
                      work_limit, as.integer(samples)))
      method <- "sis"
    }
  }
  if (method == "sis") {
    s <- .sis_p_value(a, samples, workers)
    res$p.value <- s$p.value
    res$parameter <- c(samples = s$samples)
    res$standard_error <- s$standard_error
    res$effective_samples <- s$effective_samples
    res$method <- "Test of a table under biased assignment (sequential importance sampling)"
  } else if (method == "normal") {
    s <- .normal_statistic(a)
    res$statistic <- c("X-squared" = s$statistic)
    res$parameter <- c(df = s$df)
    res$p.value <- stats::pchisq(s$statistic, s$df, lower.tail = FALSE)
    res$method <- "Test of a table under biased assignment (normal approximation from the exact cell moments)"
  }
  res$log_odds <- a$log_odds
  res$marked <- a$marked
  structure(res[c(intersect(c("statistic", "parameter", "p.value", "method", "data.name"), names(res)),
                  setdiff(names(res), c("statistic", "parameter", "p.value", "method", "data.name")))],
            class = "htest")
}

#' Sensitivity of the test to the bias
#'
#' Runs \code{\link{bias_test}} over a grid of log-odds settings and finds
#' where the p-value crosses a level.
#'
#' A numeric vector \code{log_odds_grid} holds values of the bias
#' \eqn{\gamma}: the log-odds of a setting are \eqn{\gamma} times
#' \code{direction} (by default the first group against all others,
#' \code{c(1, 0, ..., 0)}). A matrix holds one setting per row (one column
#' per group of \code{x}); its bias is the first group's log-odds minus the
#' last group's. For a vector grid, wherever the p-value at two neighbouring
#' values lies on both sides of \code{level}, the crossing is found by
#' \code{\link{uniroot}} on the exact p-value between them.
#'
#' @inheritParams bias_test
#' @param log_odds_grid A numeric vector of biases or a matrix of log-odds
#'   settings (one row each).
#' @param ... Passed to \code{\link{bias_test}} (\code{method},
#'   \code{samples}, \code{work_limit}).
#' @param direction Log-odds per unit of bias for a vector grid.
#' @param level The level whose crossings are sought.
#' @return A data frame of class \code{"quarvel_sensitivity"} with columns
#'   \code{bias}, \code{p.value}, \code{standard_error} (NA unless sampled)
#'   and \code{method} ("exact", "sis" or "normal"), one row per setting, and attributes
#'   \code{"log_odds"} (the settings, one row each), \code{"level"} and
#'   \code{"crossings"} (the biases at which the exact p-value equals
#'   \code{level}; empty when there are none or the grid is a matrix).
#'   \code{plot} draws the p-value against the bias with the level and the
#'   crossings.
#' @examples
#' x <- matrix(c(29, 13, 7, 7, 7, 21), 2)
#' s <- sensitivity(x, c(25, 12, 22), seq(-2, 2, by = 0.5))
#' s
#' attr(s, "crossings")
#' plot(s)
#' @export
sensitivity <- function(x, marked, log_odds_grid, ..., direction = NULL, level = 0.05) {
  a <- .check_test_args(x, marked, rep(0, NROW(x)))
  k <- nrow(a$x)
  check_level(level, "level")
  if (is.matrix(log_odds_grid)) {
    if (!is.numeric(log_odds_grid) || ncol(log_odds_grid) != k || nrow(log_odds_grid) < 1L ||
        any(!is.finite(log_odds_grid)))
      stop("'log_odds_grid' must be a numeric vector or a matrix with one column per row of 'x'",
           call. = FALSE)
    settings <- log_odds_grid
    bias <- settings[, 1] - settings[, k]
    along <- NULL
  } else {
    if (!is.numeric(log_odds_grid) || length(log_odds_grid) < 1L || any(!is.finite(log_odds_grid)))
      stop("'log_odds_grid' must be a numeric vector or a matrix with one column per row of 'x'",
           call. = FALSE)
    if (is.null(direction)) direction <- c(1, rep(0, k - 1L))
    if (!is.numeric(direction) || length(direction) != k || any(!is.finite(direction)))
      stop("'direction' must be a finite numeric vector with one entry per row of 'x'", call. = FALSE)
    bias <- as.double(log_odds_grid)
    settings <- outer(bias, direction)
    along <- direction
  }
  tests <- lapply(seq_len(nrow(settings)), function(i) bias_test(a$x, a$marked, settings[i, ], ...))
  p <- vapply(tests, `[[`, numeric(1), "p.value")
  out <- data.frame(
    bias = bias, p.value = p,
    standard_error = vapply(tests, function(t) if (is.null(t$standard_error)) NA_real_ else t$standard_error,
                            numeric(1)),
    method = vapply(tests, function(t) {
      if (grepl("network", t$method, fixed = TRUE)) "exact"
      else if (grepl("sampling", t$method, fixed = TRUE)) "sis" else "normal"
    }, character(1)),
    stringsAsFactors = FALSE)
  crossings <- numeric()
  if (!is.null(along) && nrow(out) > 1L) {
    o <- order(bias)
    work_limit <- list(...)$work_limit
    if (is.null(work_limit)) work_limit <- formals(bias_test)$work_limit
    exact_p <- function(g) {
      r <- .exact_bias_test(a$x, a$marked, g * along, as.double(work_limit))
      if (isTRUE(r$completed)) r$p_value - level else NA_real_
    }
    for (i in seq_len(length(o) - 1L)) {
      lo <- bias[o[i]]
      hi <- bias[o[i + 1L]]
      if (lo == hi) next
      f_lo <- p[o[i]] - level
      f_hi <- p[o[i + 1L]] - level
      if (is.na(f_lo) || is.na(f_hi) || sign(f_lo) == sign(f_hi) || f_lo == 0 || f_hi == 0) next
      root <- tryCatch(stats::uniroot(exact_p, c(lo, hi), tol = 1e-8)$root,
                       error = function(e) NA_real_)
      crossings <- c(crossings, root)
    }
  }
  attr(out, "log_odds") <- settings
  attr(out, "level") <- level
  attr(out, "crossings") <- crossings
  class(out) <- c("quarvel_sensitivity", "data.frame")
  out
}

#' @export
print.quarvel_sensitivity <- function(x, ...) {
  df <- x
  class(df) <- "data.frame"
  attr(df, "log_odds") <- attr(df, "level") <- attr(df, "crossings") <- NULL
  print(df, ...)
  cr <- attr(x, "crossings")
  if (length(cr))
    cat(sprintf("\nThe p-value crosses %g at bias %s\n", attr(x, "level"),
                paste(format(cr, digits = 6), collapse = ", ")))
  invisible(x)
}

#' @export
plot.quarvel_sensitivity <- function(x, ...) {
  o <- order(x$bias)
  graphics::plot(x$bias[o], x$p.value[o], type = "b", ylim = c(0, 1), xlab = "bias (log-odds)",
                 ylab = "p-value", main = "Sensitivity of the test to the bias", ...)
  graphics::abline(h = attr(x, "level"), lty = 2)
  cr <- attr(x, "crossings")
  if (length(cr)) graphics::abline(v = cr, lty = 3)
  invisible(x)
}

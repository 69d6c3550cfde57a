# The test of a table under biased assignment, and its sensitivity to the
# bias. The exact p-value comes from the network routine in C++; the sampled
# one from the table sampler; the normal one from the exact cell moments.

# The table of a test, read once for bias_test and sensitivity: the two-way
# table, its marks, the label of the mark, and which rows and columns hold
# units. Rows and columns without units change no probability, yet they make
# the normal method's covariance singular; they are dropped once, before any
# method, as fisher.test and chisq.test do (an empty row's log-odds with it).
read_test_table <- function(x, marked, fun) {
  a <- read_marked_table(x, marked, fun)
  a$full_rows <- rownames(a$x)
  a$groups <- nrow(a$x)
  a$rows <- rowSums(a$x) > 0
  a$cols <- colSums(a$x) > 0
  a$x <- a$x[a$rows, a$cols, drop = FALSE]
  a$marked <- a$marked[a$cols]
  a
}

# What a test is asked to do, read once for bias_test and sensitivity.
read_test_options <- function(fun, method = c("auto", "exact", "sis", "normal"), samples = 10000,
                              work_limit = 2e7, workers = NULL, ...) {
  no_other_arguments(fun, ...)
  method <- choose_one(method, c("auto", "exact", "sis", "normal"), "method")
  check_whole(samples, "samples", 1, max_samples)
  if (!is.null(workers)) check_whole(workers, "workers")
  if (!is.numeric(work_limit) || length(work_limit) != 1L || is.na(work_limit) || work_limit < 0)
    stop("'work_limit' must be one non-negative number", call. = FALSE)
  list(method = method, samples = samples, work_limit = as.double(work_limit), workers = workers)
}

# The error of an exact test stopped by its work limit, classed so that the
# crossing search of sensitivity() can tell it from everything else (a time
# limit, an interrupt, a fault), which must go on to the caller.
work_limit_error <- function(work_limit) {
  structure(class = c("quarvel_work_limit", "error", "condition"), list(
    message = sprintf("the exact test needs more than 'work_limit' = %g node and edge visits; raise it or use method = \"sis\"",
                      work_limit),
    call = NULL))
}

# The test of one setting of the log-odds (one per kept row of a$x): its
# p-value and what the method that ran reports, with that method as a key
# ("exact", "sis" or "normal") for bias_test's text and sensitivity's choice
# of root search.
fit_bias_test <- function(a, log_odds, opts) {
  x <- a$x
  if (nrow(x) < 2L || ncol(x) < 2L)
    return(list(method = "exact", p.value = 1, log_probability = 0, work = 0, single = TRUE))
  method <- opts$method
  if (method %in% c("auto", "exact")) {
    ex <- .exact_bias_test(x, a$marked, log_odds, opts$work_limit)
    if (isTRUE(ex$completed))
      return(list(method = "exact", p.value = ex$p_value, log_probability = ex$log_probability,
                  work = ex$work))
    if (method == "exact") stop(work_limit_error(opts$work_limit))
    message(sprintf("bias_test: the exact network exceeds the work limit (%g); using method \"sis\" with %d samples",
                    opts$work_limit, as.integer(opts$samples)))
    method <- "sis"
  }
  if (method == "sis") {
    s <- .sis_p_value(x, a$marked, log_odds, opts$samples, opts$workers)
    return(c(list(method = "sis"), s))
  }
  s <- .normal_statistic(x, a$marked, log_odds)
  list(method = "normal", statistic = s$statistic, df = s$df,
       p.value = stats::pchisq(s$statistic, s$df, lower.tail = FALSE))
}

method_text <- c(
  exact = "Exact test of a table under biased assignment (network algorithm)",
  single = "Exact test of a table under biased assignment (one table has these margins)",
  sis = "Test of a table under biased assignment (sequential importance sampling)",
  normal = "Test of a table under biased assignment (normal approximation from the exact cell moments)")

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
.sis_p_value <- function(x, marked, log_odds, samples, workers = NULL) {
  rs <- as.integer(rowSums(x))
  cs <- as.integer(colSums(x))
  log_obs <- .log_numerators(list(x), marked, log_odds)
  draw <- function(size) {
    draws <- draw_weighted_tables(rs, cs, as.integer(size))
    log_num <- .log_numerators(draws$tables, marked, log_odds)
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
  list(p.value = p, std.error = se, samples = n, effective_samples = sum(b)^2 / sum(b^2))
}

# The quadratic form of the free cells' deviations from their exact means in
# the inverse of their exact covariance.
.normal_statistic <- function(x, marked, log_odds) {
  mom <- .cell_moments(as.integer(rowSums(x)), as.integer(colSums(x)), marked, log_odds)
  free <- as.vector(row(x) < nrow(x) & col(x) < ncol(x))
  d <- as.vector(x)[free] - as.vector(mom$mean)[free]
  v <- mom$covariance[free, free, drop = FALSE]
  list(statistic = if (length(d)) sum(d * solve(v, d)) else 0,
       df = (nrow(x) - 1L) * (ncol(x) - 1L))
}


#' Test a table under biased assignment
#'
#' Tests the observed table against all tables with its margins under the
#' biased-assignment model: the units of outcome column j, of which
#' \code{marked[j]} carry the mark, are assigned to the groups (rows) with
#' probability proportional to \eqn{\exp(\sum_g \theta_g u_g)}, where
#' \eqn{u_g} counts the marked units in group g and \eqn{\theta} is
#' \code{log_odds}: a group with a larger log-odds draws the marked units.
#' The p-value is the probability of the tables that are at most as probable
#' as the observed one, \eqn{P(y) \le P(x)(1 + 10^{-7})} (the ordering of
#' \code{\link[stats]{fisher.test}}). With every log-odds equal (the default)
#' the model is the multivariate hypergeometric and the exact p-value is
#' Fisher's.
#'
#' The table comes in one of three forms:
#' \itemize{
#'   \item a two-way table or matrix (rows: groups, columns: outcomes) with
#'     the marked units of each column in \code{marked};
#'   \item a three-way table or array group x outcome x mark, for example
#'     \code{xtabs(~ Treatment + Improved + Sex, data)}, whose third
#'     dimension has two levels; \code{marked} then names the level that
#'     carries the mark (by default the second);
#'   \item a formula \code{outcome ~ group | mark} with \code{data}, one row
#'     per unit, or one per cell with the counts in \code{weights} (as
#'     \code{as.data.frame()} of a table gives them, in \code{Freq}).
#' }
#' The three give the same result for the same counts. Rows and columns
#' without units are dropped first, as \code{fisher.test} does. Named
#' \code{log_odds} are matched to the row names of the table and named
#' \code{marked} to its column names; names that differ are an error.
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
#'     w_i P(y_i)}. The result holds its \code{std.error} (delta method)
#'     and \code{effective_samples}, and prints both; \code{\link{set.seed}}
#'     reproduces it.}
#'   \item{"normal"}{refers the quadratic form of the free cells' (the
#'     first R - 1 rows and C - 1 columns) deviations from their exact means
#'     in the inverse of their exact covariance (\code{\link{cell_moments}})
#'     to the chi-squared law with (R - 1)(C - 1) degrees of freedom.}
#'   \item{"auto"}{"exact", unless its work limit is reached: then "sis",
#'     with a message saying so.}
#' }
#'
#' @param x A two-way table or matrix of counts (rows: groups, columns:
#'   outcomes), a three-way table or array group x outcome x mark, or (for
#'   the formula method) a formula \code{outcome ~ group | mark}.
#' @param formula \code{outcome ~ group | mark}: the outcome (columns), the
#'   group (rows) and the two-level mark, variables of \code{data}.
#' @param data A data frame holding the variables of \code{formula}.
#' @param subset,na.action As in \code{\link[stats]{model.frame}}.
#' @param weights The number of units each row of \code{data} stands for
#'   (for example \code{Freq}); one each when left out.
#' @param marked For a two-way table: the number of marked units in each
#'   column. For a three-way table or a formula: the level of the mark that
#'   counts as marked (by default the second).
#' @param log_odds The log-odds of the groups, one per row, or one number for
#'   all (the default 0: no bias); only differences count.
#' @param method One of "auto", "exact", "sis", "normal".
#' @param samples Number of tables to draw for "sis".
#' @param ... For the generic: the arguments of the methods. For the default
#'   method: nothing; any other argument is an error.
#' @param work_limit Nodes and edges the exact network may visit (memory is
#'   at most proportional to it).
#' @param workers For "sis": \code{NULL} to draw under the current
#'   \code{future::plan()}, or a number of local worker sessions; the draws
#'   are split into chunks fixed by \code{samples} alone, so the result is the
#'   same for any number of workers (see \code{\link{count_tables}}).
#' @return An object of class \code{c("quarvel_test", "htest")} with
#'   \code{p.value}, \code{null.value} (the log-odds tested, one per group),
#'   \code{alternative}, \code{method}, \code{data.name} (which names the
#'   marked level for a three-way table or formula), and, by method,
#'   \code{statistic} and \code{parameter} ("normal": the chi-squared
#'   statistic and its degrees of freedom; "sis": the number of samples),
#'   \code{std.error} and \code{effective_samples} ("sis"),
#'   \code{log_probability} (the log probability of the table) and
#'   \code{work} ("exact"); \code{log_odds} and \code{marked} as used.
#' @examples
#' # Arthritis trial (Koch & Edwards): treatment x improvement x sex
#' arthritis <- as.table(array(
#'   c(19, 6, 7, 5, 6, 16,  10, 7, 0, 2, 1, 5), c(2, 3, 2),
#'   dimnames = list(Treatment = c("Placebo", "Treated"),
#'                   Improved = c("None", "Some", "Marked"),
#'                   Sex = c("Female", "Male"))))
#' # no bias: Fisher's test on the treatment x improvement table
#' bias_test(arthritis, marked = "Female")$p.value
#' fisher.test(margin.table(arthritis, 1:2))$p.value
#' # women twice as likely as men to be given the placebo
#' bias_test(arthritis, marked = "Female", log_odds = c(Placebo = log(2), Treated = 0))
#'
#' # the same from a data frame, one row per cell with its count
#' d <- as.data.frame(arthritis)
#' bias_test(Improved ~ Treatment | Sex, data = d, weights = Freq,
#'           marked = "Female", log_odds = c(log(2), 0))$p.value
#'
#' # or from the two-way table and the women per outcome
#' x <- margin.table(arthritis, 1:2)
#' women <- colSums(arthritis[, , "Female"])
#' bias_test(x, women, c(log(2), 0))$p.value
#' set.seed(1)
#' bias_test(x, women, c(log(2), 0), method = "sis", samples = 2000)
#' @export
bias_test <- function(x, ...) UseMethod("bias_test")

#' @rdname bias_test
#' @export
bias_test.default <- function(x, marked = NULL, log_odds = 0,
                              method = c("auto", "exact", "sis", "normal"), samples = 10000, ...,
                              work_limit = 2e7, workers = NULL) {
  data_name <- data_name_of(x, substitute(x))
  opts <- read_test_options("bias_test", method, samples, work_limit, workers, ...)
  a <- read_test_table(x, marked, "bias_test")
  all_odds <- read_log_odds(log_odds, matrix(0, a$groups, 1, dimnames = list(a$full_rows, NULL)))
  if (nrow(all_odds) != 1L)
    stop("'log_odds' must be one setting (one value per group); sensitivity() takes several",
         call. = FALSE)
  all_odds <- all_odds[1, ]
  fit <- fit_bias_test(a, unname(all_odds[a$rows]), opts)
  null_value <- all_odds
  names(null_value) <- paste("log-odds", if (is.null(a$full_rows)) paste("group", seq_len(a$groups))
                                         else a$full_rows)
  res <- list()
  if (fit$method == "normal") {
    res$statistic <- c("X-squared" = fit$statistic)
    res$parameter <- c(df = fit$df)
  } else if (fit$method == "sis") {
    res$parameter <- c(samples = fit$samples)
  }
  res$p.value <- fit$p.value
  res$null.value <- null_value
  res$alternative <- "two.sided"
  res$method <- method_text[[if (isTRUE(fit$single)) "single" else fit$method]]
  res$data.name <- if (is.null(a$mark)) data_name else sprintf("%s, marked: %s", data_name, a$mark)
  if (fit$method == "sis") {
    res$std.error <- fit$std.error
    res$effective_samples <- fit$effective_samples
  }
  if (fit$method == "exact") {
    res$log_probability <- fit$log_probability
    res$work <- fit$work
  }
  res$log_odds <- unname(all_odds)
  res$marked <- a$marked
  structure(res, class = c("quarvel_test", "htest"))
}

#' @rdname bias_test
#' @export
bias_test.formula <- function(formula, data, subset, weights, na.action, ...) {
  bias_test.default(table_from_formula(match.call(expand.dots = FALSE), parent.frame()), ...)
}

#' @export
print.quarvel_test <- function(x, ...) {
  NextMethod()
  if (!is.null(x$std.error))
    cat(sprintf("sampled p-value: standard error %s, effective sample size %s of %d draws\n\n",
                format(x$std.error, digits = 3), format(round(x$effective_samples)),
                as.integer(x$parameter[["samples"]])))
  invisible(x)
}

#' @export
`$.quarvel_test` <- function(x, name) {
  former_field(x, name, c(standard_error = "std.error"))
}

#' Sensitivity of the test to the bias
#'
#' Runs \code{\link{bias_test}} over a grid of log-odds settings and finds
#' where the p-value crosses a level.
#'
#' A numeric vector \code{log_odds_grid} holds values of the bias
#' \eqn{\gamma}: the log-odds of a setting are \eqn{\gamma} times
#' \code{direction} (by default the first group against all others,
#' \code{c(1, 0, ..., 0)}, so a positive bias draws the marked units to the
#' first group). A matrix holds one setting per row (one column per group);
#' its bias is the first group's log-odds minus the last group's.
#'
#' For a vector grid, wherever the p-values at two neighbouring values lie
#' on both sides of \code{level}, the crossing is found with the method that
#' gave them: by \code{\link{uniroot}} on the exact (or normal) p-value, and
#' for sampled p-values, which are noisy, by interpolating the log p-value
#' linearly between the two grid values. A crossing whose exact root search
#' reaches the work limit is \code{NA}; a time limit or an interrupt stops
#' the call.
#'
#' @inheritParams bias_test
#' @param log_odds_grid A numeric vector of biases or a matrix of log-odds
#'   settings (one row each).
#' @param ... For the generic: the arguments of the methods. For the default
#'   method: passed to \code{\link{bias_test}} (\code{method},
#'   \code{samples}, \code{work_limit}, \code{workers}); any other argument
#'   is an error.
#' @param direction Log-odds per unit of bias for a vector grid.
#' @param level The level whose crossings are sought.
#' @return A data frame of class \code{"quarvel_sensitivity"} with columns
#'   \code{bias}, \code{p.value}, \code{std.error} (NA unless sampled) and
#'   \code{method} ("exact", "sis" or "normal"), one row per setting, and
#'   attributes \code{"log_odds"} (the settings, one row each),
#'   \code{"level"}, \code{"crossings"} (the biases at which the p-value
#'   equals \code{level}; empty when there are none or the grid is a
#'   matrix), \code{"groups"}, \code{"mark"} and \code{"direction"}.
#'   \code{plot} draws the p-value against the bias: on a log axis when the
#'   p-values span more than two decades (\code{log_p} chooses), with the
#'   level, the crossings and their values, sampled p-values with bars of
#'   one standard error either side, and an axis label that says which
#'   group a positive bias favours; its \code{...} go to
#'   \code{\link[graphics]{plot.default}} (\code{main}, \code{ylim},
#'   \code{xlab}, ...). \code{as.data.frame} gives the plain data frame.
#' @examples
#' arthritis <- as.table(array(
#'   c(19, 6, 7, 5, 6, 16,  10, 7, 0, 2, 1, 5), c(2, 3, 2),
#'   dimnames = list(Treatment = c("Placebo", "Treated"),
#'                   Improved = c("None", "Some", "Marked"),
#'                   Sex = c("Female", "Male"))))
#' s <- sensitivity(arthritis, marked = "Female", seq(-3, 3, by = 0.5), level = 0.001)
#' s
#' plot(s)
#' plot(s, main = "Arthritis trial", ylim = c(1e-6, 1))
#' @export
sensitivity <- function(x, ...) UseMethod("sensitivity")

#' @rdname sensitivity
#' @export
sensitivity.default <- function(x, marked = NULL, log_odds_grid = seq(-2, 2, by = 0.25), ...,
                                direction = NULL, level = 0.05) {
  opts <- read_test_options("sensitivity", ...)
  a <- read_test_table(x, marked, "sensitivity")
  k <- a$groups
  check_level(level, "level")
  grid_error <- "'log_odds_grid' must be a numeric vector or a matrix with one column per row of 'x'"
  if (is.matrix(log_odds_grid)) {
    if (!is.numeric(log_odds_grid) || ncol(log_odds_grid) != k || nrow(log_odds_grid) < 1L ||
        any(!is.finite(log_odds_grid)))
      stop(grid_error, call. = FALSE)
    settings <- read_log_odds(log_odds_grid, matrix(0, k, 1, dimnames = list(a$full_rows, NULL)),
                              "log_odds_grid")
    bias <- settings[, 1] - settings[, k]
    along <- NULL
  } else {
    if (!is.numeric(log_odds_grid) || length(log_odds_grid) < 1L || any(!is.finite(log_odds_grid)))
      stop(grid_error, call. = FALSE)
    if (is.null(direction)) direction <- c(1, rep(0, k - 1L))
    if (!is.numeric(direction) || length(direction) != k || any(!is.finite(direction)))
      stop("'direction' must be a finite numeric vector with one entry per row of 'x'", call. = FALSE)
    direction <- match_names(direction, a$full_rows, "direction", "row", "x")
    bias <- as.double(log_odds_grid)
    settings <- outer(bias, as.double(direction))
    colnames(settings) <- a$full_rows
    along <- as.double(direction)
  }
  fits <- lapply(seq_len(nrow(settings)), function(i) fit_bias_test(a, settings[i, a$rows], opts))
  p <- vapply(fits, `[[`, numeric(1), "p.value")
  key <- vapply(fits, `[[`, character(1), "method")
  out <- data.frame(
    bias = bias, p.value = p,
    std.error = vapply(fits, function(f) if (is.null(f$std.error)) NA_real_ else f$std.error, 0),
    method = key, stringsAsFactors = FALSE)
  crossings <- numeric()
  if (!is.null(along) && nrow(out) > 1L) {
    o <- order(bias)
    for (i in seq_len(length(o) - 1L)) {
      lo <- o[i]
      hi <- o[i + 1L]
      if (bias[lo] == bias[hi]) next
      f_lo <- p[lo] - level
      f_hi <- p[hi] - level
      if (is.na(f_lo) || is.na(f_hi) || sign(f_lo) == sign(f_hi) || f_lo == 0 || f_hi == 0) next
      crossings <- c(crossings, if (key[lo] == key[hi] && key[lo] != "sis") {
        forced <- opts
        forced$method <- key[lo]
        find_crossing(function(g) fit_bias_test(a, g * along[a$rows], forced)$p.value - level,
                      bias[lo], bias[hi])
      } else {
        # sampled p-values are noisy: a root search would chase the noise
        interpolate_crossing(bias[c(lo, hi)], p[c(lo, hi)], level)
      })
    }
  }
  new_quarvel_sensitivity(out, settings, level, crossings, a, along)
}

#' @rdname sensitivity
#' @export
sensitivity.formula <- function(formula, data, subset, weights, na.action, ...) {
  sensitivity.default(table_from_formula(match.call(expand.dots = FALSE), parent.frame()), ...)
}

# The bias between `lo` and `hi` where f (the p-value minus the level)
# changes sign. Only the work limit of an exact root search is caught (that
# crossing is then unknown); a time limit, an interrupt or any other error
# goes on to the caller: catching them would report NA for a crossing the
# user had stopped.
find_crossing <- function(f, lo, hi) {
  tryCatch(stats::uniroot(f, c(lo, hi), tol = 1e-8)$root,
           quarvel_work_limit = function(e) NA_real_)
}

# Where the log p-value, linear between two biases, meets the level.
interpolate_crossing <- function(bias, p, level) {
  if (any(p <= 0)) return(NA_real_)
  t <- (log(level) - log(p[1])) / (log(p[2]) - log(p[1]))
  bias[1] + t * (bias[2] - bias[1])
}

new_quarvel_sensitivity <- function(out, settings, level, crossings, a, along) {
  attr(out, "log_odds") <- settings
  attr(out, "level") <- level
  attr(out, "crossings") <- crossings
  attr(out, "groups") <- if (is.null(a$full_rows)) paste("group", seq_len(a$groups)) else a$full_rows
  attr(out, "mark") <- a$mark
  attr(out, "direction") <- along
  class(out) <- c("quarvel_sensitivity", "data.frame")
  out
}

# What a positive bias means, in words, for the axis and the printout.
bias_meaning <- function(x) {
  groups <- attr(x, "groups")
  along <- attr(x, "direction")
  who <- if (is.null(attr(x, "mark"))) "marked units" else attr(x, "mark")
  if (is.null(along))
    return(sprintf("bias: log-odds of %s minus %s", groups[1], groups[length(groups)]))
  if (sum(along != 0) == 1L && along[along != 0] > 0)
    return(sprintf("bias (> 0: %s drawn to %s)", who, groups[along != 0]))
  "bias (log-odds along 'direction')"
}

#' @export
as.data.frame.quarvel_sensitivity <- function(x, ...) {
  attr(x, "log_odds") <- attr(x, "level") <- attr(x, "crossings") <- NULL
  attr(x, "groups") <- attr(x, "mark") <- attr(x, "direction") <- NULL
  class(x) <- "data.frame"
  x
}

#' @export
`$.quarvel_sensitivity` <- function(x, name) {
  former_field(x, name, c(standard_error = "std.error"))
}

#' @export
print.quarvel_sensitivity <- function(x, ...) {
  cat("p-value of the test against the", bias_meaning(x), "\n\n")
  print(as.data.frame(x), ...)
  cr <- attr(x, "crossings")
  if (length(cr))
    cat(sprintf("\nThe p-value crosses %g at bias %s%s\n", attr(x, "level"),
                paste(format(cr, digits = 6), collapse = ", "),
                if (any(x$method == "sis")) " (log p interpolated between sampled values)" else ""))
  invisible(x)
}

#' @rdname sensitivity
#' @param log_p Draw the p-value on a log axis: \code{NULL} (the default)
#'   when the p-values span more than two decades.
#' @export
plot.quarvel_sensitivity <- function(x, log_p = NULL, ...) {
  o <- order(x$bias)
  bias <- x$bias[o]
  p <- x$p.value[o]
  se <- x[["std.error"]][o]
  level <- attr(x, "level")
  positive <- p[is.finite(p) & p > 0]
  if (is.null(log_p))
    log_p <- length(positive) > 0 && max(positive) / min(positive) > 100
  floor_p <- if (length(positive)) min(positive, level) else level
  # on a log axis a p-value of 0 (below the double range) sits on the floor
  shown <- if (log_p) pmax(p, floor_p) else p
  args <- utils::modifyList(list(
    # sampled p-values are points with their error bars, not a curve through noise
    x = bias, y = shown, type = if (any(x$method == "sis")) "p" else "b",
    pch = ifelse(x$method[o] == "sis", 1, 19),
    log = if (log_p) "y" else "", ylim = if (log_p) c(floor_p / 2, 1) else c(0, 1),
    xlab = bias_meaning(x), ylab = if (log_p) "p-value (log scale)" else "p-value",
    main = "Sensitivity of the test to the bias", las = 1, yaxt = if (log_p) "n" else "s"),
    list(...))
  do.call(graphics::plot, args)
  if (log_p && identical(args$yaxt, "n") && !("yaxt" %in% ...names())) {
    # powers of ten written as such: "1e-07" labels are too wide for the
    # margin, and p-values of 1e-200 need a tick every few dozen decades
    decades <- graphics::par("usr")[3:4]
    at <- unique(round(pretty(decades, n = 6)))
    at <- at[at >= decades[1] & at <= decades[2]]
    graphics::axis(2, at = 10^at, labels = parse(text = paste0("10^", at)), las = 1)
  }
  sampled <- which(!is.na(se) & se > 0)
  if (length(sampled)) {
    lower <- shown[sampled] - se[sampled]
    if (log_p) lower <- pmax(lower, floor_p / 2)
    # a bar shorter than the device can draw is left out, without a warning
    suppressWarnings(graphics::arrows(bias[sampled], lower, bias[sampled], shown[sampled] + se[sampled],
                                      angle = 90, code = 3, length = 0.03, col = "grey40"))
  }
  graphics::abline(h = level, lty = 2, col = "firebrick")
  graphics::mtext(format(level), side = 4, at = level, las = 1, line = 0.3, cex = 0.8,
                  col = "firebrick")
  cr <- attr(x, "crossings")
  cr <- cr[is.finite(cr)]
  if (length(cr)) {
    graphics::abline(v = cr, lty = 3)
    graphics::mtext(format(cr, digits = 3), side = 3, at = cr, line = 0.1, cex = 0.8)
  }
  invisible(x)
}

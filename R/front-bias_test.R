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
test_methods <- c("auto", "exact", "montecarlo", "sis", "normal")
read_test_options <- function(fun, method = test_methods, samples = 10000,
                              work_limit = 2e7, workers = NULL, ...) {
  no_other_arguments(fun, ...)
  method <- choose_one(method, test_methods, "method")
  check_whole(samples, "samples", 1, max_samples)
  if (!is.null(workers)) check_workers(workers)
  if (!is.numeric(work_limit) || length(work_limit) != 1L || is.na(work_limit) || work_limit < 0)
    stop("'work_limit' must be one non-negative number", call. = FALSE)
  list(method = method, samples = samples, work_limit = as.double(work_limit), workers = workers)
}

# The error of an exact test stopped by its work limit, classed so that the
# crossing search of sensitivity() can tell it from everything else (a time
# limit, an interrupt, a fault), which must go on to the caller.
work_limit_error <- function(work_limit) {
  structure(class = c("quarvel_work_limit", "error", "condition"), list(
    message = sprintf("the exact test needs more than 'work_limit' = %g node and edge visits; raise it or use method = \"montecarlo\"",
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
  auto <- method == "auto"
  if (auto && sum(x) > auto_normal_above && length(unique(log_odds)) > 1L) {
    message(sprintf("bias_test: with N = %.0f and unequal log-odds only the normal method answers in bounded time; using method \"normal\"",
                    sum(x)))
    method <- "normal"
  }
  spread <- diff(range(log_odds))
  if (auto && method != "normal" && spread * sum(a$marked) > auto_log_scale_limit) {
    message(sprintf("bias_test: log-odds that differ by %g put the tables' log probabilities beyond what the exact and sampled methods order in double precision; using method \"normal\"",
                    spread))
    method <- "normal"
  }
  if (method %in% c("auto", "exact")) {
    ex <- .exact_bias_test(x, a$marked, log_odds, opts$work_limit)
    if (isTRUE(ex$completed))
      return(list(method = "exact", p.value = ex$p_value, log_probability = ex$log_probability,
                  work = ex$work))
    if (method == "exact") stop(work_limit_error(opts$work_limit))
    message(sprintf("bias_test: the exact network exceeds the work limit (%g); using method \"montecarlo\" with %d samples",
                    opts$work_limit, as.integer(opts$samples)))
    method <- "montecarlo"
  }
  if (method == "montecarlo") {
    s <- .montecarlo_p_value(x, a$marked, log_odds, opts$samples, opts$workers)
    trouble <- sampled_trouble(s)
    if (is.null(trouble) || !auto) {
      if (!is.null(trouble)) warning("bias_test: ", trouble, call. = FALSE)
      return(c(list(method = "montecarlo"), s))
    }
    message(sprintf("bias_test: %s; using method \"normal\"", trouble))
    method <- "normal"
  }
  if (method == "sis") {
    s <- .sis_p_value(x, a$marked, log_odds, opts$samples, opts$workers)
    trouble <- sampled_trouble(s)
    if (!is.null(trouble)) warning("bias_test: ", trouble, call. = FALSE)
    return(c(list(method = "sis"), s))
  }
  s <- .normal_statistic(x, a$marked, log_odds)
  list(method = "normal", statistic = s$statistic, df = s$df,
       p.value = stats::pchisq(s$statistic, s$df, lower.tail = FALSE))
}

# Beyond this many units "auto" goes to the normal method at unequal
# log-odds: the exact network and the weighted draws both need column
# factors whose cost grows with N.
auto_normal_above <- 2e5

# Past this spread of the log-odds times the marked units (the size of the
# largest log numerators) "auto" goes to the normal method: the exact network
# orders tables by log numerators only up to about 1e9, where double
# rounding reaches the 1e-7 margin of ties, and this leaves room for the
# binomial terms.
auto_log_scale_limit <- 1e8

# Why a sampled p-value cannot be stood behind, or NULL: too few effective
# draws, or no draw at least as extreme as the table (the estimate is then 0
# and its standard error, 0, says nothing).
sampled_trouble <- function(s) {
  if (!is.finite(s$std.error) || s$p.value == 0)
    return(sprintf("no sampled table was at most as probable as the observed one, so the sampled p-value (below about %.2g) has no usable standard error",
                   3 / max(1, s$effective_samples)))
  if (s$effective_samples < min_effective_samples)
    return(sprintf("the effective sample size of the sampled p-value is %.1f, below %d",
                   s$effective_samples, min_effective_samples))
  NULL
}
min_effective_samples <- 100L

# The p-value from tables drawn from the model itself (where the network's
# node totals are cheap) or from the hypergeometric law weighted to the
# model, in chunks whose results are added up as log-sums of the weights and
# their squares: the same estimate for any number of workers.
.montecarlo_p_value <- function(x, marked, log_odds, samples, workers = NULL) {
  draw <- function(size) .montecarlo_bias_test(x, marked, log_odds, as.double(size),
                                               montecarlo_bounds_limit)
  chunks <- run_in_chunks(samples, draw, workers, min_draws = montecarlo_chunk_draws)
  sums <- do.call(rbind, lapply(chunks, `[[`, "log_sums"))
  s <- apply(sums, 2L, log_sum_exp)
  w_all <- log_sum_exp(s[c("w_hit", "w_miss")])
  p <- exp(s[["w_hit"]] - w_all)
  se <- sqrt((1 - p)^2 * exp(s[["w2_hit"]] - 2 * w_all) + p^2 * exp(s[["w2_miss"]] - 2 * w_all))
  n <- sum(vapply(chunks, `[[`, numeric(1), "samples"))
  hits <- sum(vapply(chunks, `[[`, numeric(1), "hits"))
  exact_law <- chunks[[1]]$exact_law
  out <- list(p.value = p, std.error = se, samples = n,
              effective_samples = exp(2 * w_all - log_sum_exp(s[c("w2_hit", "w2_miss")])),
              exact_law = exact_law)
  # unweighted draws: the Clopper-Pearson interval of the share, which also
  # bounds a p-value that no draw reached
  if (exact_law)
    out$p.value.conf.int <- c(if (hits == 0) 0 else stats::qbeta(0.025, hits, n - hits + 1),
                              if (hits == n) 1 else stats::qbeta(0.975, hits + 1, n - hits))
  out
}

# Each chunk of the Monte Carlo test builds its network again, and with it
# the node totals of the exact law or the column factors of the weighted
# draws (one engine call per new split of a column among three or more
# classes: on MASS's housing table, 1e5 draws in chunks of 1,000 spent 5 of
# their 7 s so). Chunks of at least this many draws keep that set-up a small
# share of the draws.
montecarlo_chunk_draws <- 1e4

# Node and edge visits allowed for the node totals of the exact law's draws,
# built again in every chunk: beyond it the weighted draws serve, and every
# chunk has spent this much finding that out.
montecarlo_bounds_limit <- 1e5

log_sum_exp <- function(v) {
  m <- max(v)
  if (m == -Inf) m else m + log(sum(exp(v - m)))
}

method_text <- c(
  exact = "Exact test of a table under biased assignment (network algorithm)",
  single = "Exact test of a table under biased assignment (one table has these margins)",
  sis = "Test of a table under biased assignment (sequential importance sampling)",
  montecarlo_law = "Test of a table under biased assignment (Monte Carlo, tables from the model's exact law)",
  montecarlo_weighted = "Test of a table under biased assignment (Monte Carlo, hypergeometric tables weighted to the model)",
  normal = "Test of a table under biased assignment (normal approximation from the exact cell moments)")

# The p-value estimated from importance-weighted draws of tables with the
# margins of x: sum w P 1[P <= P(x)(1 + e)] / sum w P, with e the exact
# test's tie margin (.tie_relative_error()), a ratio estimator
# whose standard error follows by the delta method.
.sis_p_value <- function(x, marked, log_odds, samples, workers = NULL) {
  check_draw_memory(samples, sis_test_bytes_per_draw)
  rs <- as.integer(rowSums(x))
  cs <- as.integer(colSums(x))
  log_obs <- .log_table_numerator(x, marked, log_odds)
  log_tie <- log1p(.tie_relative_error())
  draw <- function(size) {
    draws <- draw_weighted_tables(rs, cs, size, marked, log_odds, keep_tables = FALSE)
    log_num <- draws$log_numerators
    list(lb = draws$log_weights + log_num, extreme = log_num <= log_obs + log_tie)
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

# What the sampled test keeps of each draw until the end: the log of the
# weighted probability and whether it is extreme (in the chunks and again
# joined), then the shifted weights, their hits and the deviations.
sis_test_bytes_per_draw <- 56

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
#'   \item{"montecarlo"}{estimates it from \code{samples} tables drawn
#'     from the model: from its exact law, by a walk through the network's
#'     node totals, where those are cheap to build (the share of draws at
#'     most as probable as the table, with its binomial standard error and
#'     Clopper-Pearson interval); elsewhere from the hypergeometric law with
#'     the table's margins (Patefield's cell-by-cell algorithm), each draw
#'     weighted by the ratio of its probability under the model to that
#'     under the hypergeometric law (all weights one at no bias, where the
#'     estimate is that of \code{fisher.test(simulate.p.value = TRUE)}).
#'     The result holds its \code{std.error} and \code{effective_samples},
#'     and prints both; \code{\link{set.seed}} reproduces it, whatever the
#'     number of workers.}
#'   \item{"sis"}{estimates it from \code{samples} tables drawn by
#'     \code{\link{sample_sis_good_tables}} with their importance weights:
#'     \eqn{\hat p = \sum w_i P(y_i) 1[P(y_i) \le P(x)(1 + 10^{-7})] / \sum
#'     w_i P(y_i)}. That proposal is built to count tables, not to follow the
#'     model, so its weights can be very uneven; prefer "montecarlo".}
#'   \item{"normal"}{refers the quadratic form of the free cells' (the
#'     first R - 1 rows and C - 1 columns) deviations from their exact means
#'     in the inverse of their exact covariance (\code{\link{cell_moments}})
#'     to the chi-squared law with (R - 1)(C - 1) degrees of freedom.}
#'   \item{"auto"}{"exact"; when its work limit is reached, "montecarlo";
#'     when that gives an effective sample size below 100 or no draw at
#'     least as extreme as the table (no usable standard error), "normal".
#'     Each step says so in a message. At unequal log-odds and N above
#'     200,000, and at log-odds whose spread times the marked units passes
#'     1e8 (log probabilities too large to order in double precision), it
#'     goes to "normal" at once.}
#' }
#' A sampled method whose estimate cannot be stood behind (effective sample
#' size below 100, or no draw as extreme as the table) warns.
#'
#' When the bias is one number (two groups: the first group's log-odds minus
#' the second's; or \code{log_odds = t * direction} for a given
#' \code{direction}) the result also holds \code{estimate}, the conditional
#' maximum-likelihood estimate of t (the value that makes the observed table
#' most probable given its margins, as \code{fisher.test} estimates the odds
#' ratio of a 2 x 2 table; infinite when the table lies at an edge of its
#' margins), and \code{conf.int}, the biases t at which the test does not
#' reject at level \code{1 - conf.level}, found from the crossings of the
#' p-value (a set of several intervals is given as its hull, with a note).
#' The interval costs some fifty tests: they are exact when the test ran
#' exactly and fifty times its work fits in \code{work_limit}, else normal
#' (\code{conf.int.method} says which); \code{conf.int = FALSE} skips it.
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
#' @param method One of "auto", "exact", "montecarlo", "sis", "normal".
#' @param samples Number of tables to draw for "montecarlo" and "sis".
#' @param direction Log-odds per unit of bias, one per group (named ones
#'   matched to the row names), not all equal, for the
#'   estimate and interval of the bias; by default, with two groups, the
#'   first group against the second.
#' @param conf.int Whether to estimate the bias and its interval (when the
#'   bias is one number).
#' @param conf.level Confidence level of the interval.
#' @param ... For the generic: the arguments of the methods. For the default
#'   method: nothing; any other argument is an error.
#' @param work_limit Nodes and edges the exact network may visit (memory is
#'   at most proportional to it).
#' @param workers For "montecarlo" and "sis": \code{NULL} to draw under the current
#'   \code{future::plan()}, or a number of local worker sessions; the draws
#'   are split into chunks fixed by \code{samples} alone, so the result is the
#'   same for any number of workers (see \code{\link{count_tables}}).
#' @return An object of class \code{c("quarvel_test", "htest")} with
#'   \code{p.value}, \code{null.value} (the log-odds tested, one per group),
#'   \code{alternative}, \code{method}, \code{data.name} (which names the
#'   marked level for a three-way table or formula), and, by method,
#'   \code{statistic} and \code{parameter} ("normal": the chi-squared
#'   statistic and its degrees of freedom; sampled: the number of samples),
#'   \code{std.error} and \code{effective_samples} (sampled),
#'   \code{p.value.conf.int} (draws from the exact law), \code{estimate}
#'   and \code{conf.int} (a one-number bias),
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
                              method = c("auto", "exact", "montecarlo", "sis", "normal"),
                              samples = 10000, ..., work_limit = 2e7, workers = NULL,
                              direction = NULL, conf.int = TRUE, conf.level = 0.95) {
  data_name <- data_name_of(x, substitute(x))
  opts <- read_test_options("bias_test", method, samples, work_limit, workers, ...)
  a <- read_test_table(x, marked, "bias_test")
  all_odds <- read_log_odds(log_odds, matrix(0, a$groups, 1, dimnames = list(a$full_rows, NULL)))
  if (nrow(all_odds) != 1L)
    stop("'log_odds' must be one setting (one value per group); sensitivity() takes several",
         call. = FALSE)
  all_odds <- all_odds[1, ]
  if (!is.logical(conf.int) || length(conf.int) != 1L || is.na(conf.int))
    stop("'conf.int' must be TRUE or FALSE", call. = FALSE)
  check_level(conf.level, "conf.level")
  along <- bias_direction(direction, a)
  fit <- fit_bias_test(a, unname(all_odds[a$rows]), opts)
  null_value <- all_odds
  names(null_value) <- paste("log-odds", if (is.null(a$full_rows)) paste("group", seq_len(a$groups))
                                         else a$full_rows)
  res <- list()
  if (fit$method == "normal") {
    res$statistic <- c("X-squared" = fit$statistic)
    res$parameter <- c(df = fit$df)
  } else if (fit$method %in% c("sis", "montecarlo")) {
    res$parameter <- c(samples = fit$samples)
  }
  res$p.value <- fit$p.value
  if (!is.null(along) && conf.int && !isTRUE(fit$single)) {
    est <- .bias_estimate(a, along)
    # The interval takes some fifty tests: exact ones while fifty of this
    # test's work fit in one work limit; else, and after a sampled test
    # (too noisy for a root search), the normal method's
    interval_opts <- opts
    interval_opts$method <- if (fit$method == "exact" && fit$work * interval_tests <= opts$work_limit)
      "exact" else "normal"
    res$conf.int.method <- interval_opts$method
    p_at <- function(t) fit_bias_test(a, t * along, interval_opts)$p.value
    ci <- .bias_conf_int(p_at, 1 - conf.level, est)
    attr(ci, "conf.level") <- conf.level
    res$conf.int <- ci
    res$estimate <- c(bias = est)
  }
  res$null.value <- null_value
  res$alternative <- "two.sided"
  res$method <- method_text[[if (isTRUE(fit$single)) "single"
                             else if (fit$method == "montecarlo")
                               if (fit$exact_law) "montecarlo_law" else "montecarlo_weighted"
                             else fit$method]]
  res$data.name <- if (is.null(a$mark)) data_name else sprintf("%s, marked: %s", data_name, a$mark)
  if (fit$method %in% c("sis", "montecarlo")) {
    res$std.error <- fit$std.error
    res$effective_samples <- fit$effective_samples
    if (!is.null(fit$p.value.conf.int)) res$p.value.conf.int <- fit$p.value.conf.int
  }
  pieces <- attr(res$conf.int, "pieces")
  if (!is.null(pieces))
    res$conf.int.note <- if (pieces == 0L)
      sprintf("the test rejects at every bias from %g to %g: no bias explains the table, and the interval is empty",
              -bias_search_limit, bias_search_limit)
    else sprintf("the biases not rejected form %d intervals; their hull is given", pieces)
  if (fit$method == "exact") {
    # from factors that are each a probability: the network's difference of
    # two log sums near 1e14 (log-odds that far apart) kept only two digits,
    # and the table came out more probable than its own p-value
    res$log_probability <- if (isTRUE(fit$single)) 0
                           else .log_table_probability(a$x, a$marked, unname(all_odds[a$rows]))
    res$work <- fit$work
  }
  res$log_odds <- unname(all_odds)
  res$marked <- a$marked
  structure(res, class = c("quarvel_test", "htest"))
}

interval_tests <- 50

# The log-odds per unit of bias, over the kept rows, when the bias is one
# number: given as `direction` (one entry per group), or the first group
# against the second when there are two. NULL otherwise.
bias_direction <- function(direction, a) {
  if (is.null(direction)) {
    if (sum(a$rows) != 2L) return(NULL)
    return(c(1, 0))
  }
  read_direction(direction, a)[a$rows]
}

# A `direction` as given, one entry per group (named ones matched to the row
# names): all entries equal would move every log-odds alike, which changes no
# probability, so every bias would be the same test.
read_direction <- function(direction, a) {
  if (!is.numeric(direction) || is.matrix(direction) || length(direction) != a$groups ||
      any(!is.finite(direction)) || all(direction == direction[1]))
    stop("'direction' must be a finite numeric vector with one entry per group, not all equal",
         call. = FALSE)
  as.double(match_names(direction, a$full_rows, "direction", "row", "x"))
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
    cat(sprintf("sampled p-value: standard error %s, effective sample size %s of %d draws\n",
                format(x$std.error, digits = 3), format(round(x$effective_samples)),
                as.integer(x$parameter[["samples"]])))
  # a share of 0 prints as "p-value < 2.2e-16", which the draws cannot show
  if (!is.null(x$std.error) && identical(x$p.value, 0))
    cat(sprintf("no draw was at most as probable as the observed table: the p-value is below about %s (3 / effective sample size), not 0\n",
                format(3 / max(1, x$effective_samples), digits = 2)))
  if (!is.null(x$p.value.conf.int))
    cat(sprintf("95 percent interval of the sampled p-value: %s to %s\n",
                format(x$p.value.conf.int[1], digits = 3), format(x$p.value.conf.int[2], digits = 3)))
  if (!is.null(x$conf.int.note)) cat("note:", x$conf.int.note, "\n")
  if (!is.null(x$std.error) || !is.null(x$conf.int.note)) cat("\n")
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
#' @param direction Log-odds per unit of bias for a vector grid, one per
#'   group (named ones matched to the row names), not all equal.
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
    direction <- if (is.null(direction)) c(1, rep(0, k - 1L)) else read_direction(direction, a)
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

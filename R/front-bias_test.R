# The test of a table under biased assignment. The exact p-value comes from
# the network routine in C++; the sampled one from draws of tables, in rounds
# until it is sure (util-sampled_p.R); the normal one from the exact cell
# moments. What each method is and how it is shown is in util-test_methods.R.

# The reading step of a test, for bias_test and sensitivity: read_input()
# with the test's options (`options`: method, samples, work_limit, ...,
# checked by their rules), then the rows and columns that hold units. Rows
# and columns without units change no probability, yet they make the normal
# method's covariance singular; they are dropped once, before any method, as
# fisher.test and chisq.test do (an empty row's log-odds with it). The full
# rows stay in `full_rows` and `groups`, the kept ones are `rows` and `cols`.
read_test_input <- function(fun, x, expr, marked, log_odds = NULL, direction = NULL, options) {
  options$method <- choose_one(options$method, names(test_methods), "method")
  a <- read_input(fun, x, expr, marked, log_odds, direction,
                  options = options[names(options) != "method"])
  a$options <- c(list(fun = fun), options)
  a$full_rows <- rownames(a$x)
  a$groups <- nrow(a$x)
  a$rows <- rowSums(a$x) > 0
  a$cols <- colSums(a$x) > 0
  a$x <- a$x[a$rows, a$cols, drop = FALSE]
  a$marked <- a$marked[a$cols]
  a
}

# What a test is asked to do, as the options of read_test_input(): the
# arguments bias_test and sensitivity share, with their defaults.
test_options <- function(fun, method = names(test_methods), samples = 10000, work_limit = 2e7,
                         workers = NULL, precision = 0.1, max_samples = 1e8, max_seconds = 10,
                         ...) {
  no_other_arguments(fun, ...)
  list(method = method, samples = samples, max_samples = max_samples, workers = workers,
       work_limit = work_limit, precision = precision, max_seconds = max_seconds)
}

# The error of an exact test stopped by its work limit, classed so that
# sensitivity() can tell it from everything else (a time limit, an
# interrupt, a fault), which must go on to the caller.
work_limit_error <- function(work_limit) {
  structure(class = c("quarvel_work_limit", "error", "condition"), list(
    message = sprintf("the exact test needs more than 'work_limit' = %g node and edge visits; raise it or use method = %s",
                      work_limit, method_quoted(method_key$montecarlo)),
    call = NULL))
}

# The test of one setting of the log-odds (one per kept row of a$x): the
# method's fit, a list with its key in `method`, the variant of its title in
# `variant`, p.value, and what the method reports.
fit_bias_test <- function(a, log_odds, opts) {
  x <- a$x
  if (nrow(x) < 2L || ncol(x) < 2L)
    return(list(method = method_key$exact, variant = "single", p.value = 1, log_probability = 0,
                work = 0, single = TRUE))
  test_methods[[opts$method]]$run(a, log_odds, opts)
}

# Whether the exact network answers within the work limit and the memory
# budget: its answer (completed = TRUE) or, when not, completed = FALSE with
# the reason, "work" or "memory", as `stop`. A prediction of the network's
# size from the margins goes first, so that a network plainly out of reach is
# not built. Only the building is predicted closely: the pasts, which the
# margins predict badly, are left to the network's own limits.
exact_fits <- function(x, marked, log_odds, work_limit) {
  budget <- memory_budget()
  pred <- .predict_exact_work(x, marked, log_odds, work_limit)
  if (!isTRUE(pred$complete) || pred$build_work > work_limit)
    return(list(completed = FALSE, stop = "work"))
  if (pred$build_memory > budget) return(list(completed = FALSE, stop = "memory"))
  ex <- .exact_bias_test(x, marked, log_odds, work_limit, budget)
  if (isTRUE(ex$completed)) ex
  else list(completed = FALSE, stop = if (isTRUE(ex$memory_exceeded)) "memory" else "work")
}

# The error, and the words of a fallback's message, for an exact test that
# exact_fits() found out of reach.
exact_stop_error <- function(ex, work_limit) {
  if (identical(ex$stop, "memory")) memory_limit_error() else work_limit_error(work_limit)
}
exact_stop_text <- function(ex, work_limit) {
  if (identical(ex$stop, "memory")) sprintf("the memory budget (%s)", format_bytes(memory_budget()))
  else sprintf("the work limit (%g)", work_limit)
}

# A p-value below the double range is reported as the smallest positive
# double, never 0; its log is kept beside it.
positive_p <- function(p) max(p, .Machine$double.xmin)

exact_fit <- function(ex) {
  list(method = method_key$exact, variant = "network", p.value = positive_p(ex$p_value),
       log_p_value = ex$log_p_value, log_probability = ex$log_probability, work = ex$work)
}

run_exact <- function(a, log_odds, opts) {
  ex <- exact_fits(a$x, a$marked, log_odds, opts$work_limit)
  if (!isTRUE(ex$completed)) stop(exact_stop_error(ex, opts$work_limit))
  exact_fit(ex)
}

# Draws from the model (its exact law where the network's node totals are
# cheap, else hypergeometric tables weighted to it, or, where those weights
# are uneven, the tail sampler's draws of its exact law), and from the tail
# sampler where a first round shows the p-value small.
run_montecarlo <- function(a, log_odds, opts) {
  x <- a$x
  marked <- a$marked
  budget <- memory_budget()
  draw <- function(size) .montecarlo_bias_test(x, marked, log_odds, as.double(size),
                                               montecarlo_bounds_limit, budget)
  s <- sample_to_precision(draw, opts, montecarlo_chunk_draws,
                           tail = function() .tail_sampler(x, marked, log_odds),
                           law = function() .law_sampler(x, marked, log_odds))
  s$method <- method_key$montecarlo
  s$variant <- if (s$sampler == "tail") "tail" else if (s$exact_law) "law" else "weighted"
  s
}

run_sis <- function(a, log_odds, opts) {
  s <- sample_to_precision(sis_draws(a$x, a$marked, log_odds), opts)
  s$method <- method_key$sis
  s$variant <- "proposal"
  s
}

run_normal <- function(a, log_odds, opts) {
  s <- .normal_statistic(a$x, a$marked, log_odds)
  log_p <- stats::pchisq(s$statistic, s$df, lower.tail = FALSE, log.p = TRUE)
  list(method = method_key$normal, variant = "chisq", statistic = s$statistic, df = s$df,
       p.value = positive_p(exp(log_p)), log_p_value = log_p)
}

# "auto": exact where the network fits its budget; else sampled to the
# stated precision; the normal approximation only as the last resort, where
# neither answers in bounded time, with a warning.
run_auto <- function(a, log_odds, opts) {
  why <- normal_only(a, log_odds)
  if (!is.null(why)) return(last_resort_normal(a, log_odds, opts, why))
  ex <- exact_fits(a$x, a$marked, log_odds, opts$work_limit)
  if (isTRUE(ex$completed)) return(exact_fit(ex))
  message(sprintf("%s: the exact network exceeds %s; sampling with method %s to a relative standard error of %g",
                  opts$fun, exact_stop_text(ex, opts$work_limit), method_quoted(method_key$montecarlo),
                  opts$precision))
  run_montecarlo(a, log_odds, opts)
}

# Beyond this many units "auto" goes to the normal method at unequal
# log-odds: the exact network and the weighted draws both need column
# factors whose cost grows with N.
auto_normal_above <- 2e5

# Why only the normal method answers in bounded time (NULL when others can):
# `log_odds` is one setting, or a matrix of them (one a row).
normal_only <- function(a, log_odds) {
  n <- sum(a$x)
  unequal <- any(apply(matrix(log_odds, ncol = nrow(a$x)), 1L, function(s) length(unique(s)) > 1L))
  if (n > auto_normal_above && unequal)
    return(sprintf("with N = %.0f and unequal log-odds neither the exact network nor the draws answer in bounded time",
                   n))
  spread <- max(apply(matrix(log_odds, ncol = nrow(a$x)), 1L, function(s) diff(range(s))))
  if (spread * sum(a$marked) > auto_log_scale_limit)
    sprintf("log-odds that differ by %g put the tables' log probabilities beyond what the exact and sampled methods order in double precision",
            spread)
}

# Past this spread of the log-odds times the marked units (the size of the
# largest log numerators) "auto" goes to the normal method: the exact network
# orders tables by log numerators only up to about 1e9, where double
# rounding reaches the 1e-7 margin of ties, and this leaves room for the
# binomial terms.
auto_log_scale_limit <- 1e8

last_resort_normal <- function(a, log_odds, opts, why) {
  warning(normal_warning(opts$fun, why, a, log_odds), call. = FALSE)
  run_normal(a, log_odds, opts)
}

# How far off the normal method can be, said with the table's own sparsity:
# on tables with many cells expecting fewer than 5 units it was 2 to 10
# times off the exact p-value in small tails.
normal_warning <- function(fun, why, a, log_odds) {
  s <- matrix(log_odds, ncol = nrow(a$x))[1L, ]
  mom <- .cell_moments(as.integer(rowSums(a$x)), as.integer(colSums(a$x)), a$marked, s)
  sparse <- sum(mom$mean < 5)
  sprintf("%s: %s; using method %s, an approximation that on sparse tables (here %d of %d cells expect fewer than 5 units) can be off by a factor of 10 or more in small p-values",
          fun, why, method_quoted(method_key$normal), sparse, length(mom$mean))
}

# Each chunk of the Monte Carlo test builds its network again, and with it
# the node totals of the exact law or the column factors of the weighted
# draws (one engine call per new split of a column among three or more
# classes: on MASS's housing table, 1e5 draws in chunks of 1,000 spent 5 of
# their 7 s so; on the 4 x 4 esoph table at four distinct log-odds a chunk
# spends 0.25 s of CPU before its draws settle to 5 us each). Chunks of at
# least this many draws keep that set-up a small share of the draws; the
# rounds of a sampled p-value grow threefold, so their later, costly rounds
# still split into many chunks for the workers.
montecarlo_chunk_draws <- 1e5

# Node and edge visits allowed for the node totals of the exact law's draws,
# built again in every chunk: beyond it the weighted draws serve, and every
# chunk has spent this much finding that out.
montecarlo_bounds_limit <- 1e5

# Importance-weighted draws of tables with the margins of x, as a sampler of
# the rounds: each draw's weight is w P(y), and the estimate sum w P
# 1[P <= P(x)(1 + e)] / sum w P, with e the exact test's tie margin
# (.tie_relative_error()), is the ratio estimator of the rounds.
sis_draws <- function(x, marked, log_odds) {
  rs <- as.integer(rowSums(x))
  cs <- as.integer(colSums(x))
  log_obs <- .log_table_numerator(x, marked, log_odds)
  log_tie <- log1p(.tie_relative_error())
  function(size) {
    draws <- draw_weighted_tables(rs, cs, size, marked, log_odds, keep_tables = FALSE)
    lb <- draws$log_weights + draws$log_numerators
    hit <- draws$log_numerators <= log_obs + log_tie
    list(log_sums = c(w_hit = log_sum_exp(lb[hit]), w_miss = log_sum_exp(lb[!hit]),
                      w2_hit = log_sum_exp(2 * lb[hit]), w2_miss = log_sum_exp(2 * lb[!hit])),
         samples = size, hits = sum(hit), exact_law = FALSE)
  }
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
#'   \item{"montecarlo"}{estimates it from tables drawn from the model: from
#'     its exact law, by a walk through the network's node totals, where
#'     those are cheap to build (the share of draws at most as probable as
#'     the table, with its binomial standard error and Clopper-Pearson
#'     interval); elsewhere from the hypergeometric law with the table's
#'     margins (Patefield's cell-by-cell algorithm), each draw weighted by
#'     the ratio of its probability under the model to that under the
#'     hypergeometric law (all weights one at no bias, where the estimate is
#'     that of \code{fisher.test(simulate.p.value = TRUE)}). Where the
#'     first round's weights are uneven (an effective sample size below 90\%
#'     of the draws: such weights are heavy-tailed, and neither the estimate
#'     nor its standard error can be trusted), the remaining rounds draw
#'     unweighted from the model's exact law (the marked counts of the
#'     groups from their law, then the marked and the unmarked units among
#'     the columns as two hypergeometric tables), dearer per draw. Where a
#'     first round shows the p-value below 0.001 (0.01 after the exact
#'     law's dearer draws), the remaining rounds come from a sampler that
#'     draws tables of low probability more often and weights them back to
#'     the model.}
#'   \item{"sis"}{estimates it from tables drawn by
#'     \code{\link{sample_sis_good_tables}} with their importance weights:
#'     \eqn{\hat p = \sum w_i P(y_i) 1[P(y_i) \le P(x)(1 + 10^{-7})] / \sum
#'     w_i P(y_i)}. That proposal is built to count tables, not to follow the
#'     model, so its weights can be very uneven; prefer "montecarlo".}
#'   \item{"normal"}{refers the quadratic form of the free cells' (the
#'     first R - 1 rows and C - 1 columns) deviations from their exact means
#'     in the inverse of their exact covariance (\code{\link{cell_moments}})
#'     to the chi-squared law with (R - 1)(C - 1) degrees of freedom.}
#'   \item{"auto"}{"exact" where the network answers within
#'     \code{work_limit}; else "montecarlo" to the stated precision, with a
#'     message. Only at unequal log-odds and N above 200,000, where neither
#'     answers in bounded time, "normal", with a warning that says how
#'     sparse the table is (the approximation can be off by a factor of ten
#'     or more in small p-values of sparse tables).}
#' }
#'
#' A sampled p-value is reported only at a stated precision: the draws come
#' in rounds (the first of \code{samples} tables, each next one sized from
#' the estimate so far) until the relative standard error of the estimate is
#' at most \code{precision} (with at least 10 draws at most as probable as
#' the table and an effective sample size of at least 100), or until the
#' next round would pass \code{max_samples} draws or, judged from the rounds
#' so far, \code{max_seconds} seconds. When the budget ends it first, the
#' draws do not support a point estimate, and \code{p.value} is the upper
#' limit of the 95\% interval they support (for draws from the exact law the
#' Clopper-Pearson limit, never below \code{(1 + hits) / (samples + 1)}, the
#' p-value of \code{fisher.test(simulate.p.value = TRUE)}), with
#' \code{p.value.bound = TRUE}, printed as "p-value < ..." with the number of
#' draws, and a warning. A sampled p-value is never 0. The rounds, each
#' split into chunks of draws with their own random streams, are the same
#' for any \code{future::plan()} and number of workers, so
#' \code{\link{set.seed}} reproduces the result whatever runs it (as long
#' as the time budget does not end it at a different round).

#' When the bias is one number (two groups: the first group's log-odds minus
#' the second's; or \code{log_odds = t * direction} for a given
#' \code{direction}) the result also holds \code{estimate}, the conditional
#' maximum-likelihood estimate of t (the value that makes the observed table
#' most probable given its margins, as \code{fisher.test} estimates the odds
#' ratio of a 2 x 2 table; infinite when the table lies at an edge of its
#' margins), and \code{conf.int}, the biases t at which the test does not
#' reject at level \code{1 - conf.level}, found from the crossings of the
#' p-value. The interval's ends are searched outward from the estimate in
#' doubling steps and then by a root search on the log p-value between the
#' last bias accepted and the first rejected, some 10 to 25 tests in all.
#' The tests are exact when the test ran exactly and their summed work stays
#' within \code{work_limit}; else, and after a sampled test (too noisy for a
#' root search), they are normal, and \code{conf.int.note} says why
#' (\code{conf.int.method} says which); \code{conf.int = FALSE} skips it.
#' When the test rejects at the estimate and at every bias the search tries,
#' the interval is empty (\code{NA}) with a note.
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
#' @param method One of "auto", "exact", "montecarlo", "sis", "normal"
#'   (see Methods).
#' @param samples The draws of the first round of a sampled p-value.
#' @param precision The relative standard error (standard error over
#'   estimate) a sampled p-value must reach to be reported as a value.
#' @param max_samples,max_seconds The budget of a sampled p-value: no round
#'   starts that would take the draws past \code{max_samples} or, judged
#'   from the rounds before it, the time past \code{max_seconds}.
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
#' @param workers For sampled p-values: \code{NULL} to draw under the
#'   current \code{future::plan()}, or a number of local worker sessions;
#'   each round's draws are split into chunks fixed by its size alone, so
#'   the result is the same for any number of workers (see
#'   \code{\link{count_tables}}).
#' @return An object of class \code{c("quarvel_test", "htest")} with
#'   \code{p.value}, \code{null.value} (the log-odds tested, one per group),
#'   \code{alternative}, \code{method}, \code{data.name} (which names the
#'   marked level for a three-way table or formula), and, by method,
#'   \code{statistic} and \code{parameter} ("normal": the chi-squared
#'   statistic and its degrees of freedom); for a sampled p-value
#'   \code{samples} (the draws), \code{hits}, \code{std.error},
#'   \code{effective_samples}, \code{precision}, \code{p.value.bound}
#'   (whether \code{p.value} is only an upper limit),
#'   \code{p.value.estimate} (the point estimate, also when it is not
#'   reported) and \code{p.value.conf.int} (its 95\% interval);
#'   \code{estimate}, \code{conf.int}, \code{conf.int.method} and
#'   \code{conf.int.tests} (a one-number bias); \code{log_probability} (the
#'   log probability of the table) and \code{work} ("exact");
#'   \code{log_odds} and \code{marked} as used. \code{tidy()} and
#'   \code{glance()} (package generics) give it as a one-row data frame.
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
#' bias_test(x, women, c(log(2), 0), method = "montecarlo")
#' @export
bias_test <- function(x, ...) UseMethod("bias_test")

#' @rdname bias_test
#' @export
bias_test.default <- function(x, marked = NULL, log_odds = 0, method = names(test_methods),
                              samples = 10000, ..., work_limit = 2e7, workers = NULL,
                              precision = 0.1, max_samples = 1e8, max_seconds = 10,
                              direction = NULL, conf.int = TRUE, conf.level = 0.95) {
  options <- c(test_options("bias_test", method, samples, work_limit, workers, precision,
                            max_samples, max_seconds, ...),
               list(conf.int = conf.int, conf.level = conf.level))
  a <- read_test_input("bias_test", x, substitute(x), marked, log_odds, direction, options)
  opts <- use_workers(a$options)
  data_name <- a$data.name
  all_odds <- stats::setNames(one_setting(a$log_odds, "sensitivity() takes several"),
                              colnames(a$log_odds))
  along <- bias_direction(a)
  fit <- fit_bias_test(a, unname(all_odds[a$rows]), opts)
  if (isTRUE(fit$p.value.bound)) warning(bound_warning(opts, fit), call. = FALSE)
  null_value <- all_odds
  names(null_value) <- paste("log-odds", if (is.null(a$full_rows)) paste("group", seq_len(a$groups))
                                         else a$full_rows)
  res <- list()
  if (!is.null(fit$statistic)) {
    res$statistic <- c("X-squared" = fit$statistic)
    res$parameter <- c(df = fit$df)
  }
  res$p.value <- fit$p.value
  if (!is.null(along) && conf.int && !isTRUE(fit$single)) {
    est <- .bias_estimate(a, along)
    ci <- .bias_interval(a, along, est, fit, opts, conf.level)
    res$conf.int <- ci$conf.int
    res$estimate <- c(bias = est)
    res$conf.int.method <- ci$method
    res$conf.int.tests <- ci$tests
    res$conf.int.note <- ci$note
  }
  res$null.value <- null_value
  res$alternative <- "two.sided"
  res$method <- test_methods[[fit$method]]$title[[fit$variant]]
  res$data.name <- if (is.null(a$mark)) data_name else sprintf("%s, marked: %s", data_name, a$mark)
  if (method_is_sampled(fit$method))
    res[sampled_fields] <- fit[sampled_fields]
  if (!is.null(fit$log_probability)) {
    # from factors that are each a probability: the network's difference of
    # two log sums near 1e14 (log-odds that far apart) kept only two digits,
    # and the table came out more probable than its own p-value
    res$log_probability <- if (isTRUE(fit$single)) 0
                           else .log_table_probability(a$x, a$marked, unname(all_odds[a$rows]))
    res$work <- fit$work
  }
  res$log_odds <- unname(all_odds)
  res$marked <- a$marked
  res$method_key <- fit$method
  structure(res, class = c("quarvel_test", "htest"))
}

# What a sampled fit hands on to its result.
sampled_fields <- c("samples", "hits", "std.error", "effective_samples", "precision",
                    "p.value.bound", "p.value.estimate", "p.value.conf.int")

# The warning of a sampled p-value whose budget ran out before its precision.
bound_warning <- function(opts, fit) {
  sprintf("%s: the sampled p-value did not reach a relative standard error of %g within %s (%s draws, %s at most as probable as the table); p.value is its upper 95%% limit, %s; raise 'max_seconds' or 'max_samples' for a value",
          opts$fun, opts$precision,
          if (fit$stopped == "seconds") sprintf("'max_seconds' = %g", opts$max_seconds)
          else sprintf("'max_samples' = %g", opts$max_samples),
          format(fit$samples, big.mark = ","), format(fit$hits, big.mark = ","),
          format(fit$p.value, digits = 3))
}

# The log-odds per unit of bias, over the kept rows, when the bias is one
# number: given as `direction` (one entry per group), or the first group
# against the second when there are two. NULL otherwise.
bias_direction <- function(a) {
  if (is.null(a$direction)) {
    if (sum(a$rows) != 2L) return(NULL)
    return(c(1, 0))
  }
  a$direction[a$rows]
}

#' @rdname bias_test
#' @export
bias_test.formula <- function(formula, data, subset, weights, na.action, ...) {
  bias_test.default(table_from_formula(match.call(expand.dots = FALSE), parent.frame()), ...)
}

# The p-value as printed: "= 0.0123", or "< 3.7e-06" for a sampled upper
# limit and for an exact p-value below format.pval's floor.
format_p_value <- function(x, digits) {
  if (isTRUE(x$p.value.bound)) return(paste("<", format(x$p.value, digits = max(1L, digits - 3L))))
  fp <- format.pval(x$p.value, digits = max(1L, digits - 3L))
  if (startsWith(fp, "<")) fp else paste("=", fp)
}

#' @export
print.quarvel_test <- function(x, digits = getOption("digits"), prefix = "\t", ...) {
  cat("\n")
  cat(strwrap(x$method, prefix = prefix), sep = "\n")
  cat("\n")
  cat("data:  ", x$data.name, "\n", sep = "")
  out <- character()
  if (!is.null(x$statistic))
    out <- c(out, paste(names(x$statistic), "=", format(x$statistic, digits = max(1L, digits - 2L))))
  if (!is.null(x$parameter))
    out <- c(out, paste(names(x$parameter), "=", format(x$parameter, digits = max(1L, digits - 2L))))
  out <- c(out, paste("p-value", format_p_value(x, digits)))
  cat(strwrap(paste(out, collapse = ", ")), sep = "\n")
  if (!is.null(x$samples)) {
    if (isTRUE(x$p.value.bound))
      cat(sprintf("sampled: %s draws, %s at most as probable as the table, did not reach a relative standard error of %g: the p-value is their upper 95%% limit (estimate %s, standard error %s)\n",
                  format(x$samples, big.mark = ","), format(x$hits, big.mark = ","), x$precision,
                  format(x$p.value.estimate, digits = 3), format(x$std.error, digits = 3)))
    else
      cat(sprintf("sampled: %s draws, standard error %s (relative %s), effective sample size %s\n",
                  format(x$samples, big.mark = ","), format(x$std.error, digits = 3),
                  format(x$std.error / x$p.value, digits = 2),
                  format(round(x$effective_samples), big.mark = ",")))
  }
  cat("alternative hypothesis: ", x$alternative, "\nnull values:\n", sep = "")
  print(x$null.value, digits = digits, ...)
  if (!is.null(x$conf.int)) {
    how <- c(if (!is.null(x$conf.int.method) && !identical(x$conf.int.method, x$method_key))
               test_methods[[x$conf.int.method]]$label,
             if (isTRUE(attr(x$conf.int, "width") > 0))
               sprintf("ends to within %s", format(attr(x$conf.int, "width"), digits = 2)))
    cat(format(100 * attr(x$conf.int, "conf.level")), " percent confidence interval",
        if (length(how)) sprintf(" (%s)", paste(how, collapse = ", ")),
        ":\n ", paste(format(x$conf.int[1:2], digits = digits), collapse = " "), "\n", sep = "")
  }
  if (!is.null(x$estimate)) {
    cat("sample estimates:\n")
    print(x$estimate, digits = digits, ...)
  }
  if (!is.null(x$conf.int.note)) cat(strwrap(paste("note:", x$conf.int.note)), sep = "\n")
  cat("\n")
  invisible(x)
}

# tidy() and glance() for the generics package (registered when it is
# present). One row; a sampled test keeps its standard error and effective
# sample size, and its draws go to `samples`, not to `parameter`, which
# holds degrees of freedom alone.
tidy.quarvel_test <- function(x, ...) {
  field <- function(v, default = NA) if (is.null(v)) default else unname(v)
  out <- data.frame(estimate = field(x$estimate, NA_real_), statistic = field(x$statistic, NA_real_),
                    p.value = x$p.value, parameter = field(x$parameter, NA_real_),
                    conf.low = field(x$conf.int[1], NA_real_), conf.high = field(x$conf.int[2], NA_real_),
                    method = x$method, alternative = x$alternative,
                    std.error = field(x$std.error, NA_real_),
                    effective_samples = field(x$effective_samples, NA_real_),
                    samples = field(x$samples, NA_real_),
                    p.value.bound = isTRUE(x$p.value.bound), stringsAsFactors = FALSE)
  if (is.null(x$estimate)) out$estimate <- NULL
  out
}

glance.quarvel_test <- function(x, ...) {
  field <- function(v, default) if (is.null(v)) default else unname(v)
  data.frame(p.value = x$p.value, p.value.bound = isTRUE(x$p.value.bound),
             method = x$method, samples = field(x$samples, NA_real_),
             std.error = field(x$std.error, NA_real_),
             effective_samples = field(x$effective_samples, NA_real_),
             work = field(x$work, NA_real_), log_probability = field(x$log_probability, NA_real_),
             conf.int.method = field(x$conf.int.method, NA_character_),
             stringsAsFactors = FALSE)
}

#' Sequential importance sampling of tables with fixed margins
#'
#' Draw two-way tables of non-negative integers with given row sums and column
#' sums, each with its importance weight, and estimate how many such tables
#' there are.
#'
#' A table is filled column by column and, within a column, from the first
#' row to the last. Each cell takes a value among those the remaining margins
#' still allow, drawn with a proposal weight that favours values leaving many
#' ways to complete the table (at least 1e-300 for every allowed value, so
#' that every table with these margins can be drawn). The importance weight of
#' a table is the reciprocal of the probability with which the proposal drew
#' it; its expectation is the number of tables with these margins, and
#' \code{estimate_tables_good_cpp} returns the mean weight as the estimate.
#'
#' Every cell draws exactly one uniform from R's random-number stream, in
#' that cell order, so a table takes \code{length(row_sums) *
#' length(col_sums)} uniforms and \code{\link{set.seed}} reproduces the
#' results. Under the same seed, the first table of
#' \code{sample_sis_good_tables} is the table of \code{sample_sis_one_table},
#' and the weights of \code{estimate_tables_good_cpp} are those of
#' \code{sample_sis_good_tables}. Weights are computed in extended precision
#' and rounded to double in the result.
#'
#' The margins must be free of \code{NA}, non-negative, and have the same
#' total, which must fit in an integer; otherwise the call fails before
#' drawing anything. Empty \code{row_sums} or \code{col_sums} (with the other
#' summing to 0) give tables with no cells and the weight 1 without drawing.
#' A negative \code{num_samples} is an error; it is checked before the
#' margins.
#'
#' @param row_sums,col_sums Integer vectors of row and column sums (doubles
#'   are truncated to integers).
#' @param num_samples The number of tables to draw.
#' @param reserved Accepted and ignored.
#' @return
#' \code{sample_sis_one_table}: a list with elements \code{"table"}, an
#' integer matrix with \code{"dim"} attribute
#' \code{c(length(row_sums), length(col_sums))} (stored column-major, as every
#' R matrix), and \code{"weight"}, its importance weight.
#'
#' \code{sample_sis_good_tables}: a list with elements \code{"tables"}, a list
#' of \code{num_samples} such matrices, and \code{"weights"}, their weights
#' in draw order.
#'
#' \code{estimate_tables_good_cpp}: a list with elements \code{"estimate"},
#' the mean weight; \code{"standard_error"}, the sample standard deviation of
#' the weights divided by \code{sqrt(num_samples)} (\code{NaN} for fewer than
#' two samples); and \code{"weights"}.
#' @examples
#' set.seed(1)
#' one <- sample_sis_one_table(c(2L, 1L), c(2L, 1L), 0L)
#' one$table
#' one$weight      # 3 or 1.5: the proposal draws these with probability 1/3 and 2/3
#'
#' draws <- sample_sis_good_tables(c(3L, 2L), c(2L, 2L, 1L), 5L, 0L)
#' draws$tables[[1]]
#' draws$weights
#'
#' # 2 x 3 tables with rows (3, 2) and columns (2, 2, 1): the first row
#' # (a, b, c) has a <= 2, b <= 2, c <= 1 and a + b + c = 3, which the second
#' # row then completes: (2,1,0), (2,0,1), (1,2,0), (1,1,1), (0,2,1), so 5.
#' est <- estimate_tables_good_cpp(c(3L, 2L), c(2L, 2L, 1L), 2000L, 0L)
#' est$estimate
#' est$standard_error
#' @name sample_sis_one_table
#' @aliases sample_sis_good_tables estimate_tables_good_cpp
#' @usage sample_sis_one_table(row_sums, col_sums, reserved)
#' sample_sis_good_tables(row_sums, col_sums, num_samples, reserved)
#' estimate_tables_good_cpp(row_sums, col_sums, num_samples, reserved)
#' @export sample_sis_one_table sample_sis_good_tables estimate_tables_good_cpp
NULL

#' Log importance weights of sampled tables
#'
#' The natural logs of the importance weights of exactly the draws that
#' \code{\link{estimate_tables_good_cpp}} makes from the same state of R's
#' random stream: under the same seed, \code{exp(sample_log_weights(...))}
#' equals its \code{"weights"} wherever those are finite. The logs stay finite
#' where the weights themselves pass the double range (tables whose count is
#' beyond about 1e308).
#'
#' The margins are checked as in \code{\link{sample_sis_one_table}};
#' \code{num_samples} must not be negative or \code{NA}. Memory is one double
#' per draw.
#'
#' @param row_sums,col_sums Integer vectors of row and column sums (doubles
#'   are truncated to integers).
#' @param num_samples The number of tables to draw.
#' @return A numeric vector of length \code{num_samples}, in draw order. Every
#'   value is at least 0: a weight is at least 1. A vector larger than the
#'   memory budget (option \code{quarvel.memory_limit}, 4 GiB by default) is
#'   refused before any draw.
#' @examples
#' set.seed(1)
#' lw <- sample_log_weights(c(3L, 2L), c(2L, 2L, 1L), 5L)
#' set.seed(1)
#' w <- estimate_tables_good_cpp(c(3L, 2L), c(2L, 2L, 1L), 5L, 0L)$weights
#' all.equal(exp(lw), w)
#'
#' # 20 x 20 tables with every margin 10^4: weights far beyond the double range
#' set.seed(1)
#' sample_log_weights(rep(1e4L, 20), rep(1e4L, 20), 2L)
#' @name sample_log_weights
#' @usage sample_log_weights(row_sums, col_sums, num_samples)
#' @export sample_log_weights
NULL

#' Log of the estimated number of tables with given margins
#'
#' Draws \code{samples} tables by sequential importance sampling (as
#' \code{\link{sample_log_weights}}) and returns the log of the mean
#' importance weight, which estimates the number of tables with these
#' margins, on a scale that stays finite however many tables there are.
#'
#' Everything is computed from the log weights \eqn{l_i} shifted by their
#' maximum \eqn{M}, so no weight is ever formed: with \eqn{e_i = \exp(l_i -
#' M)} and \eqn{\bar e} their mean, the log estimate is \eqn{M + \log \bar e};
#' its standard error, by the delta method, is the standard error of the mean
#' weight over the mean weight, \eqn{s_e / (\bar e \sqrt n)} with \eqn{s_e}
#' the sample standard deviation of the \eqn{e_i}. The effective sample size
#' is \eqn{n / (1 + CV^2)}, CV being the coefficient of variation of the
#' weights with divisor \eqn{n}; it equals \eqn{(\sum e_i)^2 / \sum e_i^2}.
#'
#' @param row_sums,col_sums Integer vectors of row and column sums.
#' @param samples The number of tables to draw.
#' @return A list with \code{"log_estimate"}, the natural log of the
#'   estimated number of tables; \code{"standard_error"}, the standard error of
#'   \code{log_estimate} (\code{NaN} for fewer than two samples); and
#'   \code{"effective_sample_size"}. With no samples all three are \code{NaN}.
#' @examples
#' # 2 x 2 tables with rows (3, 2) and columns (2, 3): the top-left cell is 0,
#' # 1 or 2, so there are 3 tables
#' set.seed(1)
#' res <- log_count_tables(c(3L, 2L), c(2L, 3L), 1000L)
#' exp(res$log_estimate)
#'
#' # 10 x 10 tables with every margin 1000: about 10^189 of them
#' set.seed(1)
#' res <- log_count_tables(rep(1000L, 10), rep(1000L, 10), 100L)
#' res$log_estimate / log(10)
#' @export
log_count_tables <- function(row_sums, col_sums, samples) {
  # checked here: the sampler's int arguments would take the real part of a
  # complex margin and round a fraction of a sample down
  m <- check_margins(row_sums, col_sums, "row_sums")
  samples <- check_whole(samples, "samples", 0, max_samples)
  check_draw_memory(samples, log_weight_bytes_per_draw)
  s <- summarise_log_weights(sample_log_weights(m$row_sums, m$col_sums, samples))
  list(log_estimate = s$log_estimate, standard_error = s$log_std_error,
       effective_sample_size = s$ess)
}

# Memory per draw of a count from log weights: the log weights, their copy
# when chunks are joined, and the temporaries of summarise_log_weights
# (shifted logs, their exponentials, the relative deviations and their
# squares): six doubles at the peak.
log_weight_bytes_per_draw <- 6 * 8

# Refuses, before anything is allocated or drawn, `n` draws that need more
# than the memory budget (memory_budget()), naming the argument that asked
# for them and the option that sets the budget: `bytes_per_draw` besides the
# table each draw keeps when `table_dim` (rows, columns) is given. The
# native readers own the byte model of a table, as the samplers count it.
check_draw_memory <- function(n, bytes_per_draw, arg = "samples", table_dim = c(0, 0)) {
  check_args(draws = as.double(c(n, bytes_per_draw, table_dim)), .labels = arg)
  invisible(n)
}

# What log importance weights l_i say about the count they estimate: the log
# of the mean weight, its standard error by the delta method (s / (mean
# sqrt(n)), s with divisor n - 1), the squared coefficient of variation of the
# weights (divisor n) and the effective sample size n / (1 + CV^2). The
# weights are shifted by the largest log, so everything is formed from
# numbers in (0, 1] whatever the size of the count. No weights: all NaN.
summarise_log_weights <- function(lw) {
  n <- length(lw)
  if (n == 0) return(list(log_estimate = NaN, log_std_error = NaN, cv2 = NaN, ess = NaN))
  top <- max(lw)
  e <- exp(lw - top)
  mean_e <- mean(e)
  cv2 <- mean((e / mean_e - 1)^2)
  list(log_estimate = top + log(mean_e), log_std_error = sqrt(cv2 / (n - 1)), cv2 = cv2,
       ess = n / (1 + cv2))
}

# `size` tables with these margins, their weights and the logs of those
# (finite where the weights leave the double range), in one native pass: the
# draws of sample_sis_good_tables from the same state of R's stream, which
# the routine's random-number scope advances once. With `marked` and
# `log_odds`, also each table's log numerator under biased assignment; with
# keep_tables = FALSE, no table is kept (the numerators and weights are all a
# sampled test needs). `arg` names the count in the error of a request that
# cannot fit in memory.
draw_weighted_tables <- function(row_sums, col_sums, size, marked = NULL, log_odds = NULL,
                                 keep_tables = TRUE, arg = "samples") {
  check_draw_memory(size, 16 + (if (!is.null(marked)) 8 else 0), arg,
                    if (keep_tables) c(length(row_sums), length(col_sums)) else c(0, 0))
  .sample_weighted_tables(row_sums, col_sums, size, marked, log_odds, keep_tables)
}

# The proposal a sampled count or draw uses. "auto" takes the column proposal
# unless its working storage is large or its guide's work per table (rows x column sum x the smaller of a row
# sum and the column sum, summed over the drawn columns, smallest first as
# the sampler takes them) passes both 1e6 steps and 64 times the cell
# proposal's (the candidates of every cell): the column proposal's weights
# vary a hundred to a thousand times less on the classic tables, which pays
# for that much more work per table, and not for more.
resolve_proposal <- function(proposal, row_sums, col_sums) {
  proposal <- choose_one(proposal, c("auto", "columns", "cells"), "proposal")
  if (proposal != "auto") return(proposal)
  fits <- length(row_sums) * max(0, col_sums) <= column_scratch_cap
  if (fits && proposal_work(row_sums, col_sums, "columns") <=
      max(1e6, 64 * proposal_work(row_sums, col_sums, "cells"))) "columns" else "cells"
}

# The column proposal keeps about three values per row and unit of the
# largest column; "auto" leaves it past this many (80 MB each).
column_scratch_cap <- 1e7

# Work per table of each proposal at the starting margins (an upper bound:
# the margins only shrink as a table is filled).
proposal_work <- function(row_sums, col_sums, proposal) {
  r <- as.numeric(row_sums); cs <- as.numeric(col_sums); m <- length(r)
  if (proposal == "cells") return(sum(outer(r, cs, pmin) + 1))
  below <- rev(cumsum(rev(c(r[-1], 0))))  # what the rows after each row hold
  inner <- if (m > 2) 2:(m - 1) else integer()
  sum(vapply(utils::head(sort(cs), -1), function(cc)
    sum((pmin(r[inner], cc) + 1) * (pmin(cc, below[inner]) + 1)) + m * (cc + 1), 0))
}

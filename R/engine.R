#' Exact results for tables of any size (log scale)
#'
#' N units fall into k groups of sizes \code{sizes}; \code{marked} of them are
#' marked, and group g carries the log-odds \eqn{\theta_g}. An assignment that
#' puts \eqn{u_g} marked units into group g has the weight
#' \eqn{\exp(\sum_g (\theta_g - \theta_k) u_g)}. These functions give, for any
#' number of groups and columns and up to \eqn{2^{31} - 1} units:
#' \itemize{
#'   \item \code{log_normalizing_constant}: the log of the sum of the weights
#'     over every assignment of the units to the groups;
#'   \item \code{log_table_numerator}: the log of the sum of the weights over
#'     the assignments that produce \code{table} (rows: groups, columns:
#'     outcomes), when column j holds \code{marked[j]} marked units;
#'   \item \code{marked_count_moments}: the mean vector and covariance matrix of
#'     the marked counts \eqn{(u_1, \dots, u_k)};
#'   \item \code{cell_moments}: the mean and covariance of every cell of a
#'     k x C table with the given column totals and marked units per column.
#' }
#' The log of the probability of a table is
#' \code{log_table_numerator(table, marked, log_odds) -
#' log_normalizing_constant(rowSums(table), sum(marked), log_odds)}.
#'
#' The sums are exact up to rounding (terms dropped from the windowed sums
#' weigh less than \eqn{2^{-60}} of the result); nothing is enumerated, so
#' the cost grows with the square root of N for two distinct log-odds.
#'
#' @param sizes Group sizes (non-negative whole numbers), one per group.
#' @param marked For \code{log_normalizing_constant} and
#'   \code{marked_count_moments}: the number of marked units (one count).
#'   For \code{log_table_numerator} and \code{cell_moments}: the marked units
#'   of each column, one count per column.
#' @param log_odds Finite log-odds, one per group; only differences to the
#'   last group enter.
#' @param table A matrix of counts: rows are groups, columns outcomes.
#' @param col_totals Column totals; they must add up to \code{sum(sizes)}.
#' @return \code{log_normalizing_constant} and \code{log_table_numerator}: one
#'   number (\code{-Inf} when no assignment exists). \code{marked_count_moments}:
#'   a list with \code{mean} (length k) and \code{covariance} (k x k).
#'   \code{cell_moments}: a list with \code{mean} (k x C) and \code{covariance}
#'   (kC x kC, the cells in column-major order, named \code{"group:outcome"}).
#'   Invalid arguments stop with an error that names the argument.
#' @examples
#' lo <- c(0.3, -0.2, 0)
#' tab <- matrix(c(16, 16, 16, 16, 16, 16, 16, 16, 16), 3)
#' num <- log_table_numerator(tab, c(24, 24, 24), lo)
#' den <- log_normalizing_constant(rowSums(tab), 72, lo)
#' exp(num - den)  # probability of the table
#' # a table with a million units
#' log_normalizing_constant(c(400000, 350000, 250000), 300000, lo)
#' marked_count_moments(c(a = 30, b = 20, c = 50), 40, lo)
#' cell_moments(c(30, 20, 50), c(60, 40), c(25, 15), lo)$mean
#' @name engine
NULL

group_names <- function(x, k) {
  nm <- names(x)
  if (is.null(nm) || anyNA(nm) || any(nm == "")) paste0("group", seq_len(k)) else nm
}

#' @rdname engine
#' @export
log_normalizing_constant <- function(sizes, marked, log_odds) {
  .log_normalizing_constant(sizes, marked, log_odds)
}

#' @rdname engine
#' @export
log_table_numerator <- function(table, marked, log_odds) {
  .log_table_numerator(table, marked, log_odds)
}

#' @rdname engine
#' @export
marked_count_moments <- function(sizes, marked, log_odds) {
  res <- .marked_count_moments(sizes, marked, log_odds)
  groups <- group_names(sizes, length(sizes))
  res$mean <- stats::setNames(as.vector(res$mean), groups)
  dimnames(res$covariance) <- list(groups, groups)
  res
}

#' @rdname engine
#' @export
cell_moments <- function(sizes, col_totals, marked, log_odds) {
  res <- .cell_moments(sizes, col_totals, marked, log_odds)
  groups <- group_names(sizes, length(sizes))
  outcomes <- names(col_totals)
  if (is.null(outcomes) || anyNA(outcomes) || any(outcomes == ""))
    outcomes <- paste0("outcome", seq_along(col_totals))
  dimnames(res$mean) <- list(groups, outcomes)
  cells <- paste(rep(groups, times = length(outcomes)),
                 rep(outcomes, each = length(groups)), sep = ":")
  dimnames(res$covariance) <- list(cells, cells)
  res
}

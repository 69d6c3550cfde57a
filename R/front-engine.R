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
#' @param x For \code{log_table_numerator}: the table, in any form that
#'   \code{\link{bias_test}} takes (a two-way table or matrix with
#'   \code{marked} per column, or a three-way table group x outcome x mark).
#'   For \code{marked_count_moments} and \code{cell_moments}: the group
#'   sizes (non-negative whole numbers, one per group), or a table whose
#'   margins are used: then \code{marked_count_moments(x, marked, log_odds)}
#'   takes \code{marked} per column or as one total, and
#'   \code{cell_moments(x, marked, log_odds)} takes the column totals from
#'   the table (\code{col_totals} is left out). A formula
#'   \code{outcome ~ group | mark} with \code{data} works as in
#'   \code{\link{bias_test}}.
#' @param sizes Group sizes (non-negative whole numbers), one per group.
#' @param marked For \code{log_normalizing_constant} and
#'   \code{marked_count_moments} with sizes: the number of marked units (one
#'   count). For \code{log_table_numerator} and \code{cell_moments}: the
#'   marked units of each column, one count per column (for a three-way
#'   table: the level that carries the mark).
#' @param log_odds Finite log-odds, one per group (or one number for all);
#'   only differences to the last group enter. Named log-odds are matched
#'   to the names of the groups (of \code{sizes}, or the row names of a
#'   table), and named \code{marked} per column to the names of
#'   \code{col_totals}; names that differ are an error.
#' @param col_totals Column totals; they must add up to \code{sum(x)}.
#' @param formula,data,subset,weights,na.action The formula interface, as
#'   in \code{\link{bias_test}}.
#' @param ... For the generics: the arguments of the methods.
#' @return \code{log_normalizing_constant} and \code{log_table_numerator}: one
#'   number (\code{-Inf} when no assignment exists). \code{marked_count_moments}:
#'   a list with \code{mean} (length k) and \code{covariance} (k x k).
#'   \code{cell_moments}: a list with \code{mean} (k x C) and \code{covariance}
#'   (kC x kC, the cells in column-major order, named \code{"group:outcome"}).
#'   Invalid arguments stop with an error that names the argument.
#'
#'   The two moment lists have the classes \code{"quarvel_marked_moments"}
#'   and \code{"quarvel_cell_moments"}, whose \code{print} methods show the
#'   means, the standard deviations and, while it is small, the covariance;
#'   they also hold the design (\code{sizes}, \code{marked},
#'   \code{log_odds}, and \code{col_totals} for the cells). With the
#'   \code{generics} package (or broom) loaded, \code{tidy()} gives one row
#'   per group (or cell) with \code{estimate} (the mean) and \code{std.dev}
#'   (the model's standard deviation: the moments are exact, so there is no
#'   standard error), and \code{glance()} one row with the design's sizes.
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
#'
#' # from a table: sex by hair colour of 592 students, the marked units
#' # being the blue-eyed students of each hair colour
#' x <- t(apply(HairEyeColor, c(1, 3), sum))              # groups: sex
#' blue <- apply(HairEyeColor[, "Blue", ], 1, sum)        # per hair colour
#' cell_moments(x, blue, c(0, 0))      # no bias: the hypergeometric moments
#' marked_count_moments(x, blue, c(0.5, 0))  # men attract the blue-eyed
#' @name engine
NULL

# The names of x's entries, or prefix1, prefix2, ... where any is missing.
entry_names <- function(x, prefix) {
  nm <- names(x)
  if (is.null(nm) || anyNA(nm) || any(nm == "")) paste0(prefix, seq_along(x)) else nm
}

#' @rdname engine
#' @export
log_normalizing_constant <- function(sizes, marked, log_odds) {
  .log_normalizing_constant(sizes, marked, group_log_odds(log_odds, sizes, "sizes"))
}

# Log-odds for groups of sizes `sizes`: one number stands for every group,
# and named log-odds are matched to the names of the sizes (`what` says
# whose names they are in the message: "" for a vector, "row" for a table's
# row sums). Anything else goes on as given, for the readers to judge.
group_log_odds <- function(log_odds, sizes, sizes_arg, what = "") {
  if (is.numeric(log_odds) && !is.factor(log_odds) && !is.matrix(log_odds) &&
      length(log_odds) == 1L)
    return(rep(unname(log_odds), length(sizes)))
  if (is.numeric(log_odds) && !is.matrix(log_odds))
    log_odds <- match_names(log_odds, names(sizes), "log_odds", what, sizes_arg)
  log_odds
}

#' @rdname engine
#' @export
log_table_numerator <- function(x, ...) {
  UseMethod("log_table_numerator")
}

#' @rdname engine
#' @export
log_table_numerator.default <- function(x, marked = NULL, log_odds = 0, ...) {
  no_other_arguments("log_table_numerator", ...)
  a <- read_input("log_table_numerator", x, substitute(x), marked, log_odds)
  .log_table_numerator(a$x, a$marked, unname(a$log_odds[1, ]))
}

#' @rdname engine
#' @export
log_table_numerator.formula <- function(formula, data, subset, weights, na.action, ...) {
  log_table_numerator.default(table_from_formula(match.call(expand.dots = FALSE), parent.frame()), ...)
}

#' @rdname engine
#' @export
marked_count_moments <- function(x, ...) {
  if (is_one_way(x)) return(marked_count_moments(one_way_as_vector(x), ...))
  UseMethod("marked_count_moments")
}

#' @rdname engine
#' @export
marked_count_moments.default <- function(x, marked, log_odds = 0, ...) {
  no_other_arguments("marked_count_moments", ...)
  if (missing(marked)) marked <- NULL
  # a two-way table with one number of marked units: their total, not one
  # per column
  total <- length(dim(x)) == 2L && !is.data.frame(x) && is.numeric(marked) &&
    length(marked) == 1L && ncol(x) != 1L
  a <- read_input("marked_count_moments", x, substitute(x), if (!total) marked, log_odds,
                  need_marked = !total, vectors = "sizes")
  m <- if (total) marked else if (is.null(a$x)) marked else sum(a$marked)
  sizes <- a$row_sums
  if (!is.null(a$x)) names(sizes) <- rownames(a$x)
  lo <- one_setting(a$log_odds)
  res <- .marked_count_moments(sizes, m, lo)
  groups <- entry_names(sizes, "group")
  res$mean <- stats::setNames(as.vector(res$mean), groups)
  dimnames(res$covariance) <- list(groups, groups)
  new_quarvel_moments(res, "quarvel_marked_moments", sizes, m, lo)
}

#' @rdname engine
#' @export
marked_count_moments.formula <- function(formula, data, subset, weights, na.action, ...) {
  marked_count_moments.default(table_from_formula(match.call(expand.dots = FALSE), parent.frame()), ...)
}

#' @rdname engine
#' @export
cell_moments <- function(x, ...) {
  if (is_one_way(x)) return(cell_moments(one_way_as_vector(x), ...))
  UseMethod("cell_moments")
}

#' @rdname engine
#' @export
cell_moments.default <- function(x, col_totals, marked, log_odds = 0, ...) {
  no_other_arguments("cell_moments", ...)
  a <- read_input("cell_moments", x, substitute(x), marked, log_odds, col_sums = col_totals,
                  vectors = "sizes")
  cell_moments_of(a$row_sums, a$col_sums, a$marked, one_setting(a$log_odds), NULL)
}

# With a table, cell_moments(x, marked, log_odds): the table gives the sizes
# and the column totals, so the marks and the log-odds come next.
cell_moments_table <- function(x, marked = NULL, log_odds = 0, ...) {
  if ("col_totals" %in% ...names())
    stop("'col_totals' must be left out when 'x' is a table (its margins are used)", call. = FALSE)
  no_other_arguments("cell_moments", ...)
  a <- read_input("cell_moments", x, substitute(x), marked, log_odds)
  cell_moments_of(stats::setNames(a$row_sums, rownames(a$x)),
                  stats::setNames(a$col_sums, colnames(a$x)), a$marked, one_setting(a$log_odds),
                  names(dimnames(a$x)))
}

#' @rdname engine
#' @export
cell_moments.table <- cell_moments_table

#' @rdname engine
#' @export
cell_moments.array <- cell_moments_table

#' @rdname engine
#' @export
cell_moments.data.frame <- function(x, ...) read_input("cell_moments", x)

#' @rdname engine
#' @export
cell_moments.formula <- function(formula, data, subset, weights, na.action, ...) {
  cell_moments_table(table_from_formula(match.call(expand.dots = FALSE), parent.frame()), ...)
}

cell_moments_of <- function(sizes, col_totals, marked, log_odds, table_dimnames) {
  res <- .cell_moments(sizes, col_totals, marked, log_odds)
  groups <- entry_names(sizes, "group")
  outcomes <- entry_names(col_totals, "outcome")
  dimnames(res$mean) <- stats::setNames(list(groups, outcomes), table_dimnames)
  cells <- paste(rep(groups, times = length(outcomes)),
                 rep(outcomes, each = length(groups)), sep = ":")
  dimnames(res$covariance) <- list(cells, cells)
  res$col_totals <- col_totals
  new_quarvel_moments(res, "quarvel_cell_moments", sizes, marked, log_odds)
}

# Both moment results are lists with `mean` and `covariance`, the elements
# callers read, plus the design they belong to.
new_quarvel_moments <- function(res, class, sizes, marked, log_odds) {
  res$sizes <- as.vector(sizes)
  res$marked <- as.vector(marked)
  res$log_odds <- as.vector(log_odds)
  validate_quarvel_moments(structure(res, class = class))
}

validate_quarvel_moments <- function(x) {
  k <- length(x$sizes)
  stopifnot(is.numeric(x$mean), is.matrix(x$covariance),
            nrow(x$covariance) == length(x$mean), NROW(x$mean) == k)
  x
}

# The standard deviations, shaped like the means (a vector or a k x C matrix).
moment_sd <- function(x) {
  sd <- sqrt(pmax(diag(x$covariance), 0))
  if (is.matrix(x$mean)) matrix(sd, nrow(x$mean), dimnames = dimnames(x$mean))
  else stats::setNames(sd, names(x$mean))
}

#' @export
format.quarvel_marked_moments <- function(x, ...) {
  sprintf("Marked counts per group: %s of %s units marked, %d groups, log-odds %s",
          format(x$marked), format(sum(x$sizes)), length(x$sizes),
          paste(signif(x$log_odds, 3), collapse = ", "))
}

#' @export
format.quarvel_cell_moments <- function(x, ...) {
  sprintf("Cells of a %d x %d table: N = %s, marked units per column %s, log-odds %s",
          length(x$sizes), length(x$col_totals), format(sum(x$sizes)),
          paste(x$marked, collapse = ", "), paste(signif(x$log_odds, 3), collapse = ", "))
}

# Means and standard deviations always; the covariance matrix only while it
# is small enough to read (it is in x$covariance either way).
print_moments <- function(x, digits) {
  cat(format(x), "\n\nMean:\n", sep = "")
  print(x$mean, digits = digits)
  cat("\nStandard deviation:\n")
  print(moment_sd(x), digits = digits)
  if (nrow(x$covariance) <= 4) {
    cat("\nCovariance:\n")
    print(x$covariance, digits = digits)
  } else {
    cat(sprintf("\nCovariance: %d x %d matrix in $covariance\n",
                nrow(x$covariance), ncol(x$covariance)))
  }
  invisible(x)
}

#' @export
print.quarvel_marked_moments <- function(x, digits = 4, ...) print_moments(x, digits)

#' @export
print.quarvel_cell_moments <- function(x, digits = 4, ...) print_moments(x, digits)

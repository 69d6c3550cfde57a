#' Draw tables with given margins
#'
#' Draws two-way tables with the given row and column sums by sequential
#' importance sampling, with their importance weights, named after the
#' margins, with the logs of the weights as well (they stay finite where the
#' weights themselves overflow). With \code{proposal = "cells"} they are
#' exactly the tables of \code{\link{sample_sis_good_tables}} for the same
#' seed; the column proposal (the default where its work is moderate, see
#' \code{\link{count_tables}}) gives weights that vary far less.
#'
#' The weighted tables represent the uniform distribution over all tables
#' with these margins: the mean of \eqn{w_i f(y_i)} estimates the sum of
#' \eqn{f} over all of them, and \eqn{\sum w_i f(y_i) / \sum w_i} its mean.
#'
#' @inheritParams count_tables
#' @param samples Number of tables to draw.
#' @param proposal How the tables are drawn, given by name: "auto", "columns" or "cells" (see
#'   \code{\link{count_tables}}).
#' @param ... For the generic: the arguments of the methods.
#' @return An object of class \code{"quarvel_tables"}: a list with
#'   \code{tables} (a list of integer matrices), \code{weights},
#'   \code{log_weights}, \code{proposal} (the one used) and the margins
#'   \code{row_sums} and \code{col_sums}.
#'   Its \code{print} method shows the first table and a summary of the
#'   weights, never every table.
#' @seealso \code{\link{count_tables}}.
#' @examples
#' set.seed(1)
#' s <- sample_tables(c(a = 3, b = 2), c(x = 2, y = 2, z = 1), samples = 500)
#' s
#' s$tables[[2]]
#' # the weights estimate the number of tables (5) ...
#' mean(s$weights)
#' # ... and, self-normalised, means under the uniform law on them
#' sum(s$weights * sapply(s$tables, `[`, 1, 1)) / sum(s$weights)
#' @export
sample_tables <- function(x, ...) {
  if (is_one_way(x)) return(sample_tables(one_way_as_vector(x), ...))
  UseMethod("sample_tables")
}

#' @rdname sample_tables
#' @export
sample_tables.default <- function(x, col_sums, samples = 100, ...,
                                  proposal = c("auto", "columns", "cells")) {
  no_other_arguments("sample_tables", ...)
  sample_tables_of(x, substitute(x), if (!missing(col_sums)) col_sums, samples, proposal)
}

sample_tables_table <- function(x, samples = 100, ..., proposal = c("auto", "columns", "cells")) {
  if ("col_sums" %in% ...names())
    stop("'col_sums' must be left out when 'x' is a table (its margins are used)", call. = FALSE)
  no_other_arguments("sample_tables", ...)
  sample_tables_of(x, substitute(x), NULL, samples, proposal)
}

#' @rdname sample_tables
#' @export
sample_tables.table <- sample_tables_table

#' @rdname sample_tables
#' @export
sample_tables.array <- sample_tables_table

#' @rdname sample_tables
#' @export
sample_tables.formula <- function(formula, data, subset, weights, na.action, ...) {
  sample_tables_table(table_from_formula(match.call(expand.dots = FALSE), parent.frame()), ...)
}

sample_tables_of <- function(x, expr, col_sums, samples, proposal = "auto") {
  margins <- read_input("sample_tables", x, expr, col_sums = col_sums, need_marked = FALSE,
                        vectors = "margins", options = list(samples = samples))
  r <- margins$row_sums; c <- margins$col_sums
  proposal <- resolve_proposal(proposal, r, c)
  draws <- if (proposal == "columns") {
    check_draw_memory(samples, 16, table_dim = c(length(r), length(c)))
    .sample_column_tables(r, c, samples, TRUE)
  } else draw_weighted_tables(r, c, samples)
  tables <- draws$tables
  if (!is.null(margins$dimnames))
    tables <- lapply(tables, function(t) { dimnames(t) <- margins$dimnames; t })
  new_quarvel_tables(tables, draws$weights, draws$log_weights, r, c, proposal)
}

new_quarvel_tables <- function(tables, weights, log_weights, row_sums, col_sums,
                               proposal = "cells") {
  validate_quarvel_tables(structure(
    list(tables = tables, weights = weights, log_weights = log_weights, proposal = proposal,
         row_sums = row_sums, col_sums = col_sums),
    class = "quarvel_tables"))
}

validate_quarvel_tables <- function(x) {
  stopifnot(length(x$tables) == length(x$weights), length(x$weights) == length(x$log_weights))
  x
}

#' @export
format.quarvel_tables <- function(x, ...) {
  n <- length(x$tables)
  head_line <- sprintf("%d sampled %d x %d table%s with row sums %s and column sums %s", n,
                       length(x$row_sums), length(x$col_sums), if (n == 1) "" else "s",
                       format_margin(x$row_sums), format_margin(x$col_sums))
  if (n == 0) return(head_line)
  lw <- x$log_weights
  c(head_line,
    sprintf("log weights from %s to %s, effective sample size %s",
            format(min(lw), digits = 4), format(max(lw), digits = 4),
            format(round(summarise_log_weights(lw)$ess))))
}

#' @export
print.quarvel_tables <- function(x, ...) {
  cat(format(x, ...), sep = "\n")
  n <- length(x$tables)
  if (n > 0) {
    cat("\nTable 1 (weight ", format_log_count(x$log_weights[1]), "):\n", sep = "")
    t1 <- x$tables[[1]]
    # a big table is shown by its corner only
    if (nrow(t1) > 10 || ncol(t1) > 10) {
      print(t1[seq_len(min(10, nrow(t1))), seq_len(min(10, ncol(t1))), drop = FALSE])
      cat("(first 10 rows and columns)\n")
    } else print(t1)
    if (n > 1) cat(sprintf("... and %d more: x$tables[[i]], x$weights[i]\n", n - 1))
  }
  invisible(x)
}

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

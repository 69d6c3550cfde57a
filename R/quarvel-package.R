#' quarvel: exact and Monte-Carlo inference for contingency tables under
#' biased assignment
#'
#' Two-way tables whose rows are treatment groups and whose columns are
#' outcomes. N units are split into groups of fixed sizes, m of them are
#' marked, and an assignment is weighted by \eqn{\exp(\delta q)}, q being the
#' number of marked units that land in the groups whose log-odds differ from
#' the last (reference) group's.
#'
#' \itemize{
#'   \item \code{\link{choose_C}}: binomial coefficients.
#'   \item \code{\link{denominator_two_treatment}} and its siblings: the
#'     normalizing constant of the assignment distribution, two to five groups.
#'   \item \code{\link{sample_sis_one_table}} and its siblings: tables with
#'     fixed margins drawn by sequential importance sampling, and an estimate
#'     of how many there are.
#' }
#'
#' All exact sums run in log space and are exponentiated once, so they stay
#' finite where the individual terms would overflow.
#'
#' @keywords internal
#' @useDynLib quarvel, .registration = TRUE
#' @importFrom Rcpp sourceCpp
"_PACKAGE"

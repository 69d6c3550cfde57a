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
#'   \item \code{\link{zu_moments_two_treatment}},
#'     \code{\link{zu_moments_two_treatment_log}} and their siblings: moments
#'     of the marked counts per group, two to four groups.
#'   \item \code{\link{zr_moments_two_by_two}} and its siblings: means,
#'     variances and covariances of the cells of 2 x 2 to 4 x 2 tables.
#' }
#'
#' All exact sums run in log space and are exponentiated once, so they stay
#' finite where the individual terms would overflow.
#'
#' @keywords internal
#' @useDynLib quarvel, .registration = TRUE
#' @importFrom Rcpp sourceCpp
#' @importFrom stats confint
"_PACKAGE"

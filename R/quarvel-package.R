#' quarvel: exact and Monte-Carlo inference for contingency tables under
#' biased assignment
#'
#' Two-way tables whose rows are treatment groups and whose columns are
#' outcomes. N units are split into groups of fixed sizes, some of them carry
#' a binary mark, and an assignment of the units to the groups is weighted by
#' \eqn{\exp(\sum_g \theta_g u_g)}, \eqn{u_g} being the number of marked
#' units in group g and \eqn{\theta_g} its log-odds. With every log-odds
#' equal this is the multiple hypergeometric law of Fisher's exact test.
#'
#' @section Start here: a table in, answers out:
#' Every function below takes its table as \code{x} in one of these forms: a
#' formula \code{outcome ~ group | mark} on a data frame (one row per unit,
#' or per cell with the counts in \code{weights}); a formula
#' \code{cbind(marked, unmarked) ~ group + outcome}, two counts per row as
#' \code{glm} takes them; a three-way table group x
#' outcome x mark, such as \code{xtabs(~ group + outcome + mark, data)},
#' with \code{marked} naming the marked level; or a two-way table or matrix
#' (rows: groups, columns: outcomes) with the marked units of each column in
#' \code{marked}. They check their arguments with errors that name them, and
#' work in log space, so tables with any number of rows and columns and
#' hundreds of thousands of units give finite results.
#' \itemize{
#'   \item \code{\link{bias_test}}: the test of the table under a given bias
#'     (by default none: Fisher's test), exact, sampled or normal;
#'     \code{\link{sensitivity}}: the p-value over a range of biases, where
#'     it crosses a level, and its plot.
#'   \item \code{\link{table_probability}}: the probability of a table given
#'     its marked units per column and the groups' log-odds (one setting or a
#'     matrix of them; \code{log = TRUE} for its log).
#'   \item \code{\link{cell_moments}} and \code{\link{marked_count_moments}}:
#'     the exact means and covariances of the cells and of the marked counts
#'     per group, printed with their standard deviations.
#'   \item \code{\link{count_tables}}: how many tables share the margins of a
#'     table, estimated by importance sampling with a confidence interval
#'     (beyond the double range too), with progress (progressr) and workers
#'     (future.apply) when asked, or exactly where that is in reach; \code{\link{sample_tables}}: the sampled
#'     tables with their weights.
#'   \item \code{\link{log_normalizing_constant}} and
#'     \code{\link{log_table_numerator}}: the two sums behind a probability.
#' }
#' Results use the field names of R's \code{htest} and of broom where they
#' exist (\code{p.value}, \code{std.error}, \code{conf.int},
#' \code{null.value}); \code{as.data.frame()} turns a count or a sensitivity
#' curve into a plain data frame, and with the \code{generics} package (or
#' broom) loaded, \code{tidy()} and \code{glance()} do so for counts and
#' moments too. Formulas keep every level of their factors, as \code{xtabs}
#' does, so a formula and a table take the same log-odds; levels without
#' units, which take no part in any answer, are named in a message. \code{vignette("arthritis", package =
#' "quarvel")} and \code{demo(overview)} go from raw data to the test.
#' For example, with the Berkeley admissions shipped with R, the applicants'
#' sex being the mark:
#' \preformatted{
#' x <- aperm(UCBAdmissions, c("Dept", "Admit", "Gender"))  # group x outcome x mark
#' table_probability(x, "Female", log = TRUE)
#' cell_moments(x, "Female", c(-2, -3, 0.6, -0.1, 0.7, 0))
#' count_tables(x)
#' }
#'
#' @section Limits:
#' Every long computation looks for interrupts as it goes, so that an
#' interrupt or a limit of \code{\link{setTimeLimit}} stops it promptly, with
#' R's own condition. What one call may keep in memory is bounded by the
#' option \code{quarvel.memory_limit}, in bytes (4 GiB by default): a request
#' that needs more (many samples, an exact count with too many states) is
#' refused before anything large is kept, with a message that names the
#' option, the same way on every machine.
#'
#' @section The positional functions:
#' The package's first functions take the group sizes, totals and cells as
#' separate numbers for fixed layouts, and weight every group whose log-odds
#' differs from the last group's by the \emph{first} nonzero difference
#' \eqn{\delta} (an assignment weighs \eqn{\exp(\delta q)}, q the marked
#' units in those groups); they agree with the functions above when all the
#' differing groups share one log-odds.
#' \itemize{
#'   \item \code{\link{choose_C}}: binomial coefficients.
#'   \item \code{\link{denominator_two_treatment}} and its siblings: the
#'     normalizing constant of the assignment distribution, two to five groups.
#'   \item \code{\link{d_numerator_two_by_two}} and its siblings: table
#'     numerators for eleven layouts.
#'   \item \code{\link{sample_sis_one_table}} and its siblings: tables with
#'     fixed margins drawn by sequential importance sampling, and an estimate
#'     of how many there are.
#'   \item \code{\link{zu_moments_two_treatment}},
#'     \code{\link{zu_moments_two_treatment_log}} and their siblings: moments
#'     of the marked counts per group, two to four groups.
#'   \item \code{\link{zr_moments_two_by_two}} and its siblings: means,
#'     variances and covariances of the cells of 2 x 2 to 2 x 5, 3 x 2, 3 x 3
#'     and 4 x 2 tables.
#' }
#'
#' @keywords internal
#' @useDynLib quarvel, .registration = TRUE
#' @importFrom Rcpp sourceCpp
#' @importFrom stats confint
"_PACKAGE"

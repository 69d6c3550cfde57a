#' Probability of an observed table under biased assignment
#'
#' The rows of \code{x} are treatment groups and its columns outcomes; in
#' column j, \code{marked[j]} of the units carry a binary mark (for example
#' women, or a risk factor). The units are assigned to the groups at random
#' with the group sizes fixed, an assignment being weighted by
#' \eqn{\exp(\sum_g \theta_g u_g)}, where \eqn{u_g} is the number of marked
#' units in group g and \eqn{\theta_g} the group's log-odds: a group with a
#' larger log-odds attracts the marked units. The probability of \code{x} is
#' the total weight of the assignments that give its cells, over the total
#' weight of all assignments with its row sums and \code{sum(marked)} marked
#' units (\code{\link{log_table_numerator}} minus
#' \code{\link{log_normalizing_constant}}, both in log space, so tables of
#' any size give a finite log probability).
#'
#' Only the differences of the log-odds matter: adding a constant to every
#' \eqn{\theta_g} changes nothing. With every log-odds equal the marks play
#' no role and the probability is the multiple hypergeometric
#' \eqn{\prod_g n_g! \prod_j c_j! / (N! \prod_{gj} x_{gj}!)}, the null
#' distribution of Fisher's exact test (\code{dhyper} for a 2 x 2 table).
#'
#' @inheritParams bias_test
#' @param log_odds Log-odds, one per row of the table (a single number is
#'   recycled; the default 0 is no bias; names are matched to the row
#'   names); or a matrix with one column per row and one row per setting,
#'   giving one probability per setting.
#' @param log If \code{TRUE}, the natural log of the probability.
#' @param ... For the generic: the arguments of the methods.
#' @return A numeric vector with one probability (or log probability) per
#'   setting, named after the rows of a \code{log_odds} matrix.
#' @seealso \code{\link{cell_moments}} for the means and covariances of the
#'   cells under the same model, \code{\link{count_tables}} for the number of
#'   tables with the margins of \code{x}.
#' @examples
#' # Survival on the Titanic by class, adults only; the marked units are the
#' # women among the survivors and among the dead
#' adults <- Titanic[, , "Adult", ]
#' x <- apply(adults, c(1, 3), sum)                    # class x survived
#' women <- colSums(adults[, "Female", ])
#' table_probability(x, women, c(0, 0, 0, 0))           # no bias
#' table_probability(x, women, c(0.5, 0.2, 0, 0), log = TRUE)
#'
#' # Several settings at once: one row each
#' settings <- rbind(none = 0, mild = c(0.2, 0.1, 0, 0), strong = c(1, 0.5, 0, 0))
#' table_probability(x, women, settings, log = TRUE)
#'
#' # Without bias, the hypergeometric law of a 2 x 2 table
#' y <- matrix(c(3, 1, 1, 3), 2)
#' table_probability(y, c(2, 2), c(0, 0))
#' dhyper(3, 4, 4, 4)
#' @export
table_probability <- function(x, ...) UseMethod("table_probability")

#' @rdname table_probability
#' @export
table_probability.default <- function(x, marked = NULL, log_odds = 0, log = FALSE, ...) {
  no_other_arguments("table_probability", ...)
  a <- read_input("table_probability", x, substitute(x), marked, log_odds, options = list(log = log))
  settings <- a$log_odds
  lp <- vapply(seq_len(nrow(settings)), function(s)
    .log_table_probability(a$x, a$marked, unname(settings[s, ])), 0)
  names(lp) <- rownames(settings)
  if (log) lp else exp(lp)
}

#' @rdname table_probability
#' @export
table_probability.formula <- function(formula, data, subset, weights, na.action, ...) {
  table_probability.default(table_from_formula(match.call(expand.dots = FALSE), parent.frame()), ...)
}

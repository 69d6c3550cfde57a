#' How many tables have these margins?
#'
#' Estimates the number of two-way tables of non-negative integers with the
#' given row and column sums by sequential importance sampling, working with
#' the logarithms of the importance weights throughout, so that counts far
#' beyond the double range (about \eqn{10^{308}}) are still reported, as
#' their logarithm.
#'
#' Two proposals draw the tables. \code{"columns"} draws each column whole,
#' in proportion to an estimate of the number of ways to complete the table
#' once it is placed (the "effective columns" estimate of Jerdee, Kirkley and
#' Newman, 2022), exactly, by a pass over the rows; its weights vary little
#' (a squared coefficient of variation of 0.001 to 0.005 on the classic
#' tables of Diaconis and Gangolli, of hair and eye colour and of Holmes and
#' Jones, against 0.5 to 1.4 for the other), but its work per column grows
#' with the column sum times the smaller of a row sum and the column sum.
#' \code{"cells"} draws cell by cell, each cell in proportion to the ways to
#' fill the cells after it with the margins left aside: the proposal of
#' \code{\link{estimate_tables_good_cpp}} and \code{\link{sample_log_weights}},
#' whose draws it repeats for the same seed; its work per cell grows with the
#' cell's range only. \code{"auto"} takes \code{"columns"} unless its work per
#' table passes both \eqn{10^6} steps and 64 times that of \code{"cells"}, or its
#' working storage (about three values per row and unit of the largest
#' column) passes \eqn{10^7} values (large margins); the result says which
#' was used.
#'
#' The estimate is the mean importance weight; its logarithm is formed by
#' log-sum-exp. The standard error of the log estimate is
#' \eqn{s_w / (\bar w \sqrt{n})} (the delta method), \eqn{s_w} being the
#' sample standard deviation of the weights, and the interval is the normal
#' interval for the log estimate, exponentiated, so it never reaches below 0.
#' The squared coefficient of variation \eqn{CV^2} of the weights (variance
#' with divisor n over the squared mean) gives the effective sample size
#' \eqn{n / (1 + CV^2)}; a small effective sample size warns that the
#' interval may be too narrow.
#'
#' The draws are made in chunks whose sizes depend on \code{samples} only;
#' chunk i uses the i-th L'Ecuyer-CMRG stream after a seed taken from R's
#' generator (which advances by one draw). So \code{set.seed()} reproduces the
#' result, whatever the number of workers: the chunks run through
#' \code{future.apply::future_lapply} when the future.apply package is
#' installed, under the plan chosen with \code{future::plan()}, and in a plain
#' loop otherwise. Progress is reported through the progressr package, one
#' step per chunk, when the user asks for it (\code{progressr::handlers(global
#' = TRUE)} or \code{progressr::with_progress()}).
#'
#' @param x Row sums (group sizes); or a table whose margins are used: a
#'   two-way table or matrix, or a three-way table group x outcome x mark
#'   (summed over the mark); \code{col_sums} is then left out, so
#'   \code{count_tables(x, 5000)} draws 5000.
#' @param col_sums Column sums (outcome totals), with the same total as
#'   \code{x}.
#' @param formula,data,subset,weights,na.action The formula interface, as
#'   in \code{\link{bias_test}}: \code{outcome ~ group} (a mark, if given,
#'   is summed over), or \code{cbind(marked, unmarked) ~ group + outcome}
#'   (two counts per row; \code{weights} is then left out). Every level of
#'   the factors is kept, as \code{xtabs} does; rows dropped for missing
#'   values are counted in a message.
#' @param ... For the generic: the arguments of the methods. For the
#'   methods: nothing; any other argument is an error.
#' @param samples Number of tables to draw (at least 2).
#' @param conf.level Confidence level of the interval.
#' @param workers \code{NULL} to run under the current \code{future::plan()}
#'   (sequentially without future.apply), or a number of local R sessions to
#'   use for this call (1: sequential; at most 125, as each session holds
#'   one of R's connections). The session's own plan is back in place when
#'   the call ends, however it ends. The result does not depend on it.
#' @param method "sis" (the estimate above), "exact" (the exact count, an
#'   error when it is out of reach) or "auto" (exact where it is in reach,
#'   else "sis", with a message saying why). A table with two columns (or
#'   two rows) is counted in closed form: by inclusion and exclusion over
#'   the rows, or by the product of the rows' polynomials, whichever costs
#'   less; its cost is known from the margins, so a count out of reach is
#'   refused before any work. Other tables go to a dynamic programme over
#'   the columns whose state is the multiset of row sums still to fill. Its
#'   work is first predicted from a pilot count on the margins scaled down
#'   (a twentieth of a second; within a factor of 2.4 of the work on the
#'   tables of 5 to 8 rows we measured), and a count predicted to need more
#'   than three times \code{work_limit} is refused at once; else it stops
#'   when its work passes \code{work_limit}, when its states would pass the
#'   memory budget (option \code{quarvel.memory_limit}, 4 GiB by default),
#'   or when a state does not fit in 128 bits, and the message names which.
#' @param work_limit Steps the exact count may take (one step: one state
#'   formed or one term summed, for each of the primes the count needs); 0
#'   allows none, so "auto" samples at once. The programme runs some 4e6 to
#'   2e7 steps a second on one core (the lower rates on tables whose states
#'   outgrow the processor's caches, and on a busy machine), so the default
#'   stops it within about half a minute; the closed form's steps are known
#'   before it starts.
#' @param proposal How the sampled tables are drawn, given by name: "auto",
#'   "columns" or "cells" (see Details).
#' @return An object of class \code{"quarvel_count"}, whichever method
#'   answered: a list with \code{estimate} (\code{Inf} beyond the double
#'   range), \code{log_estimate}, \code{std.error} and \code{log_std.error}
#'   (of the estimate and of its log), \code{conf.int} and
#'   \code{log_conf.int} (the interval and its log, with attribute
#'   \code{"conf.level"}), \code{conf.level}, \code{method} ("sis" or
#'   "exact") and the margins \code{row_sums}, \code{col_sums}. A sampled
#'   count adds \code{cv2}, \code{effective_samples}, \code{samples},
#'   \code{log_weights} and \code{proposal} (the one used). An exact count
#'   also has class \code{"quarvel_exact_count"}, \code{count} (every
#'   digit, as a string), \code{work}, a standard error of 0 and an interval
#'   that is the count itself; its sampling fields are \code{NA}.
#'   Both have methods for \code{print}, \code{format}, \code{summary},
#'   \code{confint}, \code{as.data.frame} (one row: \code{estimate},
#'   \code{std.error}, \code{conf.low}, \code{conf.high}, their logs,
#'   \code{samples}, \code{effective_samples}, \code{method}) and
#'   \code{plot} (a sampled count: the log10 importance weights and the
#'   running log10 estimate with its interval, its \code{...} going to the
#'   second panel, so \code{main}, \code{ylim} and \code{log} work; an
#'   exact count: its log10, labelled with its digits); with the
#'   \code{generics} package (or broom) loaded, \code{tidy()} and
#'   \code{glance()} give the same as one-row data frames.
#' @seealso \code{\link{sample_tables}} for the sampled tables themselves.
#' @examples
#' # The 2 x 3 tables with rows (3, 2) and columns (2, 2, 1) are 5 in all
#' set.seed(1)
#' count_tables(c(3, 2), c(2, 2, 1), samples = 2000)
#'
#' # The margins of a published table: hair by eye colour of 592 students
#' x <- margin.table(HairEyeColor, c(1, 2))
#' set.seed(2)
#' n <- count_tables(x, samples = 2000)
#' n
#' confint(n, log = TRUE)
#' summary(n)
#' plot(n)
#'
#' # Exactly, in closed form: a 8 x 2 table with row sums 5000
#' count_tables(rep(5000, 8), c(20000, 20000), method = "exact")
#'
#' # Far beyond the double range: reported through the log
#' set.seed(3)
#' count_tables(rep(1000, 20), rep(1000, 20), samples = 200)
#' @export
count_tables <- function(x, ...) {
  if (is_one_way(x)) return(count_tables(one_way_as_vector(x), ...))
  UseMethod("count_tables")
}

#' @rdname count_tables
#' @export
count_tables.default <- function(x, col_sums, samples = 10000, conf.level = 0.95, workers = NULL,
                                 method = c("sis", "auto", "exact"), work_limit = 1e8, ...,
                                 proposal = c("auto", "columns", "cells")) {
  no_other_arguments("count_tables", ...)
  count_tables_of(x, substitute(x), if (!missing(col_sums)) col_sums, samples, conf.level,
                  workers, method, work_limit, proposal)
}

# A table: its margins, and the arguments after the table move up one place.
count_tables_table <- function(x, samples = 10000, conf.level = 0.95, workers = NULL,
                               method = c("sis", "auto", "exact"), work_limit = 1e8, ...,
                               proposal = c("auto", "columns", "cells")) {
  if ("col_sums" %in% ...names())
    stop("'col_sums' must be left out when 'x' is a table (its margins are used)", call. = FALSE)
  no_other_arguments("count_tables", ...)
  count_tables_of(x, substitute(x), NULL, samples, conf.level, workers, method, work_limit,
                  proposal)
}

#' @rdname count_tables
#' @export
count_tables.table <- count_tables_table

#' @rdname count_tables
#' @export
count_tables.array <- count_tables_table

#' @rdname count_tables
#' @export
count_tables.formula <- function(formula, data, subset, weights, na.action, ...) {
  count_tables_table(table_from_formula(match.call(expand.dots = FALSE), parent.frame()), ...)
}

# The count of the tables with the margins of `x` (any form, or two vectors
# with `col_sums`), by `method`.
count_tables_of <- function(x, expr, col_sums, samples, conf.level, workers, method, work_limit,
                            proposal = "auto") {
  margins <- read_input("count_tables", x, expr, col_sums = col_sums, need_marked = FALSE,
                        vectors = "margins",
                        options = list(samples = samples, conf.level = conf.level,
                                       workers = workers, work_limit = work_limit))
  # a standard error needs two draws
  if (samples < 2)
    stop("'samples' must be at least 2 for a count (its standard error needs two draws)",
         call. = FALSE)
  method <- choose_one(method, c("sis", "auto", "exact"), "method")
  work_limit <- as.double(work_limit)
  proposal <- resolve_proposal(proposal, margins$row_sums, margins$col_sums)
  r <- margins$row_sums; c <- margins$col_sums
  exact <- count_by_method(r, c, method, work_limit, conf.level)
  if (!is.null(exact)) return(exact)
  check_draw_memory(samples, log_weight_bytes_per_draw)
  draw <- if (proposal == "columns")
    function(size) .sample_column_tables(r, c, size, FALSE)$log_weights
  else
    function(size) sample_log_weights(r, c, size)
  chunks <- run_in_chunks(samples, draw, workers)
  new_quarvel_count(unlist(chunks), r, c, conf.level, proposal)
}

# Everything a count reports follows from the log weights.
new_quarvel_count <- function(log_weights, row_sums, col_sums, conf.level, proposal = "cells") {
  s <- summarise_log_weights(log_weights)
  x <- list(log_estimate = s$log_estimate, log_std.error = s$log_std_error,
            estimate = exp(s$log_estimate), std.error = exp(s$log_estimate) * s$log_std_error,
            conf.level = conf.level, cv2 = s$cv2, effective_samples = s$ess,
            samples = length(log_weights), log_weights = log_weights, proposal = proposal,
            method = "sis", row_sums = row_sums, col_sums = col_sums)
  x$log_conf.int <- log_interval(s$log_estimate, s$log_std_error, conf.level)
  x$conf.int <- structure(exp(x$log_conf.int), conf.level = conf.level)
  validate_quarvel_count(structure(x, class = "quarvel_count"))
}

# The normal quantile from the upper tail: (1 + level) / 2 rounds to 1 for a
# level within 1e-16 of 1, and qnorm(1) is Inf.
log_interval <- function(log_estimate, log_se, level) {
  z <- stats::qnorm((1 - level) / 2, lower.tail = FALSE)
  structure(log_estimate + c(-z, z) * log_se, conf.level = level)
}

validate_quarvel_count <- function(x) {
  stopifnot(is.finite(x$log_estimate), x$samples == length(x$log_weights),
            sum(x$row_sums) == sum(x$col_sums), x$cv2 >= 0)
  x
}

# A count given by its natural log, printed as a plain number where doubles
# hold it and as mantissa "e" exponent (from the log10) beyond.
format_log_count <- function(log_value, digits = 4) {
  vapply(log_value, function(l) {
    if (!is.finite(l)) return(format(exp(l)))
    if (l < log(.Machine$double.xmax)) return(sprintf("%.*g", digits, exp(l)))
    e10 <- l / log(10)
    exponent <- floor(e10)
    mantissa <- 10^(e10 - exponent)
    if (round(mantissa, digits - 1) >= 10) { mantissa <- mantissa / 10; exponent <- exponent + 1 }
    sprintf("%se+%d", formatC(mantissa, digits = digits - 1, format = "f"), exponent)
  }, "")
}

# Margins in one line, shortened to their first few entries.
format_margin <- function(v, shown = 6) {
  if (length(v) <= shown) return(paste0("(", paste(v, collapse = ", "), ")"))
  sprintf("(%s, ... %d in all)", paste(v[seq_len(shown)], collapse = ", "), length(v))
}

count_heading <- function(x) {
  sprintf("Number of %d x %d tables with row sums %s and column sums %s",
          length(x$row_sums), length(x$col_sums), format_margin(x$row_sums),
          format_margin(x$col_sums))
}

#' @export
format.quarvel_count <- function(x, digits = 4, ...) {
  pct <- format(100 * x$conf.level)
  c(count_heading(x),
    sprintf("  estimate %s (log %s, standard error of the log %s)",
            format_log_count(x$log_estimate, digits), format(x$log_estimate, digits = digits + 2),
            format(x$log_std.error, digits = 2)),
    sprintf("  %s%% interval %s to %s", pct,
            format_log_count(x$log_conf.int[1], digits), format_log_count(x$log_conf.int[2], digits)),
    sprintf("  %d importance samples (%s proposal), squared CV of the weights %s, effective sample size %s",
            x$samples, if (is.null(x$proposal)) "cells" else x$proposal,
            format(x$cv2, digits = 3), format(round(x$effective_samples))))
}

#' @export
print.quarvel_count <- function(x, ...) {
  cat(format(x, ...), sep = "\n")
  invisible(x)
}

#' @export
confint.quarvel_count <- function(object, parm, level = object$conf.level, log = FALSE, ...) {
  check_args(level = level, log = log)
  ci <- log_interval(object$log_estimate, object$log_std.error, level)
  # no spread (an exact count): the count itself, not exp() of its log
  if (!log) ci <- if (object$log_std.error == 0) rep(object$estimate, 2) else exp(ci)
  pct <- paste(format(100 * c(1 - level, 1 + level) / 2, trim = TRUE, scientific = FALSE,
                      digits = 3), "%")
  matrix(ci, nrow = 1L, dimnames = list(if (log) "log count" else "count", pct))
}

#' @export
summary.quarvel_count <- function(object, ...) {
  l <- object$log_estimate
  estimates <- data.frame(
    estimate = c(l, object$log_conf.int),
    row.names = c("count", "lower", "upper"))
  structure(list(count = object,
                 log_weight_quantiles = stats::quantile(object$log_weights,
                                                        c(0, 0.25, 0.5, 0.75, 1)),
                 log_estimates = estimates,
                 log10_estimates = estimates / log(10)),
            class = "summary.quarvel_count")
}

#' @export
print.summary.quarvel_count <- function(x, digits = 4, ...) {
  o <- x$count
  cat(format(o, digits = digits)[1], "\n", sep = "")
  cat(sprintf("\n%d draws in %d chunks; squared CV of the weights %s, effective sample size %s\n",
              o$samples, length(chunk_sizes(o$samples)), format(o$cv2, digits = 3),
              format(round(o$effective_samples))))
  cat("\nEstimate and interval (", format(100 * o$conf.level), "%):\n", sep = "")
  shown <- data.frame(count = format_log_count(x$log_estimates$estimate, digits),
                      log = format(x$log_estimates$estimate, digits = digits + 2),
                      log10 = format(x$log10_estimates$estimate, digits = digits + 2),
                      row.names = rownames(x$log_estimates))
  print(shown)
  cat("\nStandard error of the log estimate:", format(o$log_std.error, digits = 3), "\n")
  cat("\nLog importance weights:\n")
  print(x$log_weight_quantiles, digits = digits + 2)
  invisible(x)
}

#' @export
plot.quarvel_count <- function(x, ...) {
  # one base throughout: log10, which reads as a number of digits
  to10 <- 1 / log(10)
  old <- graphics::par(mfrow = c(1, 2), mar = c(4.4, 5.2, 2.5, 0.8), mgp = c(3.4, 0.7, 0), las = 1)
  on.exit(graphics::par(old))
  lw <- x$log_weights
  # weights all equal (a proposal that draws exactly) make one bar, not an
  # interval-wide block
  spread <- diff(range(lw * to10))
  breaks <- if (spread > 1e-9 * max(1, abs(lw[1] * to10))) "FD" else lw[1] * to10 + c(-0.05, 0.05)
  graphics::hist(lw * to10, breaks = breaks, main = "Importance weights", xlab = "log10 weight",
                 col = "grey85", border = "white", cex.main = 1)
  graphics::abline(v = x$log_estimate * to10, col = "firebrick", lwd = 2)
  # running mean and its interval, all on the log scale
  w <- exp(lw - max(lw))
  i <- seq_along(w)
  s1 <- cumsum(w); s2 <- cumsum(w^2)
  run_log <- max(lw) + log(s1 / i)
  var_w <- pmax(s2 / i - (s1 / i)^2, 0) * i / pmax(i - 1, 1)
  run_se <- sqrt(var_w / i) / (s1 / i)
  z <- stats::qnorm((1 - x$conf.level) / 2, lower.tail = FALSE)
  keep <- unique(round(seq(min(2, length(w)), length(w), length.out = min(length(w), 2000))))
  lower <- (run_log - z * run_se)[keep] * to10
  upper <- (run_log + z * run_se)[keep] * to10
  # the limits follow the run after its first twentieth, whose few draws give
  # intervals wide enough to flatten the rest
  # (and leave the top third of the panel to the legend)
  settled <- keep >= length(w) / 20
  span <- range(lower[settled], upper[settled], finite = TRUE)
  # no spread (weights all equal): a tenth of a digit around the count
  # rather than its rounding noise
  if (diff(span) < 1e-6) span <- mean(span) + c(-0.05, 0.05)
  args <- utils::modifyList(list(
    x = keep, y = run_log[keep] * to10, type = "l", ylim = c(span[1], span[2] + diff(span) / 2),
    xlab = "samples", ylab = "log10 of the count", main = "Running estimate", cex.main = 1),
    list(...))
  do.call(graphics::plot, args)
  graphics::lines(keep, lower, lty = 2)
  graphics::lines(keep, upper, lty = 2)
  graphics::abline(h = x$log_estimate * to10, col = "firebrick")
  graphics::legend("topright", bty = "n", cex = 0.8,
                   legend = c("estimate", sprintf("%s%% interval", format(100 * x$conf.level)),
                              "final estimate"),
                   lty = c(1, 2, 1), col = c("black", "black", "firebrick"))
  invisible(x)
}

#' @export
as.data.frame.quarvel_count <- function(x, ...) {
  data.frame(estimate = x$estimate, std.error = x$std.error,
             conf.low = x$conf.int[1], conf.high = x$conf.int[2], conf.level = x$conf.level,
             log_estimate = x$log_estimate, log_std.error = x$log_std.error,
             log_conf.low = x$log_conf.int[1], log_conf.high = x$log_conf.int[2],
             samples = x$samples, effective_samples = x$effective_samples, method = x$method)
}

# The sensitivity of the test to the bias: the test over a grid of biases,
# by one method for the whole curve, and where its p-value crosses a level.

#' Sensitivity of the test to the bias
#'
#' Runs \code{\link{bias_test}} over a grid of log-odds settings and finds
#' where the p-value crosses a level.
#'
#' A numeric vector \code{log_odds_grid} holds values of the bias
#' \eqn{\gamma}: the log-odds of a setting are \eqn{\gamma} times
#' \code{direction} (by default the first group against all others,
#' \code{c(1, 0, ..., 0)}, so a positive bias draws the marked units to the
#' first group). A matrix holds one setting per row (one column per group);
#' its bias is the first group's log-odds minus the last group's.
#'
#' The whole curve is drawn by one method, so that no dip in it is a change
#' of method: with \code{method = "auto"}, "exact" if the network answers
#' within \code{work_limit} at every point (tried first at the strongest
#' biases, where it works hardest, so that a table too large for it is
#' found at the first point), else "montecarlo" at every point, each
#' sampled to the stated \code{precision} (see \code{\link{bias_test}});
#' "normal" only where neither answers in bounded time, with a warning. The
#' method is printed once. A point whose exact test reaches the work limit
#' (with \code{method = "exact"}) is \code{NA}, with a warning; a sampled
#' point whose budget ran out holds the upper limit of its p-value
#' (\code{bound} is \code{TRUE}), with a warning; the other points stand.
#'
#' For a vector grid, wherever the p-values at two neighbouring values lie
#' on both sides of \code{level}, the crossing is found by the curve's
#' method: by \code{\link{uniroot}} on the exact (or normal) p-value, and
#' for sampled p-values, which are noisy, by interpolating the log p-value
#' linearly between the two grid values (never by a search on re-drawn
#' values). Beside an upper limit above the level no crossing is reported
#' (the p-value there may lie on either side); beside one below it, the
#' interpolated crossing is the outermost the draws allow. A crossing whose
#' exact root search reaches the work limit is \code{NA}; a time limit or an
#' interrupt stops the call.
#'
#' @inheritParams bias_test
#' @param log_odds_grid A numeric vector of biases or a matrix of log-odds
#'   settings (one row each).
#' @param ... For the generic: the arguments of the methods. For the default
#'   method: passed to \code{\link{bias_test}} (\code{method},
#'   \code{samples}, \code{work_limit}, \code{workers}, \code{precision},
#'   \code{max_samples}, \code{max_seconds}, the budget of each point); any
#'   other argument is an error. For \code{plot}: graphics arguments.
#' @param direction Log-odds per unit of bias for a vector grid, one per
#'   group (named ones matched to the row names), not all equal.
#' @param level The level whose crossings are sought.
#' @return A data frame of class \code{"quarvel_sensitivity"} with columns
#'   \code{bias}, \code{p.value}, \code{std.error} (NA unless sampled),
#'   \code{bound} (whether the p-value is only a sampled upper limit) and
#'   \code{method} (the curve's, the same in every row), one row per
#'   setting, and attributes \code{"log_odds"} (the settings, one row each),
#'   \code{"level"}, \code{"crossings"} (the biases at which the p-value
#'   equals \code{level}; empty when there are none or the grid is a
#'   matrix), \code{"method"}, \code{"groups"}, \code{"mark"} and
#'   \code{"direction"}. \code{plot} draws the p-value against the bias:
#'   on a log axis when the p-values (or the level) would otherwise sit flat
#'   near 0 (below 0.01, or spanning more than two decades; \code{log = "y"}
#'   or \code{log = ""} chooses), with the level, the crossings and their
#'   values, and an axis label that says which group a positive bias
#'   favours; exact points joined by a line, sampled ones as open circles
#'   with bars of one standard error either side, and upper limits as
#'   downward triangles. Every other graphics argument goes to
#'   \code{\link[graphics]{plot.default}} (\code{main}, \code{ylim},
#'   \code{xlab}, \code{col}, ...). \code{as.data.frame} gives the plain data
#'   frame, \code{tidy()} (package generics) the same with the method.
#' @examples
#' arthritis <- as.table(array(
#'   c(19, 6, 7, 5, 6, 16,  10, 7, 0, 2, 1, 5), c(2, 3, 2),
#'   dimnames = list(Treatment = c("Placebo", "Treated"),
#'                   Improved = c("None", "Some", "Marked"),
#'                   Sex = c("Female", "Male"))))
#' s <- sensitivity(arthritis, marked = "Female", seq(-3, 3, by = 0.5), level = 0.001)
#' s
#' plot(s)
#' plot(s, main = "Arthritis trial", ylim = c(1e-6, 1), log = "y")
#' @export
sensitivity <- function(x, ...) UseMethod("sensitivity")

#' @rdname sensitivity
#' @export
sensitivity.default <- function(x, marked = NULL, log_odds_grid = seq(-2, 2, by = 0.25), ...,
                                direction = NULL, level = 0.05) {
  a <- read_test_input("sensitivity", x, substitute(x), marked, direction = direction,
                       options = c(test_options("sensitivity", ...), list(level = level)))
  opts <- use_workers(a$options)
  k <- a$groups
  x_rows <- matrix(0L, k, 1L, dimnames = list(a$full_rows, NULL))
  check_args(sizes = integer(k), log_odds_grid = log_odds_grid, .labels = c("x", "log_odds_grid"))
  if (is.matrix(log_odds_grid)) {
    settings <- read_log_odds(log_odds_grid, x_rows, "log_odds_grid")
    bias <- settings[, 1] - settings[, k]
    along <- NULL
  } else {
    direction <- if (is.null(a$direction)) c(1, rep(0, k - 1L)) else a$direction
    bias <- as.double(log_odds_grid)
    settings <- outer(bias, as.double(direction))
    colnames(settings) <- a$full_rows
    along <- as.double(direction)
  }
  curve <- fit_curve(a, unname(settings[, a$rows, drop = FALSE]), bias, opts)
  fits <- curve$fits
  key <- curve$method
  field <- function(name) vapply(fits, function(f) if (is.null(f[[name]])) NA_real_ else as.double(f[[name]]), 0)
  bound <- vapply(fits, function(f) isTRUE(f$p.value.bound), TRUE)
  # an upper limit is not an estimate: it has no standard error of its own
  out <- data.frame(bias = bias, p.value = field("p.value"),
                    std.error = ifelse(bound, NA_real_, field("std.error")), bound = bound,
                    method = rep(key, length(bias)), stringsAsFactors = FALSE)
  crossings <- numeric()
  if (!is.null(along) && nrow(out) > 1L) {
    forced <- opts
    forced$method <- key
    p_at <- function(g) fit_bias_test(a, g * along[a$rows], forced)$p.value - level
    crossings <- curve_crossings(bias, out$p.value, out$bound, level, test_methods[[key]]$crossing, p_at)
  }
  out <- new_quarvel_sensitivity(out, settings, level, crossings, a, along, key)
  if (method_is_sampled(key)) attr(out, "precision") <- opts$precision
  out
}

#' @rdname sensitivity
#' @export
sensitivity.formula <- function(formula, data, subset, weights, na.action, ...) {
  sensitivity.default(table_from_formula(match.call(expand.dots = FALSE), parent.frame()), ...)
}

# The fits of every setting (one a row of `settings`, over the kept rows) by
# one method: the one asked for, or for "auto" exact if the network answers
# at every setting, else sampled at every setting (normal only as the last
# resort). A point whose exact test reaches the work limit is NULL in `fits`
# and NA in the curve; nothing else at one point stops the others, but a
# time limit, an interrupt or a fault stops the call.
fit_curve <- function(a, settings, bias, opts) {
  n <- nrow(settings)
  method <- opts$method
  if (identical(method, method_key$auto)) {
    why <- normal_only(a, settings)
    if (!is.null(why)) {
      warning(normal_warning(opts$fun, why, a, settings), call. = FALSE)
      method <- method_key$normal
    } else {
      fits <- vector("list", n)
      spread <- apply(settings, 1L, function(s) diff(range(s)))
      for (i in order(spread, decreasing = TRUE)) {
        ex <- if (nrow(a$x) < 2L || ncol(a$x) < 2L) NULL
              else exact_fits(a$x, a$marked, settings[i, ], opts$work_limit)
        if (!isTRUE(ex$completed)) break
        fits[[i]] <- exact_fit(ex)
      }
      if (nrow(a$x) < 2L || ncol(a$x) < 2L) {
        method <- method_key$exact
      } else if (!isTRUE(ex$completed)) {
        message(sprintf("%s: the exact network exceeds %s at bias %g; every point by method %s, sampled to a relative standard error of %g",
                        opts$fun, exact_stop_text(ex, opts$work_limit), bias[i],
                        method_quoted(method_key$montecarlo), opts$precision))
        method <- method_key$montecarlo
      } else {
        return(list(method = method_key$exact, fits = fits))
      }
    }
  }
  forced <- opts
  forced$method <- method
  fits <- lapply(seq_len(n), function(i)
    tryCatch(fit_bias_test(a, settings[i, ], forced), quarvel_work_limit = function(e) NULL))
  failed <- vapply(fits, is.null, TRUE)
  if (any(failed)) {
    warning(sprintf("%s: the exact test needs more than 'work_limit' = %g node and edge visits at bias %s; those points are NA",
                    opts$fun, opts$work_limit, paste(format(bias[failed], trim = TRUE), collapse = ", ")),
            call. = FALSE)
    fits[failed] <- list(list(p.value = NA_real_))
  }
  bounded <- vapply(fits, function(f) isTRUE(f$p.value.bound), TRUE)
  if (any(bounded))
    warning(sprintf("%s: the sampled p-value did not reach a relative standard error of %g within its budget at bias %s; those points are upper 95%% limits",
                    opts$fun, opts$precision, paste(format(bias[bounded], trim = TRUE), collapse = ", ")),
            call. = FALSE)
  ran <- Filter(function(f) !is.null(f$method), fits)
  if (length(ran)) method <- ran[[1]]$method
  list(method = method, fits = fits)
}

# Where the curve crosses `level` between neighbouring biases: "root" runs a
# root search of p_at (the p-value minus the level) on the curve's own
# method; "interpolate" takes log p as linear between the two grid values.
# An upper limit above the level says nothing of a crossing beside it (the
# p-value there may lie on either side); one below it does, and the
# interpolation then puts the crossing at its outermost.
curve_crossings <- function(bias, p, bound, level, how, p_at) {
  crossings <- numeric()
  o <- order(bias)
  for (i in seq_len(length(o) - 1L)) {
    lo <- o[i]
    hi <- o[i + 1L]
    if (bias[lo] == bias[hi]) next
    f_lo <- p[lo] - level
    f_hi <- p[hi] - level
    if (is.na(f_lo) || is.na(f_hi) || sign(f_lo) == sign(f_hi) || f_lo == 0 || f_hi == 0) next
    if ((bound[lo] && f_lo > 0) || (bound[hi] && f_hi > 0)) next
    crossings <- c(crossings, if (identical(how, "root")) find_crossing(p_at, bias[lo], bias[hi])
                              else interpolate_crossing(bias[c(lo, hi)], p[c(lo, hi)], level))
  }
  crossings
}

# The bias between `lo` and `hi` where f (the p-value minus the level)
# changes sign. Only the work limit of an exact root search is caught (that
# crossing is then unknown); a time limit, an interrupt or any other error
# goes on to the caller: catching them would report NA for a crossing the
# user had stopped.
find_crossing <- function(f, lo, hi) {
  tryCatch(stats::uniroot(f, c(lo, hi), tol = 1e-8)$root,
           quarvel_work_limit = function(e) NA_real_)
}

# Where the log p-value, linear between two biases, meets the level.
interpolate_crossing <- function(bias, p, level) {
  if (any(p <= 0)) return(NA_real_)
  t <- (log(level) - log(p[1])) / (log(p[2]) - log(p[1]))
  bias[1] + t * (bias[2] - bias[1])
}

new_quarvel_sensitivity <- function(out, settings, level, crossings, a, along, method) {
  attr(out, "log_odds") <- settings
  attr(out, "level") <- level
  attr(out, "crossings") <- crossings
  attr(out, "method") <- method
  attr(out, "groups") <- if (is.null(a$full_rows)) paste("group", seq_len(a$groups)) else a$full_rows
  attr(out, "mark") <- a$mark
  attr(out, "direction") <- along
  class(out) <- c("quarvel_sensitivity", "data.frame")
  out
}

# What a positive bias means, in words, for the axis and the printout.
bias_meaning <- function(x) {
  groups <- attr(x, "groups")
  along <- attr(x, "direction")
  who <- if (is.null(attr(x, "mark"))) "marked units" else attr(x, "mark")
  if (is.null(along))
    return(sprintf("bias: log-odds of %s minus %s", groups[1], groups[length(groups)]))
  if (sum(along != 0) == 1L && along[along != 0] > 0)
    return(sprintf("bias (> 0: %s drawn to %s)", who, groups[along != 0]))
  "bias (log-odds along 'direction')"
}

# The curve's method in words, once for the printout.
curve_method_text <- function(x) {
  key <- attr(x, "method")
  if (is.null(key)) return(NULL)
  m <- test_methods[[key]]
  if (isTRUE(m$sampled))
    sprintf("method: %s, every point sampled to a relative standard error of %s or reported as its upper 95%% limit",
            m$label, format(attr(x, "precision")))
  else sprintf("method: %s at every point", m$label)
}

#' @export
as.data.frame.quarvel_sensitivity <- function(x, ...) {
  attr(x, "log_odds") <- attr(x, "level") <- attr(x, "crossings") <- attr(x, "method") <- NULL
  attr(x, "precision") <- NULL
  attr(x, "groups") <- attr(x, "mark") <- attr(x, "direction") <- NULL
  class(x) <- "data.frame"
  x
}

# tidy() for the generics package (registered when it is present): the
# curve, one row a setting, with its standard errors and bounds.
tidy.quarvel_sensitivity <- function(x, ...) as.data.frame(x)

#' @export
print.quarvel_sensitivity <- function(x, ...) {
  cat("p-value of the test against the", bias_meaning(x), "\n")
  key <- attr(x, "method")
  if (!is.null(key)) cat(strwrap(curve_method_text(x)), sep = "\n")
  cat("\n")
  shown <- as.data.frame(x)
  # a grid such as seq(-0.6, 0.6, 0.1) holds 1.1e-16 for its zero
  shown$bias <- zapsmall(shown$bias)
  shown$method <- NULL
  if (!any(shown$bound)) shown$bound <- NULL
  if (all(is.na(shown$std.error))) shown$std.error <- NULL
  print(shown, ...)
  cr <- attr(x, "crossings")
  if (length(cr))
    cat(sprintf("\nThe p-value crosses %g at bias %s%s\n", attr(x, "level"),
                paste(format(cr, digits = 6), collapse = ", "),
                if (!is.null(key) && identical(test_methods[[key]]$crossing, "interpolate"))
                  " (log p interpolated between sampled values)" else ""))
  invisible(x)
}

#' @rdname sensitivity
#' @param log As in \code{\link[graphics]{plot.default}}: \code{"y"} for a
#'   log p-value axis, \code{""} for a linear one; \code{NULL} (the default)
#'   chooses (see Value).
#' @export
plot.quarvel_sensitivity <- function(x, log = NULL, ...) {
  o <- order(x$bias)
  bias <- x$bias[o]
  p <- x$p.value[o]
  se <- x[["std.error"]][o]
  bound <- x[["bound"]][o] %in% TRUE
  level <- attr(x, "level")
  key <- attr(x, "method")
  style <- if (is.null(key) || is.null(test_methods[[key]]$points)) list(type = "b", pch = 19, lty = 1)
           else test_methods[[key]]$points
  positive <- p[is.finite(p) & p > 0]
  if (is.null(log)) {
    flat <- length(positive) > 0 && (min(positive, level) < 0.01 || max(positive) / min(positive) > 100)
    log <- if (flat) "y" else ""
  }
  log_p <- grepl("y", log, fixed = TRUE)
  floor_p <- if (length(positive)) min(positive, level) else level
  user <- list(...)
  args <- utils::modifyList(list(
    x = bias, y = p, type = style$type, lty = style$lty, pch = ifelse(bound, 6, style$pch),
    log = log, ylim = if (log_p) c(floor_p / 2, 1) else c(0, 1),
    xlab = bias_meaning(x), ylab = if (log_p) "p-value (log scale)" else "p-value",
    main = "Sensitivity of the test to the bias", las = 1, yaxt = if (log_p) "n" else "s"),
    user)
  do.call(graphics::plot, args)
  if (log_p && identical(args$yaxt, "n") && !("yaxt" %in% names(user))) {
    # powers of ten written as such: "1e-07" labels are too wide for the
    # margin, and p-values of 1e-200 need a tick every few dozen decades
    decades <- graphics::par("usr")[3:4]
    at <- unique(round(pretty(decades, n = 6)))
    at <- at[at >= decades[1] & at <= decades[2]]
    # written along the axis unless asked otherwise: turned level, a power
    # of ten is two lines wide and runs into the axis title
    graphics::axis(2, at = 10^at, labels = parse(text = paste0("10^", at)),
                   las = if (is.null(user$las)) 0 else user$las)
  }
  sampled <- which(!is.na(se) & se > 0)
  if (length(sampled)) {
    lower <- p[sampled] - se[sampled]
    if (log_p) lower <- pmax(lower, floor_p / 2)
    # a bar shorter than the device can draw is left out, without a warning
    suppressWarnings(graphics::arrows(bias[sampled], lower, bias[sampled], p[sampled] + se[sampled],
                                      angle = 90, code = 3, length = 0.03, col = "grey40"))
  }
  graphics::abline(h = level, lty = 2, col = "firebrick")
  graphics::mtext(format(level), side = 4, at = level, las = 1, line = 0.3, cex = 0.8,
                  col = "firebrick")
  cr <- attr(x, "crossings")
  cr <- cr[is.finite(cr)]
  if (length(cr)) {
    graphics::abline(v = cr, lty = 3)
    graphics::mtext(format(cr, digits = 3), side = 3, at = cr, line = 0.1, cex = 0.8)
  }
  invisible(x)
}

# Exact counts of tables with given margins, for count_tables(method =
# "exact" / "auto"). Tables with two columns (or two rows) are counted in
# closed form, at a cost known from the margins before anything runs. Other
# tables go to a dynamic programme over the columns whose state is the
# multiset of row sums still to fill, modulo primes below 2^61, rebuilt as
# an exact integer; it gives up once its work passes `work_limit`, its
# states would pass the memory budget (memory_budget()), or a state does not
# fit its 128-bit packing.

# The native result: the count, or why there is none.
exact_count <- function(row_sums, col_sums, work_limit, conf.level = 0.95) {
  res <- .count_tables_exact(row_sums, col_sums, work_limit)
  if (!res$done) return(res)
  new_quarvel_exact_count(res$count, res$log_count, row_sums, col_sums, res$work, conf.level,
                          if (isTRUE(res$closed_form)) "two_way" else "programme")
}

# Why an exact count stopped, in the words of the fix that helps.
exact_stop_reason <- function(res, work_limit) {
  switch(res$stopped,
    work = sprintf("the exact count needs more than 'work_limit' = %g steps; raise it or use method = \"sis\"",
                   work_limit),
    predicted = sprintf("the exact count is predicted from its margins to need about %s steps, more than 'work_limit' = %g; raise it or use method = \"sis\"",
                        format(signif(res$work, 2)), work_limit),
    memory = sprintf("the exact count's states pass the memory budget of %s, whatever the work limit; raise it with options(quarvel.memory_limit = <bytes>) or use method = \"sis\"",
                     format_bytes(memory_budget())),
    size = "the exact count cannot pack these margins (a state of every row sum takes more than 128 bits), whatever the work limit; use method = \"sis\"")
}

# count_tables' choice: "exact" counts or fails, "sis" samples, "auto" counts
# exactly where that fits and samples otherwise, saying why. Returns the
# exact count, or NULL for the sampler.
count_by_method <- function(row_sums, col_sums, method, work_limit, conf.level = 0.95) {
  if (method == "sis") return(NULL)
  n <- exact_count(row_sums, col_sums, work_limit, conf.level)
  if (inherits(n, "quarvel_count")) return(n)
  why <- exact_stop_reason(n, work_limit)
  if (method == "exact") stop(why, call. = FALSE)
  message(sprintf("count_tables: %s; estimating by sampling", sub(";.*$", "", why)))
  NULL
}


# An exact count is a count like the sampled one, with no spread: the same
# fields (the interval collapses onto the count, the sampling fields are NA),
# so confint, as.data.frame, tidy and glance serve both; `count` holds every
# digit.
new_quarvel_exact_count <- function(count, log_count, row_sums, col_sums, work,
                                    conf.level = 0.95, how = "programme") {
  # the estimate is the double nearest the count, which exp(log) misses
  estimate <- as.numeric(count)
  x <- list(count = count, log_estimate = log_count, log_std.error = 0,
            estimate = estimate, std.error = 0, conf.level = conf.level,
            cv2 = NA_real_, effective_samples = NA_real_, samples = NA_integer_,
            log_weights = NULL, proposal = NA_character_, method = "exact", how = how,
            work = work, row_sums = row_sums, col_sums = col_sums)
  x$log_conf.int <- structure(c(log_count, log_count), conf.level = conf.level)
  x$conf.int <- structure(c(estimate, estimate), conf.level = conf.level)
  structure(x, class = c("quarvel_exact_count", "quarvel_count"))
}

exact_count_how <- c(programme = "by a dynamic programme over the columns",
                     two_way = "in closed form (a margin of two)")

#' @export
format.quarvel_exact_count <- function(x, ...) {
  c(count_heading(x),
    sprintf("  exactly %s (%s; log %s), %s", x$count, format_log_count(x$log_estimate),
            format(x$log_estimate, digits = 8), exact_count_how[[x$how]]))
}

#' @export
summary.quarvel_exact_count <- function(object, ...) {
  l <- object$log_estimate
  structure(list(count = object, digits = nchar(object$count),
                 log_estimates = data.frame(estimate = c(l, l, l), row.names = c("count", "lower", "upper")),
                 log10_estimates = data.frame(estimate = c(l, l, l) / log(10),
                                              row.names = c("count", "lower", "upper"))),
            class = c("summary.quarvel_exact_count", "summary.quarvel_count"))
}

#' @export
print.summary.quarvel_exact_count <- function(x, digits = 4, ...) {
  o <- x$count
  cat(format(o)[1], "\n\n", sep = "")
  cat(sprintf("Exact count, %s:\n  %s\n", exact_count_how[[o$how]], o$count))
  cat(sprintf("  %d digits; log %s, log10 %s\n", x$digits, format(o$log_estimate, digits = digits + 4),
              format(o$log_estimate / log(10), digits = digits + 4)))
  cat(sprintf("  work: %s steps\n", format(o$work, big.mark = ",", scientific = FALSE)))
  invisible(x)
}

# An exact count has no draws to show: one point, the log10 of the count,
# labelled with its digits.
#' @export
plot.quarvel_exact_count <- function(x, ...) {
  y <- x$log_estimate / log(10)
  args <- utils::modifyList(list(
    x = 1, y = y, pch = 19, xlim = c(0.5, 1.5), ylim = y + c(-1, 1), xaxt = "n", xlab = "",
    ylab = "log10 of the count", main = "Exact count", cex.main = 1, las = 1), list(...))
  do.call(graphics::plot, args)
  label <- if (nchar(x$count) <= 30) x$count else format_log_count(x$log_estimate, 6)
  graphics::text(1, y, label, pos = 3)
  invisible(x)
}

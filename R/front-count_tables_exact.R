# Exact counts of tables with given margins, for count_tables(method =
# "exact" / "auto"). The native routine runs a dynamic programme over the
# columns whose state is the multiset of row sums still to fill, modulo
# primes below 2^61, and rebuilds the count as an exact integer; it gives up
# once its work passes `work_limit` (about 1e7 units per second) or its
# states would pass the memory budget (memory_budget()).

# The exact count, or a text saying which limit it needs more than. Margins
# as count_tables has checked them.
exact_count <- function(row_sums, col_sums, work_limit) {
  res <- .count_tables_exact(row_sums, col_sums, work_limit)
  if (res$done)
    return(new_quarvel_exact_count(res$count, res$log_count, row_sums, col_sums, res$work))
  if (res$stopped == "memory")
    sprintf("the memory budget of %.3g GB (option 'quarvel.memory_limit')", memory_budget() / 1e9)
  else sprintf("'work_limit' = %g steps", work_limit)
}

# count_tables' choice: "exact" counts or fails, "sis" samples, "auto" counts
# exactly where that fits in the work limit and samples otherwise, saying so.
# Returns the exact count, or NULL for the sampler.
count_by_method <- function(row_sums, col_sums, method, work_limit) {
  if (method == "sis") return(NULL)
  n <- exact_count(row_sums, col_sums, work_limit)
  if (!is.character(n)) return(n)
  if (method == "exact")
    stop(sprintf("the exact count needs more than %s; raise it or use method = \"sis\"", n),
         call. = FALSE)
  message(sprintf("count_tables: the exact count needs more than %s; estimating by sampling", n))
  NULL
}


# A positive limit on work (a number of steps).
check_work_limit <- function(x, arg = "work_limit") {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x <= 0)
    stop(sprintf("'%s' must be one positive number", arg), call. = FALSE)
  as.double(x)
}

new_quarvel_exact_count <- function(count, log_count, row_sums, col_sums, work) {
  structure(list(count = count, estimate = exp(log_count), log_estimate = log_count,
                 std.error = 0, conf.int = exp(c(log_count, log_count)), method = "exact",
                 work = work, row_sums = row_sums, col_sums = col_sums),
            class = "quarvel_exact_count")
}

#' @export
format.quarvel_exact_count <- function(x, ...) {
  c(sprintf("Number of %d x %d tables with row sums %s and column sums %s",
            length(x$row_sums), length(x$col_sums), format_margin(x$row_sums),
            format_margin(x$col_sums)),
    sprintf("  exactly %s (%s; log %s), by a dynamic programme over the columns",
            x$count, format_log_count(x$log_estimate), format(x$log_estimate, digits = 8)))
}

#' @export
print.quarvel_exact_count <- function(x, ...) {
  cat(format(x, ...), sep = "\n")
  invisible(x)
}

# tidy() and glance() in the shape broom gives them: tidy() one row per
# estimate (estimate, std.error, conf.low, conf.high, ...), glance() one row
# per result. They are methods of the generics of the `generics` package,
# which this package does not import: zzz.R registers every tidy.* and
# glance.* function of the namespace once `generics` is loaded, so the
# methods are there for broom users and cost nothing to others.

tidy.quarvel_count <- function(x, ...) {
  data.frame(term = "count", estimate = x$estimate, std.error = x$std.error,
             conf.low = x$conf.int[1], conf.high = x$conf.int[2],
             log_estimate = x$log_estimate, log_std.error = x$log_std.error,
             log_conf.low = x$log_conf.int[1], log_conf.high = x$log_conf.int[2],
             method = x$method, row.names = NULL)
}

glance.quarvel_count <- function(x, ...) {
  data.frame(method = x$method, proposal = x$proposal, samples = x$samples,
             effective_samples = x$effective_samples, cv2 = x$cv2,
             work = if (is.null(x$work)) NA_real_ else x$work,
             conf.level = x$conf.level, rows = length(x$row_sums), columns = length(x$col_sums),
             n = sum(as.double(x$row_sums)), row.names = NULL)
}

# Moments are exact: the spread is the model's standard deviation of the
# count, not an error of estimation, and is named so.
tidy.quarvel_marked_moments <- function(x, ...) {
  data.frame(group = names(x$mean), estimate = unname(x$mean),
             std.dev = unname(moment_sd(x)), size = x$sizes, log_odds = x$log_odds,
             row.names = NULL, stringsAsFactors = FALSE)
}

tidy.quarvel_cell_moments <- function(x, ...) {
  sd <- moment_sd(x)
  data.frame(group = rep(rownames(x$mean), times = ncol(x$mean)),
             outcome = rep(colnames(x$mean), each = nrow(x$mean)),
             estimate = as.vector(x$mean), std.dev = as.vector(sd),
             row.names = NULL, stringsAsFactors = FALSE)
}

glance.quarvel_marked_moments <- function(x, ...) {
  data.frame(groups = length(x$sizes), n = sum(as.double(x$sizes)), marked = sum(x$marked),
             row.names = NULL)
}

glance.quarvel_cell_moments <- function(x, ...) {
  data.frame(groups = length(x$sizes), outcomes = length(x$col_totals),
             n = sum(as.double(x$sizes)), marked = sum(x$marked), row.names = NULL)
}

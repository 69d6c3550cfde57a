# Argument checks of the table-in functions. Every numeric rule and its words
# live in the native argument readers (src/api_args.cpp), one rule per argument
# name whichever function takes it; the front end hands them its arguments
# through check_args() and keeps no copy of their texts. What R checks itself
# is R's: the shape of a table, its dimnames, the levels of a mark, formulas.

# Checks each argument by the rule of its name (`name = value`), in order:
# "marked" after "table" or "col_totals" is checked against the column
# totals, "log_odds", "direction" and "log_odds_grid" after "table" or
# "sizes" have one entry per group, "col_sums" after "row_sums" the same
# total. `.labels` are the names the user knows the arguments by (by default
# the rules' names). NULL values are left out: they mean "not given".
check_args <- function(..., .labels = NULL) {
  values <- list(...)
  given <- !vapply(values, is.null, TRUE)
  if (!is.null(.labels)) .labels <- .labels[given]
  .check_arguments(values[given], .labels)
  invisible()
}

# Integer counts with the attributes of `x` (dim and dimnames survive).
check_counts <- function(x, arg) {
  check_args(counts = x, .labels = arg)
  storage.mode(x) <- "integer"
  x
}

# TRUE for what the table-in functions take as a table: a two- or three-way
# `table`, `xtabs` result, matrix or three-way array. Data frames are not
# tables here: as.matrix() of a data frame of factors gives characters, so we
# ask for the table (util-input.R says how).
is_table_like <- function(x) {
  d <- dim(x)
  !is.data.frame(x) && (length(d) == 2L || length(d) == 3L)
}

# A two-way table or matrix of counts as an integer matrix, dimnames kept
# (class "table" dropped so that arithmetic gives plain matrices).
as_count_table <- function(x, arg = "x") {
  if (!is.matrix(x) && !(is.table(x) && length(dim(x)) == 2L))
    stop(sprintf("'%s' must be a two-way table or matrix (rows: groups, columns: outcomes), or a three-way table group x outcome x mark",
                 arg), call. = FALSE)
  x <- unclass(x)
  attr(x, "call") <- NULL   # xtabs results carry their call
  attr(x, "data.name") <- NULL
  attr(x, "form") <- NULL
  check_args(table = x, .labels = arg)
  storage.mode(x) <- "integer"
  x
}

# Row and column sums of a table to be sampled or counted.
check_margins <- function(row_sums, col_sums, row_arg = "x") {
  row_sums <- as.vector(row_sums)
  col_sums <- as.vector(col_sums)
  check_args(row_sums = row_sums, col_sums = col_sums, .labels = c(row_arg, "col_sums"))
  list(row_sums = as.integer(row_sums), col_sums = as.integer(col_sums))
}

# One whole number from `lower` to `upper`, for the positional functions,
# whose bounds are their own (log_count_tables takes 0 draws).
check_whole <- function(x, arg, lower = 1, upper = Inf) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || !is.finite(x) || x != round(x) ||
      x < lower || x > upper)
    stop(if (is.finite(upper))
           sprintf("'%s' must be one whole number between %s and %s", arg, format(lower), format(upper))
         else sprintf("'%s' must be one whole number >= %s", arg, format(lower)), call. = FALSE)
  x
}

# Draws are counted in int by the samplers.
max_samples <- .Machine$integer.max

# Argument checks shared by every table-in function (table_probability,
# marked_count_moments, cell_moments, count_tables, sample_tables). Each check
# takes the value and the name the caller knows it by, stops with a message
# that names that argument, and returns the value in the form the kernels
# want (integer counts, a double matrix of log-odds settings), so a function
# validates once and then calls its kernel with no further checks.
#
# Each fault has one text, the one the native argument readers give
# (src/args.cpp), so a caller sees the same words whichever layer catches it;
# test-arguments.R sends each fault through both:
#   check_counts     "'a' must be a numeric vector of counts" (or `type_text`),
#                    "'a' must not contain NA or NaN", "'a' must be finite",
#                    "'a' must not be negative", "'a' must hold whole numbers",
#                    "'a' holds a value beyond the integer range (2^31 - 1)",
#                    "sum(a) exceeds the integer range (2^31 - 1)"
#   check_length     "'a' must have one <what> (n), not m"
#   as_count_table   "'a' must be a two-way table or matrix (rows: groups,
#                     columns: outcomes)", "'a' must be a numeric matrix
#                     (rows: groups, columns: outcomes)", "'a' must have at
#                     least one row and one column", plus check_counts
#   check_marked     check_counts, check_length, and "'marked' must not exceed
#                    the column total (column j: a marked of b)"
#   check_margins    check_counts on each, and "'a' and 'col_sums' must have
#                    the same total (a and b)"
#   as_log_odds_settings  "'log_odds' must be numeric", "'log_odds' must be
#                    finite (no NA, NaN or Inf)", and the length or columns
#   check_whole      "'a' must be one whole number >= lower", or "between
#                    lower and upper" when there is an upper bound
#   check_level      "'a' must be one number strictly between 0 and 1"

# Integer counts: numeric, no NA, finite, non-negative, whole, with a total
# that fits the int counts of the native code. Returns an integer vector or
# matrix with the attributes of `x` (dim and dimnames survive).
check_counts <- function(x, arg, type_text = "must be a numeric vector of counts") {
  # factors would be read as their level codes, logicals and complex numbers
  # as counts: none of them is a count
  if (!is.numeric(x) || is.factor(x)) stop(sprintf("'%s' %s", arg, type_text), call. = FALSE)
  if (anyNA(x)) stop(sprintf("'%s' must not contain NA or NaN", arg), call. = FALSE)
  if (any(!is.finite(x))) stop(sprintf("'%s' must be finite", arg), call. = FALSE)
  if (any(x < 0)) stop(sprintf("'%s' must not be negative", arg), call. = FALSE)
  if (any(x != round(x))) stop(sprintf("'%s' must hold whole numbers", arg), call. = FALSE)
  if (any(x > .Machine$integer.max))
    stop(sprintf("'%s' holds a value beyond the integer range (2^31 - 1)", arg), call. = FALSE)
  # the native code sums counts in int: the total, not just each count, must fit
  if (sum(as.double(x)) > .Machine$integer.max)
    stop(sprintf("sum(%s) exceeds the integer range (2^31 - 1)", arg), call. = FALSE)
  storage.mode(x) <- "integer"
  x
}

check_length <- function(x, n, arg, what) {
  if (length(x) != n)
    stop(sprintf("'%s' must have one %s (%d), not %d", arg, what, n, length(x)), call. = FALSE)
  invisible(x)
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
  if (nrow(x) < 1L || ncol(x) < 1L)
    stop(sprintf("'%s' must have at least one row and one column", arg), call. = FALSE)
  check_counts(x, arg, "must be a numeric matrix (rows: groups, columns: outcomes)")
}

# Marked units per column: counts, one per column, each at most its column
# total. Names are taken from the table's column names when absent.
check_marked <- function(marked, col_totals, arg = "marked") {
  marked <- check_counts(marked, arg)
  check_length(marked, length(col_totals), arg, "entry per column")
  over <- which(marked > col_totals)
  if (length(over))
    stop(sprintf("'%s' must not exceed the column total (column %d: %d marked of %d)",
                 arg, over[1], marked[over[1]], col_totals[over[1]]), call. = FALSE)
  marked
}

# Row and column sums of a table to be sampled or counted.
check_margins <- function(row_sums, col_sums, row_arg = "x") {
  row_sums <- check_counts(as.vector(row_sums), row_arg)
  col_sums <- check_counts(as.vector(col_sums), "col_sums")
  if (sum(row_sums) != sum(col_sums))
    stop(sprintf("'%s' and 'col_sums' must have the same total (%d and %d)",
                 row_arg, sum(row_sums), sum(col_sums)), call. = FALSE)
  list(row_sums = row_sums, col_sums = col_sums)
}

# Log-odds as a matrix with one row per setting and one column per group: a
# vector is one setting, a matrix one setting per row. Only the differences
# to the last group matter, so any finite values are allowed.
as_log_odds_settings <- function(log_odds, groups, arg = "log_odds") {
  if (!is.numeric(log_odds)) stop(sprintf("'%s' must be numeric", arg), call. = FALSE)
  if (any(!is.finite(log_odds)))
    stop(sprintf("'%s' must be finite (no NA, NaN or Inf)", arg), call. = FALSE)
  if (is.matrix(log_odds)) {
    if (ncol(log_odds) != groups)
      stop(sprintf("'%s' must have one column per group (%d), not %d", arg, groups, ncol(log_odds)),
           call. = FALSE)
    storage.mode(log_odds) <- "double"
    return(log_odds)
  }
  check_length(log_odds, groups, arg, "element per group")
  matrix(as.double(log_odds), nrow = 1L)
}

# One whole number from `lower` to `upper` (sample sizes, worker counts).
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

# A confidence or significance level.
check_level <- function(level, arg = "conf.level") {
  if (!is.numeric(level) || length(level) != 1L || is.na(level) || level <= 0 || level >= 1)
    stop(sprintf("'%s' must be one number strictly between 0 and 1", arg), call. = FALSE)
  level
}

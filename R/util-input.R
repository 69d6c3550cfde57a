# How a table reaches the package. Every table-in function takes it as `x`,
# in one of these forms, and read_input() reads each of them once:
#  - a two-way table or matrix, rows groups and columns outcomes, with the
#    marked units of each column given apart in `marked`;
#  - a three-way table or array group x outcome x mark whose third dimension
#    has two levels: it holds the marked units already, and `marked` only
#    names the level that counts as marked (the second by default, as the
#    second level of a factor is the "success" of glm);
#  - a formula `outcome ~ group | mark` on a data frame (one row per unit, or
#    one per cell with `weights` holding the counts), or `cbind(marked,
#    unmarked) ~ group + outcome`, which the formula methods turn into the
#    three-way table (table_from_formula());
#  - for the functions that need only margins, the row and column sums as two
#    vectors (count_tables, sample_tables).
# A data frame given as `x` is refused with a message that shows the two ways
# in, since as.matrix() of a data frame of factors would give characters.
#
# R reads what is R's: the form, the dimnames and names, the levels of the
# mark. Every number goes to the native readers (check_args()), whose rules
# and words are the same for every function and every routine.

# The reading step of every table-in function: the table in any form, its
# marks, the log-odds settings, the direction of a bias and the options,
# checked once. Returns a "quarvel_input":
#   x          the two-way integer table, groups x outcomes, dimnames kept
#              (NULL for margins given as vectors)
#   row_sums, col_sums, dimnames   its margins and names
#   marked     marked units per column (NULL when not needed and not given)
#   mark       the marked units as the printed results name them
#   data.name  the data as the results name them
#   log_odds   the settings, a matrix with one row each and one column per
#              group named after the rows (NULL when not asked for)
#   direction  log-odds per unit of bias, one per group (NULL when not given)
#   options    the options, checked by their rules
# `expr` is the caller's expression for `x` (substitute(x)), `options` a
# named list whose names are those of the native rules ("samples",
# "work_limit", ...), NULL entries being left out. `vectors` says what a
# plain vector `x` is: the row sums, with the column sums in `col_sums`
# ("margins": count_tables, sample_tables), or the group sizes, with the
# column totals in `col_sums` where the function takes them ("sizes": the
# moments); "none" when only tables are taken.
read_input <- function(fun, x, expr = NULL, marked = NULL, log_odds = NULL, direction = NULL,
                       options = list(), need_marked = TRUE, col_sums = NULL,
                       vectors = c("none", "margins", "sizes")) {
  vectors <- match.arg(vectors)
  data_name <- data_name_of(x, expr)
  do.call(check_args, options)
  if (vectors != "none" && !is.data.frame(x) && !is_table_like(x)) {
    a <- if (vectors == "margins") read_margins(x, col_sums) else read_sizes(x, col_sums, marked, log_odds)
    a$data.name <- data_name
    a$options <- options
    return(new_quarvel_input(a))
  }
  a <- read_marked_table(x, marked, fun, need_marked)
  a$row_sums <- as.integer(rowSums(a$x))
  a$col_sums <- as.integer(colSums(a$x))
  a$dimnames <- dimnames(a$x)
  a$data.name <- data_name
  if (!is.null(log_odds)) a$log_odds <- read_log_odds(log_odds, a$x)
  if (!is.null(direction)) a$direction <- read_direction(direction, a$x)
  a$options <- options
  new_quarvel_input(a)
}

# Margins given as two vectors.
read_margins <- function(row_sums, col_sums) {
  if (is.null(col_sums))
    stop("'col_sums' is missing: give the column sums, or a table as 'x'", call. = FALSE)
  m <- check_margins(row_sums, col_sums)
  m$dimnames <- if (!is.null(names(row_sums)) || !is.null(names(col_sums)))
    list(names(row_sums), names(col_sums))
  m
}

# Group sizes as a vector (named ones name the groups), with the column
# totals where the function takes them, the marks (one total, or one per
# column matched to the names of the column totals) and one setting of the
# log-odds (matched to the names of the sizes).
read_sizes <- function(sizes, col_totals, marked, log_odds) {
  if (is.numeric(marked) && !is.matrix(marked) && !is.null(col_totals))
    marked <- match_names(marked, names(col_totals), "marked", "", "col_totals")
  if (is.numeric(log_odds) && !is.matrix(log_odds))
    log_odds <- if (length(log_odds) == 1L) rep(unname(log_odds), length(sizes))
                else match_names(log_odds, names(sizes), "log_odds", "", "x")
  check_args(sizes = sizes, col_totals = col_totals, marked = marked, log_odds = log_odds,
             .labels = c("sizes", "col_totals", "marked", "log_odds"))
  settings <- if (is.matrix(log_odds)) log_odds else matrix(log_odds, nrow = 1L)
  storage.mode(settings) <- "double"
  list(x = NULL, row_sums = stats::setNames(as.integer(sizes), names(sizes)),
       col_sums = if (!is.null(col_totals)) stats::setNames(as.integer(col_totals), names(col_totals)),
       marked = as.integer(marked), log_odds = settings)
}

new_quarvel_input <- function(a) structure(a, class = "quarvel_input")

# The marked table of a call: the two-way integer matrix `x` (dimnames kept),
# the marked units per column `marked` (NULL when `need_marked` is FALSE and
# none were given), and a label of the marked units for the printed results.
# Levels without units are said in a message in every form: they take no
# part in any answer, and a test drops them with their log-odds.
read_marked_table <- function(x, marked = NULL, fun, need_marked = TRUE) {
  if (is.data.frame(x))
    stop(sprintf(paste0("'x' is a data frame: give a table of counts, e.g. %s(xtabs(~ group + outcome",
                        " + mark, data), ...), or a formula, e.g. %s(outcome ~ group | mark, data = d)"),
                 fun, fun), call. = FALSE)
  form <- input_form(x)
  d <- dim(x)
  if (length(d) == 3L && (is.table(x) || is.array(x))) {
    a <- read_three_way(x, marked)
    say_unused_levels(a$x, fun)
    return(a)
  }
  x <- as_count_table(x)
  say_unused_levels(x, fun)
  if (is.null(marked)) {
    if (!need_marked) return(list(x = x, marked = NULL, mark = NULL))
    stop(if (form == "formula")
           "the formula has no mark: write outcome ~ group | mark, or cbind(marked, unmarked) ~ group + outcome"
         else "'marked' is missing: give the marked units of each column of 'x', or a three-way table group x outcome x mark",
         call. = FALSE)
  }
  if (is.character(marked))
    stop("'marked' names a level of the mark only when 'x' is a three-way table group x outcome x mark",
         call. = FALSE)
  marked <- match_names(marked, colnames(x), "marked", "column", "x")
  check_args(col_totals = colSums(x), marked = marked, .labels = c("x", "marked"))
  marked <- as.integer(marked)
  list(x = x, marked = marked, mark = sprintf("%s per column", format_margin(marked)))
}

# How the user gave the table: "formula" (outcome ~ group | mark), "cbind"
# (cbind(marked, unmarked) ~ group + outcome) or "table"; errors speak of
# what the user wrote.
input_form <- function(x) {
  form <- attr(x, "form")
  if (is.null(form)) "table" else form
}

# Rows and columns of the two-way table without units, by name, in a
# message: "dropped" for a test, no part in any other answer.
say_unused_levels <- function(x, fun) {
  empty <- function(sums, names, dim_name, what) {
    i <- which(sums == 0)
    if (!length(i)) return(NULL)
    label <- if (is.null(names)) paste(what, i) else paste0("\"", names[i], "\"")
    if (!is.null(dim_name) && !is.na(dim_name) && nzchar(dim_name))
      sprintf("%s %s", dim_name, paste(label, collapse = ", "))
    else paste(label, collapse = ", ")
  }
  dn <- names(dimnames(x))
  found <- c(empty(rowSums(x), rownames(x), dn[1], "row"), empty(colSums(x), colnames(x), dn[2], "column"))
  if (length(found) && (nrow(x) > 1L || ncol(x) > 1L))
    message(sprintf("%s: no units in %s; dropped (they take no part in the answer)", fun,
                    paste(found, collapse = " and ")))
  invisible(found)
}

# group x outcome x mark: the two-way table is the sum over the mark, and the
# marked units of each outcome are the marked layer's column sums.
read_three_way <- function(x, marked) {
  d <- dim(x)
  form <- input_form(x)
  mark_name <- names(dimnames(x))[3]
  if (is.null(mark_name) || is.na(mark_name) || !nzchar(mark_name)) mark_name <- "mark"
  if (d[3] != 2L)
    stop(if (form == "table")
           sprintf("the mark (the third dimension of 'x', '%s') must have two levels, not %d",
                   mark_name, d[3])
         else sprintf("the mark '%s' of the formula must have two levels, not %d", mark_name, d[3]),
         call. = FALSE)
  levels <- dimnames(x)[[3]]
  if (is.null(levels)) levels <- c("1", "2")
  # a logical or numeric mark is named by its value: marked = TRUE, marked = 1
  if ((is.logical(marked) || is.numeric(marked)) && length(marked) == 1L && !is.na(marked) &&
      as.character(marked) %in% levels)
    marked <- as.character(marked)
  if (is.null(marked)) layer <- 2L
  else {
    if (!is.character(marked) || length(marked) != 1L || !(marked %in% levels)) {
      one_of <- paste0("\"", levels, "\"", collapse = ", ")
      stop(switch(form,
        cbind = sprintf("'marked' must name a column of %s (one of %s)", mark_name, one_of),
        formula = sprintf("'marked' must name a level of the mark '%s' (one of %s)", mark_name, one_of),
        sprintf("'marked' must name a level of '%s' when 'x' is a three-way table (one of %s)",
                mark_name, one_of)), call. = FALSE)
    }
    layer <- match(marked, levels)
  }
  # the layers side by side: one groups x (outcomes x 2) matrix to the table's rule
  counts <- array(unclass(x), d)
  check_args(table = matrix(counts, d[1]), .labels = "x")
  storage.mode(counts) <- "integer"
  two_way <- counts[, , 1L] + counts[, , 2L]
  dim(two_way) <- d[1:2]
  dimnames(two_way) <- dimnames(x)[1:2]
  layer_counts <- counts[, , layer]
  dim(layer_counts) <- d[1:2]
  list(x = two_way, marked = as.integer(colSums(layer_counts)),
       mark = if (form == "cbind") levels[layer] else sprintf("%s = %s", mark_name, levels[layer]))
}

# A vector matched to the names of the table's rows or columns (`what`: "row"
# or "column"; "" for the names of a plain vector) when both are named; a
# difference in the names is an error that shows both, because using such a
# vector by position silently tests another hypothesis.
match_names <- function(v, table_names, arg, what, table_arg) {
  if (is.null(names(v)) || is.null(table_names) || is.matrix(v)) return(v)
  if (length(v) != length(table_names) || !setequal(names(v), table_names) || anyDuplicated(names(v)))
    stop(sprintf("the names of '%s' (%s) must be the %snames of '%s' (%s)", arg,
                 paste(names(v), collapse = ", "), if (nzchar(what)) paste0(what, " ") else "",
                 table_arg, paste(table_names, collapse = ", ")),
         call. = FALSE)
  v[table_names]
}

# Log-odds for the rows of `x`: a single number is recycled (0, the default,
# is no bias: Fisher's test), a named vector is matched to the row names, a
# matrix holds one setting per row (its column names matched likewise).
read_log_odds <- function(log_odds, x, arg = "log_odds") {
  groups <- nrow(x)
  if (is.numeric(log_odds) && !is.factor(log_odds) && !is.matrix(log_odds) && length(log_odds) == 1L)
    log_odds <- rep(log_odds, groups)
  if (is.matrix(log_odds) && !is.null(colnames(log_odds)) && !is.null(rownames(x)) &&
      ncol(log_odds) == groups) {
    if (!setequal(colnames(log_odds), rownames(x)))
      stop(sprintf("the column names of '%s' (%s) must be the row names of 'x' (%s)", arg,
                   paste(colnames(log_odds), collapse = ", "), paste(rownames(x), collapse = ", ")),
           call. = FALSE)
    log_odds <- log_odds[, rownames(x), drop = FALSE]
  } else if (is.numeric(log_odds)) {
    log_odds <- match_names(log_odds, rownames(x), arg, "row", "x")
  }
  check_args(sizes = integer(groups), log_odds = log_odds, .labels = c("x", arg))
  settings <- if (is.matrix(log_odds)) log_odds else matrix(log_odds, nrow = 1L)
  storage.mode(settings) <- "double"
  dimnames(settings) <- list(rownames(settings), rownames(x))
  settings
}

# The one setting of the log-odds that a function other than
# table_probability and sensitivity takes, unnamed; `hint` says where
# several go.
one_setting <- function(settings, hint = NULL) {
  if (nrow(settings) != 1L)
    stop(paste0("'log_odds' must be one setting (one value per group)", if (!is.null(hint)) "; ", hint),
         call. = FALSE)
  unname(settings[1, ])
}

# A `direction` of bias, one entry per group (named ones matched to the row
# names of `x`).
read_direction <- function(direction, x) {
  if (is.numeric(direction) && !is.matrix(direction))
    direction <- match_names(direction, rownames(x), "direction", "row", "x")
  check_args(sizes = integer(nrow(x)), direction = direction, .labels = c("x", "direction"))
  as.double(direction)
}

# One value of a set of choices, partial matching as match.arg does, with an
# error that names the argument.
choose_one <- function(value, choices, arg) {
  if (identical(value, choices)) return(choices[1L])
  i <- if (is.character(value) && length(value) == 1L && !is.na(value)) pmatch(value, choices) else NA
  if (is.na(i))
    stop(sprintf("'%s' must be one of %s", arg, paste0("\"", choices, "\"", collapse = ", ")),
         call. = FALSE)
  choices[i]
}

# The `...` of a method whose every argument is named: anything left in it is
# a mistake (a misspelt or foreign argument such as alternative = "greater")
# and stops the call, as the help pages say.
no_other_arguments <- function(fun, ...) {
  n <- ...length()
  if (n == 0L) return(invisible())
  nm <- ...names()
  if (is.null(nm)) nm <- rep("", n)
  named <- nm[!is.na(nm) & nzchar(nm)]
  unnamed <- n - length(named)
  stop(sprintf("%s(): unknown argument%s %s", fun, if (n > 1L) "s" else "",
               paste(c(if (length(named)) paste0("'", named, "'"),
                       if (unnamed) sprintf("(%d unnamed)", unnamed)), collapse = ", ")),
       call. = FALSE)
}

# A one-way table (margin.table(x, 1)) is a vector of margins, not a table:
# the margin-only generics hand it on as a named vector before dispatching.
is_one_way <- function(x) is.table(x) && length(dim(x)) == 1L

one_way_as_vector <- function(x) stats::setNames(as.vector(x), names(x))

# The formula methods, on `data` as model.frame reads it (`subset`,
# `na.action`, `weights` looked up in `data`); `call` is the method's
# match.call(), evaluated in `env`. Two shapes:
#  - `outcome ~ group | mark` (or `outcome ~ group` for the margins alone),
#    one row per unit, or one per cell with its count in `weights`;
#  - `cbind(marked, unmarked) ~ group + outcome`, as glm takes binomial
#    counts: each row holds its marked and unmarked units.
# Both give the group x outcome (x mark) table with every level of the
# factors, as xtabs does, so that a table and a formula on the same data
# take the same log-odds; rows dropped for missing values are counted in a
# message.
table_from_formula <- function(call, env) {
  formula <- eval(call$formula, env)
  fun <- sub("\\.formula$", "", deparse1(call[[1L]]))
  if (!inherits(formula, "formula") || length(formula) != 3L)
    stop("'formula' must be outcome ~ group | mark, or cbind(marked, unmarked) ~ group + outcome",
         call. = FALSE)
  lhs <- formula[[2L]]
  rhs <- formula[[3L]]
  is_cbind <- is.call(lhs) && identical(lhs[[1L]], as.name("cbind"))
  split_plus <- function(t) if (is.call(t) && identical(t[[1L]], as.name("+")))
    c(split_plus(t[[2L]]), list(t[[3L]])) else list(t)
  if (is_cbind) {
    terms <- split_plus(rhs)
    if (length(lhs) != 3L || length(terms) != 2L)
      stop("'formula' must be cbind(marked, unmarked) ~ group + outcome: two counts on the left, two variables on the right",
           call. = FALSE)
    if (!is.null(call$weights))
      stop("'weights' go with outcome ~ group | mark; cbind(marked, unmarked) holds the counts itself",
           call. = FALSE)
    counts <- list(lhs[[2L]], lhs[[3L]])
  } else {
    mark <- NULL
    if (is.call(rhs) && identical(rhs[[1L]], as.name("|"))) {
      mark <- rhs[[3L]]
      rhs <- rhs[[2L]]
    }
    terms <- c(list(rhs, lhs), if (!is.null(mark)) list(mark))
    if (any(vapply(terms, function(t) is.call(t) && identical(t[[1L]], as.name("+")), TRUE)))
      stop("'formula' must be outcome ~ group | mark with one variable on each side, or cbind(marked, unmarked) ~ group + outcome",
           call. = FALSE)
  }
  mf <- call[c(1L, match(c("data", "subset", "weights", "na.action"), names(call), 0L))]
  mf[[1L]] <- quote(stats::model.frame)
  # the counts stay whole on the left (cbind), where `-` is arithmetic
  mf$formula <- stats::as.formula(
    as.call(c(list(as.name("~")), if (is_cbind) list(lhs),
              list(Reduce(function(a, b) call("+", a, b), terms)))),
    env = environment(formula))
  check_formula_variables(all.vars(mf$formula), if (!is.null(call$data)) eval(call$data, env),
                          environment(formula))
  frame <- eval(mf, env)
  dropped <- attr(frame, "na.action")
  if (length(dropped))
    message(sprintf("%s: %d row%s with missing values dropped", fun, length(dropped),
                    if (length(dropped) == 1L) "" else "s"))
  as_factor <- function(v) if (is.factor(v)) v else if (is.logical(v)) factor(v, c(FALSE, TRUE)) else factor(v)
  by <- lapply(terms, function(t) as_factor(frame[[deparse1(t)]]))
  names(by) <- vapply(terms, deparse1, "")
  sum_by <- function(w) {
    s <- tapply(as.double(w), by, sum, default = 0)
    s[is.na(s)] <- 0
    s
  }
  if (is_cbind) {
    labels <- vapply(counts, deparse1, "")
    both <- stats::model.response(frame)
    n <- lapply(1:2, function(i) check_counts(as.vector(both[, i]), labels[i]))
    tabs <- lapply(n, sum_by)
    # the unmarked units first, so that the marked ones are the second level
    x <- array(c(tabs[[2L]], tabs[[1L]]), c(dim(tabs[[1L]]), 2L),
               dimnames = c(dimnames(tabs[[1L]]), list(c(labels[2L], labels[1L]))))
    names(dimnames(x))[3L] <- deparse1(lhs)
    x <- as.table(x)
  } else {
    w <- stats::model.weights(frame)
    w <- if (is.null(w)) rep(1L, nrow(frame)) else check_counts(w, "weights")
    x <- as.table(sum_by(w))
  }
  data_name <- deparse1(formula)
  if (!is.null(call$data)) data_name <- paste(data_name, "in", deparse1(call$data))
  attr(x, "data.name") <- data_name
  attr(x, "form") <- if (is_cbind) "cbind" else "formula"
  x
}

# Every variable of the formula must be in `data` or where the formula was
# made; model.frame's own "object 'v' not found" names no argument.
check_formula_variables <- function(vars, data, env) {
  absent <- vars[!vapply(vars, function(v) (!is.null(data) && v %in% names(data)) ||
                                           exists(v, envir = env), TRUE)]
  if (length(absent))
    stop(sprintf("the variable%s %s of 'formula' %s not in 'data'", if (length(absent) > 1L) "s" else "",
                 paste0("'", absent, "'", collapse = ", "), if (length(absent) > 1L) "are" else "is"),
         call. = FALSE)
  invisible(vars)
}

# The name a result gives its data: the formula's, or the caller's expression.
data_name_of <- function(x, expr) {
  nm <- attr(x, "data.name")
  if (is.null(nm)) deparse1(expr) else nm
}

# Argument generators of the fuzz harness: one recipe per registered routine,
# a "world" of consistent valid values, and pools of hostile values.
#
# A recipe says what a valid call looks like: the shape of the table behind it
# (rows x cols; NA draws a random shape, a vector draws from its entries) and, for arguments whose meaning is
# not fixed by their name, a function that builds them from the world. Every
# other argument is looked up by its name in the world (n1.., N, log_odds, m,
# scale, x11.., c1.., m1.., row_sums, col_sums, num_samples, reserved, n, k).
# Routines registered without a recipe make the harness stop: whoever adds a
# routine adds its line here.

recipe <- function(rows, cols = 1, build = NULL, big = FALSE, check = check_finite) {
  list(rows = rows, cols = cols, build = build, big = big, check = check)
}

# The exact network's memory budget: the package's (NULL), one a small
# network outgrows, or plenty.
memory_limit <- function() sample(list(NULL, 2^16, 2^30), 1)[[1]]

# The tests' tables: mostly two to five groups and outcomes, where the
# network runs, now and then one of either, which the closed forms answer.
test_extent <- c(1, 2, 2, 3, 3, 4, 4, 5, 5)

check_finite <- function(value) {
  nums <- unlist(value, use.names = FALSE)
  if (!is.numeric(nums)) return(NULL)
  if (anyNA(nums)) return("NaN or NA from valid arguments")
  if (any(is.infinite(nums))) return("Inf from valid arguments whose value lies in the double range")
  NULL
}

word <- c("two", "three", "four", "five")
by_name <- function(r, c) paste0(word[r - 1], "_by_", word[c - 1])

fuzz_recipes <- c(
  list(estimate_tables_good_cpp = recipe(NA, NA),
       sample_sis_good_tables = recipe(NA, NA),
       sample_sis_one_table = recipe(NA, NA),
       choose_C = recipe(1, 1)),
  setNames(lapply(2:5, function(k) recipe(k)), paste0("denominator_", word[1:4], "_treatment")),
  setNames(lapply(list(c(2, 2), c(2, 3), c(2, 4), c(2, 5), c(3, 2), c(3, 3), c(3, 4), c(3, 5),
                       c(4, 2), c(4, 3), c(5, 2)), function(d) recipe(d[1], d[2])),
           paste0("d_numerator_", c(by_name(2, 2:5), by_name(3, 2:5), by_name(4, 2:3), by_name(5, 2)))),
  setNames(lapply(2:4, function(k) recipe(k)), paste0("zu_moments_", word[1:3], "_treatment_log")),
  setNames(lapply(list(c(2, 2), c(2, 3), c(2, 4), c(2, 5), c(3, 2), c(3, 3), c(4, 2)),
                  function(d) recipe(d[1], d[2])),
           paste0("zr_moments_", c(by_name(2, 2:5), by_name(3, 2:3), by_name(4, 2)))),
  setNames(lapply(2:4, function(k) recipe(k)), paste0("zu_moments_", word[1:3], "_treatment"))
)

# Routines added after the first 32: their arguments do not follow the names
# above (marked is one count for some, one per column for others), so their
# recipes build them. The log-scale ones take big worlds as well: they must stay
# finite where the linear ones overflow.
check_exact_test <- function(value) {
  if (isFALSE(value$completed)) return(NULL)
  if (!is.finite(value$p_value) || value$p_value < 0 || value$p_value > 1 + 1e-9)
    return(sprintf("p-value %s from valid arguments", format(value$p_value)))
  check_finite(value)
}
# log sums of weights are -Inf when empty (no hit, or no miss)
check_montecarlo <- function(value) {
  if (!is.finite(value$p_value) || value$p_value < 0 || value$p_value > 1 + 1e-12)
    return(sprintf("p-value %s from valid arguments", format(value$p_value)))
  if (anyNA(value$log_sums) || any(value$log_sums == Inf)) return("NaN or +Inf log sum of weights")
  check_finite(value[setdiff(names(value), "log_sums")])
}
fuzz_recipes <- c(fuzz_recipes, list(
  log_normalizing_constant = recipe(NA, 1, big = TRUE, build = function(w)
    list(sizes = w$row_sums, marked = w$m, log_odds = w$log_odds)),
  log_table_numerator = recipe(NA, NA, big = TRUE, build = function(w)
    list(table = w$table, marked = w$col_marked, log_odds = w$log_odds)),
  marked_count_moments = recipe(NA, 1, big = TRUE, build = function(w)
    list(sizes = w$row_sums, marked = w$m, log_odds = w$log_odds)),
  cell_moments = recipe(NA, NA, big = TRUE, build = function(w)
    list(sizes = w$row_sums, col_totals = w$col_sums, marked = w$col_marked, log_odds = w$log_odds)),
  sample_log_weights = recipe(NA, NA, build = function(w)
    list(row_sums = w$row_sums, col_sums = w$col_sums, num_samples = w$num_samples)),
  exact_bias_test = recipe(test_extent, test_extent, check = check_exact_test, build = function(w)
    list(table = w$table, marked = w$col_marked, log_odds = w$log_odds,
         work_limit = sample(c(1e3, 1e5, 1e6), 1), memory_limit = memory_limit())),
  predict_exact_work = recipe(test_extent, test_extent, check = function(value) {
    nums <- unlist(value, use.names = FALSE)
    if (anyNA(nums) || any(nums < 0)) "NA or a negative prediction from valid arguments"
  }, build = function(w)
    list(table = w$table, marked = w$col_marked, log_odds = w$log_odds,
         work_limit = sample(list(NULL, 1e3, 1e6), 1)[[1]])),
  log_table_probability = recipe(NA, NA, big = TRUE, build = function(w)
    list(table = w$table, marked = w$col_marked, log_odds = w$log_odds)),
  montecarlo_bias_test = recipe(test_extent, test_extent, check = check_montecarlo, build = function(w)
    list(table = w$table, marked = w$col_marked, log_odds = w$log_odds,
         samples = sample(c(1, 10, 200), 1), work_limit = sample(c(0, 1e4, 1e6), 1),
         memory_limit = memory_limit())),

  sample_weighted_tables = recipe(NA, NA, build = function(w)
    list(row_sums = w$row_sums, col_sums = w$col_sums, num_samples = w$num_samples,
         marked = w$col_marked, log_odds = w$log_odds, keep_tables = TRUE)),
  sample_column_tables = recipe(NA, NA, build = function(w)
    list(row_sums = w$row_sums, col_sums = w$col_sums, num_samples = w$num_samples,
         keep_tables = sample(c(TRUE, FALSE), 1))),
  count_tables_exact_r = recipe(NA, NA, build = function(w)
    list(row_sums = w$row_sums, col_sums = w$col_sums, work_limit = sample(c(1e3, 1e6), 1))),
  # the interrupt check itself, with nothing pending
  check_interrupt_r = recipe(NA, NA, check = function(value) NULL, build = function(w) list()),
  tie_relative_error = recipe(NA, NA, build = function(w) list()),
  # the test hook, its poll limit disarmed: an armed one would only stop later
  # calls with an error
  test_hook = recipe(NA, NA, check = function(value) NULL, build = function(w)
    list(what = sample(c("poll_limit", "sampler_digits"), 1), value = 0)),
  tail_pilot = recipe(NA, NA, build = function(w)
    list(table = w$table, marked = w$col_marked, log_odds = w$log_odds,
         samples = sample(c(2, 10, 200), 1))),
  # the proposals centred on the independence table, which any table's
  # margins give
  tail_draws = recipe(NA, NA, check = check_montecarlo, build = function(w) {
    n <- sum(w$table)
    centre <- if (n > 0) outer(rowSums(w$table), colSums(w$table)) / n else 0 * w$table
    list(table = w$table, marked = w$col_marked, log_odds = w$log_odds,
         mean_table = as.double(centre), tilts = c(0.5, 0.2), shares = c(0.2, 0.5, 0.3),
         samples = sample(c(1, 10, 200), 1))
  }),
  # the front end's reading step: a valid call returns NULL, a hostile one
  # stops with a message naming the argument
  check_arguments = recipe(NA, NA, check = function(value)
    if (!is.null(value)) "a value from the argument check", build = function(w) {
    values <- list(table = w$table, marked = w$col_marked, log_odds = w$log_odds,
                   row_sums = w$row_sums, col_sums = w$col_sums,
                   samples = w$num_samples, work_limit = 1e6, conf.level = 0.95,
                   draws = as.double(c(w$num_samples, 16, dim(w$table))))
    # a direction needs two groups to differ between
    if (nrow(w$table) > 1L) values$direction <- c(1, rep(0, nrow(w$table) - 1L))
    list(values = values, labels = NULL)
  })
))

# Calls that once failed, run as the first calls of their routine in every
# fuzz run (call i of a routine is its i-th fixed case while there is one), so
# that a short run keeps them. Each says whether its arguments are valid: a
# valid one must give a finite result or a clear error.
valid <- function(...) list(args = list(...), valid = TRUE)
hostile <- function(...) list(args = list(...), valid = FALSE)
fixed_cases <- list(
  # groups * groups overflowed int: a segfault
  marked_count_moments = list(
    valid(sizes = rep(1L, 65536), marked = 1L, log_odds = rep(0, 65536)),
    # a covariance loop that never polled: 55 s under a 2 s limit
    valid(sizes = c(308522757, 583958103, 300701331), marked = 460653851, log_odds = c(1e5, 0, 1)),
    # means far below the others came back as 0
    valid(sizes = c(449, 351, 200), marked = 1, log_odds = c(30, -30, 0))),
  cell_moments = list(
    valid(sizes = rep(1L, 65536), col_totals = 65536L, marked = 1L, log_odds = rep(0, 65536))),
  # NaN from a tilt solved to 1e-4 only
  log_normalizing_constant = list(
    valid(sizes = c(1646118995, 208084141), marked = 597883832, log_odds = c(2000, 0)),
    valid(sizes = c(6e6, 4e6), marked = 5e6, log_odds = c(1e6, 0)),
    valid(sizes = c(10, 10), marked = 5, log_odds = c(1e14, 0)),
    valid(sizes = c(10, 10), marked = 0, log_odds = c(1.7e308, -1.7e308))),
  # Rcpp's "Not compatible with requested type" named no argument
  sample_log_weights = list(
    hostile(row_sums = "a", col_sums = 1L, num_samples = 2L),
    hostile(row_sums = 1L, col_sums = 1L, num_samples = c(1, 2))),
  # a billion tables were drawn before memory was checked
  sample_sis_good_tables = list(
    valid(row_sums = c(4L, 4L, 2L, 2L), col_sums = c(6L, 2L, 4L), num_samples = 1e7, reserved = -7L))
)

# A consistent valid world: a table of small counts with its margins, marked
# units per column, log-odds (sometimes all equal, sometimes differing by
# 1e-15, so both the closed forms and the sums are reached) and a scale.
# Valid worlds keep N <= 170 unless the recipe asks for big ones, so every true
# value lies well inside the double range and a non-finite result is a fault.
make_world <- function(sp) {
  rows <- draw_extent(sp$rows)
  cols <- draw_extent(sp$cols)
  k <- if (sp$big && runif(1) < 0.3) sample(c(20, 60, 150, 400), 1)
       else sample(c(1, 2, 3, 5, 8), 1, prob = c(0.2, 0.25, 0.25, 0.2, 0.1))
  tab <- matrix(sample.int(k + 1, rows * cols, replace = TRUE) - 1L, rows, cols)
  while (sum(tab) < 2) { at <- sample.int(length(tab), 1); tab[at] <- tab[at] + 1L }
  storage.mode(tab) <- "integer"
  marked <- vapply(colSums(tab), function(cj) rbinom(1, cj, runif(1)), 0)
  lo <- switch(sample(4, 1, prob = c(0.55, 0.2, 0.1, 0.15)),
               round(rnorm(rows, sd = 1.2), 3),
               rep(round(rnorm(1), 2), rows),
               rep(0.5, rows) + c(1e-15, rep(0, rows - 1)),
               runif(rows, -4, 4))
  if (runif(1) < 0.7) lo[rows] <- 0
  w <- list(table = tab, N = sum(tab), log_odds = lo,
            scale = if (runif(1) < 0.8) 1 else round(runif(1, 0.5, 3), 2),
            row_sums = as.integer(rowSums(tab)), col_sums = as.integer(colSums(tab)),
            col_marked = as.integer(marked), m = sum(marked),
            num_samples = sample(2:25, 1), reserved = sample(c(0L, 1L, -7L), 1),
            n = n <- sample(0:150, 1), k = sample(0:n, 1))
  for (i in seq_len(rows)) w[[paste0("n", i)]] <- w$row_sums[i]
  for (j in seq_len(cols)) {
    w[[paste0("c", j)]] <- w$col_sums[j]
    w[[paste0("m", j)]] <- w$col_marked[j]
    for (i in seq_len(rows)) w[[paste0("x", i, j)]] <- tab[i, j]
  }
  w
}

# A recipe's extent: fixed, NA for any of 1 to 5, or a vector to draw from.
draw_extent <- function(x) {
  if (length(x) > 1) sample(x, 1) else if (is.na(x)) sample(1:5, 1) else x
}

valid_args <- function(sp, formals_names, w) {
  if (!is.null(sp$build)) return(sp$build(w))
  missing <- setdiff(formals_names, names(w))
  if (length(missing)) stop("fuzz: no valid value for argument(s) ", paste(missing, collapse = ", "),
                            "; give the routine's recipe a build function", call. = FALSE)
  w[formals_names]
}

# --- hostile values -------------------------------------------------------

pick <- function(x) x[[sample.int(length(x), 1)]]

wrong_type <- function(v) pick(list(
  NULL, "a", character(0), list(v), list(), 1i, as.raw(3), integer(0), numeric(0),
  c(v, v), function(x) x, globalenv(), factor("f")))

hostile_scalar <- function(v) {
  v <- suppressWarnings(as.numeric(v)[1])
  if (is.na(v)) v <- 1
  pick(list(NA, NA_integer_, NaN, Inf, -Inf, 2147483647, -2147483647, 2147483648,
            1e300, -1e300, 0.5, v + 0.7, -0.5, TRUE, FALSE, 0, -1, v + 1, v - 1, 2 * v,
            v + sample(1:50, 1), 171, 1000, 1e5, 1e9, -0, 5e-324, -v))
}

hostile_log_odds <- function(v) {
  len <- sample(0:6, 1)
  entries <- c(NaN, NA, Inf, -Inf, 700, -700, 745, -745, 1e-15, 0, 1e300, -1e300, 2, -3)
  x <- switch(sample(4, 1),
              sample(entries, len, replace = TRUE),
              round(rnorm(len, sd = 5), 2),
              { y <- v; y[sample.int(length(y), 1)] <- pick(entries); y },
              { y <- c(v, v)[seq_len(len)]; y[is.na(y)] <- 0; y })
  if (runif(1) < 0.1) x <- as.integer(ifelse(is.finite(x), pmax(pmin(x, 9), -9), NA))
  if (runif(1) < 0.05) x <- x > 0
  x
}

hostile_margins <- function(v) {
  v <- as.numeric(v)
  len <- max(1, length(v))
  at <- sample.int(len, 1)
  put <- function(value) { y <- if (length(v)) v else 0; y[at] <- value; y }
  pick(list(numeric(0), integer(0), put(-1), put(-2147483647), put(NA), put(1e9), put(2147483647),
            put(2147483648), put(v[at] + 1), put(v[at] + 0.5), put(NaN), put(Inf), sum(v), c(5),
            rep(1, 1000), c(1000), -v, v * 1e4, c(v, 0), c(v, 3), rev(v), rep(0, len)))
}

hostile_table <- function(v) {
  r <- nrow(v); cc <- ncol(v)
  put <- function(value) { y <- v; y[sample.int(length(y), 1)] <- value; y }
  pick(list(matrix(integer(0), 0, 0), matrix(integer(0), 2, 0), put(-1L), put(NA), put(1e9),
            put(2147483647), put(0.5), put(NaN), put(Inf), matrix(5L), matrix(1L, 1, 1000),
            matrix(1L, 1000, 1), matrix(1L, 6, 2), matrix(1L, 2, 6), matrix(0L, r, cc),
            as.vector(v), t(v), v * 1000L, matrix(as.character(v), r, cc),
            array(1L, c(2, 2, 2))))
}

# Samplers see their two margins together: 1 x 1, 1 x 1000, unequal totals.
hostile_margin_pair <- function() pick(list(
  list(5L, 5L), list(1000L, rep(1L, 1000)), list(rep(1L, 1000), 1000L), list(integer(0), integer(0)),
  list(c(2L, 1L), integer(0)), list(integer(0), 3L), list(c(3L, 3L), c(2L, 2L)), list(c(2L, 2L), c(3L, 3L)),
  list(0L, 2L), list(c(1L, -1L), c(0L, 0L)), list(c(100L, 100L), c(100L, 100L)),
  list(rep(200L, 5), rep(200L, 5)), list(c(2L, NA), c(1L, 1L))))

role <- function(name) {
  if (name %in% c("log_odds")) "log_odds"
  else if (name %in% c("table")) "table"
  else if (name %in% c("row_sums", "col_sums", "sizes", "col_totals", "marked", "marked_by_column")) "margins"
  else if (name == "samples") "samples"
  else if (name == "values") "values"
  else "scalar"
}

hostile_value <- function(name, v) {
  if (runif(1) < 0.15) return(wrong_type(v))
  switch(role(name),
         log_odds = hostile_log_odds(as.numeric(v)),
         table = if (is.matrix(v)) hostile_table(v) else hostile_margins(v),
         margins = if (length(v) > 1 || name != "marked") hostile_margins(v) else hostile_scalar(v),
         samples = pick(list(0, 1, 2.5, 1e7, 1e12, 1e13, -1, NA, Inf)),
         # a named list of arguments (the front end's check): hostile inside
         values = if (!is.list(v) || !length(v)) wrong_type(v) else {
           for (a in sample(names(v), min(length(v), sample(1:3, 1)))) {
             h <- hostile_value(a, v[[a]])
             if (is.null(h)) v[a] <- list(NULL) else v[[a]] <- h
           }
           if (runif(1) < 0.1) names(v)[sample.int(length(v), 1)] <- pick(list("", NA, "other"))
           v
         },
         scalar = if (name == "num_samples" && runif(1) < 0.3)
                    pick(list(0, 1, 1e5, 1e7, 1e8, 2147483647, -1, -2147483647))
                  else hostile_scalar(v))
}

# The seed of call i of a routine: reproducible without running the calls
# before it, and independent of how the calls are cut into batches.
call_seed <- function(seed, routine, i) {
  h <- sum(utf8ToInt(routine) * seq_len(nchar(routine))) %% 100003
  as.integer((seed * 7919 + h * 104729 + i) %% 2147483647)
}

# One call: its arguments, and whether they are valid (then the result is
# judged). About a third of the calls are valid, so deep code is reached; the
# others replace one to three arguments (both margins of a sampler at times)
# by hostile values.
make_call <- function(routine, formals_names, seed, i) {
  fixed <- fixed_cases[[routine]]
  if (i <= length(fixed)) return(fixed[[i]])
  set.seed(call_seed(seed, routine, i))
  if (routine %in% names(front_functions)) return(make_front_call(routine))
  sp <- fuzz_recipes[[routine]]
  args <- valid_args(sp, formals_names, make_world(sp))
  if (runif(1) < 0.3) return(list(args = args, valid = TRUE))
  if (all(c("row_sums", "col_sums") %in% names(args)) && runif(1) < 0.25) {
    args[c("row_sums", "col_sums")] <- hostile_margin_pair()
  } else {
    for (a in sample(names(args), min(length(args), sample(1:3, 1, prob = c(0.6, 0.25, 0.15))))) {
      h <- hostile_value(a, args[[a]])
      if (is.null(h)) args[a] <- list(NULL) else args[[a]] <- h
    }
  }
  list(args = args, valid = FALSE)
}

# The routines registered first, whose conversions are fixed.
n_original_routines <- 32L

# Every registered .Call routine with its argument names, which come from the
# R wrapper that calls it (the generated one, or the recipe's build function).
registered_routines <- function() {
  routines <- getDLLRegisteredRoutines("quarvel")$.Call
  ns <- asNamespace("quarvel")
  wrappers <- list()
  for (f in ls(ns, all.names = TRUE)) {
    fun <- get(f, ns)
    if (!is.function(fun)) next
    hit <- regmatches(paste(deparse(body(fun)), collapse = " "),
                      gregexpr("`?_quarvel_[A-Za-z0-9_.]+", paste(deparse(body(fun)), collapse = " ")))[[1]]
    for (h in sub("^`", "", hit)) if (is.null(wrappers[[h]])) wrappers[[h]] <- names(formals(fun))
  }
  native <- lapply(setNames(names(routines), sub("^_quarvel_", "", names(routines))), function(r) {
    list(symbol = routines[[r]], n_args = routines[[r]]$numParameters, arg_names = wrappers[[r]])
  })
  c(native, lapply(front_functions, function(f) list(fun = f, arg_names = NULL)))
}

check_recipes <- function(routines) {
  routines <- routines[!names(routines) %in% names(front_functions)]
  missing <- setdiff(names(routines), names(fuzz_recipes))
  if (length(missing))
    stop("fuzz: no argument generator for the registered routine(s) ", paste(missing, collapse = ", "),
         ": add a recipe to tests/fuzz/generators.R", call. = FALSE)
  for (r in names(routines)) {
    a <- routines[[r]]
    if (is.null(fuzz_recipes[[r]]$build) && length(a$arg_names) != a$n_args)
      stop("fuzz: routine ", r, " takes ", a$n_args, " arguments but its wrapper names ",
           length(a$arg_names), ": give its recipe a build function", call. = FALSE)
  }
  invisible(TRUE)
}

# --- the front end ----------------------------------------------------------

# The exported functions, called as a user calls them: the table in each of
# its forms (matrix, table, three-way table, formula on a data frame of units
# or of counts, named margins and log-odds), valid or with one to three
# arguments or options made hostile; now and then with `workers`, or under
# the library's poll limit, which stops the call at its k-th interrupt check
# as an interrupt would. The calls of a worker run one after another in one
# session, and after each the worker checks that the session is as a fresh
# one (front_state()): a call after an interrupted or failed one must behave
# as the first call of a session.
front_functions <- c(front_bias_test = "bias_test", front_sensitivity = "sensitivity",
                     front_table_probability = "table_probability",
                     front_count_tables = "count_tables", front_sample_tables = "sample_tables",
                     front_log_normalizing_constant = "log_normalizing_constant",
                     front_log_table_numerator = "log_table_numerator",
                     front_marked_count_moments = "marked_count_moments",
                     front_cell_moments = "cell_moments")

# The table of a world in one of the forms the table-in functions take, with
# the `marked` that goes with that form.
front_table <- function(w, form) {
  tab <- w$table
  r <- nrow(tab); k <- ncol(tab)
  dimnames(tab) <- list(group = paste0("g", seq_len(r)), outcome = paste0("o", seq_len(k)))
  marked <- stats::setNames(w$col_marked, colnames(tab))
  # the marked layer: each column's marks spread over its rows
  hit <- tab * 0L
  for (j in seq_len(k)) {
    left <- marked[j]
    for (i in seq_len(r)) { hit[i, j] <- min(left, tab[i, j]); left <- left - hit[i, j] }
  }
  three <- array(c(tab - hit, hit), c(r, k, 2),
                 dimnames = c(dimnames(tab), list(mark = c("no", "yes"))))
  switch(form,
         matrix = list(x = unname(unclass(tab)), marked = unname(marked)),
         named = list(x = unclass(tab), marked = rev(marked)),
         table = list(x = as.table(tab), marked = marked),
         three_way = list(x = as.table(three), marked = NULL),
         formula = {
           d <- as.data.frame(as.table(three), responseName = "n")
           d$mark <- if (runif(1) < 0.5) d$mark == "yes" else d$mark
           list(x = outcome ~ group | mark, data = d, weights = quote(n), marked = NULL)
         })
}

hostile_option <- function(name) switch(name,
  method = pick(list("nope", NA_character_, c("exact", "sis"), 1, "")),
  samples = pick(list(0, 1, 2.5, -1, NA, Inf, 1e12, "10", 2147483647)),
  workers = pick(list(0, -1, 1.5, NA, Inf, 126, 1e6, "2", c(1, 2))),
  work_limit = pick(list(-1, NA, Inf, "1e6", 0, c(1, 2))),
  direction = pick(list(c(0, 0), c(1, 1), 1, NA, "a", c(a = 1, b = 0))),
  conf.level = pick(list(0, 1, NA, 2, "0.9")),
  pick(list(NULL, NA, "a", -1, 1e300, list())))

make_front_call <- function(routine) {
  fun <- front_functions[[routine]]
  w <- make_world(list(rows = sample(2:3, 1), cols = sample(2:3, 1), big = FALSE))
  form <- sample(c("matrix", "named", "table", "three_way", "formula"), 1)
  t <- front_table(w, form)
  lo <- stats::setNames(round(w$log_odds - w$log_odds[length(w$log_odds)], 2),
                        paste0("g", seq_along(w$log_odds)))
  if (form != "named") lo <- unname(lo) else lo <- rev(lo)
  table_args <- function() {
    a <- if (form == "formula") list(t$x, data = t$data, weights = t$weights) else list(t$x)
    if (!is.null(t$marked)) a$marked <- t$marked
    a
  }
  small <- function() sample(c(20, 50, 200), 1)
  args <- switch(fun,
    bias_test = c(table_args(), list(log_odds = lo,
                  method = sample(c("auto", "exact", "montecarlo", "sis", "normal"), 1),
                  samples = small(), work_limit = sample(c(1e3, 1e5), 1), conf.int = runif(1) < 0.3)),
    sensitivity = c(table_args(), list(log_odds_grid = c(-1, 0, 1), method = sample(c("exact", "normal"), 1),
                    work_limit = 1e5)),
    table_probability = c(table_args(), list(log_odds = lo)),
    log_table_numerator = c(table_args(), list(log_odds = lo)),
    cell_moments = if (form %in% c("matrix", "named"))
        list(x = stats::setNames(w$row_sums, if (form == "named") paste0("g", seq_along(w$row_sums))),
             col_totals = stats::setNames(w$col_sums, if (form == "named") paste0("o", seq_along(w$col_sums))),
             marked = t$marked, log_odds = lo)
      else c(table_args(), list(log_odds = lo)),
    marked_count_moments = list(x = stats::setNames(w$row_sums, names(lo)), marked = w$m, log_odds = lo),
    log_normalizing_constant = list(sizes = stats::setNames(w$row_sums, names(lo)), marked = w$m,
                                    log_odds = if (runif(1) < 0.2) 0 else lo),
    count_tables = c(if (form %in% c("matrix", "named")) list(x = w$row_sums, col_sums = w$col_sums)
                     else { a <- table_args(); a$marked <- NULL; a },
                     list(samples = small(), method = sample(c("sis", "auto", "exact"), 1))),
    sample_tables = c(if (form %in% c("matrix", "named")) list(x = w$row_sums, col_sums = w$col_sums)
                      else { a <- table_args(); a$marked <- NULL; a },
                      list(samples = sample(1:20, 1))))
  # local workers now and then: starting them takes longer than the time limit,
  # which then passes while they start
  if (fun %in% c("bias_test", "count_tables") && runif(1) < 0.02) args$workers <- 2
  valid <- runif(1) < 0.4
  if (!valid) {
    named <- names(args)[nzchar(names(args))]
    if (runif(1) < 0.3 || !length(named)) {
      # the table itself: hostile counts, or a formula whose data lacks a
      # variable, weighs by a missing column, or marks with one level
      # (a function that takes no table, such as log_normalizing_constant,
      # keeps its sizes in any form)
      by_formula <- inherits(args[[1]], "formula")
      args[[1]] <- if (by_formula)
        pick(list(outcome ~ group | absent, outcome ~ group + mark, ~ group, outcome ~ group | group))
      else if (is.matrix(args[[1]])) hostile_table(unclass(args[[1]])) else hostile_margins(args[[1]])
      if (by_formula && runif(1) < 0.3) args$weights <- quote(absent_counts)
    }
    for (a in sample(named, min(length(named), sample(0:2, 1)))) {
      h <- if (a %in% c("method", "samples", "workers", "work_limit", "direction", "conf.level"))
             hostile_option(a)
           else if (a %in% c("data", "weights")) pick(list(NULL, data.frame(), list(1), quote(nope)))
           else hostile_value(a, args[[a]])
      if (is.null(h)) args[a] <- list(NULL) else args[[a]] <- h
    }
    if (runif(1) < 0.1) args$workers <- hostile_option("workers")
  }
  list(args = args, valid = valid, poll = if (runif(1) < 0.15) sample(1:6, 1))
}

check_front <- function(value) {
  p <- if (is.data.frame(value)) value$p.value else if (is.list(value)) value$p.value
  if (!is.null(p) && (anyNA(p) || any(p < 0 | p > 1 + 1e-9)))
    return(sprintf("p-value %s from valid arguments", format(p[1])))
  if (is.list(value) && !is.null(value$log_estimate) && anyNA(value$log_estimate))
    return("NA log estimate from valid arguments")
  if (is.numeric(value) && anyNA(value)) return("NaN or NA from valid arguments")
  NULL
}

# What a session carries from call to call: the future plan, the random
# number generator's kind, the package's option, the open connections (a
# local worker holds one), and the answer of a sampled call for a fixed seed
# (drawn through the chunks, the plan and the sampler).
front_state <- function() {
  if (requireNamespace("future", quietly = TRUE)) plan <- class(future::plan())
  else plan <- NA
  kind <- RNGkind()
  set.seed(7)
  probe <- quarvel::count_tables(c(3, 2), c(2, 2, 1), samples = 20, method = "sis")$log_estimate
  list(plan = plan, rng = kind, memory_limit = getOption("quarvel.memory_limit"),
       connections = nrow(showConnections()), probe = probe)
}

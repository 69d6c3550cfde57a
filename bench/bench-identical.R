# Whether two builds of the package give identical() results: a pinned commit
# (built from `git archive` into .bench-cache/) against the current tree.
#
#   Rscript bench/bench-identical.R [--pinned=REV] [--current=WHAT] [--keep]
#
# --pinned   the commit to compare against (default 0ebae0d);
# --current  "." (default: `make build`, then .lib), another commit (built
#            from `git archive` like the pinned one) or a library directory
#            that holds an installed quarvel;
# --keep     keep the two result files (their paths are printed).
#
# Each library is loaded in its own Rscript process, which evaluates one grid
# of inputs (below) and saves every result, error text and warning text to an
# RDS file; this process compares the two files with identical(). A routine
# is called only where both builds register it with the same number of
# arguments; the others are listed as skipped. Seeded draws set their seed
# before each call, so each one must repeat bit for bit. The table printed
# has one row per routine (or front-end function); the exit status is 1 when
# any case differs.
#
# Run from the project root, as bench/run.R does. Timing is not its business:
# bench/bench-layout.R times the same builds.

if (!exists("script_arg")) source(file.path("bench", "common.R"))

# ---- the grid ---------------------------------------------------------------
# Cases are made identically in both processes: list(routine, id, seed, run),
# where `routine` is the registered name (without "_quarvel_") the case needs,
# or "front:<function>" for the R functions users call.

identity_grid <- function() {
  cases <- list()
  add <- function(routine, id, run, seed = NULL)
    cases[[length(cases) + 1L]] <<- list(routine = routine, id = paste(routine, id, sep = " | "),
                                          seed = seed, run = run)
  native <- function(name, ...) .Call(paste0("_quarvel_", name), ..., PACKAGE = "quarvel")
  # the 32 by their argument names (the exported wrappers carry them)
  named <- function(name, values) {
    formal <- names(formals(getExportedValue("quarvel", name)))
    do.call(native, c(list(name), unname(values[formal])))
  }
  label <- function(x) paste(vapply(x, function(v) paste(format(v, digits = 17), collapse = ","), ""),
                             collapse = " ")

  # A table of r groups by k outcomes with total N (exactly), and its margins.
  make_table <- function(r, k, N) {
    rows <- seq_len(r) / sum(seq_len(r))
    cols <- rev(seq_len(k) + 1) / sum(seq_len(k) + 1)
    x <- floor(N * outer(rows, cols))
    x[r, k] <- x[r, k] + (N - sum(x))
    x
  }
  marked_of <- function(x, share) floor(colSums(x) * share)
  lo_sets <- function(r, N) {
    sets <- list(equal = rep(0, r), shifted = rep(0.7, r), tiny = c(1e-15, rep(0, r - 1)),
                 two = c(rep(0.5, r - 1), 0), distinct = seq(0.9, 0, length.out = r) - 0.2,
                 plus30 = c(30, rep(0, r - 1)), minus30 = c(rep(-30, r - 1), 0))
    if (N <= 40)
      sets <- c(sets, list(inf = c(Inf, rep(0, r - 1)), minus_inf = c(rep(0, r - 1), -Inf),
                           nan = c(NaN, rep(0, r - 1)), na = c(NA, rep(0.3, r - 1)),
                           short = rep(0.4, r - 1)))
    if (N > 2e5) sets <- sets[c("equal", "two", "plus30")]
    sets
  }

  # ---- binomial coefficients
  for (n in c(-1, 0, 1, 5, 20, 34.5, 60, 1029, 1e6, 2147483647, 1e300, Inf, NaN))
    for (k in c(-1, 0, 1, 2, 7, 30, 500, 1073741823, NA))
      add("choose_C", label(list(n, k)), local({ n <- n; k <- k; function() native("choose_C", n, k) }))

  # ---- normalizing constants, marked-count moments (2 to 5 groups)
  family <- c(`2` = "two", `3` = "three", `4` = "four", `5` = "five")
  for (r in 2:5) for (N in c(12, 30, 1000, 1e5, 2147483647)) {
    sizes <- make_table(r, 1, N)[, 1]
    for (lo_name in names(lo_sets(r, N))) for (m_share in c(0, 0.4, 1)) for (scale in c(1, 0, 2.5)) {
      if (N > 40 && (scale != 1 || m_share != 0.4)) next
      lo <- lo_sets(r, N)[[lo_name]]
      m <- floor(N * m_share)
      values <- c(setNames(as.list(as.integer(sizes)), paste0("n", seq_len(r))),
                  list(N = as.integer(N), log_odds = lo, m = as.integer(m), scale = scale))
      id <- sprintf("N=%.0f lo=%s m=%.0f scale=%g", N, lo_name, m, scale)
      fams <- paste0("denominator_", family[[as.character(r)]], "_treatment")
      # moments with three or more distinct log-odds cost O(window^2) per pair
      if (r <= 4 && (N <= 1e5 || length(unique(lo)) <= 2))
        fams <- c(fams, paste0("zu_moments_", family[[as.character(r)]], "_treatment", c("", "_log")))
      for (f in fams) add(f, id, local({ f <- f; values <- values; function() named(f, values) }))
      if (N <= 1e5 && scale == 1)
        add("log_normalizing_constant", paste(r, id), local({
          s <- as.integer(sizes); m <- m; lo <- lo
          function() native("log_normalizing_constant", s, as.integer(m), lo) }))
      if (N <= 1e5 && scale == 1 && (N <= 1000 || length(unique(lo)) <= 2))
        add("marked_count_moments", paste(r, id), local({
          s <- as.integer(sizes); m <- m; lo <- lo
          function() native("marked_count_moments", s, as.integer(m), lo) }))
    }
  }
  # sizes that contradict N, negative and missing counts, m beyond N
  faults <- list(contradict = list(n1 = 5L, n2 = 4L, N = 7L, m = 2L),
                 negative = list(n1 = -1L, n2 = 4L, N = 3L, m = 2L),
                 missing = list(n1 = NA_integer_, n2 = 4L, N = 7L, m = 2L),
                 over = list(n1 = 3L, n2 = 4L, N = 7L, m = 9L),
                 empty = list(n1 = 0L, n2 = 0L, N = 0L, m = 0L))
  for (fault in names(faults)) for (lo in list(c(0, 0), c(0.5, 0)))
    for (f in c("denominator_two_treatment", "zu_moments_two_treatment", "zu_moments_two_treatment_log"))
      add(f, paste(fault, label(list(lo))), local({
        v <- c(faults[[fault]], list(log_odds = lo, scale = 1)); f <- f
        function() named(f, v) }))

  # ---- table numerators and cell moments (the eleven and seven layouts)
  layouts <- list(c(2, 2), c(2, 3), c(2, 4), c(2, 5), c(3, 2), c(3, 3), c(3, 4), c(3, 5),
                  c(4, 2), c(4, 3), c(5, 2))
  by_name <- c("two", "three", "four", "five")
  for (rk in layouts) {
    r <- rk[1]; k <- rk[2]
    tag <- paste0(by_name[r - 1], "_by_", by_name[k - 1])
    moments <- r * k <= 9 || (r == 2 && k <= 5) || (r == 4 && k == 2)
    for (N in c(14, 40, 1000, 1e5, 2147483647)) {
      if (N == 2147483647 && r * k > 6) next
      x <- make_table(r, k, N)
      for (lo_name in names(lo_sets(r, N))) for (m_share in c(0.3, 0, 1)) for (scale in c(1, 3)) {
        if (N > 40 && (scale != 1 || m_share != 0.3)) next
        lo <- lo_sets(r, N)[[lo_name]]
        # enumeration (non-finite log-odds) grows like N^(k-1): small tables only
        if (!all(is.finite(lo)) && N > 14 && r * k > 6) next
        m <- marked_of(x, m_share)
        cells <- list()
        for (j in seq_len(k)) for (i in seq_len(r)) cells[[paste0("x", i, j)]] <- as.integer(x[i, j])
        values <- c(cells,
                    setNames(as.list(as.integer(rowSums(x))), paste0("n", seq_len(r))),
                    setNames(as.list(as.integer(colSums(x))), paste0("c", seq_len(k))),
                    setNames(as.list(as.integer(m)), paste0("m", seq_len(k))),
                    list(N = as.integer(N), log_odds = lo, scale = scale))
        id <- sprintf("N=%.0f lo=%s m=%g scale=%g", N, lo_name, m_share, scale)
        add(paste0("d_numerator_", tag), id,
            local({ f <- paste0("d_numerator_", tag); v <- values; function() named(f, v) }))
        # a first cell beyond its row: the trivial path
        if (N == 14 && lo_name == "two" && scale == 1) {
          bad <- values; bad$x11 <- bad$n1 + 1L
          add(paste0("d_numerator_", tag), paste(id, "x11>n1"),
              local({ f <- paste0("d_numerator_", tag); v <- bad; function() named(f, v) }))
        }
        if (moments && (N <= 1e5 || length(unique(lo)) <= 2) && (N <= 1000 || r <= 3))
          add(paste0("zr_moments_", tag), id,
              local({ f <- paste0("zr_moments_", tag); v <- values; function() named(f, v) }))
        if (scale == 1 && N <= 1e5) {
          tab <- matrix(as.integer(x), r, k)
          add("log_table_numerator", paste(r, k, id), local({
            tab <- tab; m <- as.integer(m); lo <- lo
            function() native("log_table_numerator", tab, m, lo) }))
          add("log_table_probability", paste(r, k, id), local({
            tab <- tab; m <- as.integer(m); lo <- lo
            function() native("log_table_probability", tab, m, lo) }))
          if (N <= 1000 || length(unique(lo)) <= 2)
            add("cell_moments", paste(r, k, id), local({
              s <- as.integer(rowSums(x)); cs <- as.integer(colSums(x)); m <- as.integer(m); lo <- lo
              function() native("cell_moments", s, cs, m, lo) }))
        }
      }
    }
  }

  # ---- the sequential importance samplers of the 32 and their kin (seeded)
  margins <- list(small = list(c(3L, 4L, 5L), c(6L, 2L, 4L)),
                  medium = list(c(30L, 12L, 45L, 20L, 8L), c(25L, 25L, 30L, 15L, 10L, 10L)),
                  large_cells = list(c(50000L, 30000L, 20000L), c(40000L, 60000L)),
                  mixed = list(c(20000L, 3L, 1L, 500L), c(10000L, 9000L, 1504L)),
                  one_row = list(7L, c(2L, 5L)),
                  zeros = list(c(0L, 4L, 0L), c(2L, 2L)),
                  empty = list(integer(0), integer(0)),
                  unequal = list(c(3L, 4L), c(2L, 2L)),
                  negative = list(c(-1L, 4L), c(1L, 2L)),
                  missing = list(c(NA, 4L), c(2L, 2L)))
  for (mg in names(margins)) {
    rs <- margins[[mg]][[1]]; cs <- margins[[mg]][[2]]
    seed <- 4000L + match(mg, names(margins))
    n <- if (mg == "large_cells") 20L else 50L
    add("sample_sis_one_table", mg, seed = seed, local({
      rs <- rs; cs <- cs; function() native("sample_sis_one_table", rs, cs, 0L) }))
    add("sample_sis_good_tables", mg, seed = seed, local({
      rs <- rs; cs <- cs; n <- n; function() native("sample_sis_good_tables", rs, cs, n, 0L) }))
    add("estimate_tables_good_cpp", mg, seed = seed, local({
      rs <- rs; cs <- cs; n <- n; function() native("estimate_tables_good_cpp", rs, cs, n, 0L) }))
    add("sample_log_weights", mg, seed = seed, local({
      rs <- rs; cs <- cs; n <- n; function() native("sample_log_weights", rs, cs, n) }))
    # the column proposal is slow on cells of 10^4 units: few draws there
    for (keep in c(TRUE, FALSE))
      add("sample_column_tables", paste(mg, keep), seed = seed, local({
        rs <- rs; cs <- cs; n <- if (mg == "large_cells") 2 else as.double(n); keep <- keep
        function() native("sample_column_tables", rs, cs, n, keep) }))
    r <- length(rs)
    settings <- if (r == 0) list(numeric(0))
                else list(rep(0, r), seq(0.8, 0, length.out = r), c(30, rep(0, r - 1))[seq_len(r)])
    for (lo in settings)
      for (keep in c(TRUE, FALSE)) {
        m <- as.integer(floor(cs / 3))
        add("sample_weighted_tables", paste(mg, label(list(lo)), keep), seed = seed, local({
          rs <- rs; cs <- cs; n <- as.double(n); m <- m; lo <- lo; keep <- keep
          function() native("sample_weighted_tables", rs, cs, n, m, lo, keep) }))
      }
    for (limit in c(1e8, 50))
      add("count_tables_exact_r", paste(mg, limit), local({
        rs <- rs; cs <- cs; limit <- limit
        function() native("count_tables_exact_r", rs, cs, limit) }))
  }
  # the exact count: two columns, two rows, the dynamic programme, its pilot
  for (mg in list(list(c(8L, 9L, 10L, 11L, 12L), c(25L, 25L)), list(c(20L, 30L), c(5L, 10L, 15L, 20L)),
                  list(c(9L, 8L, 7L, 6L, 5L, 4L), c(10L, 8L, 7L, 6L, 4L, 3L, 1L)),
                  list(rep(12L, 5), rep(10L, 6)), list(c(300L, 200L, 100L, 50L), c(250L, 150L, 150L, 100L))))
    for (limit in c(1e9, 1e4))
      add("count_tables_exact_r", paste(label(mg), limit), local({
        mg <- mg; limit <- limit
        function() native("count_tables_exact_r", mg[[1]], mg[[2]], limit) }))

  # ---- the network: exact tests, work predictions, Monte Carlo draws
  tests <- list(
    two_rows = list(matrix(c(5L, 3L, 2L, 4L, 6L, 1L), 2), c(3L, 2L, 1L), c(0.5, 0)),
    two_rows_wide = list(matrix(c(12L, 9L, 7L, 11L, 5L, 8L, 3L, 10L, 6L, 4L), 2),
                         c(6L, 5L, 4L, 5L, 3L), c(-0.4, 0)),
    two_rows_large = list(matrix(c(120L, 90L, 70L, 110L, 50L, 80L), 2), c(60L, 50L, 40L), c(0.3, 0)),
    flat_3x3 = list(matrix(c(4L, 2L, 3L, 1L, 5L, 2L, 3L, 2L, 6L), 3), c(3L, 2L, 4L), c(0.6, 0.2, 0)),
    flat_4x4 = list(matrix(c(3L, 1L, 2L, 4L, 2L, 3L, 1L, 2L, 1L, 2L, 4L, 1L, 3L, 2L, 1L, 2L), 4),
                    c(4L, 3L, 3L, 2L), c(1, -0.5, 0.3, 0)),
    hashed_tied = list(matrix(c(4L, 3L, 2L, 5L, 1L, 3L, 4L, 2L, 2L, 4L, 3L, 1L), 4),
                       c(5L, 4L, 3L), c(0.5, 0.5, 0, 0)),
    hashed_three = list(matrix(c(3L, 2L, 4L, 1L, 2L, 2L, 1L, 3L, 2L, 3L, 1L, 2L, 2L, 1L, 3L,
                                 2L, 1L, 2L, 3L, 2L), 5), c(4L, 3L, 4L, 3L), c(1, 1, 0.5, 0, 0)),
    uniform = list(matrix(c(4L, 3L, 2L, 5L, 1L, 3L, 4L, 2L, 2L), 3), c(3L, 4L, 2L), c(0, 0, 0)),
    wide_classes = list(matrix(c(4L, 3L, 2L, 5L, 1L, 3L, 4L, 2L, 2L, 4L, 3L, 1L), 4),
                        c(5L, 4L, 3L), c(30, 30, 0, 0)),
    two_columns = list(matrix(c(6L, 4L, 5L, 3L, 2L, 6L, 4L, 5L), 4), c(5L, 4L), c(0.2, -0.3, 0.4, 0)),
    minus30 = list(matrix(c(4L, 2L, 3L, 1L, 5L, 2L, 3L, 2L, 6L), 3), c(3L, 2L, 4L), c(-30, 0, 0)),
    larger = list(matrix(c(10L, 8L, 6L, 9L, 7L, 12L, 5L, 6L, 8L, 4L, 9L, 7L, 6L, 5L, 8L), 3),
                  c(9L, 8L, 6L, 5L, 7L), c(0.4, -0.2, 0)),
    nonfinite = list(matrix(c(4L, 2L, 3L, 1L, 5L, 2L, 3L, 2L, 6L), 3), c(3L, 2L, 4L), c(Inf, 0, 0)),
    bad_marked = list(matrix(c(4L, 2L, 3L, 1L), 2), c(7L, 1L), c(0.5, 0)))
  for (t in names(tests)) {
    x <- tests[[t]][[1]]; m <- tests[[t]][[2]]; lo <- tests[[t]][[3]]
    for (limit in c(2e7, 200)) {
      add("exact_bias_test", paste(t, limit), local({
        x <- x; m <- m; lo <- lo; limit <- limit
        function() native("exact_bias_test", x, m, lo, limit, NULL) }))
      add("predict_exact_work", paste(t, limit), local({
        x <- x; m <- m; lo <- lo; limit <- limit
        function() native("predict_exact_work", x, m, lo, limit) }))
    }
    add("exact_bias_test", paste(t, "memory 1e4"), local({
      x <- x; m <- m; lo <- lo
      function() native("exact_bias_test", x, m, lo, 2e7, 1e4) }))
    add("montecarlo_bias_test", t, seed = 7100L + match(t, names(tests)), local({
      x <- x; m <- m; lo <- lo
      function() native("montecarlo_bias_test", x, m, lo, 3000, 2e7, NULL) }))
    add("montecarlo_bias_test", paste(t, "small limit"), seed = 7200L + match(t, names(tests)), local({
      x <- x; m <- m; lo <- lo
      function() native("montecarlo_bias_test", x, m, lo, 500, 100, NULL) }))
    # the tail sampler: its pilot, then draws at the pilot's mean table
    add("tail_pilot", t, seed = 7300L + match(t, names(tests)), local({
      x <- x; m <- m; lo <- lo
      function() native("tail_pilot", x, m, lo, 400) }))
    add("tail_draws", t, seed = 7400L + match(t, names(tests)), local({
      x <- x; m <- m; lo <- lo
      function() {
        pilot <- native("tail_pilot", x, m, lo, 200)
        list(pilot = pilot,
             mixed = native("tail_draws", x, m, lo, pilot$mean_table, c(0.5, 0.3), c(0.1, 0.6, 0.3), 600),
             law = native("tail_draws", x, m, lo, matrix(0, nrow(x), ncol(x)), numeric(0), 1, 300))
      } }))
  }

  # ---- the argument readers
  checks <- list(list(table = matrix(1:4, 2)), list(table = matrix(c(1L, -1L, 2L, 3L), 2)),
                 list(table = matrix(c(1, NA, 2, 3), 2)), list(table = matrix(1:6, 2), marked = c(1L, 2L, 9L)),
                 list(sizes = 1:3, log_odds = c(0.1, 0.2)), list(row_sums = 1:3, col_sums = c(2L, 4L)),
                 list(workers = -1), list(level = 2), list(log = NA), list(draws = c(1e12, 8, 4)),
                 list(counts = c(1.5, 2)), list(direction = c(1, NA)), list(log_odds_grid = numeric(0)))
  for (i in seq_along(checks))
    add("check_arguments", label(list(names(checks[[i]]))), local({
      v <- checks[[i]]; function() native("check_arguments", v, NULL) }))
  add("sampler_digits", "", function() native("sampler_digits"))
  add("tie_relative_error", "", function() native("tie_relative_error"))

  # ---- the front end: what a user calls, exact and seeded
  two <- matrix(c(12L, 5L, 9L, 11L, 7L, 14L), 2)
  three <- matrix(c(10L, 8L, 6L, 9L, 7L, 12L, 5L, 6L, 8L, 4L, 9L, 7L), 3)
  front <- list(
    list("bias_test exact two groups", function() quarvel::bias_test(two, marked = c(7, 5, 6), method = "exact")),
    list("bias_test exact bias", function()
      quarvel::bias_test(two, marked = c(7, 5, 6), log_odds = c(1, 0), method = "exact")),
    list("bias_test exact direction", function()
      quarvel::bias_test(three, marked = c(8, 7, 9, 6), direction = c(1, 0, -1), method = "exact")),
    list("bias_test exact three groups", function()
      quarvel::bias_test(three, marked = c(8, 7, 9, 6), log_odds = c(0.3, -0.2, 0), method = "exact")),
    list("bias_test auto", function() quarvel::bias_test(three, marked = c(8, 7, 9, 6))),
    list("bias_test normal", function() quarvel::bias_test(three, marked = c(8, 7, 9, 6), method = "normal")),
    list("bias_test formula", function() {
      d <- as.data.frame(aperm(UCBAdmissions, c(3, 1, 2)))
      quarvel::bias_test(Admit ~ Dept | Gender, data = d, weights = Freq, marked = "Female", method = "exact")
    }),
    list("bias_test error", function() quarvel::bias_test(two, marked = c(70, 5, 6))),
    list("table_probability", function()
      quarvel::table_probability(three, c(8, 7, 9, 6), log_odds = rbind(c(0, 0, 0), c(1, -1, 0)), log = TRUE)),
    list("cell_moments", function() quarvel::cell_moments(three, c(8, 7, 9, 6), log_odds = c(0.5, 0, -0.5))),
    list("marked_count_moments", function()
      quarvel::marked_count_moments(c(20, 30, 25), 31, log_odds = c(0.5, 0, -0.5))),
    list("log_normalizing_constant", function()
      quarvel::log_normalizing_constant(c(2e5, 3e5, 25e4), 3e5, log_odds = c(0.5, 0, -0.5))),
    list("log_table_numerator", function() quarvel::log_table_numerator(three, c(8, 7, 9, 6), log_odds = c(1, 0, 0))),
    list("count_tables exact", function() quarvel::count_tables(three, method = "exact")))
  for (f in front) add(paste0("front:", sub(" .*", "", f[[1]])), f[[1]], f[[2]])
  seeded <- list(
    list("bias_test montecarlo", function() quarvel::bias_test(three, marked = c(8, 7, 9, 6),
         log_odds = c(0.3, -0.2, 0), method = "montecarlo", max_seconds = Inf, samples = 4000)),
    list("bias_test montecarlo tail", function() {
      far <- matrix(c(30L, 2L, 1L, 3L, 28L, 2L, 1L, 4L, 31L), 3)
      quarvel::bias_test(far, marked = c(15, 16, 14), method = "montecarlo", max_seconds = Inf,
                         max_samples = 2e5, conf.int = FALSE)
    }),
    list("bias_test sis", function() quarvel::bias_test(three, marked = c(8, 7, 9, 6),
         method = "sis", max_seconds = Inf, max_samples = 4e4, conf.int = FALSE)),
    list("sensitivity montecarlo", function() quarvel::sensitivity(two, marked = c(7, 5, 6),
         log_odds_grid = c(-1, 0, 1), method = "montecarlo", max_seconds = Inf, samples = 2000)),
    list("sensitivity exact", function() quarvel::sensitivity(three, marked = c(8, 7, 9, 6),
         direction = c(1, 0, -1), log_odds_grid = c(-1, 0, 0.5))),
    list("sample_tables columns", function() quarvel::sample_tables(three, samples = 30, proposal = "columns")),
    list("sample_tables cells", function() quarvel::sample_tables(three, samples = 30, proposal = "cells")),
    list("sample_tables auto large", function() quarvel::sample_tables(c(5000, 3000, 2000), c(4000, 6000),
         samples = 10)),
    list("count_tables sis", function() quarvel::count_tables(three, samples = 2000)))
  for (f in seeded)
    add(paste0("front:", sub(" .*", "", f[[1]])), f[[1]], f[[2]], seed = 9000L + match(f[[1]], vapply(seeded, `[[`, "", 1)))
  ids <- make.unique(vapply(cases, `[[`, "", "id"), sep = " #")
  for (i in seq_along(cases)) cases[[i]]$id <- ids[[i]]
  cases
}

# ---- one library's run (in its own process) --------------------------------

evaluate_grid <- function(lib, out) {
  load_quarvel_from(lib)
  routines <- getDLLRegisteredRoutines("quarvel")$.Call
  arity <- vapply(routines, function(r) as.integer(r$numParameters), 0L)
  names(arity) <- sub("^_quarvel_", "", vapply(routines, function(r) r$name, ""))
  # which path an exact family took, where the build still reports it (a
  # hook of the tests, not compared)
  path_known <- "last_exact_path" %in% names(arity)
  exact_family <- "^(denominator|d_numerator|zu_moments|zr_moments)_"
  one <- function(case) {
    warnings <- character(0)
    if (!is.null(case$seed)) set.seed(case$seed)
    t0 <- proc.time()[["elapsed"]]
    value <- tryCatch(withCallingHandlers(case$run(), warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w)); invokeRestart("muffleWarning")
    }), error = function(e) structure(list(message = conditionMessage(e)), class = "case_error"))
    printed <- if (grepl("^front:", case$routine) && !inherits(value, "case_error"))
      utils::capture.output(print(value))
    seconds <- proc.time()[["elapsed"]] - t0
    path <- if (path_known && grepl(exact_family, case$routine))
      .Call("_quarvel_last_exact_path", PACKAGE = "quarvel")
    list(value = value, warnings = warnings, printed = printed, seconds = seconds, path = path)
  }
  grid <- identity_grid()
  wanted <- vapply(grid, function(g) grepl("^front:", g$routine) || g$routine %in% names(arity), TRUE)
  results <- lapply(grid[wanted], one)
  names(results) <- vapply(grid[wanted], `[[`, "", "id")
  saveRDS(list(results = results, arity = arity, lib = lib,
               routines = vapply(grid[wanted], `[[`, "", "routine")), out)
}

# ---- the driver ---------------------------------------------------------------

child <- script_arg("child", NULL)
if (!is.null(child)) {
  evaluate_grid(child, script_arg("out", NULL))
  quit(save = "no", status = 0)
}

root <- normalizePath(".")
if (!file.exists(file.path(root, "DESCRIPTION")) || !dir.exists(file.path(root, "bench")))
  stop("run from the project root: Rscript bench/bench-identical.R")

pinned <- script_arg("pinned", "0ebae0d")
libs <- c(pinned = commit_library(pinned, root), current = current_library(script_arg("current", "."), root))
files <- c(pinned = tempfile("identical-pinned-", fileext = ".rds"),
           current = tempfile("identical-current-", fileext = ".rds"))
script <- file.path(root, "bench", "bench-identical.R")
for (which in names(libs)) {
  t0 <- proc.time()[["elapsed"]]
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c("--vanilla", shQuote(script), paste0("--child=", shQuote(libs[[which]])),
                      paste0("--out=", shQuote(files[[which]]))))
  if (status != 0 || !file.exists(files[[which]])) stop("the ", which, " library's run failed")
  cat(sprintf("%-8s %s: grid evaluated in %.0f s\n", which, libs[[which]], proc.time()[["elapsed"]] - t0))
}
a <- readRDS(files[["pinned"]]); b <- readRDS(files[["current"]])

# routines both builds register with the same arguments
common <- intersect(names(a$arity), names(b$arity))
common <- common[a$arity[common] == b$arity[common]]
skipped <- setdiff(union(names(a$arity), names(b$arity)), common)
both <- intersect(names(a$results), names(b$results))
routine_of <- setNames(a$routines, names(a$results))[both]
keep <- grepl("^front:", routine_of) | routine_of %in% common
both <- both[keep]; routine_of <- routine_of[keep]
strip <- function(r) r[c("value", "warnings", "printed")]
same <- vapply(both, function(id) identical(strip(a$results[[id]]), strip(b$results[[id]])), TRUE)
tab <- do.call(rbind, lapply(split(same, factor(routine_of, unique(routine_of))), function(s)
  data.frame(cases = length(s), identical = sum(s), differing = sum(!s))))
tab <- cbind(routine = rownames(tab), tab)
rownames(tab) <- NULL
print(tab, row.names = FALSE)
errors <- sum(vapply(a$results[both], function(r) inherits(r$value, "case_error"), TRUE))
warned <- sum(vapply(a$results[both], function(r) length(r$warnings) > 0, TRUE))
cat(sprintf("\n%d cases (%d of them errors, %d with warnings), %d identical, %d differing\n",
            length(same), errors, warned, sum(same), sum(!same)))
called <- unique(routine_of)
not_called <- setdiff(common, called)
if (length(skipped)) cat("skipped (not registered alike in both builds):", paste(skipped, collapse = ", "), "\n")
if (length(not_called)) cat("registered in both, not called (hooks and no-result routines):",
                            paste(not_called, collapse = ", "), "\n")
paths <- unlist(lapply(b$results[both], `[[`, "path"))
if (length(paths)) {
  cat("paths the exact families took (current build):\n")
  print(table(family = sub("_(two|three|four|five).*$", "", routine_of[names(paths)]), path = paths))
}
slow <- sort(vapply(b$results[both], `[[`, 0, "seconds"), decreasing = TRUE)[1:5]
cat("slowest cases (current, s):\n"); print(round(slow, 2))
if (any(!same)) {
  cat("\ndiffering cases:\n")
  for (id in head(both[!same], 20)) cat("  ", id, "\n")
}
if ("--keep" %in% commandArgs(trailingOnly = TRUE)) cat("results kept in", files, "\n") else unlink(files)
# run as a script: the exit status; sourced (bench/run.R): an error
if (any(!same)) {
  if (sys.nframe() == 0L) quit(save = "no", status = 1) else stop("the two builds differ")
}

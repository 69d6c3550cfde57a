# The bias along one direction of log-odds, estimated from the table: the
# conditional maximum-likelihood estimate (the value that makes the observed
# table most probable given its margins and marked units), and the interval
# of biases the test does not reject. `a` holds the checked table, marked
# units and log-odds (as .check_test_args returns them).

# The widest bias searched: exp(30) is an odds ratio of 1e13, beyond which
# no table of realistic size tells biases apart.
bias_search_limit <- 30

# log P(x) at bias t along `direction`.
.bias_log_likelihood <- function(a, direction) {
  function(t) .log_table_probability(a$x, a$marked, t * direction)
}

# The likelihood of a table's marked units is a mixture over how they split
# among the groups, so it need not be concave: a coarse grid finds the
# highest region, and optimize() refines it between the grid's neighbours.
# A maximum at an end of the search is reported as an infinite estimate
# (the odds ratio of fisher.test is 0 or Inf in the same case).
.bias_estimate <- function(a, direction) {
  ll <- .bias_log_likelihood(a, direction)
  grid <- seq(-bias_search_limit, bias_search_limit, by = 0.5)
  v <- vapply(grid, ll, numeric(1))
  # a likelihood flat over the whole search (every unit marked, or none)
  # says nothing of the bias: no estimate rather than an infinite one
  if (diff(range(v)) <= 1e-12 * max(1, abs(v))) return(NA_real_)
  best <- which.max(v)
  if (best == 1L && v[1] - v[2] >= 0) return(-Inf)
  if (best == length(grid) && v[best] - v[best - 1L] >= 0) return(Inf)
  lo <- grid[max(1L, best - 1L)]
  hi <- grid[min(length(grid), best + 1L)]
  stats::optimize(ll, c(lo, hi), maximum = TRUE, tol = 1e-10)$maximum
}

# The interval of the bias for bias_test: the biases its tests do not reject
# at level 1 - conf.level. Exact tests when the test ran exactly, within one
# budget of work_limit visits for all of them together (the work at large
# |bias| can be tens of times the work at the estimate, so the budget is
# judged from the tests as they run, not from the first one); else normal
# tests, with a note saying why. Returns conf.int, method (the key of the
# tests' method), tests (how many ran) and note.
.bias_interval <- function(a, along, est, fit, opts, conf.level) {
  alpha <- 1 - conf.level
  note <- NULL
  if (identical(fit$method, method_key$exact)) {
    left <- opts$work_limit
    p_exact <- function(t) {
      ex <- .exact_bias_test(a$x, a$marked, t * along, max(left, 0))
      left <<- left - ex$work
      if (!isTRUE(ex$completed)) stop(work_limit_error(opts$work_limit))
      positive_p(ex$p_value)
    }
    ci <- tryCatch(.bias_conf_int(p_exact, alpha, est), quarvel_work_limit = function(e) NULL)
    if (!is.null(ci)) return(interval_result(ci, conf.level, method_key$exact))
    note <- sprintf("the interval's exact tests needed more than 'work_limit' = %g node and edge visits in all; it is the normal approximation's",
                    opts$work_limit)
  } else if (method_is_sampled(fit$method)) {
    note <- "the test was sampled, too noisy for a search of the interval's ends; the interval is the normal approximation's"
  }
  p_normal <- function(t) run_normal(a, t * along, opts)$p.value
  interval_result(.bias_conf_int(p_normal, alpha, est), conf.level, method_key$normal, note)
}

interval_result <- function(ci, conf.level, method, note = NULL) {
  tests <- attr(ci, "tests")
  if (identical(attr(ci, "pieces"), 0L))
    note <- c(note, sprintf("the test rejects at the estimate and at every bias tried from %g to %g: no bias explains the table, and the interval is empty",
                            -bias_search_limit, bias_search_limit))
  width <- attr(ci, "width")
  ci <- as.vector(ci)
  attr(ci, "conf.level") <- conf.level
  attr(ci, "width") <- width
  list(conf.int = ci, method = method, tests = tests,
       note = if (length(note)) paste(note, collapse = "; "))
}

# The steps outward from the centre at which the interval's search tests:
# doubling distances, so that an end at distance d costs about log2(d) tests
# to bracket, and the search limit is reached in seven.
interval_steps <- c(0.5, 1.5, 3.5, 7.5, 15.5, 31.5, 2 * bias_search_limit)

# The search of each end stops when its bracket is this narrow, or after
# this many tests.
interval_tol <- 1e-3
interval_root_tests <- 8L

# The end of the interval between an accepted bias a (f(a) > 0) and a
# rejected one b (f(b) <= 0), f being log p - log alpha: secant steps while
# each halves the bracket (log p is close to linear between the jumps of p,
# so the secant lands near a smooth crossing), bisection from the first
# that does not (p jumps where the ordering of tables changes, and a
# crossing at a jump defeats the secant). Returns the last accepted bias and the width of
# the last bracket, within which p crosses the level.
interval_end <- function(f, a, fa, b, fb) {
  halved <- TRUE
  for (i in seq_len(interval_root_tests)) {
    w <- abs(b - a)
    if (w <= interval_tol) break
    t <- if (halved) (a * fb - b * fa) / (fb - fa) else (a + b) / 2
    if (!is.finite(t) || (t - a) * (t - b) >= 0) t <- (a + b) / 2
    v <- f(t)
    if (v > 0) {
      a <- t
      fa <- v
    } else {
      b <- t
      fb <- v
    }
    halved <- halved && abs(b - a) <= w / 2
  }
  c(end = a, width = abs(b - a))
}

# The biases t at which p_value(t) > alpha, around `centre` (the estimate):
# on each side, tests at the steps outward until one rejects, then
# interval_end() between the last accepted and that first rejected bias.
# Some 10 to 25 tests; the count is the attribute "tests", the wider of the
# two ends' last brackets the attribute "width". Returns c(lower, upper),
# each the outermost bias found accepted, infinite on a side where the
# search limit was reached without a rejection; when the test rejects at
# the centre and at every step of both sides, c(NA, NA) with the attribute
# "pieces" = 0. A set of several intervals beyond the first rejection on a
# side is not looked for.
.bias_conf_int <- function(p_value, alpha, centre) {
  tests <- 0L
  f <- function(t) {
    tests <<- tests + 1L
    log(positive_p(p_value(t))) - log(alpha)
  }
  lim <- bias_search_limit
  if (is.na(centre)) centre <- 0
  else if (!is.finite(centre)) centre <- sign(centre) * lim
  outward <- function(from, side) {
    t <- pmin(pmax(from + side * interval_steps, -lim), lim)
    unique(t[t != from])
  }
  f_centre <- f(centre)
  if (f_centre <= 0) {
    # rejected at the estimate: the nearest accepted bias along the steps
    # of either side, if any, becomes the centre
    lower <- outward(centre, -1)
    upper <- outward(centre, 1)
    k <- seq_len(max(length(lower), length(upper)))
    tried <- c(rbind(lower[k], upper[k]))
    found <- FALSE
    for (t in tried[!is.na(tried)]) {
      v <- f(t)
      if (v > 0) {
        centre <- t
        f_centre <- v
        found <- TRUE
        break
      }
    }
    if (!found) return(structure(c(NA_real_, NA_real_), pieces = 0L, tests = tests))
  }
  end <- function(side) {
    inner <- centre
    f_inner <- f_centre
    for (t in outward(centre, side)) {
      v <- f(t)
      if (v <= 0) return(interval_end(f, inner, f_inner, t, v))
      inner <- t
      f_inner <- v
    }
    c(end = side * Inf, width = 0)
  }
  lower <- end(-1)
  upper <- end(1)
  structure(c(lower[["end"]], upper[["end"]]), tests = tests,
            width = max(lower[["width"]], upper[["width"]]))
}

# Each exact family of the positional routines chooses its path in one place:
# trivial, closed form (equal log-odds), the coefficient engine (sizes that
# agree with N, finite weights), else the enumeration. The families follow
# the plan of positional_paths.cpp; its path functions are pure, and the tests
# call them through a native wrapper with a routine's own arguments. One row
# per input: the call and the path it must take. Values on every path are
# checked against references in the family's own tests; here the choice.

# The path of a call of one of the 32, from its arguments by name: sizes
# n1.., free cells x.. (column-major, as the numerators list them), column
# totals c.., marked units m.. per column; the cell moments go through the
# log-space moments of their rows with the marked units summed.
path_of <- function(call) {
  w <- native("wrap_paths")
  f <- as.character(call[[1]])
  a <- lapply(as.list(match.call(get(f, asNamespace("quarvel")), call))[-1], eval)
  pick <- function(pattern) {
    keys <- grep(pattern, names(a), value = TRUE)
    unlist(a[keys], use.names = FALSE)
  }
  sizes <- pick("^n[0-9]$")
  if (startsWith(f, "denominator_"))
    return(w$t_denominator_path(sizes, a$N, a$log_odds, a$m))
  if (startsWith(f, "d_numerator_")) {
    keys <- grep("^x[0-9]{2}$", names(a), value = TRUE)
    keys <- keys[order(substr(keys, 3, 3), substr(keys, 2, 2))]
    return(w$t_numerator_path(unlist(a[keys], use.names = FALSE), sizes, pick("^c[0-9]$"), a$N,
                              a$log_odds, pick("^m[0-9]$")))
  }
  if (startsWith(f, "zr_moments_"))
    return(w$t_marked_moments_path(sizes, a$N, a$log_odds, sum(pick("^m[0-9]$")), a$scale, TRUE))
  w$t_marked_moments_path(sizes, a$N, a$log_odds, a$m, a$scale, endsWith(f, "_log"))
}

paths <- list(
  # normalizing constants
  list(quote(denominator_two_treatment(3L, 4L, 7L, c(0, 0), 2L, 1)), "closed form"),
  list(quote(denominator_two_treatment(3L, 4L, 7L, c(1e-15, 0), 2L, 1)), "closed form"),
  list(quote(denominator_two_treatment(3L, 4L, 7L, c(0.5, 0), 2L, 1)), "engine"),
  list(quote(denominator_three_treatment(3L, 2L, 2L, 7L, c(0.5, -1, 0), 2L, 1)), "engine"),
  list(quote(denominator_two_treatment(3L, 4L, 7L, c(Inf, 0), 2L, 1)), "enumeration"),
  # sizes that contradict N: n1 + n2 > N
  list(quote(denominator_three_treatment(5L, 4L, 1L, 7L, c(0.5, 0.2, 0), 2L, 1)), "enumeration"),
  # five groups: n5 bounds the last count, and one below the rest is no fit
  list(quote(denominator_five_treatment(1L, 2L, 1L, 2L, 2L, 8L, c(0.5, 0, 0, 0.1, 0), 3L, 1)), "engine"),
  list(quote(denominator_five_treatment(1L, 2L, 1L, 2L, 1L, 8L, c(0.5, 0, 0, 0.1, 0), 3L, 1)), "enumeration"),
  # a marked total beyond N
  list(quote(denominator_two_treatment(3L, 4L, 7L, c(0.5, 0), 8L, 1)), "enumeration"),
  # table numerators
  list(quote(d_numerator_two_by_two(5L, 3L, 4L, 3L, 4L, 7L, c(0.5, 0), 1L, 1L, 1)), "trivial"),
  list(quote(d_numerator_two_by_two(2L, 3L, 4L, 3L, 4L, 7L, c(0, 0), 1L, 1L, 1)), "closed form"),
  list(quote(d_numerator_two_by_two(2L, 3L, 4L, 3L, 4L, 7L, c(0.5, 0), 1L, 1L, 1)), "engine"),
  list(quote(d_numerator_two_by_two(2L, 3L, 4L, 3L, 4L, 7L, c(NaN, 0), 1L, 1L, 1)), "enumeration"),
  # a cell beyond its column total's room, with log-odds that would not matter
  list(quote(d_numerator_three_by_three(1L, 1L, 3L, 0L, 2L, 2L, 3L, 2L, 3L, 2L, 7L, c(0.2, 0.1, 0), 1L, 1L, 1L, 1)), "trivial"),
  list(quote(d_numerator_three_by_three(1L, 1L, 1L, 0L, 2L, 2L, 3L, 2L, 3L, 2L, 7L, c(0.2, 0.1, 0), 1L, 1L, 1L, 1)), "engine"),
  # more marked units in a column than it holds
  list(quote(d_numerator_three_by_three(1L, 1L, 1L, 0L, 2L, 2L, 3L, 2L, 3L, 2L, 7L, c(0.2, 0.1, 0), 3L, 1L, 1L, 1)), "enumeration"),
  # column totals that do not add up to N
  list(quote(d_numerator_five_by_two(1L, 1L, 1L, 1L, 2L, 0L, 1L, 0L, 1L, 3L, 2L, 6L, c(0.3, 0, 0, 0, 0), 1L, 1L, 1)), "enumeration"),
  list(quote(d_numerator_five_by_two(1L, 1L, 1L, 1L, 2L, 0L, 1L, 0L, 1L, 3L, 3L, 6L, c(0, 0, 0, 0, 0), 1L, 1L, 1)), "closed form"),
  # moments of the marked counts
  list(quote(zu_moments_two_treatment(3L, 4L, 7L, c(0.5, 0), 0L, 1)), "trivial"),
  list(quote(zu_moments_two_treatment(3L, 4L, 7L, c(0.5, 0), 7L, 1)), "trivial"),
  list(quote(zu_moments_two_treatment(3L, 4L, 7L, c(0.5, 0), 2L, 1)), "engine"),
  list(quote(zu_moments_two_treatment(3L, 4L, 7L, c(0, 0), 2L, 1)), "engine"),
  list(quote(zu_moments_two_treatment(3L, 4L, 7L, c(0.5, 0), 2L, 0)), "enumeration"),
  list(quote(zu_moments_two_treatment(3L, 4L, 7L, c(0.5, 0), 2L, -2)), "engine"),
  list(quote(zu_moments_two_treatment_log(3L, 4L, 7L, c(0.5, 0), 2L, 1)), "engine"),
  list(quote(zu_moments_two_treatment_log(3L, 4L, 7L, c(0.5, 0), 2L, Inf)), "enumeration"),
  list(quote(zu_moments_two_treatment_log(3L, 4L, 7L, c(0.5, 0), 2L, -2)), "enumeration"),
  list(quote(zu_moments_two_treatment_log(3L, 4L, 7L, c(-Inf, 0), 2L, 1)), "enumeration"),
  # four groups in log space: each group at its own difference, u4 bounded by n4
  list(quote(zu_moments_four_treatment_log(2L, 2L, 2L, 2L, 8L, c(0.1, 0.2, 0.3, 0), 3L, 1)), "engine"),
  list(quote(zu_moments_four_treatment_log(2L, 2L, 2L, 1L, 8L, c(0.1, 0.2, 0.3, 0), 3L, 1)), "enumeration"),
  list(quote(zu_moments_four_treatment(2L, 2L, 2L, 1L, 8L, c(0.1, 0.2, 0.3, 0), 3L, 1)), "engine"),
  # cell moments go through the marked-count moments
  list(quote(zr_moments_two_by_two(3L, 4L, 3L, 4L, 7L, c(0.5, 0), 1L, 1L, 1)), "engine"),
  list(quote(zr_moments_two_by_two(3L, 4L, 3L, 4L, 7L, c(0.5, 0), 0L, 0L, 1)), "trivial"),
  list(quote(zr_moments_three_by_two(2L, 2L, 3L, 3L, 4L, 7L, c(NaN, 0.5, 0), 1L, 1L, 1)), "enumeration"),
  # a NaN difference other than delta only marks its group as weighted
  list(quote(zr_moments_three_by_two(2L, 2L, 3L, 3L, 4L, 7L, c(0.5, NaN, 0), 1L, 1L, 1)), "engine")
)

test_that("each exact family takes the path its inputs call for", {
  for (p in paths)
    expect_identical(path_of(p[[1]]), p[[2]], info = deparse(p[[1]]))
})

test_that("the path is a pure function: a short log-odds vector warns only in the routine", {
  # the routine reads elements 0 and 1 of a vector of one: one warning per
  # read past the end, the path function none
  call <- quote(denominator_two_treatment(3L, 4L, 7L, 0.5, 2L, 1))
  expect_silent(expect_identical(path_of(call), "enumeration"))
  expect_warning(eval(call), "subscript out of bounds (index 1 >= vector size 1)", fixed = TRUE)
  # a numerator with nothing to sum does not read its log-odds at all
  trivial <- quote(d_numerator_two_by_two(5L, 3L, 4L, 3L, 4L, 7L, numeric(0), 1L, 1L, 1))
  expect_identical(path_of(trivial), "trivial")
  expect_silent(expect_identical(eval(trivial), 0))
})

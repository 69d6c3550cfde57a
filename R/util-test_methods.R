# The methods of the test under biased assignment, described once. bias_test,
# sensitivity, print and plot read what they need to know about a method
# from this table (whether its p-value is sampled, how a crossing of its
# curve is found, how its points are drawn, what it is called) instead of
# telling methods apart by name; nothing else names a method.
#
#   run       function(a, log_odds, opts): the fit of one setting (a list
#             with p.value and what the method reports), or for "auto" the
#             policy that picks a method and runs it
#   sampled   whether the p-value is estimated from draws (it then carries a
#             standard error, and may be only an upper bound)
#   crossing  how sensitivity() finds where the curve crosses a level:
#             "root", a root search on re-run tests (deterministic p-values),
#             or "interpolate", log p interpolated between grid values (a
#             root search would chase the noise of re-drawn values)
#   points    how plot() draws the curve's points
#   title     the method line of the printed result, by variant
#   label     the short name sensitivity() prints once for the curve
test_methods <- list(
  auto = list(
    run = function(a, log_odds, opts) run_auto(a, log_odds, opts),
    sampled = NA, crossing = NA, points = NULL, title = NULL, label = "auto"),
  exact = list(
    run = function(a, log_odds, opts) run_exact(a, log_odds, opts),
    sampled = FALSE, crossing = "root",
    points = list(type = "b", pch = 19, lty = 1),
    title = c(network = "Exact test of a table under biased assignment (network algorithm)",
              single = "Exact test of a table under biased assignment (one table has these margins)"),
    label = "exact (network algorithm)"),
  montecarlo = list(
    run = function(a, log_odds, opts) run_montecarlo(a, log_odds, opts),
    sampled = TRUE, crossing = "interpolate",
    points = list(type = "p", pch = 1, lty = 2),
    title = c(law = "Test of a table under biased assignment (Monte Carlo, tables from the model's exact law)",
              weighted = "Test of a table under biased assignment (Monte Carlo, hypergeometric tables weighted to the model)",
              tail = "Test of a table under biased assignment (Monte Carlo, tables drawn towards the tail and weighted back to the model)"),
    label = "Monte Carlo"),
  sis = list(
    run = function(a, log_odds, opts) run_sis(a, log_odds, opts),
    sampled = TRUE, crossing = "interpolate",
    points = list(type = "p", pch = 1, lty = 2),
    title = c(proposal = "Test of a table under biased assignment (sequential importance sampling)"),
    label = "sequential importance sampling"),
  normal = list(
    run = function(a, log_odds, opts) run_normal(a, log_odds, opts),
    sampled = FALSE, crossing = "root",
    points = list(type = "b", pch = 15, lty = 1),
    title = c(chisq = "Test of a table under biased assignment (normal approximation from the exact cell moments)"),
    label = "normal approximation")
)

# The keys themselves, for the code that must hand a particular method on
# (auto's order, the interval's fallback): the table's names, so that a
# renamed method is renamed everywhere (method_key$exact is "exact").
method_key <- stats::setNames(as.list(names(test_methods)), names(test_methods))

# A property of a method.
method_is_sampled <- function(key) isTRUE(test_methods[[key]]$sampled)

# A key in words, for messages: "montecarlo" with its quotes.
method_quoted <- function(key) sprintf("\"%s\"", key)

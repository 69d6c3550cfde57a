# The forms a table comes in (two-way with marks, three-way with the mark
# inside, formula on a data frame) give one answer; names, defaults and
# degenerate tables; argument faults found by hostile input; the plots.

# The Arthritis trial (Koch & Edwards 1988): treatment x improvement x sex.
arthritis <- as.table(array(
  c(19, 6, 7, 5, 6, 16, 10, 7, 0, 2, 1, 5), c(2, 3, 2),
  dimnames = list(Treatment = c("Placebo", "Treated"), Improved = c("None", "Some", "Marked"),
                  Sex = c("Female", "Male"))))
two_way <- margin.table(arthritis, 1:2)
women <- colSums(arthritis[, , "Female"])
cells <- as.data.frame(arthritis)                                  # one row per cell, Freq
units <- cells[rep(seq_len(nrow(cells)), cells$Freq), c("Treatment", "Improved", "Sex")]

test_that("the three-way table, the formula and the two-way table give one answer", {
  expect_identical(unname(women), c(25, 12, 22))
  lo <- c(0.7, 0)
  ref <- bias_test(two_way, women, lo)
  forms <- list(
    three_way = bias_test(arthritis, "Female", lo),
    array = bias_test(unclass(arthritis), "Female", lo),
    counts = bias_test(Improved ~ Treatment | Sex, data = cells, weights = Freq, marked = "Female",
                       log_odds = lo),
    units = bias_test(Improved ~ Treatment | Sex, data = units, marked = "Female", log_odds = lo))
  for (f in names(forms)) {
    expect_identical(forms[[f]]$p.value, ref$p.value, info = f)
    expect_identical(forms[[f]]$log_probability, ref$log_probability, info = f)
  }
  expect_identical(forms$counts$data.name,
                   "Improved ~ Treatment | Sex in cells, marked: Sex = Female")
  # no bias: Fisher's test of the treatment x improvement table
  expect_equal(bias_test(arthritis, "Female")$p.value, fisher.test(two_way)$p.value, tolerance = tol$peer)
  # with two groups of fixed sizes, marking the men instead of the women
  # turns the bias round: exp(g u_men) = exp(g n_1) exp(-g u_women)
  for (g in c(-1.5, 0.4, 2)) {
    expect_equal(bias_test(arthritis, "Male", c(g, 0))$p.value,
                 bias_test(arthritis, "Female", c(-g, 0))$p.value, tolerance = tol$sum, info = g)
  }
  # the second level is the marked one unless named
  expect_identical(bias_test(arthritis, log_odds = lo)$p.value, bias_test(arthritis, "Male", lo)$p.value)
  # the other table-in functions
  expect_identical(table_probability(arthritis, "Female", lo), table_probability(two_way, women, lo))
  expect_identical(table_probability(Improved ~ Treatment | Sex, cells, weights = Freq,
                                     marked = "Female", log_odds = lo),
                   table_probability(two_way, women, lo))
  expect_identical(log_table_numerator(arthritis, "Female", lo), log_table_numerator(two_way, women, lo))
  expect_identical(cell_moments(arthritis, "Female", lo)$covariance,
                   cell_moments(two_way, women, lo)$covariance)
  expect_identical(marked_count_moments(arthritis, "Female", lo)$mean,
                   marked_count_moments(two_way, women, lo)$mean)
  s3 <- sensitivity(arthritis, "Female", c(-1, 0, 1))
  expect_identical(s3$p.value, sensitivity(two_way, women, c(-1, 0, 1))$p.value)
  expect_identical(sensitivity(Improved ~ Treatment | Sex, units, marked = "Female",
                               log_odds_grid = c(-1, 0, 1))$p.value, s3$p.value)
  set.seed(3); a <- count_tables(arthritis, 300)
  set.seed(3); b <- count_tables(Improved ~ Treatment, data = units, samples = 300)
  set.seed(3); c <- count_tables(c(43, 41), c(42, 14, 28), samples = 300)
  expect_identical(a$log_weights, c$log_weights)
  expect_identical(b$log_weights, c$log_weights)
  set.seed(4); t3 <- sample_tables(arthritis, 5)
  set.seed(4); t2 <- sample_tables(two_way, 5)
  expect_identical(t3$tables, t2$tables)
})

test_that("a data frame as x, and a mark that is not two-level, say what to do", {
  # a data frame used to get "'x' must be a two-way table or matrix" with no hint
  cases <- list(
    list(quote(bias_test(units)),
         "'x' is a data frame: give a table of counts, e.g. bias_test(xtabs(~ group + outcome + mark, data), ...), or a formula, e.g. bias_test(outcome ~ group | mark, data = d)"),
    list(quote(count_tables(units)),
         "'x' is a data frame: give a table of counts, e.g. count_tables(xtabs(~ group + outcome + mark, data), ...), or a formula, e.g. count_tables(outcome ~ group | mark, data = d)"),
    list(quote(bias_test(arthritis, "Woman")),
         "'marked' must name a level of 'Sex' when 'x' is a three-way table (one of \"Female\", \"Male\")"),
    list(quote(bias_test(Improved ~ Treatment | Improved, data = units)),
         "the mark 'Improved' of the formula must have two levels, not 3"),
    list(quote(bias_test(array(1:12, c(2, 2, 3)))),
         "the mark (the third dimension of 'x', 'mark') must have two levels, not 3"),
    list(quote(bias_test(two_way, "Female")),
         "'marked' names a level of the mark only when 'x' is a three-way table group x outcome x mark"),
    list(quote(bias_test(two_way)),
         "'marked' is missing: give the marked units of each column of 'x', or a three-way table group x outcome x mark"),
    list(quote(bias_test(Improved ~ Treatment + Sex, data = units)),
         "'formula' must be outcome ~ group | mark with one variable on each side, or cbind(marked, unmarked) ~ group + outcome"),
    list(quote(bias_test(Improved ~ Treatment | Sex, data = cells, weights = Freq / 2)),
         "'weights' must hold whole numbers"))
  for (k in cases) expect_error(eval(k[[1]]), k[[2]], fixed = TRUE, info = deparse(k[[1]]))
  for (fun in c("bias_test", "sensitivity", "table_probability", "log_table_numerator", "cell_moments",
                "marked_count_moments", "count_tables", "sample_tables")) {
    expect_error(get(fun)(units), sprintf("'x' is a data frame: give a table of counts, e.g. %s(xtabs(", fun),
                 fixed = TRUE, info = fun)
  }
})

test_that("empty rows and columns are dropped before any method", {
  # method = "normal" stopped with LAPACK's "system is exactly singular" on an empty column
  x <- matrix(c(3, 1, 0, 0, 2, 4), 2)
  kept <- x[, c(1, 3)]
  for (m in c("exact", "normal")) {
    expect_message(p <- bias_test(x, c(1, 0, 1), c(0.5, 0), method = m)$p.value,
                   "bias_test: no units in column 2; dropped (they take no part in the answer)", fixed = TRUE)
    expect_identical(p, bias_test(kept, c(1, 1), c(0.5, 0), method = m)$p.value, info = m)
  }
  # an empty row takes its log-odds with it
  y <- rbind(x[1, ], 0, x[2, ])
  expect_message(p <- bias_test(y, c(1, 0, 1), c(0.5, 9, 0))$p.value,
                 "bias_test: no units in row 2 and column 2; dropped", fixed = TRUE)
  expect_identical(p, bias_test(kept, c(1, 1), c(0.5, 0))$p.value)
  # one non-empty row or column: a single table, p = 1 by every method
  for (m in c("exact", "sis", "normal"))
    expect_identical(suppressMessages(bias_test(matrix(c(3, 0, 4, 0), 2), c(1, 2), method = m))$p.value, 1)
})

test_that("log-odds and marks are matched by name, default to no bias and recycle one number", {
  # c(Black = 0, White = 1) on rows (White, Black) was used by position
  x <- matrix(c(12, 3, 5, 9), 2, dimnames = list(race = c("White", "Black"), outcome = c("no", "yes")))
  marked <- c(no = 6, yes = 4)
  expect_identical(bias_test(x, marked, c(Black = 0, White = 1))$p.value,
                   bias_test(x, unname(marked), c(1, 0))$p.value)
  # marks in another order than the columns were used by position
  expect_identical(bias_test(x, c(yes = 4, no = 6), c(1, 0))$p.value,
                   bias_test(x, c(6, 4), c(1, 0))$p.value)
  expect_error(bias_test(x, marked, c(black = 0, white = 1)),
               "the names of 'log_odds' (black, white) must be the row names of 'x' (White, Black)",
               fixed = TRUE)
  expect_error(bias_test(x, c(No = 6, Yes = 4), 0),
               "the names of 'marked' (No, Yes) must be the column names of 'x' (no, yes)", fixed = TRUE)
  # there was no default, and a scalar was refused
  expect_equal(bias_test(x, marked)$p.value, fisher.test(x)$p.value, tolerance = tol$peer)
  expect_identical(bias_test(x, marked, 0.3)$p.value, bias_test(x, marked, c(0, 0))$p.value)
  expect_identical(table_probability(x, marked, 2), table_probability(x, marked, c(0, 0)))
  # the tested log-odds are in the result and printed
  r <- bias_test(x, marked, c(White = 1, Black = 0))
  expect_identical(r$null.value, c("log-odds White" = 1, "log-odds Black" = 0))
  expect_output(print(r), "null values:\\s+log-odds White log-odds Black\\s+1\\s+0")
})

test_that("unknown arguments are an error, as the help pages say", {
  # alternative = "greater" and conf.int = TRUE were only warned about and ignored
  x <- matrix(c(3, 1, 1, 3), 2)
  expect_error(bias_test(x, c(1, 1), alternative = "greater", simulate.p.value = TRUE),
               "bias_test(): unknown arguments 'alternative', 'simulate.p.value'", fixed = TRUE)
  expect_error(sensitivity(x, c(1, 1), c(0, 1), alternative = "less"),
               "sensitivity(): unknown argument 'alternative'", fixed = TRUE)
  expect_error(table_probability(x, c(1, 1), 0, FALSE, 3), "table_probability(): unknown argument (1 unnamed)",
               fixed = TRUE)
  expect_error(count_tables(x, col_sums = c(4, 4)),
               "'col_sums' must be left out when 'x' is a table (its margins are used)", fixed = TRUE)
})

test_that("argument faults found by hostile input name the argument", {
  x <- matrix(c(3, 1, 1, 3), 2)
  cases <- list(
    # a bad method gave match.arg's "'arg' should be one of" without the argument's name
    list(quote(bias_test(x, c(1, 1), method = "fast")), "'method' must be one of \"auto\", \"exact\", \"montecarlo\", \"sis\", \"normal\""),
    list(quote(sensitivity(x, c(1, 1), method = 1)), "'method' must be one of \"auto\", \"exact\", \"montecarlo\", \"sis\", \"normal\""),
    # complex margins were taken by their real parts
    list(quote(log_count_tables(c(1 + 0i, 2), c(2, 1), 10)), "'row_sums' must be a numeric vector of counts"),
    list(quote(count_tables(c(1 + 0i, 2), c(2, 1))), "'x' must be a numeric vector of counts"),
    # samples = 2.9 drew 2 tables
    list(quote(log_count_tables(c(1, 2), c(2, 1), 2.9)), "'samples' must be one whole number between 0 and 2147483647"),
    # factors were read as their level codes
    list(quote(log_normalizing_constant(factor(c(30, 50)), 2, c(0, 0))), "'sizes' must be a numeric vector of counts"),
    list(quote(marked_count_moments(factor(c(30, 50)), 2, c(0, 0))), "'sizes' must be a numeric vector of counts"),
    list(quote(cell_moments(c(3, 5), factor(c(4, 4)), c(1, 1), 0)), "'col_totals' must be a numeric vector of counts"),
    list(quote(table_probability(x, factor(c(1, 2)))), "'marked' must be a numeric vector of counts"),
    # a logical marked was taken by table_probability and refused by log_table_numerator
    list(quote(table_probability(x, c(TRUE, FALSE))), "'marked' must be a numeric vector of counts"),
    list(quote(log_table_numerator(x, c(TRUE, FALSE))), "'marked' must be a numeric vector of counts"))
  for (k in cases) expect_error(eval(k[[1]]), k[[2]], fixed = TRUE, info = deparse(k[[1]]))
})

test_that("a confidence level next to 1 gives a finite interval", {
  # count_tables(conf.level = 1 - 1e-16) gave the interval (-Inf, Inf): (1 + level) / 2 rounded to 1
  set.seed(1)
  n <- count_tables(c(3, 2), c(2, 2, 1), samples = 200, conf.level = 1 - 1e-16)
  expect_true(all(is.finite(n$conf.int)) && all(is.finite(n$log_conf.int)))
  # the half-width in standard errors is the normal quantile of the level
  half <- diff(n$log_conf.int) / 2 / n$log_std.error
  expect_true(half > 8)
  expect_equal(2 * pnorm(-half), 1 - (1 - 1e-16), tolerance = tol$peer)
  expect_equal(mean(n$log_conf.int), n$log_estimate, tolerance = tol$closed)
})

test_that("the root search of sensitivity() lets time limits and interrupts through", {
  # it caught R's "reached elapsed time limit" and reported the crossing as NA
  limit <- function(g) stop("reached elapsed time limit")
  expect_error(find_crossing(limit, 0, 1), "reached elapsed time limit", fixed = TRUE)
  interrupt <- function(g) stop(structure(class = c("interrupt", "condition"), list(message = "", call = NULL)))
  expect_identical(tryCatch(find_crossing(interrupt, 0, 1), interrupt = function(e) "interrupted"),
                   "interrupted")
  # the work limit of an exact search only makes that crossing unknown
  expect_identical(find_crossing(function(g) stop(work_limit_error(10)), 0, 1), NA_real_)
  expect_identical(find_crossing(function(g) g - 0.25, 0, 1), 0.25)
})

test_that("sensitivity() finds the crossings with the method it was given", {
  # it reran the exact network at its default limit whatever `method` said
  x <- two_way
  s <- sensitivity(x, women, c(-1, 1), method = "normal", level = 0.001)
  expect_identical(s$method, c("normal", "normal"))
  cr <- attr(s, "crossings")
  expect_length(cr, 1)
  p_normal <- function(g) bias_test(x, women, c(g, 0), method = "normal")$p.value
  expect_true(p_normal(cr - 1e-6) >= 0.001 && p_normal(cr + 1e-6) <= 0.001)
  # sampled p-values: log p interpolated between the two grid values
  set.seed(5)
  ss <- sensitivity(x, women, c(0, 1), method = "sis", samples = 2000, level = 0.001)
  t <- (log(0.001) - log(ss$p.value[1])) / (log(ss$p.value[2]) - log(ss$p.value[1]))
  expect_equal(attr(ss, "crossings"), t, tolerance = tol$sum)
  expect_true(all(ss$std.error > 0))
  expect_identical(names(as.data.frame(ss)), c("bias", "p.value", "std.error", "bound", "method"))
  expect_null(attr(as.data.frame(ss), "crossings"))
})

test_that("sampled results print their standard error and effective sample size", {
  set.seed(2)
  r <- bias_test(two_way, women, c(1, 0), method = "montecarlo", samples = 1000)
  out <- capture.output(print(r))
  expect_true(sprintf("sampled: %s draws, standard error %s (relative %s), effective sample size %s",
                      format(r$samples, big.mark = ","), format(r$std.error, digits = 3),
                      format(r$std.error / r$p.value, digits = 2),
                      format(round(r$effective_samples), big.mark = ",")) %in% out)
  expect_false(any(grepl("sampled", capture.output(print(bias_test(two_way, women))))))
})

test_that("one naming scheme: x for the table, htest and broom names for the fields", {
  # count_tables(x = tab) and cell_moments(x = tab, ...) failed with "unused argument"
  set.seed(6); a <- count_tables(x = two_way, samples = 100)
  set.seed(6); b <- count_tables(c(43, 41), col_sums = c(42, 14, 28), samples = 100)
  expect_identical(a$log_weights, b$log_weights)
  # one-way tables of margins are margins, as before
  set.seed(6); m <- count_tables(margin.table(two_way, 1), margin.table(two_way, 2), 100)
  expect_identical(m$log_weights, b$log_weights)
  expect_identical(cell_moments(x = two_way, marked = women)$mean,
                   cell_moments(rowSums(two_way), col_totals = colSums(two_way),
                                marked = women, log_odds = 0)$mean, ignore_attr = TRUE)
  # the names used before the first release are gone, not shimmed
  expect_error(count_tables(row_sums = c(43, 41), col_sums = c(42, 14, 28)), "\"x\" is missing")
  expect_error(log_table_numerator(table = two_way, marked = women),
               "log_table_numerator(): unknown argument 'table'", fixed = TRUE)
  expect_null(a$std_error)
  expect_null(a$ess)
  d <- as.data.frame(a)
  expect_identical(unlist(d[c("estimate", "std.error", "conf.low", "conf.high")], use.names = FALSE),
                   c(a$estimate, a$std.error, a$conf.int[1], a$conf.int[2]))
})

test_that("the plots take main, ylim and the other graphics arguments", {
  # plot(s, main = ) and plot(s, ylim = ) failed: "formal argument matched by multiple actual arguments"
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  s <- sensitivity(arthritis, "Female", seq(-2, 4, by = 1))
  expect_gt(max(s$p.value) / min(s$p.value), 100)
  expect_identical(plot(s, main = "Arthritis", ylim = c(1e-9, 1), xlab = "gamma"), s)
  expect_true(graphics::par("ylog"))                # p spans more than two decades
  usr <- graphics::par("usr")[3:4]                  # a log axis reaches 4% past the limits
  expect_equal(usr, c(-9, 0) + c(-0.36, 0.36), tolerance = tol$sum)
  expect_identical(plot(s, log = "", ylim = c(0, 0.5)), s)
  expect_false(graphics::par("ylog"))
  expect_equal(graphics::par("usr")[3:4], c(0, 0.5) + c(-0.02, 0.02), tolerance = tol$sum)
  set.seed(7)
  ss <- sensitivity(two_way, women, c(0, 1), method = "montecarlo", samples = 20000)
  expect_identical(plot(ss, main = "sampled"), ss)
  set.seed(8)
  n <- count_tables(two_way, 500)
  expect_identical(plot(n, main = "Arthritis margins", ylim = c(2, 3)), n)
  expect_equal(graphics::par("usr")[3:4], c(2, 3) + c(-0.04, 0.04), tolerance = tol$sum)
})

# Aggregated data with two counts per row, as glm takes binomial counts:
# the oesophageal cancer case-control study (datasets::esoph), cases and
# controls by age and alcohol group, the cases being the marked units.
esoph_three_way <- function(d) {
  # group x outcome x mark built by hand, controls first as the unmarked level
  by <- list(d$agegp, d$alcgp)
  a <- array(c(tapply(d$ncontrols, by, sum, default = 0), tapply(d$ncases, by, sum, default = 0)),
             c(nlevels(d$agegp), nlevels(d$alcgp), 2),
             dimnames = list(agegp = levels(d$agegp), alcgp = levels(d$alcgp), case = c("no", "yes")))
  a[is.na(a)] <- 0
  a
}

test_that("cbind(marked, unmarked) ~ group + outcome is the three-way table and the long form", {
  ref <- esoph_three_way(esoph)
  expect_identical(sum(ref[, , "yes"]), 200)                  # the published 200 cases
  long <- rbind(data.frame(esoph[c("agegp", "alcgp")], case = "yes", n = esoph$ncases),
                data.frame(esoph[c("agegp", "alcgp")], case = "no", n = esoph$ncontrols))
  lo <- seq(0.5, -0.5, length.out = 6)
  p_ref <- table_probability(ref, "yes", lo, log = TRUE)
  forms <- list(
    cbind = table_probability(cbind(ncases, ncontrols) ~ agegp + alcgp, data = esoph, log_odds = lo,
                              log = TRUE),
    expression = table_probability(cbind(ncases, ncases + ncontrols - ncases) ~ agegp + alcgp,
                                   data = esoph, log_odds = lo, log = TRUE),
    weights = table_probability(alcgp ~ agegp | case, data = long, weights = n, marked = "yes",
                                log_odds = lo, log = TRUE),
    logical = table_probability(alcgp ~ agegp | I(case == "yes"), data = long, weights = n,
                                marked = TRUE, log_odds = lo, log = TRUE),
    two_way = table_probability(ref[, , 1] + ref[, , 2], colSums(ref[, , "yes"]), lo, log = TRUE))
  for (f in names(forms)) expect_identical(forms[[f]], p_ref, info = f)
  # the marked units are the first count, or the one named
  expect_identical(cell_moments(cbind(ncontrols, ncases) ~ agegp + alcgp, data = esoph,
                                marked = "ncases", log_odds = lo)$mean,
                   cell_moments(ref, "yes", lo)$mean, ignore_attr = TRUE)
  # data.name names the data and the marked units in every form
  named <- list(
    list(bias_test(cbind(ncases, ncontrols) ~ agegp + alcgp, data = esoph, method = "normal"),
         "cbind(ncases, ncontrols) ~ agegp + alcgp in esoph, marked: ncases"),
    list(bias_test(alcgp ~ agegp | case, data = long, weights = n, marked = "yes", method = "normal"),
         "alcgp ~ agegp | case in long, marked: case = yes"),
    list(bias_test(ref, "yes", method = "normal"), "ref, marked: case = yes"),
    list(bias_test(matrix(c(3, 1, 1, 3), 2), c(2, 1)), "matrix(c(3, 1, 1, 3), 2), marked: (2, 1) per column"))
  for (k in named) expect_identical(k[[1]]$data.name, k[[2]])
  # errors speak the form the user wrote
  cases <- list(
    list(quote(table_probability(cbind(ncases, ncontrols) ~ agegp + alcgp, data = esoph, marked = "cases")),
         "'marked' must name a column of cbind(ncases, ncontrols) (one of \"ncontrols\", \"ncases\")"),
    list(quote(table_probability(cbind(ncases, ncontrols) ~ agegp, data = esoph)),
         "'formula' must be cbind(marked, unmarked) ~ group + outcome: two counts on the left, two variables on the right"),
    list(quote(table_probability(cbind(ncases, ncontrols) ~ agegp + alcgp, data = esoph, weights = ncases)),
         "'weights' go with outcome ~ group | mark; cbind(marked, unmarked) holds the counts itself"),
    list(quote(table_probability(cbind(ncases, ncontrols - 50) ~ agegp + alcgp, data = esoph)),
         "'ncontrols - 50' must not be negative"),
    list(quote(table_probability(alcgp ~ agegp, data = long, weights = n)),
         "the formula has no mark: write outcome ~ group | mark, or cbind(marked, unmarked) ~ group + outcome"),
    list(quote(table_probability(alcgp ~ agegp | case, data = long, weights = n, marked = "Yes")),
         "'marked' must name a level of the mark 'case' (one of \"no\", \"yes\")"))
  for (k in cases) expect_error(eval(k[[1]]), k[[2]], fixed = TRUE, info = deparse(k[[1]]))
})

test_that("unused levels and rows with missing values: every form the same, and said", {
  lo <- seq(0.5, -0.5, length.out = 6)
  # the youngest age group left out by subset: its level stays, as in xtabs,
  # so the formula and the table take the same six log-odds
  young <- esoph$agegp == "25-34"
  ref <- esoph_three_way(esoph[!young, ])
  expect_identical(sum(ref["25-34", , ]), 0)
  said <- "table_probability: no units in agegp \"25-34\"; dropped (they take no part in the answer)"
  expect_message(p_formula <- table_probability(cbind(ncases, ncontrols) ~ agegp + alcgp, data = esoph,
                                                subset = !young, log_odds = lo),
                 said, fixed = TRUE)
  expect_message(p_table <- table_probability(ref, "yes", lo), said, fixed = TRUE)
  expect_message(p_xtabs <- table_probability(
    xtabs(cbind(ncontrols, ncases) ~ agegp + alcgp, esoph[!young, ]), "ncases", lo), said, fixed = TRUE)
  expect_identical(p_formula, p_table)
  expect_identical(p_xtabs, p_table)
  # an empty group weighs nothing: the table without it, and without its log-odds
  expect_equal(p_table, table_probability(ref[-1, , ], "yes", lo[-1]), tolerance = tol$sum)
  # the test drops the empty row with its log-odds, in every form
  expect_message(t_formula <- bias_test(cbind(ncases, ncontrols) ~ agegp + alcgp, data = esoph,
                                        subset = !young, log_odds = lo, method = "normal"),
                 sub("table_probability", "bias_test", said), fixed = TRUE)
  expect_identical(t_formula$p.value,
                   suppressMessages(bias_test(ref[-1, , ], "yes", lo[-1], method = "normal"))$p.value)
  # a missing count drops its row, counted in the message
  holes <- esoph
  holes$ncases[c(3, 10)] <- NA
  expect_message(p_na <- table_probability(cbind(ncases, ncontrols) ~ agegp + alcgp, data = holes,
                                           log_odds = lo),
                 "table_probability: 2 rows with missing values dropped", fixed = TRUE)
  expect_identical(p_na, table_probability(esoph_three_way(esoph[-c(3, 10), ]), "yes", lo))
})

test_that("every function that takes named vectors matches the names or refuses them", {
  # two groups of one and one marked unit: the unit is in group a with
  # probability e^t / (e^t + 1), t the log-odds of a against b
  t <- log(3)
  m <- marked_count_moments(c(a = 1, b = 1), 1, c(b = 0, a = t))
  expect_equal(unname(m$mean), c(3 / 4, 1 / 4), tolerance = tol$closed)
  # reversed names used to swap the means
  sizes <- c(a = 30, b = 20, c = 50)
  expect_identical(marked_count_moments(sizes, 40, c(c = 0, b = -0.2, a = 0.3)),
                   marked_count_moments(sizes, 40, c(0.3, -0.2, 0)))
  x <- matrix(c(12, 3, 5, 9), 2, dimnames = list(race = c("White", "Black"), outcome = c("no", "yes")))
  expect_identical(marked_count_moments(x, c(no = 6, yes = 4), c(Black = 0, White = 1))$mean,
                   marked_count_moments(x, c(6, 4), c(1, 0))$mean)
  # log_normalizing_constant(c(a = 13, b = 13), 11, c(b = 0, a = 1)) gave the value
  # of c(a = 0, b = 1): over the assignments of 26 units, 11 marked, to two
  # groups of 13, those with u marked units in a number C(11, u) C(15, 13 - u)
  u <- 0:11
  closed <- log(sum(choose(11, u) * choose(15, 13 - u) * exp(u)))
  expect_equal(log_normalizing_constant(c(a = 13, b = 13), 11, c(b = 0, a = 1)), closed,
               tolerance = tol$closed)
  # cell_moments ignored the names of marked
  expect_identical(cell_moments(c(g = 30, h = 20), c(o = 30, p = 20), c(p = 5, o = 25), c(h = 0, g = 0.4)),
                   cell_moments(c(g = 30, h = 20), c(o = 30, p = 20), c(o = 25, p = 5), c(0.4, 0)))
  refused <- list(
    list(quote(marked_count_moments(sizes, 40, c(x = 1, y = 0, z = 0))),
         "the names of 'log_odds' (x, y, z) must be the names of 'x' (a, b, c)"),
    list(quote(marked_count_moments(x, c(6, 4), c(black = 0, white = 1))),
         "the names of 'log_odds' (black, white) must be the row names of 'x' (White, Black)"),
    list(quote(log_normalizing_constant(c(a = 13, b = 13), 11, c(a = 1, c = 0))),
         "the names of 'log_odds' (a, c) must be the names of 'sizes' (a, b)"),
    list(quote(cell_moments(c(g = 30, h = 20), c(o = 30, p = 20), c(q = 5, o = 25), 0)),
         "the names of 'marked' (q, o) must be the names of 'col_totals' (o, p)"),
    list(quote(cell_moments(c(g = 30, h = 20), c(30, 20), c(25, 5), c(h = 0, k = 1))),
         "the names of 'log_odds' (h, k) must be the names of 'x' (g, h)"),
    list(quote(table_probability(x, c(6, 4), c(black = 0, white = 1))),
         "the names of 'log_odds' (black, white) must be the row names of 'x' (White, Black)"),
    list(quote(log_table_numerator(x, c(No = 6, Yes = 4), 0)),
         "the names of 'marked' (No, Yes) must be the column names of 'x' (no, yes)"),
    list(quote(bias_test(x, c(6, 4), direction = c(white = 1, black = 0))),
         "the names of 'direction' (white, black) must be the row names of 'x' (White, Black)"),
    list(quote(sensitivity(x, c(6, 4), direction = c(white = 1, black = 0))),
         "the names of 'direction' (white, black) must be the row names of 'x' (White, Black)"))
  for (k in refused) expect_error(eval(k[[1]]), k[[2]], fixed = TRUE, info = deparse(k[[1]]))
  # a named direction is matched too: the estimate of the bias is the same
  expect_identical(bias_test(x, c(6, 4), direction = c(Black = 0, White = 1))$estimate,
                   bias_test(x, c(6, 4), direction = c(1, 0))$estimate)
})

test_that("the smaller faults of hostile input get what the help pages say", {
  # one number for all groups: no bias, every assignment weighs 1
  expect_equal(log_normalizing_constant(c(13, 13), 11, 0), log(choose(26, 13)), tolerance = tol$closed)
  expect_identical(log_normalizing_constant(c(a = 13, b = 13), 11, 2),
                   log_normalizing_constant(c(13, 13), 11, c(2, 2)))
  # sensitivity took an all-equal direction, which moves no probability
  x <- matrix(c(12, 3, 5, 9), 2)
  for (d in list(c(0, 0), c(1, 1)))
    expect_error(sensitivity(x, c(6, 4), direction = d),
                 "'direction' must be a finite numeric vector with one entry per group, not all equal",
                 fixed = TRUE, info = paste(d, collapse = " "))
  # an absent variable of the formula and a huge 'workers' named nothing
  units <- data.frame(g = c("a", "a", "b", "b"), o = c("x", "y", "x", "y"), m = c(TRUE, FALSE, TRUE, TRUE))
  expect_error(bias_test(o ~ g | zz, data = units), "the variable 'zz' of 'formula' is not in 'data'",
               fixed = TRUE)
  expect_error(count_tables(o ~ gg, data = units), "the variable 'gg' of 'formula' is not in 'data'",
               fixed = TRUE)
  expect_error(count_tables(c(3, 2), c(2, 2, 1), samples = 100, workers = 1e6),
               "'workers' must be one whole number between 1 and 125", fixed = TRUE)
  # a mark whose every unit is marked: a factor that declares both levels
  # gives what a logical does (it was refused once its unused level was dropped)
  all_marked <- units[units$m, ]
  as_factor <- transform(all_marked, m = factor(m, levels = c(FALSE, TRUE)))
  expect_identical(table_probability(o ~ g | m, data = as_factor, log_odds = c(1, 0)),
                   table_probability(o ~ g | m, data = all_marked, log_odds = c(1, 0)))
  # with every unit marked the log-odds change no probability: the law is
  # the hypergeometric one: group a (1 unit) takes one of the 2 x-units of 3
  expect_equal(table_probability(o ~ g | m, data = all_marked, log_odds = c(1, 0)),
               dhyper(1, 2, 1, 1), tolerance = tol$closed)
})

test_that("log-odds far apart: the observed probability is exact and 'auto' answers as 'normal' does", {
  # one marked unit in column 1, log-odds 1e14 apart: the unit is in group 1,
  # whose other 3 units are drawn from the 7 left (3 of column 1). By hand:
  # P(x11 = 1, 2, 3, 4) = 4/35, 18/35, 12/35, 1/35; the observed x11 = 3
  x <- matrix(c(3, 1, 1, 3), 2)
  r <- bias_test(x, c(1, 0), c(1e14, 0), method = "exact")
  # the log probability was log(0.3402), and p below P(observed) elsewhere
  expect_equal(exp(r$log_probability), 12 / 35, tolerance = tol$closed)
  expect_equal(r$p.value, 17 / 35, tolerance = tol$closed)
  expect_true(r$p.value >= exp(r$log_probability))
  # "auto" refused differences past 1e8 where "normal" answered
  y <- matrix(c(10, 5, 7, 12, 3, 9), 2)
  for (lo in list(c(1e9, 0), c(0, 1e14))) {
    expect_warning(a <- bias_test(y, c(4, 2, 5), lo),
                   "using method \"normal\"", fixed = TRUE)
    expect_identical(a$p.value, bias_test(y, c(4, 2, 5), lo, method = "normal")$p.value)
  }
})

test_that("one reading step gives every form the same checked input", {
  q <- asNamespace("quarvel")
  read <- function(x, ...) q$read_input("bias_test", x, quote(x), ...)
  lo <- c(Treated = 0, Placebo = 0.7)             # named: matched to the rows
  wide <- reshape(cells, idvar = c("Treatment", "Improved"), timevar = "Sex", direction = "wide")
  forms <- list(
    two_way = read(two_way, marked = women, log_odds = lo, direction = c(1, 0)),
    three_way = read(arthritis, marked = "Female", log_odds = lo, direction = c(1, 0)),
    formula = read(q$table_from_formula(quote(f(formula = Improved ~ Treatment | Sex, data = cells,
                                                 weights = Freq)), environment()),
                   marked = "Female", log_odds = lo, direction = c(1, 0)),
    cbind = read(q$table_from_formula(quote(f(formula = cbind(Freq.Female, Freq.Male) ~ Treatment + Improved,
                                               data = wide)), environment()),
                 log_odds = lo, direction = c(1, 0)))
  for (f in names(forms)) {
    a <- forms[[f]]
    expect_s3_class(a, "quarvel_input")
    expect_identical(unname(a$x), matrix(as.integer(two_way), 2), info = f)
    expect_identical(a$marked, c(25L, 12L, 22L), info = f)
    expect_identical(a$row_sums, c(43L, 41L), info = f)
    expect_identical(a$col_sums, c(42L, 14L, 28L), info = f)
    expect_identical(unname(a$log_odds), matrix(c(0.7, 0), 1), info = f)
    expect_identical(colnames(a$log_odds), c("Placebo", "Treated"), info = f)
    expect_identical(a$direction, c(1, 0), info = f)
  }
  # the positional forms: margins, and group sizes with column totals
  m <- q$read_input("count_tables", c(43, 41), col_sums = c(42, 14, 28), vectors = "margins")
  expect_identical(m[c("row_sums", "col_sums")], forms$two_way[c("row_sums", "col_sums")],
                   ignore_attr = TRUE)
  s <- q$read_input("cell_moments", c(a = 43, b = 41), marked = c(25, 12, 22),
                    log_odds = c(b = 0, a = 0.7), col_sums = c(42, 14, 28), vectors = "sizes")
  expect_identical(unname(s$log_odds), matrix(c(0.7, 0), 1))
  expect_identical(s$marked, c(25L, 12L, 22L))
  # options come back as given, after their rules
  o <- read(two_way, marked = women, options = list(samples = 10, work_limit = 0))
  expect_identical(o$options, list(samples = 10, work_limit = 0))
  expect_error(read(two_way, marked = women, options = list(samples = 0)),
               "'samples' must be one whole number between 1 and 2147483647", fixed = TRUE)
})

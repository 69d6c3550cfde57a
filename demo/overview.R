# A short tour of quarvel: exact constants under biased assignment.
library(quarvel)

# Binomial coefficients, including ones whose factorials overflow a double.
choose_C(52, 5)
choose_C(200, 100)

# Two groups of 5 and 7 units, 5 of them marked, log-odds 0.3 vs -0.2.
# The normalizing constant equals C(12, 5) times E[exp(delta * q)] under the
# central hypergeometric law of q, the marked count of group 1.
den <- denominator_two_treatment(5, 7, 12, c(0.3, -0.2), 5, 1)
q <- 0:5
closed <- choose(12, 5) * sum(dhyper(q, 5, 7, 5) * exp(0.5 * q))
cat(sprintf("denominator %.10f   closed form %.10f\n", den, closed))

# Without bias it is the multinomial coefficient, here 12! / (3! 4! 5!).
denominator_three_treatment(3, 4, 5, 12, c(0, 0, 0), 4, 1)
factorial(12) / (factorial(3) * factorial(4) * factorial(5))

# Large designs stay finite: the sum runs in log space.
denominator_five_treatment(60, 60, 60, 60, 60, 300, c(0.2, 0, -0.1, 0.3, 0), 150, 1)

# The probability of one observed table: its numerator over the denominator.
# Rows 5 and 7, columns 6 and 6, 3 + 2 marked units; x11 = 2.
num <- sapply(0:5, d_numerator_two_by_two, 5, 7, 6, 6, 12, c(0.3, -0.2), 3, 2, 1)
probs <- num / den
round(probs, 4)
sum(probs)   # the tables with these margins exhaust the distribution

# Moments of the cells under the same model, and their mean checked by hand.
zr <- zr_moments_two_by_two(5, 7, 6, 6, 12, c(0.3, -0.2), 3, 2, 1)
zr
c(mean_from_probabilities = sum(0:5 * probs), mean_from_moments = zr[1])

# Monte-Carlo: how many 3 x 3 tables have rows (3, 2, 4) and columns (4, 3, 2)?
# Sequential importance sampling estimates it; a 3 x 3 table is fixed by its
# top-left 2 x 2 cells, so the exact count is a short enumeration.
set.seed(1)
est <- estimate_tables_good_cpp(c(3L, 2L, 4L), c(4L, 3L, 2L), 5000L, 0L)
cells <- expand.grid(x11 = 0:3, x12 = 0:3, x21 = 0:2, x22 = 0:2)
cells <- within(cells, {
  x13 <- 3 - x11 - x12; x23 <- 2 - x21 - x22
  x31 <- 4 - x11 - x21; x32 <- 3 - x12 - x22; x33 <- 2 - x13 - x23
})
count <- sum(apply(cells >= 0, 1, all))
cat(sprintf("estimate %.2f (standard error %.2f)   exact count %d\n",
            est$estimate, est$standard_error, count))

# The same questions asked of a real table, with the table-in functions:
# Berkeley's 1973 admissions, departments by admitted or rejected, with the
# women among the applicants as the marked units.
x <- apply(UCBAdmissions, c(3, 1), sum)
women <- apply(UCBAdmissions[, "Female", ], 1, sum)
x
women
# Log probability of the table without bias, and when women favour
# departments C and E and avoid A and B (one setting per row).
settings <- rbind(none = rep(0, 6), favour_CE = c(-2, -3, 0.6, -0.1, 0.7, 0))
table_probability(x, women, settings, log = TRUE)
# Exact means and spreads of the cells under that bias.
cell_moments(x, women, settings["favour_CE", ])
# How many tables share these margins: the interval covers the exact count
# 80,193,238,165,215 (a 6 x 2 table is fixed by its first column).
set.seed(1)
count_tables(x, samples = 5000)

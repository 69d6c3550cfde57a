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

# From raw data to a reported analysis: is the Arthritis trial's result
# explained by a bias in who was given the placebo, by sex?
library(quarvel)
cells <- expand.grid(Treatment = c("Placebo", "Treated"),
                     Improved = c("None", "Some", "Marked"), Sex = c("Female", "Male"))
cells$Freq <- c(19, 6, 7, 5, 6, 16, 10, 7, 0, 2, 1, 5)     # Koch & Edwards (1988)
tab <- xtabs(Freq ~ Treatment + Improved + Sex, data = cells)  # group x outcome x mark

# No bias: Fisher's test. Then a bias of the size the sexes' spread shows.
bias_test(tab, marked = "Female")
log(fisher.test(margin.table(tab, c(1, 3)))$estimate)     # plausible bias: about 0.4
bias_test(tab, marked = "Female", log_odds = c(Placebo = 0.4, Treated = 0))$p.value

# The p-value over a range of biases, and where it crosses 0.001.
s <- sensitivity(tab, marked = "Female", seq(-3, 3, by = 0.5), level = 0.001)
s
plot(s)

# How many tables share the margins that the exact test sums over.
set.seed(1)
count_tables(tab, samples = 5000)

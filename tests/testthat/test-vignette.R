# The vignette's code runs against the installed package (knitting it needs
# pandoc; running its code does not), and its figures agree with references.

# The vignette's code as lines of R (the test skips without its sources).
vignette_lines <- function() {
  skip_if_not_installed("knitr")
  rmd <- file.path(testthat::test_path(), "..", "..", "vignettes", "arthritis.Rmd")
  if (!file.exists(rmd)) skip("vignette sources not available (installed tests)")
  code <- tempfile(fileext = ".R")
  on.exit(unlink(code))
  knitr::purl(rmd, output = code, quiet = TRUE)
  readLines(code)
}

test_that("the Arthritis vignette's code runs", {
  code <- tempfile(fileext = ".R")
  on.exit(unlink(code), add = TRUE)
  writeLines(vignette_lines(), code)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  env <- new.env()
  # the vignette prints; what matters is that it runs without an error or a warning
  expect_warning(capture.output(suppressMessages(sys.source(code, envir = env))), NA)
  # the data frame rebuilt from the published counts: 84 patients, 59 women
  expect_identical(dim(env$arthritis), c(84L, 3L))
  expect_identical(sum(env$arthritis$Sex == "Female"), 59L)
  # the exact test at no bias is Fisher's, and the count's interval covers
  # the 434 tables that the vignette lists by hand
  two_way <- margin.table(env$tab, 1:2)
  expect_equal(bias_test(env$tab, "Female")$p.value, fisher.test(two_way)$p.value, tolerance = tol$peer)
  ci <- confint(env$n_tables)
  expect_true(ci[1] <= 434 && 434 <= ci[2])
})

test_that("the vignette runs unchanged when its count is exact (method = \"auto\")", {
  lines <- vignette_lines()
  code <- tempfile(fileext = ".R")
  on.exit(unlink(code), add = TRUE)
  at <- grep("count_tables(tab, samples = 5000)", lines, fixed = TRUE)
  expect_length(at, 1)
  lines[at] <- sub("samples = 5000)", "samples = 5000, method = \"auto\")", lines[at], fixed = TRUE)
  writeLines(lines, code)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  env <- new.env()
  expect_warning(capture.output(suppressMessages(sys.source(code, envir = env))), NA)
  # the 434 tables the vignette lists by hand, exactly
  expect_identical(env$n_tables$count, "434")
  expect_identical(as.vector(confint(env$n_tables)), c(434, 434))
})

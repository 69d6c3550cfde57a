# The vignette's code runs against the installed package (knitting it needs
# pandoc; running its code does not), and its figures agree with references.

test_that("the Arthritis vignette's code runs", {
  skip_if_not_installed("knitr")
  rmd <- file.path(testthat::test_path(), "..", "..", "vignettes", "arthritis.Rmd")
  if (!file.exists(rmd)) skip("vignette sources not available (installed tests)")
  code <- tempfile(fileext = ".R")
  on.exit(unlink(code), add = TRUE)
  knitr::purl(rmd, output = code, quiet = TRUE)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  env <- new.env()
  expect_silent(suppressMessages(sys.source(code, envir = env)))
  # the exact test at no bias is Fisher's, and the count's interval covers
  # the 434 tables that the vignette lists by hand
  expect_equal(bias_test(env$x, env$women, c(0, 0))$p.value, fisher.test(env$x)$p.value,
               tolerance = 1e-10)
  ci <- confint(env$n_tables)
  expect_true(ci[1] <= 434 && 434 <= ci[2])
})

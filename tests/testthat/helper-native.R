# The counting and sampling primitives are not registered with R (only the
# package's entry points are). Tests reach them by compiling the library's own
# sources together with thin test wrappers, from the source tree only.
native_src <- function() {
  src <- normalizePath(file.path(testthat::test_path(), "..", "..", "src"), mustWork = FALSE)
  if (file.exists(file.path(src, "core_counting.cpp"))) src else NULL
}

native_env <- new.env()

# The sources are built as the installed package was, with the sampler's
# extended type as double when that build is the one under test; or, with
# `sampler_double` TRUE or FALSE, in the arithmetic asked for, so that one run
# can hold the sampler to its bounds in both.
native <- function(name, sampler_double = NULL) {
  src <- native_src()
  if (is.null(src)) testthat::skip("library sources not available (installed tests)")
  testthat::skip_if_not_installed("Rcpp")
  dir <- file.path(testthat::test_path(), "native")
  file <- file.path(dir, paste0(name, ".cpp"))
  double_build <- if (is.null(sampler_double)) {
    get(".test_hook", asNamespace("quarvel"))("sampler_digits", NULL) == 53
  } else sampler_double
  key <- paste0(name, if (double_build) "-double")
  if (is.null(native_env[[key]])) {
    env <- new.env()
    old <- Sys.getenv("PKG_CPPFLAGS")
    Sys.setenv(PKG_CPPFLAGS = paste0("-I", shQuote(src), " -I", shQuote(normalizePath(dir)),
                                     if (double_build) " -DQUARVEL_SAMPLER_DOUBLE"))
    on.exit(Sys.setenv(PKG_CPPFLAGS = old), add = TRUE)
    Rcpp::sourceCpp(file, env = env, cacheDir = file.path(tempdir(), paste0("quarvel-", key)))
    native_env[[key]] <- env
  }
  native_env[[key]]
}

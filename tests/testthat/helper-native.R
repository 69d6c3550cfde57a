# The counting and sampling primitives are not registered with R (only the
# package's entry points are). Tests reach them by compiling the library's own
# sources together with thin test wrappers, from the source tree only.
native_src <- function() {
  src <- normalizePath(file.path(testthat::test_path(), "..", "..", "src"), mustWork = FALSE)
  if (file.exists(file.path(src, "core_counting.cpp"))) src else NULL
}

native_env <- new.env()

native <- function(name) {
  src <- native_src()
  if (is.null(src)) testthat::skip("library sources not available (installed tests)")
  testthat::skip_if_not_installed("Rcpp")
  file <- file.path(testthat::test_path(), "native", paste0(name, ".cpp"))
  if (is.null(native_env[[name]])) {
    env <- new.env()
    old <- Sys.getenv("PKG_CPPFLAGS")
    # the sources are built as the installed package was: with the sampler's
    # extended type as double when that build is the one under test
    double_build <- get(".test_hook", asNamespace("quarvel"))("sampler_digits", NULL) == 53
    Sys.setenv(PKG_CPPFLAGS = paste0("-I", shQuote(src),
                                     if (double_build) " -DQUARVEL_SAMPLER_DOUBLE"))
    on.exit(Sys.setenv(PKG_CPPFLAGS = old), add = TRUE)
    Rcpp::sourceCpp(file, env = env, cacheDir = file.path(tempdir(), "quarvel-native"))
    native_env[[name]] <- env
  }
  native_env[[name]]
}

# The counting and sampling primitives are not registered with R (only the
# package's entry points are). Tests reach them by compiling the library's own
# sources together with thin test wrappers, from the source tree only.
native_src <- function() {
  src <- normalizePath(file.path(testthat::test_path(), "..", "..", "src"), mustWork = FALSE)
  if (file.exists(file.path(src, "counting.cpp"))) src else NULL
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
    Sys.setenv(PKG_CPPFLAGS = paste0("-I", shQuote(src)))
    on.exit(Sys.setenv(PKG_CPPFLAGS = old), add = TRUE)
    Rcpp::sourceCpp(file, env = env, cacheDir = file.path(tempdir(), "quarvel-native"))
    native_env[[name]] <- env
  }
  native_env[[name]]
}

# The sampler keeps its weights in x87 extended precision, whose range (to
# about 1e4932) holds the proposal weights of large tables and whose extra
# bits the tests compare. Valgrind runs that arithmetic as double, so these
# tests are skipped where R's own long double sum, which adds in the same
# registers, loses 2^-60 next to 1.
skip_without_extended_precision <- function() {
  testthat::skip_if(sum(c(1, 2^-60, -1)) == 0,
                    "long double arithmetic runs as double here (valgrind)")
}

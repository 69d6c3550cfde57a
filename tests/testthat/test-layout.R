# The native library is layered, and each file names its layer by its prefix:
# api (everything that touches R), then positional, sampler, network, count,
# engine and core. A file includes headers of its own layer and of the layers
# listed for it below, never one above; only api files see R or an api header.
# src/Makevars lists the headers each object reads (`make depend`); that list
# must be what the includes imply, or an edited header would leave stale
# objects behind. These checks read the sources, so they run from a checkout.

layout_src <- function() {
  src <- normalizePath(file.path(testthat::test_path(), "..", "..", "src"), mustWork = FALSE)
  if (!file.exists(file.path(src, "Makevars"))) testthat::skip("library sources not available (installed tests)")
  src
}

layers_below <- list(
  api = c("api", "positional", "sampler", "network", "count", "engine", "core"),
  positional = c("positional", "engine", "core"),
  sampler = c("sampler", "network", "engine", "core"),
  network = c("network", "engine", "core"),
  count = c("count", "core"),
  engine = c("engine", "core"),
  core = "core")

generated <- "RcppExports.cpp"

layer_of <- function(file) {
  prefix <- sub("^([a-z]+)[_.].*$", "\\1", file)
  if (prefix %in% names(layers_below)) prefix else NA_character_
}

# Every #include of a file: the name, and whether it is "ours" or <system>.
includes_of <- function(path) {
  lines <- readLines(path, warn = FALSE)
  hits <- regmatches(lines, regexec('^[[:space:]]*#[[:space:]]*include[[:space:]]*([<"])([^>"]+)[>"]', lines))
  hits <- hits[lengths(hits) == 3]
  data.frame(name = vapply(hits, `[`, "", 3), quoted = vapply(hits, `[`, "", 2) == '"',
             stringsAsFactors = FALSE)
}

r_header <- function(name) grepl("^(R[A-Za-z]*\\.h|Rcpp[A-Za-z]*/|R_ext/)", name)

# What breaks the layering, one line per include, from files in `src`.
layout_violations <- function(src) {
  files <- setdiff(list.files(src, pattern = "\\.(cpp|h)$"), generated)
  out <- character(0)
  for (f in files) {
    from <- layer_of(f)
    if (is.na(from)) {
      out <- c(out, sprintf("%s has no layer prefix (%s)", f, paste0(names(layers_below), "_", collapse = ", ")))
      next
    }
    inc <- includes_of(file.path(src, f))
    for (i in seq_len(nrow(inc))) {
      name <- inc$name[i]
      if (r_header(name)) {
        if (from != "api")
          out <- c(out, sprintf("%s includes the R header <%s> (only api_ files touch R)", f, name))
        next
      }
      if (!inc$quoted[i]) next
      to <- layer_of(name)
      if (is.na(to)) next  # reported under its own name if it is one of ours
      if (!to %in% layers_below[[from]])
        out <- c(out, sprintf("%s includes %s (%s_ files include only %s)", f, name, from,
                              paste0(layers_below[[from]], "_", collapse = ", ")))
    }
  }
  out
}

# The headers of ours each object reads, directly or through other headers.
implied_dependencies <- function(src) {
  own <- list.files(src, pattern = "\\.(cpp|h)$")
  direct <- lapply(setNames(own, own), function(f) {
    inc <- includes_of(file.path(src, f))
    intersect(inc$name[inc$quoted], own)
  })
  closure <- function(f) {
    seen <- character(0); todo <- direct[[f]]
    while (length(todo)) {
      h <- todo[1]; todo <- todo[-1]
      if (h %in% seen) next
      seen <- c(seen, h); todo <- c(todo, direct[[h]])
    }
    sort(unique(seen[grepl("\\.h$", seen)]))
  }
  sources <- grep("\\.cpp$", own, value = TRUE)
  deps <- lapply(setNames(sources, sub("\\.cpp$", ".o", sources)), closure)
  deps[lengths(deps) > 0][order(names(deps[lengths(deps) > 0]))]
}

# The rules between the markers of src/Makevars, as object -> sorted headers.
makevars_dependencies <- function(src) {
  lines <- readLines(file.path(src, "Makevars"))
  begin <- grep("^# begin dependencies", lines)
  end <- grep("^# end dependencies", lines)
  if (length(begin) != 1 || length(end) != 1 || end < begin) return(NULL)
  rules <- lines[seq_len(end - begin - 1) + begin]
  rules <- rules[nzchar(trimws(rules))]
  parts <- strsplit(rules, ":[[:space:]]*")
  deps <- lapply(parts, function(p) sort(unique(strsplit(trimws(p[2]), "[[:space:]]+")[[1]])))
  names(deps) <- vapply(parts, `[`, "", 1)
  deps[order(names(deps))]
}

test_that("every native file but the generated glue names its layer", {
  src <- layout_src()
  files <- setdiff(list.files(src, pattern = "\\.(cpp|h)$"), generated)
  expect_gt(length(files), 0)
  expect_identical(files[is.na(vapply(files, layer_of, ""))], character(0))
})

test_that("includes go down the layers, and only api files see R", {
  src <- layout_src()
  v <- layout_violations(src)
  expect(length(v) == 0, paste(c("layer violations:", v), collapse = "\n  "))
})

test_that("the checks catch a file that breaks the layering", {
  src <- layout_src()
  # a copy of the sources with one kernel reaching up, one into R, one unnamed
  tmp <- file.path(tempfile("layout-"), "src")
  dir.create(tmp, recursive = TRUE)
  on.exit(unlink(dirname(tmp), recursive = TRUE), add = TRUE)
  file.copy(list.files(src, pattern = "\\.(cpp|h)$|^Makevars$", full.names = TRUE), tmp)
  writeLines(c('#include "api_args.h"', "#include <Rmath.h>", '#include "engine_products.h"'),
             file.path(tmp, "core_bad.h"))
  writeLines('#include "core_constants.h"', file.path(tmp, "helpers.h"))
  v <- layout_violations(tmp)
  expect_true(any(grepl("^core_bad.h includes api_args.h", v)))
  expect_true(any(grepl("^core_bad.h includes the R header <Rmath.h>", v)))
  expect_true(any(grepl("^core_bad.h includes engine_products.h", v)))
  expect_true(any(grepl("^helpers.h has no layer prefix", v)))
  # a header newly read by one object changes what that object depends on
  cpp <- grep("^engine_.*\\.cpp$", list.files(tmp), value = TRUE)[1]
  before <- implied_dependencies(tmp)
  write('#include "core_bad.h"', file.path(tmp, cpp), append = TRUE)
  after <- implied_dependencies(tmp)
  obj <- sub("\\.cpp$", ".o", cpp)
  expect_identical(after[names(after) != obj], before[names(before) != obj])
  expect_true(all(c("core_bad.h", "api_args.h", "engine_products.h") %in% after[[obj]]))
  expect_false(identical(after, makevars_dependencies(src)))
})

test_that("src/Makevars lists the headers each object reads", {
  src <- layout_src()
  listed <- makevars_dependencies(src)
  expect_false(is.null(listed), info = "src/Makevars has its '# begin/end dependencies' markers")
  implied <- implied_dependencies(src)
  objects <- union(names(listed), names(implied))
  stale <- objects[!vapply(objects, function(o) identical(listed[[o]], implied[[o]]), TRUE)]
  expect(length(stale) == 0,
         paste("src/Makevars is out of date with the includes (run `make depend`) for:",
               paste(stale, collapse = ", ")))
})

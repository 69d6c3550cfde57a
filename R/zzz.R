# The tidy() and glance() methods are registered for the generics of the
# `generics` package (which broom re-exports) when that package is loaded,
# now or later, without making it a dependency. Every function of the
# namespace named tidy.<class> or glance.<class> is registered, so a method
# added in any file needs no line here.
.onLoad <- function(libname, pkgname) {
  register_tidy_methods()
  setHook(packageEvent("generics", "onLoad"), function(...) register_tidy_methods())
}

register_tidy_methods <- function() {
  if (!isNamespaceLoaded("generics")) return(invisible(character(0)))
  ns <- asNamespace("quarvel")
  generics <- asNamespace("generics")
  found <- ls(ns, pattern = "^(tidy|glance)\\.quarvel_", all.names = TRUE)
  for (name in found) {
    generic <- sub("\\..*$", "", name)
    registerS3method(generic, substring(name, nchar(generic) + 2L), get(name, envir = ns),
                     envir = generics)
  }
  invisible(found)
}

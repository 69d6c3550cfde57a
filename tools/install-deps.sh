#!/usr/bin/env bash
# Installs what the build and the tests need, from Debian's packages, only
# when it is missing (a machine that has it runs no apt at all).
set -euo pipefail

have_r_pkgs() {
  command -v Rscript >/dev/null 2>&1 &&
    Rscript -e "quit(status = !all(c($1) %in% rownames(installed.packages())))" >/dev/null 2>&1
}

updated=no
apt_install() {
  if [ "$(id -u)" != 0 ]; then echo "install-deps: not root, cannot install $*" >&2; return 1; fi
  if [ "$updated" = no ]; then apt-get update -qq; updated=yes; fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$@"
}

# `install-deps.sh valgrind`: only valgrind, for `make valgrind`; nothing else
# needs it.
if [ "${1:-}" = valgrind ]; then
  command -v valgrind >/dev/null 2>&1 || apt_install valgrind
  exit 0
fi
# `install-deps.sh roxygen2`: only roxygen2, which `make docs` uses to write
# the Rd pages and the NAMESPACE; building and testing do not need it.
if [ "${1:-}" = roxygen2 ]; then
  have_r_pkgs '"roxygen2"' || apt_install r-cran-roxygen2
  exit 0
fi
# `install-deps.sh qpdf`: only qpdf, which `R CMD check --as-cran` needs to
# check the size of the built vignette (`make check-cran`).
if [ "${1:-}" = qpdf ]; then
  command -v qpdf >/dev/null 2>&1 || apt_install qpdf
  exit 0
fi

# What the build needs, always: R, its headers and compiler, Rcpp, make.
if ! command -v R >/dev/null 2>&1 || ! have_r_pkgs '"Rcpp"' || ! command -v make >/dev/null 2>&1; then
  apt_install r-base-dev r-cran-rcpp make
fi

# Optional groups, each a Suggests that its tests, examples or benchmarks skip
# without; a target asks only for the groups it uses, so that `make demo`
# installs no test or vignette stack (rmarkdown alone pulls in a web stack):
#   test      testthat; BiasedUrn (peer for the moments), gmp (exact rational
#             references), progressr and future.apply (progress and workers),
#             knitr (the test runs the vignette's code, which needs no pandoc),
#             generics (the tidy() and glance() methods)
#   vignette  knitr, rmarkdown and pandoc, to build the vignette (`make check`)
#   bench     bench (benchmarks)
# One apt call for whatever is missing; a failure of an optional package is
# not fatal, except testthat, without which there is no test run.
want=""
for group in "$@"; do
  case "$group" in
    test) pkgs="testthat:r-cran-testthat BiasedUrn:r-cran-biasedurn gmp:r-cran-gmp progressr:r-cran-progressr future.apply:r-cran-future.apply knitr:r-cran-knitr generics:r-cran-generics" ;;
    vignette) pkgs="knitr:r-cran-knitr rmarkdown:r-cran-rmarkdown"
              command -v pandoc >/dev/null 2>&1 || want="$want pandoc" ;;
    bench) pkgs="bench:r-cran-bench" ;;
    *) echo "install-deps: unknown group $group" >&2; exit 2 ;;
  esac
  for p in $pkgs; do
    if ! have_r_pkgs "\"${p%%:*}\""; then want="$want ${p#*:}"; fi
  done
done
if [ -n "$want" ]; then
  # shellcheck disable=SC2086
  apt_install $want || echo "install-deps: could not install$want; what needs them will skip" >&2
fi
if [[ " $* " == *" test "* ]] && ! have_r_pkgs '"testthat"'; then
  echo "install-deps: testthat is missing; the tests cannot run" >&2; exit 1
fi

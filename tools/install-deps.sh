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

if ! command -v R >/dev/null 2>&1 || ! have_r_pkgs '"Rcpp", "testthat"' || ! command -v make >/dev/null 2>&1; then
  apt_install r-base-dev r-cran-rcpp r-cran-testthat make
fi

# Optional, each a Suggests that its tests, examples or benchmarks skip
# without: BiasedUrn (peer for the moments), gmp (exact rational references),
# bench (benchmarks), progressr and future.apply (progress and workers of the
# front end), knitr, rmarkdown and pandoc (the vignette). One apt call for
# whatever is missing; a failure here is not fatal.
want=""
for p in BiasedUrn:r-cran-biasedurn gmp:r-cran-gmp bench:r-cran-bench \
         progressr:r-cran-progressr future.apply:r-cran-future.apply \
         knitr:r-cran-knitr rmarkdown:r-cran-rmarkdown; do
  if ! have_r_pkgs "\"${p%%:*}\""; then want="$want ${p#*:}"; fi
done
if ! command -v pandoc >/dev/null 2>&1; then want="$want pandoc"; fi
if [ -n "$want" ]; then
  # shellcheck disable=SC2086
  apt_install $want || echo "install-deps: could not install$want; what needs them will skip" >&2
fi

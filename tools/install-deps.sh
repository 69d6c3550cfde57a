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

if ! command -v R >/dev/null 2>&1 || ! have_r_pkgs '"Rcpp", "testthat"' || ! command -v make >/dev/null 2>&1; then
  apt_install r-base-dev r-cran-rcpp r-cran-testthat make
fi

# Optional: BiasedUrn cross-checks the two-group moments in the tests (they
# skip without it); bench runs the benchmarks. Failure here is not fatal.
if ! have_r_pkgs '"BiasedUrn"'; then apt_install r-cran-biasedurn || echo "install-deps: BiasedUrn unavailable; its cross-checks will skip" >&2; fi
if ! have_r_pkgs '"bench"'; then apt_install r-cran-bench || echo "install-deps: bench unavailable" >&2; fi

# Two commands for a fresh machine: `make demo` and `make test`. Each installs
# what is missing, builds the package into .lib/ and runs.
R_LIB    := $(CURDIR)/.lib
export R_LIBS := $(R_LIB)
MAKEVARS := $(CURDIR)/tools/Makevars.warnings

.PHONY: deps build demo test check bench docs

deps:
	@bash tools/install-deps.sh

# --preclean: R tracks no header dependencies, so rebuild every object.
# Any compiler warning fails the build.
build: deps
	@mkdir -p $(R_LIB)
	@R_MAKEVARS_USER=$(MAKEVARS) MAKEFLAGS=-j2 R CMD INSTALL --preclean --no-multiarch \
	  --library=$(R_LIB) . > $(R_LIB)/install.log 2>&1 || { cat $(R_LIB)/install.log; exit 1; }
	@if grep -n 'warning:' $(R_LIB)/install.log; then echo "compiler warnings: build rejected"; exit 1; fi
	@echo "quarvel installed into $(R_LIB)"

demo: build
	@Rscript -e 'demo("overview", package = "quarvel", ask = FALSE, echo = TRUE)'

test: build
	@Rscript tools/run-tests.R

check: deps
	rm -rf quarvel_*.tar.gz quarvel.Rcheck
	R CMD build .
	_R_CHECK_FORCE_SUGGESTS_=false R CMD check --no-manual quarvel_*.tar.gz

bench: build
	@Rscript bench/run.R

# Regenerate the Rcpp glue and the Rd pages after changing an export or a doc.
docs:
	Rscript -e 'Rcpp::compileAttributes(".")' \
	  -e 'roxygen2::roxygenise(".", load_code = roxygen2::load_source)'

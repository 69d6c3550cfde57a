# Two commands for a fresh machine: `make demo` and `make test`. Each installs
# what is missing, builds the package into .lib/ and runs.
R_LIB    := $(CURDIR)/.lib
export R_LIBS := $(R_LIB)
MAKEVARS := $(CURDIR)/tools/Makevars.warnings
SHELL    := /bin/bash

.PHONY: deps deps-test build demo test unit check check-cran bench docs depend fuzz sanitize-build sanitize sanitize-fuzz valgrind sampler-double

# What the build needs; each target adds the optional groups it uses (see
# tools/install-deps.sh), so the demonstration installs no test stack.
deps:
	@bash tools/install-deps.sh

deps-test:
	@bash tools/install-deps.sh test

# Objects stay in src/ between builds; src/Makevars lists the headers each
# one reads (`make depend`), so an edit rebuilds only what depends on it.
# Any compiler warning fails the build.
build: deps
	@mkdir -p $(R_LIB)
	@R_MAKEVARS_USER=$(MAKEVARS) MAKEFLAGS=-j2 R CMD INSTALL --no-multiarch \
	  --library=$(R_LIB) . > $(R_LIB)/install.log 2>&1 || { cat $(R_LIB)/install.log; exit 1; }
	@if grep -n 'warning:' $(R_LIB)/install.log; then echo "compiler warnings: build rejected"; exit 1; fi
	@echo "quarvel installed into $(R_LIB)"

demo: build
	@Rscript -e 'demo("overview", package = "quarvel", ask = FALSE, echo = TRUE)'

# The tests: a short fuzz of every registered routine under the sanitizers
# (CI_FUZZ_CALLS calls; `make unit` skips it), the sampler's tests in the
# build where its extended type is double, then the test suite, whose
# "N passed, M failed" line is the last of its kind.
CI_FUZZ_CALLS ?= 3000
test: deps-test build
	@$(MAKE) --no-print-directory sanitize-fuzz SAN_FUZZ_CALLS=$(CI_FUZZ_CALLS)
	@$(MAKE) --no-print-directory sampler-double
	@Rscript tools/run-tests.R

# The test suite alone, for quick rounds while developing.
unit: deps-test build
	@Rscript tools/run-tests.R

check: deps
	@bash tools/install-deps.sh test vignette
	rm -rf quarvel_*.tar.gz quarvel.Rcheck
	R CMD build .
	_R_CHECK_FORCE_SUGGESTS_=false R CMD check --no-manual quarvel_*.tar.gz

bench: build
	@bash tools/install-deps.sh test bench
	@Rscript bench/run.R

# Rewrite the header dependencies in src/Makevars after changing an #include.
depend: deps
	@bash tools/depend.sh

# The builds with other flags (sanitizers, the sampler in double) compile a
# copy of the package tree under .build/, precleaned, so that they never
# share an object with the normal build in src/.
BUILD_TREES := $(CURDIR)/.build
copy_tree = rm -rf $(1) && mkdir -p $(1) && \
  tar -c --exclude=.git --exclude='.lib*' --exclude=.build --exclude=.bench-cache \
    --exclude=quarvel.Rcheck --exclude='*.tar.gz' --exclude='*.o' --exclude='*.so' . | tar -x -C $(1)

# Regenerate the Rcpp glue and the Rd pages after changing an export or a doc.
docs: deps
	@bash tools/install-deps.sh roxygen2
	Rscript -e 'Rcpp::compileAttributes(".")' \
	  -e 'roxygen2::roxygenise(".", load_code = roxygen2::load_source)'

# Fuzzing: every registered routine called with hostile and valid arguments
# (tests/fuzz/run.R). FUZZ_CALLS is the total over all routines; FUZZ_ARGS
# passes further options, e.g. FUZZ_ARGS='--routines=^choose_C$$ --jobs=1'.
FUZZ_CALLS ?= 20000
FUZZ_SEED  ?= 1
FUZZ_ARGS  ?=
fuzz: build
	@Rscript tests/fuzz/run.R --calls=$(FUZZ_CALLS) --seed=$(FUZZ_SEED) $(FUZZ_ARGS)

# The same package built with AddressSanitizer and UndefinedBehaviorSanitizer
# into .lib-san; R, which is not instrumented, preloads the ASan runtime. Leak
# detection is off because R itself does not free everything at exit; large
# allocations fail as they would on a smaller machine instead of filling this
# one. The install skips its load test, which would run without the runtime.
SAN_LIB  := $(CURDIR)/.lib-san
SAN_ENV   = R_LIBS=$(SAN_LIB) LD_PRELOAD=$$(g++ -print-file-name=libasan.so) \
  ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=4096 \
  UBSAN_OPTIONS=print_stacktrace=1
SAN_FUZZ_CALLS ?= 100000

sanitize-build: deps
	@mkdir -p $(SAN_LIB)
	@$(call copy_tree,$(BUILD_TREES)/san)
	@R_MAKEVARS_USER=$(CURDIR)/tools/Makevars.sanitize MAKEFLAGS=-j2 R CMD INSTALL --preclean --no-multiarch --no-test-load \
	  --library=$(SAN_LIB) $(BUILD_TREES)/san > $(SAN_LIB)/install.log 2>&1 || { cat $(SAN_LIB)/install.log; exit 1; }
	@echo "quarvel with sanitizers installed into $(SAN_LIB)"

# The test suite and SAN_FUZZ_CALLS fuzzed calls under the sanitizers. A report
# aborts the R process that hit it, which fails the suite or the fuzz run.
sanitize: deps-test sanitize-build
	@$(SAN_ENV) Rscript tools/run-tests.R 2>&1 | tee $(SAN_LIB)/tests.log; \
	  status=$${PIPESTATUS[0]}; \
	  if grep -qE 'ERROR: AddressSanitizer|runtime error:' $(SAN_LIB)/tests.log; then echo "sanitizer report"; exit 1; fi; \
	  exit $$status
	@$(SAN_ENV) Rscript tests/fuzz/run.R --calls=$(SAN_FUZZ_CALLS) --seed=$(FUZZ_SEED) --strict=1 $(FUZZ_ARGS)

# Only the fuzz run under the sanitizers (CI runs a short one).
sanitize-fuzz: sanitize-build
	@$(SAN_ENV) Rscript tests/fuzz/run.R --calls=$(SAN_FUZZ_CALLS) --seed=$(FUZZ_SEED) $(FUZZ_ARGS)

# The test suite once under valgrind; any memory error fails it.
valgrind: deps-test build
	@bash tools/install-deps.sh valgrind
	@R -d "valgrind --error-exitcode=1 --leak-check=no --quiet" --vanilla --no-echo -f tools/run-tests.R

# The sampler with its extended type mapped to double, as it runs where long
# double is double (arm64 macOS, valgrind), built into .lib-double; then the
# sampler's and the counts' tests against that build. They must pass there
# unskipped: the same tables for a seed and finite weights.
DOUBLE_LIB := $(CURDIR)/.lib-double
sampler-double: deps-test
	@mkdir -p $(DOUBLE_LIB)
	@$(call copy_tree,$(BUILD_TREES)/double)
	@PKG_CPPFLAGS=-DQUARVEL_SAMPLER_DOUBLE R_MAKEVARS_USER=$(MAKEVARS) MAKEFLAGS=-j2 \
	  R CMD INSTALL --preclean --no-multiarch --library=$(DOUBLE_LIB) $(BUILD_TREES)/double > $(DOUBLE_LIB)/install.log 2>&1 \
	  || { cat $(DOUBLE_LIB)/install.log; exit 1; }
	@if grep -n 'warning:' $(DOUBLE_LIB)/install.log; then echo "compiler warnings: build rejected"; exit 1; fi
	@R_LIBS=$(DOUBLE_LIB) Rscript -e 'stopifnot(quarvel:::.test_hook("sampler_digits", NULL) == 53)' \
	  -e 'testthat::test_dir("tests/testthat", filter = "sampling|count-exact", package = "quarvel",' \
	  -e '  load_package = "installed", stop_on_failure = TRUE)'

# The check CRAN runs on a submission, without the PDF manual.
check-cran: deps
	@bash tools/install-deps.sh test vignette
	@bash tools/install-deps.sh qpdf
	rm -rf quarvel_*.tar.gz quarvel.Rcheck
	R CMD build .
	_R_CHECK_FORCE_SUGGESTS_=false R CMD check --as-cran --no-manual quarvel_*.tar.gz

# Everyday tasks. `make demo` and `make test` each install what is missing,
# build the package and install it into the project-local library .lib/.

R       ?= R
RSCRIPT ?= Rscript
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)
VERSION := $(shell sed -n 's/^Version: *//p' DESCRIPTION)
TARBALL := quimbrel_$(VERSION).tar.gz
LIB     := $(CURDIR)/.lib
# Every file that goes into the tarball (sources, private headers, the
# Makevars template, inst/, vignettes/, tests/), so editing any of them
# rebuilds the package. Build products and the generated src/Makevars are
# not sources; the native tests are not in the tarball.
SOURCES := DESCRIPTION NAMESPACE .Rbuildignore configure configure.win cleanup \
           $(shell find R man demo src inst vignettes tests -type f \
                   ! -name '*.o' ! -name '*.so' ! -name '*.dll' ! -path src/Makevars \
                   ! -path 'tests/native/*' 2>/dev/null)

export R_LIBS := $(LIB)

.PHONY: all deps build demo test test-r test-native test-sanitize check bench format clean

all: build

deps:
	@sh tools/install-deps.sh

$(TARBALL): $(SOURCES)
	$(R) CMD build .

$(LIB)/quimbrel/DESCRIPTION: $(TARBALL)
	mkdir -p $(LIB)
	MAKEFLAGS=-j$(JOBS) $(R) CMD INSTALL --no-multiarch -l $(LIB) $(TARBALL)

build: deps $(LIB)/quimbrel/DESCRIPTION

demo: build
	$(RSCRIPT) -e 'demo("quimbrel", package = "quimbrel", ask = FALSE, echo = FALSE)'

test: build test-native test-sanitize check test-r

test-r: build
	$(RSCRIPT) tools/run-r-tests.R

test-native: deps
	cmake -S tests/native -B build/native -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build/native -j $(JOBS)
	ctest --test-dir build/native --output-on-failure

test-sanitize: deps
	cmake -S tests/native -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DQUIMBREL_SANITIZE=ON
	cmake --build build/sanitize -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	    ctest --test-dir build/sanitize --output-on-failure

# Examples and tests run with at most two OpenMP threads, as a CRAN check
# machine allows (a lower OMP_NUM_THREADS is kept): on a busy machine a
# full team of spinning threads makes each example fit take minutes.
# --as-cran runs offline: the incoming checks (CRAN's package list, URLs)
# need the network, so they are switched off; the time-server look-up,
# which --as-cran always makes, leaves a NOTE offline. The manual needs
# LaTeX, which the set-up does not install.
CHECK_ENV := _R_CHECK_FORCE_SUGGESTS_=false \
             _R_CHECK_CRAN_INCOMING_=false \
             _R_CHECK_CRAN_INCOMING_REMOTE_=false

check: build
	mkdir -p build/check
	threads=$${OMP_NUM_THREADS:-2}; [ "$$threads" -le 2 ] 2>/dev/null || threads=2; \
	cd build/check && OMP_NUM_THREADS=$$threads $(CHECK_ENV) \
	    $(R) CMD check --as-cran --no-manual $(CURDIR)/$(TARBALL)
	@sh tools/check-status.sh build/check/quimbrel.Rcheck/00check.log

# The quick benchmarks; the full comparison with LogConcDEAD is bench/compare.
bench: build
	$(RSCRIPT) bench/kernel_density.R
	$(RSCRIPT) bench/pipeline.R --quick
	$(RSCRIPT) bench/approx_mode.R
	sh bench/compare --quick

format:
	clang-format -i src/include/*.h src/*/*.cpp tests/native/*.cpp tests/native/*.h

clean:
	sh cleanup
	rm -rf build .lib quimbrel_*.tar.gz

# Set-up and everyday commands. `make demo` and `make test` install what
# they need themselves: Debian packages when run as root, Python packages
# into .venv.

PYTHON   ?= python3
VENV     := .venv
VPY      := $(VENV)/bin/python
JOBS     ?= $(shell nproc)
RELEASE  := build/release
SANITIZE := build/sanitize
FUZZ     := build/fuzz-targets
DEB_PKGS := g++ cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-dev unicode-data bzip2
PY_PKGS  := scikit-build-core pytest "dask[distributed]"
# What the scripts in bench/ compare against, and the real Russian and
# Japanese text (Debian's manual pages) that bench/utf8_build.py builds.
BENCH_PY_PKGS  := zstandard tantivy
BENCH_DEB_PKGS := manpages-ru manpages-ja
# Fuzzing: `make fuzz` runs every target FUZZ_RUNS times (its new inputs
# kept in $(FUZZ)/corpus); `make test` replays each seed corpus and adds
# FUZZ_TEST_RUNS executions, at most FUZZ_TEST_SECONDS a target.
FUZZ_TARGETS      := $(sort $(basename $(notdir $(wildcard tests/fuzz/fuzz_*.cpp))))
FUZZ_RUNS         ?= 1000000
FUZZ_TEST_RUNS    ?= 3000
FUZZ_TEST_SECONDS ?= 10
FUZZ_FLAGS        := -rss_limit_mb=2048 -max_len=8192 -timeout=30 -close_fd_mask=2 -print_final_stats=1

.PHONY: all deps build build-sanitize build-fuzz python test test-cpp test-sanitize test-python test-fuzz fuzz demo bench clean

all: build

# ---- dependencies --------------------------------------------------------------

deps: .deps-debian $(VENV)/.deps

# Installs those of the Debian packages $(1) that are missing, when run as
# root; otherwise says which are missing and runs $(2).
define install_debian_packages
	@missing=""; for p in $(1); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing Debian packages:$$missing"; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	  else echo "missing Debian packages:$$missing (run as root to install them)"; $(2); fi; \
	fi
endef

# Checked again whenever the package list here changes.
.deps-debian: Makefile
	$(call install_debian_packages,$(DEB_PKGS),exit 1)
	@touch $@

$(VENV)/.deps:
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install -q --upgrade pip
	$(VPY) -m pip install -q $(PY_PKGS)
	@touch $@

# ---- builds ------------------------------------------------------------------------

build: .deps-debian
	cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_WERROR=ON -DQV_BENCH=ON
	cmake --build $(RELEASE) -j $(JOBS)

build-sanitize: .deps-debian
	cmake -S . -B $(SANITIZE) -G Ninja -DCMAKE_BUILD_TYPE=Sanitize -DQV_WERROR=ON -DQV_SANITIZE=ON
	cmake --build $(SANITIZE) -j $(JOBS)

# The fuzz targets: clang with libFuzzer, AddressSanitizer and UBSan. The
# g++ builds hold the code to no warnings; a warning that only clang gives
# is shown here but does not stop the fuzzing.
build-fuzz: .deps-debian
	cmake -S . -B $(FUZZ) -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_WERROR=OFF -DQV_FUZZ=ON
	cmake --build $(FUZZ) -j $(JOBS)

# The package qvindexer, built by scikit-build-core and installed into .venv.
python: deps
	$(VPY) -m pip install -q --no-build-isolation .

# ---- tests -------------------------------------------------------------------------

# Ends with one line of what passed (each runner's own summary is kept in
# its build directory for it).
test: test-cpp test-sanitize test-python test-fuzz
	@cpp=$$(grep -o 'tests passed out of [0-9]*' $(RELEASE)/ctest.log | grep -o '[0-9]*$$'); \
	san=$$(grep -o 'tests passed out of [0-9]*' $(SANITIZE)/ctest.log | grep -o '[0-9]*$$'); \
	all=$$(grep -o ' tests="[0-9]*"' $(RELEASE)/pytest.xml | head -n 1 | grep -o '[0-9]*'); \
	skipped=$$(grep -o ' skipped="[0-9]*"' $(RELEASE)/pytest.xml | head -n 1 | grep -o '[0-9]*'); \
	py=$$((all - skipped)); \
	echo "passed: $$cpp C++ tests, the same $$san under AddressSanitizer and UBSan, $$py Python tests" \
	  "($$skipped skipped), $(words $(FUZZ_TARGETS)) fuzz targets over their corpora"; \
	echo "test: $$((cpp + san + py)) passed, 0 failed"

test-cpp: build
	cd $(RELEASE) && ctest -j $(JOBS) --output-on-failure -O ctest.log

test-sanitize: build-sanitize
	cd $(SANITIZE) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest -j $(JOBS) --output-on-failure -O ctest.log

test-python: python build
	QV_BUILD_DIR=$(CURDIR)/$(RELEASE) $(VPY) -m pytest -q tests/python --junit-xml=$(RELEASE)/pytest.xml

# Each seed corpus replayed (so that a fixed crash stays fixed), then a
# short run of new inputs into a scratch corpus, with a fixed seed so that
# the run is the same every time.
test-fuzz: build-fuzz
	@for t in $(FUZZ_TARGETS); do \
	  work=$$(mktemp -d) && \
	  echo "fuzz $$t" && \
	  $(FUZZ)/$$t $(FUZZ_FLAGS) -seed=1 -runs=$(FUZZ_TEST_RUNS) -max_total_time=$(FUZZ_TEST_SECONDS) \
	    -artifact_prefix=$(FUZZ)/$$t- $$work tests/fuzz/corpus/$$t >$(FUZZ)/$$t.log 2>&1; \
	  rc=$$?; rm -rf $$work; \
	  if [ $$rc -ne 0 ]; then tail -n 60 $(FUZZ)/$$t.log; echo "fuzz $$t failed (log: $(FUZZ)/$$t.log)"; exit 1; fi; \
	  grep -h "stat::number_of_executed_units" $(FUZZ)/$$t.log; \
	done

fuzz: build-fuzz
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ)/corpus/$$t && echo "fuzz $$t: $(FUZZ_RUNS) runs" && \
	  $(FUZZ)/$$t $(FUZZ_FLAGS) -runs=$(FUZZ_RUNS) -artifact_prefix=$(FUZZ)/$$t- \
	    $(FUZZ)/corpus/$$t tests/fuzz/corpus/$$t >$(FUZZ)/$$t.log 2>&1 \
	  || { tail -n 60 $(FUZZ)/$$t.log; echo "fuzz $$t failed (log: $(FUZZ)/$$t.log)"; exit 1; }; \
	done

# ---- demo and benchmarks ---------------------------------------------------------

demo: python
	$(VPY) -P python/demo.py

bench: build python
	$(VPY) -m pip install -q $(BENCH_PY_PKGS)
	$(call install_debian_packages,$(BENCH_DEB_PKGS),echo "bench/utf8_build.py skips their sources")
	@for b in $(RELEASE)/bench_*; do [ -x $$b ] && $$b; done
	@echo "whole builds, compression and search beside other tools: $(VPY) bench/build_scaling.py," \
	  "bench/text_compression.py, bench/search.py; utf-8 beside latin-1 builds: bench/utf8_build.py;" \
	  "every figure beside tantivy in one run (about 20 minutes; --help for a quick one): $(VPY) -P bench/peers.py"

clean:
	rm -rf build .deps-debian

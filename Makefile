# Set-up and everyday commands. `make demo` and `make test` install what
# they need themselves: Debian packages when run as root, Python packages
# into .venv.

PYTHON   ?= python3
VENV     := .venv
VPY      := $(VENV)/bin/python
JOBS     ?= $(shell nproc)
RELEASE  := build/release
SANITIZE := build/sanitize
DEB_PKGS := g++ cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev
PY_PKGS  := scikit-build-core pytest

.PHONY: all deps build build-sanitize python test test-cpp test-sanitize test-python demo bench clean

all: build

# ---- dependencies --------------------------------------------------------------

deps: .deps-debian $(VENV)/.deps

.deps-debian:
	@missing=""; for p in $(DEB_PKGS); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing Debian packages:$$missing"; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	  else echo "missing Debian packages:$$missing (run as root to install them)"; exit 1; fi; \
	fi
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

# The package qvindexer, built by scikit-build-core and installed into .venv.
python: deps
	$(VPY) -m pip install -q --no-build-isolation .

# ---- tests -------------------------------------------------------------------------

test: test-cpp test-sanitize test-python

test-cpp: build
	cd $(RELEASE) && ctest -j $(JOBS) --output-on-failure

test-sanitize: build-sanitize
	cd $(SANITIZE) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest -j $(JOBS) --output-on-failure

test-python: python build
	QV_BUILD_DIR=$(CURDIR)/$(RELEASE) $(VPY) -m pytest -q tests/python

# ---- demo and benchmarks ---------------------------------------------------------

demo: python
	$(VPY) -P python/demo.py

bench: build
	@for b in $(RELEASE)/bench_*; do [ -x $$b ] && $$b; done

clean:
	rm -rf build .deps-debian

# fenvale-api: `make run` starts the server locally, `make test` runs every test.

BUILD ?= build
JOBS ?= $(shell nproc)
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
PYTHON := /usr/bin/python3

.PHONY: all setup build run test unit e2e e2e-deps bench fuzz soak check-tsan format clean

all: build

setup:
	@scripts/setup

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Release

build: setup $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/run-dev $(BUILD)/fenvale-api

# npm ci again whenever the lock file changes.
e2e-deps: tests/e2e/node_modules/.installed

tests/e2e/node_modules/.installed: tests/e2e/package-lock.json
	cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error
	touch $@

unit: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

e2e: build e2e-deps
	FENVALE_BIN=$(abspath $(BUILD)/fenvale-api) $(PYTHON) -m pytest tests/e2e -q -p no:cacheprovider

# The end-to-end summary line is the last line of the run.
test: unit e2e

# A few minutes of load on loopback; prints a table and writes bench/results/*.json.
bench: build
	@scripts/setup bench
	$(PYTHON) bench/run.py --binary $(BUILD)/fenvale-api

# Each fuzz target for FUZZ_SECONDS (default 20) on its committed corpus.
fuzz: setup
	@scripts/fuzz

# The load and fault tests in their long form (about seven minutes).
soak: build
	FENVALE_BIN=$(abspath $(BUILD)/fenvale-api) $(PYTHON) -m pytest tests/e2e -q -p no:cacheprovider -m soak --soak

# The unit tests and the concurrency end-to-end tests under ThreadSanitizer, in build-tsan.
# GCC warns that TSan does not model the fences Boost.Asio puts around handlers; Asio hands
# work between threads under mutexes, which TSan does see.
TSAN_ENV := TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(abspath tests/tsan.supp)"
check-tsan: setup
	cmake -S . -B build-tsan $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFV_SANITIZE=thread -DCMAKE_CXX_FLAGS=-Wno-tsan
	cmake --build build-tsan -j $(JOBS)
	$(TSAN_ENV) ctest --test-dir build-tsan --output-on-failure -j $(JOBS)
	$(TSAN_ENV) FENVALE_BIN=$(abspath build-tsan/fenvale-api) $(PYTHON) -m pytest tests/e2e -q -p no:cacheprovider \
	  -k "test_load_faults or concurrent or at_once"

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD)

# fenvale-api: `make run` starts the server locally, `make test` runs every test.

BUILD ?= build
JOBS ?= $(shell nproc)
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
PYTHON := /usr/bin/python3

.PHONY: all setup build run test unit e2e e2e-deps bench fuzz format clean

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
	$(PYTHON) bench/run.py

# Each fuzz target for FUZZ_SECONDS (default 20) on its committed corpus.
fuzz: setup
	@scripts/fuzz

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD)

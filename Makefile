# Two commands for a new user: `make demo` and `make test`. Both install what
# is missing (Debian packages), configure and build when needed.
BUILD    ?= build/default
SANITIZE ?= build/sanitize
RELEASE  ?= build/release
JOBS     ?= $(shell nproc)
FUZZ_SECONDS ?= 60
TOOL     := $(BUILD)/quorvant-commerce

.PHONY: all deps deps-build deps-fuzz build demo test sanitize bench fuzz install clean

all: build

# Debian packages per purpose (scripts/install-deps build|test|fuzz).
deps-build:
	@scripts/install-deps build
deps:
	@scripts/install-deps test
deps-fuzz:
	@scripts/install-deps fuzz

$(BUILD)/build.ninja: | deps-build
	cmake --preset default

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# The build also assembles the Python package in $(BUILD)/python, so that the
# README's Python example runs with PYTHONPATH=$(BUILD)/python.
# Only what the demo runs: the tool and its fetching program.
demo: deps-build $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target quorvant-commerce quorvant-commerce-net
	$(TOOL) enrich examples/matches.json --pages examples/pages --csv out/commerce.csv --json out/commerce.json

# The C++ tests, then the Python tests (pytest, registered as the ctest "pytest").
test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -E '^pytest$$'
	@scripts/show-skips $(BUILD)
	ctest --test-dir $(BUILD) --output-on-failure -R '^pytest$$'

sanitize: deps
	cmake --preset sanitize
	cmake --build $(SANITIZE) -j $(JOBS)
	ctest --test-dir $(SANITIZE) --output-on-failure -j $(JOBS)

bench: deps
	cmake --preset release
	cmake --build $(RELEASE) -j $(JOBS)
	scripts/run-bench $(RELEASE)

fuzz: deps-fuzz
	cmake --preset fuzz
	cmake --build build/fuzz -j $(JOBS)
	scripts/run-fuzz build/fuzz $(FUZZ_SECONDS)

# A Release build installed under PREFIX (default /usr/local).
PREFIX ?= /usr/local
install: deps-build
	cmake --preset install -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build build/install -j $(JOBS)
	cmake --install build/install

clean:
	rm -rf build out

# SPDX-License-Identifier: MIT
# The two commands of the README:
#   make run    set up, build and run the ircscript command on an example script
#   make test   set up, build and run every test
BUILD ?= build
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIRCSCRIPT_WERROR=ON
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all setup configure build everything run test bench bench-compare ci clean

all: build

setup:
	@scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

# `make` builds the command (and the library under it); the tests, the check
# program and the rest build under `make test` (or `make everything`).
build: configure
	@cmake --build $(BUILD) -j $(JOBS) --target ircscript-cli

everything: configure
	@cmake --build $(BUILD) -j $(JOBS)

# What a greeter script sends when bob joins and talks; `make test` runs the check program.
RUN_ARGS ?= run examples/greeter.irs --on-join 'bob \#lobby' --on-text 'bob \#lobby !hello there' \
	--on-text 'bob \#lobby !ping' --on-action 'bob \#lobby waves'

# The build's progress shows: on a fresh machine it takes minutes.
run: build
	@printf '%s\n' "\$$ ircscript $(RUN_ARGS)"
	@$(BUILD)/cli/ircscript $(RUN_ARGS)

test: everything
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The benchmarks: a Release build of their own, never part of `make test`.
#   make bench           the engine's workloads (BENCH_ARGS: Google Benchmark's options)
#   make bench-compare   ours against Tcl, Lua and a C++ floor, the bot against Eggdrop and
#                        Limnoria, the WeeChat plugin against weechat-python; writes
#                        docs/PERFORMANCE.md
BENCH_BUILD ?= build-bench
BENCH_FLAGS ?= -DCMAKE_BUILD_TYPE=Release -DIRCSCRIPT_BUILD_BENCH=ON -DIRCSCRIPT_BUILD_TESTS=OFF \
	-DIRCSCRIPT_BUILD_CHECK=OFF -DIRCSCRIPT_INSTALL=OFF
BENCH_ARGS ?=

bench:
	@scripts/setup.sh bench
	@cmake -S . -B $(BENCH_BUILD) -G Ninja $(BENCH_FLAGS) >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS) --target ircscript-bench
	@$(BENCH_BUILD)/bench/ircscript-bench $(BENCH_ARGS)

bench-compare:
	@BENCH_BUILD=$(BENCH_BUILD) bench/compare.sh
	@BENCH_BUILD=$(BENCH_BUILD) bench/bots.sh
	@BENCH_BUILD=$(BENCH_BUILD) bench/weechat.sh

# Everything CI runs beyond `make test`: clang, the sanitizers, a consumer project, fuzzing.
ci:
	@scripts/ci.sh

clean:
	rm -rf $(BUILD) build-*

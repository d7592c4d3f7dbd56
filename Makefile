# The two commands of the README:
#   make run    set up, build and run the check program
#   make test   set up, build and run every test
BUILD ?= build
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIRCSCRIPT_WERROR=ON
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all setup configure build run test bench bench-compare ci clean

all: build

setup:
	@scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target ircscript-check
	@$(BUILD)/check/ircscript-check

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Everything CI runs beyond `make test`: clang, the sanitizers, a consumer project, fuzzing.
ci:
	@scripts/ci.sh

clean:
	rm -rf $(BUILD) build-*

#!/usr/bin/env bash
# What CI runs beyond `make test`: a clang build with warnings as errors and
# thread-safety analysis, the tests under AddressSanitizer + UBSan and under
# ThreadSanitizer, and a consumer project built against the installed library.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh ci
jobs=$(nproc 2>/dev/null || echo 2)
step() { printf '\n== %s (%s)\n' "$1" "$(date +%T)"; }

build_and_test() {  # dir, ctest args..., -- cmake args...
  local dir=$1; shift
  local ctest_args=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do ctest_args+=("$1"); shift; done
  shift
  cmake -S . -B "$dir" -G Ninja -DIRCSCRIPT_WERROR=ON -DIRCSCRIPT_BUILD_CHECK=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${ctest_args[@]}"
}

step "clang 14: warnings as errors, thread-safety analysis"
build_and_test build-clang -- -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=Debug

step "AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  build_and_test build-asan -- -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DIRCSCRIPT_SANITIZE=address,undefined

step "ThreadSanitizer"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  build_and_test build-tsan -- -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DIRCSCRIPT_SANITIZE=thread

step "consumer project: cmake --install, then find_package(ircscript)"
prefix=$(mktemp -d)
cmake -S . -B build-install -G Ninja -DCMAKE_BUILD_TYPE=Release -DIRCSCRIPT_BUILD_TESTS=OFF \
  -DIRCSCRIPT_BUILD_CHECK=OFF -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --build build-install -j "$jobs"
cmake --install build-install >/dev/null
cmake -S examples/consumer -B build-consumer -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build build-consumer
./build-consumer/consumer

step "consumer project: add_subdirectory()"
cmake -S examples/consumer -B build-consumer-sub -G Ninja -DIRCSCRIPT_SOURCE_DIR="$PWD" >/dev/null
cmake --build build-consumer-sub
./build-consumer-sub/consumer

printf '\nci.sh: all steps passed\n'

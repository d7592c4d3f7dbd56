#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What CI runs beyond `make test`: the sources' format (clang-format), the
# VS Code extension (its grammar's tests, its packaging), the include graph
# of src/ (one way down its layers), clang-tidy on the library, a clang
# build with warnings as errors and thread-safety analysis, the tests under AddressSanitizer + UBSan and under
# ThreadSanitizer, a consumer project built against the installed library,
# and each fuzz target for FUZZ_SECONDS (default 45) from its committed seeds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh ci
jobs=$(nproc 2>/dev/null || echo 2)
step() { printf '\n== %s (%s)\n' "$1" "$(date +%T)"; }
# A clang of version 14 or later; the sanitizer runtimes come with it.
clangxx=$(scripts/find-clang.sh clang++)

step "format: clang-format, the project's .clang-format"
git ls-files -z '*.cpp' '*.hpp' | xargs -0 "$(scripts/find-clang.sh clang-format)" --dry-run -Werror

step "VS Code extension: npm ci, the grammar's scope tests, the .vsix"
# The versions are the ones package-lock.json pins; the .vsix is built in a
# temporary directory and thrown away.
vsix=$(mktemp -d)
(cd editors/vscode && npm ci --no-audit --no-fund --loglevel=error && npm test &&
  npx --no vsce package --allow-missing-repository --out "$vsix/ircscript.vsix")
rm -rf "$vsix"

step "include graph of src/: one way down the layers"
scripts/check-includes.sh

step "clang-tidy: the library, warnings as errors (.clang-tidy)"
cmake -S . -B build-tidy -G Ninja -DCMAKE_CXX_COMPILER="$clangxx" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DIRCSCRIPT_BUILD_CLI=OFF >/dev/null
"$(scripts/find-clang.sh run-clang-tidy)" -p build-tidy -j "$jobs" -quiet \
  -clang-tidy-binary "$(scripts/find-clang.sh clang-tidy)" "$PWD/src/.*\.cpp" >build-tidy/tidy.log 2>&1 ||
  { cat build-tidy/tidy.log; echo "ci.sh: clang-tidy found faults" >&2; exit 1; }

build_and_test() {  # dir, ctest args..., -- cmake args...
  local dir=$1; shift
  local ctest_args=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do ctest_args+=("$1"); shift; done
  shift
  cmake -S . -B "$dir" -G Ninja -DIRCSCRIPT_WERROR=ON -DIRCSCRIPT_BUILD_CHECK=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${ctest_args[@]}"
}

step "clang: warnings as errors, thread-safety analysis"
build_and_test build-clang -- -DCMAKE_CXX_COMPILER="$clangxx" -DCMAKE_BUILD_TYPE=Debug

step "AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  build_and_test build-asan -- -DCMAKE_CXX_COMPILER="$clangxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DIRCSCRIPT_SANITIZE=address,undefined

step "ThreadSanitizer"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  build_and_test build-tsan -- -DCMAKE_CXX_COMPILER="$clangxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DIRCSCRIPT_SANITIZE=thread

step "consumer project: cmake --install, then find_package(ircscript)"
# A Release build, warnings as errors: GCC warns of some things only when it
# optimises.
prefix=$(mktemp -d)
cmake -S . -B build-install -G Ninja -DCMAKE_BUILD_TYPE=Release -DIRCSCRIPT_WERROR=ON \
  -DIRCSCRIPT_BUILD_TESTS=OFF -DIRCSCRIPT_BUILD_CHECK=OFF -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --build build-install -j "$jobs"
cmake --install build-install >/dev/null
cmake -S examples/consumer -B build-consumer -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build build-consumer
./build-consumer/consumer

step "consumer project: add_subdirectory()"
cmake -S examples/consumer -B build-consumer-sub -G Ninja -DIRCSCRIPT_SOURCE_DIR="$PWD" >/dev/null
cmake --build build-consumer-sub
./build-consumer-sub/consumer

# Any crash, leak, sanitizer report, timeout (10 s for one input) or memory
# blow-up (2 GiB) ends the run of that target with a non-zero status.
# The log of a failed run ends with the report and the input (Base64).
fuzzlog=$(mktemp)
for target in fuzz_parse fuzz_eval fuzz_engine fuzz_library fuzz_message fuzz_registration fuzz_output; do
  step "fuzzing: $target for ${FUZZ_SECONDS:-45} s"
  if ! scripts/fuzz.sh "$target" "${FUZZ_SECONDS:-45}" >"$fuzzlog" 2>&1; then
    tail -n 100 "$fuzzlog"
    echo "ci.sh: fuzzing $target found a fault (input saved under fuzz/artifacts/)" >&2
    exit 1
  fi
  grep -E '^(#[0-9]+[[:space:]]+(INITED|DONE)|stat::)' "$fuzzlog"
done

# The benchmarks are built so that they keep building, but their build never
# fails CI, and they do not run here (docs/PERFORMANCE.md says how).
step "benchmarks: build only (never fails CI)"
if scripts/setup.sh bench-lib >/dev/null 2>&1 &&
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DIRCSCRIPT_BUILD_BENCH=ON \
    -DIRCSCRIPT_BUILD_TESTS=OFF -DIRCSCRIPT_BUILD_CHECK=OFF >/dev/null &&
  cmake --build build-bench -j "$jobs" --target ircscript-bench ircscript-floor >/dev/null; then
  echo "benchmarks build"
else
  echo "ci.sh: warning: the benchmarks did not build (not a CI failure)"
fi

printf '\nci.sh: all steps passed\n'

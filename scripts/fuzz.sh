#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds one libFuzzer target and runs it for a bounded time.
#   scripts/fuzz.sh <target> <seconds> [libFuzzer options...]
# The targets: fuzz_parse, fuzz_eval, fuzz_engine, fuzz_library (the engine,
# with the script dictionary) and fuzz_message, fuzz_registration, fuzz_output (the
# bot's IRC layer, with the protocol dictionary).
# The committed seeds (fuzz/seeds/<target>) start the run; what the fuzzer
# finds new goes to fuzz/corpus-<target>/ (not committed), crashes, leaks
# and timeouts to fuzz/artifacts/. Exits non-zero on any finding.
# FUZZ_BUILD (default build-fuzz) is the build directory.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 2 ]; then
  echo "usage: scripts/fuzz.sh <target> <seconds> [libFuzzer options...]" >&2
  exit 2
fi
target=$1 seconds=$2
shift 2
case "$target" in
  fuzz_parse|fuzz_eval|fuzz_engine|fuzz_library) dict=fuzz/script.dict ;;
  fuzz_message|fuzz_registration|fuzz_output) dict=fuzz/irc.dict ;;
  *) echo "fuzz.sh: unknown target '$target'" >&2; exit 2 ;;
esac
build=${FUZZ_BUILD:-build-fuzz}

scripts/setup.sh ci
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$(scripts/find-clang.sh clang++)" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DIRCSCRIPT_BUILD_FUZZ=ON -DIRCSCRIPT_BUILD_TESTS=OFF -DIRCSCRIPT_BUILD_CHECK=OFF \
  -DIRCSCRIPT_SANITIZE=address,undefined >/dev/null
cmake --build "$build" --target "$target"

corpus=fuzz/corpus-$target
mkdir -p "$corpus" fuzz/artifacts
# One input must finish within -timeout seconds and stay below -rss_limit_mb;
# -max_len bounds the input, not what a script builds from it.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
exec "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=8192 -dict="$dict" -artifact_prefix=fuzz/artifacts/ -print_final_stats=1 \
  "$@" "$corpus" "fuzz/seeds/$target"

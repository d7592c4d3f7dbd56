#!/bin/sh
# SPDX-License-Identifier: MIT
# The lean executable (IRCSCRIPT_LEAN_EXECUTABLE) took the libraries it was
# linked with from their archives: it needs none of them as a shared
# library, so none is mapped into a running bot. And it still runs.
#   lean_test.sh PROGRAM NAME...   (NAME: stdc++ for libstdc++.so.*, ...)
set -eu
program=$1
shift
fail() { echo "lean_test: $*" >&2; exit 1; }
needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ -n "$needed" ] || fail "readelf found no NEEDED entry in $program"
for name in "$@"; do
  for lib in $needed; do
    case "$lib" in
      "lib$name.so"*) fail "$program still needs $lib" ;;
    esac
  done
done
# ICU (case mapping), RE2 and SQLite (the state file), from the archives.
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf 'alias a { echo -a $upper(h\303\251llo) $regex(a1b22,\\d+) }\n' >"$dir/a.irs"
out=$("$program" run -a a "$dir/a.irs" 2>&1) || fail "run: $out"
[ "$out" = "$(printf 'echo: H\303\211LLO 2')" ] || fail "run printed: $out"
"$program" users add "$dir/bot.state" 'owner!*@example.org' 500 >/dev/null || fail "users add failed"
out=$("$program" users list "$dir/bot.state" 2>&1) || fail "users list: $out"
case "$out" in
  *500*'owner!*@example.org'*) ;;
  *) fail "users list printed: $out" ;;
esac

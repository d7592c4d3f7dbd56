#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/check-includes.sh on copies of src/ with one include added: an
# include down the layers or within one passes, one that goes up, a unit in
# no layer or a circle fails with a message that names it.
#   check_includes_test.sh SOURCE_DIR
set -u
root=$1
check=$root/scripts/check-includes.sh
fail() { echo "check_includes_test: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# file | line appended | expected status | expected text in stderr
cases=(
  "||0|"
  "commands.cpp|#include \"wild.hpp\"|0|"
  "ident.cpp|#include \"tables.hpp\"|0|"
  "ident.cpp|#include \"engine.hpp\"|1|ident.cpp includes engine.hpp the wrong way: layer values (ident) may not include layer engine"
  "context.hpp|#include \"globals.hpp\"|1|context.hpp includes globals.hpp the wrong way: layer run (context) may not include layer parts"
  "wild.cpp|#include \"text.hpp\"|0|"
  "value.hpp|#include \"program.hpp\"|1|value.hpp includes program.hpp the wrong way: layer base (value) may not include layer model"
  "stray.cpp|#include \"text.hpp\"|1|unit stray is in no layer"
  "expand.hpp|#include \"cond.hpp\"|1|has a circle"
)
for c in "${cases[@]}"; do
  IFS='|' read -r file line want text <<<"$c"
  rm -rf "$work/src"
  cp -r "$root/src" "$work/src"
  [ -n "$file" ] && printf '%s\n' "$line" >>"$work/src/$file"
  err=$("$check" "$work/src" 2>&1 >/dev/null)
  got=$?
  [ "$got" = "$want" ] || fail "$file + '$line': status $got, expected $want: $err"
  if [ -n "$text" ]; then
    case "$err" in
      *"$text"*) ;;
      *) fail "$file + '$line': stderr lacks '$text': $err" ;;
    esac
  fi
done
echo "check_includes_test: ${#cases[@]} cases pass"

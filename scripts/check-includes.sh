#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that the include graph of src/ has no circle. A file's stem is its
# unit (engine.hpp and engine.cpp are the unit "engine"); each
# `#include "x.hpp"` of a unit is an edge to the unit x. tsort orders the
# units, and fails with the circle when there is one. Prints the units in
# an order where each comes after every unit it includes.
#   scripts/check-includes.sh [src-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-src}
edges=$(mktemp)
trap 'rm -f "$edges"' EXIT
for f in "$dir"/*.hpp "$dir"/*.cpp; do
  unit=$(basename "${f%.*}")
  echo "$unit $unit" >>"$edges"  # every unit, also one that includes nothing
  sed -n 's/^#include "\([^"/]*\)\.hpp".*/\1/p' "$f" | while read -r dep; do
    if [ -e "$dir/$dep.hpp" ] && [ "$dep" != "$unit" ]; then echo "$dep $unit" >>"$edges"; fi
  done
done
if ! order=$(tsort "$edges" 2>&1); then
  echo "check-includes.sh: the include graph of $dir has a circle:" >&2
  echo "$order" | sed -n 's/^tsort: //p' | sed -e 's/^[^ ]*: input contains a loop:/  a circle of:/' -e t -e 's/^/    /' >&2
  exit 1
fi
echo "$order" | tr '\n' ' '
echo

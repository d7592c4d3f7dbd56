#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that the files of src/ include one another one way: down the
# layers of the table below, never up. A file's stem is its unit
# (engine.hpp and engine.cpp are the unit "engine"); each
# `#include "x.hpp"` of a unit is an edge to the unit x. A unit may include
# the units of its own layer and of the layers listed before it (below it),
# and every unit of src/ must be in the table. Within a layer, tsort checks
# that the edges make no circle. Prints the units in an order where each
# comes after every unit it includes.
#   scripts/check-includes.sh [src-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-src}

# The layers, lowest first: "name: units".
layers=(
  "base: text limits chantypes mutex name_map events index wild value table parse_observer identity"
  "model: parse program grammar"
  "run: context"
  "parts: globals registry host_gate library_rate library_regex library_state timers"
  "values: tables ident library library_math library_text library_time library_tokens library_match"
  "expansion: expand cond"
  "statements: commands"
  "engine: compile exec engine"
  "api: api diagnose reference symbols"
)

declare -A layerOf rankOf
rank=0
for row in "${layers[@]}"; do
  name=${row%%:*}
  rankOf[$name]=$rank
  for unit in ${row#*:}; do
    if [ -n "${layerOf[$unit]:-}" ]; then
      echo "check-includes.sh: unit $unit is in two layers (${layerOf[$unit]}, $name)" >&2
      exit 1
    fi
    layerOf[$unit]=$name
  done
  rank=$((rank + 1))
done

edges=$(mktemp)
trap 'rm -f "$edges"' EXIT
faults=0
for f in "$dir"/*.hpp "$dir"/*.cpp; do
  unit=$(basename "${f%.*}")
  if [ -z "${layerOf[$unit]:-}" ]; then
    echo "check-includes.sh: $f: unit $unit is in no layer: add it to the table in scripts/check-includes.sh" >&2
    faults=$((faults + 1))
    continue
  fi
  echo "$unit $unit" >>"$edges"  # every unit, also one that includes nothing
  while read -r dep; do
    [ -e "$dir/$dep.hpp" ] && [ "$dep" != "$unit" ] || continue
    if [ -z "${layerOf[$dep]:-}" ]; then
      continue  # reported with its own file
    fi
    from=${layerOf[$unit]} to=${layerOf[$dep]}
    if [ "${rankOf[$to]}" -gt "${rankOf[$from]}" ]; then
      echo "check-includes.sh: $f includes $dep.hpp the wrong way: layer $from ($unit) may not include layer $to, which is above it" >&2
      faults=$((faults + 1))
    fi
    echo "$dep $unit" >>"$edges"
  done < <(sed -n 's/^#include "\([^"/]*\)\.hpp".*/\1/p' "$f")
done
if [ "$faults" -gt 0 ]; then
  echo "check-includes.sh: $faults wrong-way include(s) or unlisted unit(s) in $dir" >&2
  exit 1
fi
if ! order=$(tsort "$edges" 2>&1); then
  echo "check-includes.sh: the include graph of $dir has a circle:" >&2
  echo "$order" | sed -n 's/^tsort: //p' | sed -e 's/^[^ ]*: input contains a loop:/  a circle of:/' -e t -e 's/^/    /' >&2
  exit 1
fi
echo "$order" | tr '\n' ' '
echo

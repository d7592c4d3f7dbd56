#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Prints the command of a clang tool of version 14 or later: the plain name
# when that is recent enough, else the newest versioned one installed.
#   scripts/find-clang.sh clang++|clang-format|clang-tidy|run-clang-tidy
# Exits 1, saying so, when there is none. CLANG_VERSION=NN asks for that
# version only (e.g. to match a sanitizer runtime).
set -euo pipefail
tool=${1:?usage: scripts/find-clang.sh <tool>}
major() {  # the major version a tool reports, or 0
  local v
  v=$("$1" --version 2>/dev/null | grep -oE 'version [0-9]+' | head -n 1 | grep -oE '[0-9]+' || true)
  echo "${v:-0}"
}
candidates=()
if [ -n "${CLANG_VERSION:-}" ]; then
  candidates=("$tool-$CLANG_VERSION")
else
  candidates=("$tool")
  for v in 20 19 18 17 16 15 14; do candidates+=("$tool-$v"); done
fi
for c in "${candidates[@]}"; do
  command -v "$c" >/dev/null 2>&1 || continue
  # run-clang-tidy has no --version: it goes with the clang-tidy beside it.
  if [ "${tool}" = run-clang-tidy ]; then
    t=${c/run-clang-tidy/clang-tidy}
    command -v "$t" >/dev/null 2>&1 && [ "$(major "$t")" -ge 14 ] && { command -v "$c"; exit 0; }
    continue
  fi
  [ "$(major "$c")" -ge 14 ] && { command -v "$c"; exit 0; }
done
echo "find-clang.sh: no $tool of version 14 or later (scripts/setup.sh ci installs one)" >&2
exit 1

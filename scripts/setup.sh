#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs, with apt-get, the Debian packages this project needs that are not
# installed yet. Idempotent: with everything present it only checks.
#   scripts/setup.sh          what building and testing need
#   scripts/setup.sh ci       and what CI adds (clang, sanitizer and fuzzer runtimes, Neovim
#                             for the language server's editor test, Node and npm for the
#                             VS Code extension when no npm is on PATH)
#   scripts/setup.sh bench    and what the benchmarks and their peers need (the bots too)
#   scripts/setup.sh bench-lib  and what the benchmarks alone need (Google Benchmark)
set -euo pipefail

packages=(cmake ninja-build g++ make pkg-config libicu-dev libre2-dev libgtest-dev libcli11-dev libedit-dev tmux
  libasio-dev libssl-dev libsqlite3-dev nlohmann-json3-dev openssl ngircd inspircd atheme-services
  weechat-headless weechat-dev weechat-plugins)
for group in "$@"; do
  case "$group" in
    ci)
      packages+=(clang-14 libclang-rt-14-dev llvm-14 clang-format-14 clang-tidy-14 neovim)
      command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
      ;;
    bench) packages+=(libbenchmark-dev tcl8.6 lua5.4 gnuplot-nox eggdrop limnoria weechat-python) ;;
    bench-lib) packages+=(libbenchmark-dev) ;;
    *) echo "setup.sh: unknown group '$group' (known: ci, bench, bench-lib)" >&2; exit 2 ;;
  esac
done

# Without Debian's package tools nothing can be checked or installed here:
# the build then finds what is there, and says what is missing.
if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "setup.sh: no dpkg-query: not checking for ${packages[*]}" >&2
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup.sh: installing ${missing[*]}"
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "setup.sh: need root or sudo to install ${missing[*]}" >&2; exit 1; }
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
# The IRC servers are for the integration tests, which start their own:
# their packages must not start a system service on install.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null
  "${sudo[@]}" chmod 755 "$policy"
  trap '"${sudo[@]}" rm -f "$policy"' EXIT
fi
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

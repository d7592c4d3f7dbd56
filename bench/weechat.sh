#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The WeeChat plugin against WeeChat's own Python scripting: the cost per
# incoming message of the same job (bench/bots/count.irs in the plugin,
# bench/weechat/count.py in weechat-python) in headless WeeChat, on the
# traffic of bench/botload.cpp (80% lines that match nothing, 19% "hello"
# counted, 1% "!ping" answered, a JOIN in 1,000 greeted, then "!count").
# Three runs per round: WeeChat without a script (the baseline: the load
# ends with a PING whose PONG says every line was handled), with the
# plugin's script, with the Python script; lines go as fast as TCP takes
# them. Each run gets a throwaway WeeChat home (--dir) and a loopback port;
# WeeChat is stopped by its pid, also when a run fails. The medians of CPU
# ms per 1,000 lines (WeeChat's process) go into docs/PERFORMANCE.md between
# its weechat markers. Run by `make bench-compare` after bench/bots.sh.
#
#   bench/weechat.sh               3 rounds
#   ROUNDS=1 LINES=50000 NO_DOCS=1 bench/weechat.sh
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${ROUNDS:-3}
lines=${LINES:-50000}
build=${BENCH_BUILD:-build-bench}
jobs=$(nproc 2>/dev/null || echo 2)
out=$build/weechat
doc=docs/PERFORMANCE.md
results=$out/results.txt

if ! command -v weechat-headless >/dev/null; then
  echo "weechat.sh: no weechat-headless (scripts/setup.sh bench installs it): skipped" >&2
  exit 0
fi
pydir=$(dpkg -L weechat-python 2>/dev/null | grep '/python\.so$' | head -n 1 || true)
if [ -z "$pydir" ]; then
  echo "weechat.sh: no weechat-python (scripts/setup.sh bench installs it): skipped" >&2
  exit 0
fi

if [ -z "${NO_BUILD:-}" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DIRCSCRIPT_BUILD_BENCH=ON \
    -DIRCSCRIPT_BUILD_TESTS=OFF -DIRCSCRIPT_BUILD_CHECK=OFF -DIRCSCRIPT_INSTALL=OFF >/dev/null
  cmake --build "$build" -j "$jobs" --target ircscript_weechat ircscript-botload
fi
load=$build/bench/ircscript-botload
plugin=$(pwd)/$build/plugins/weechat/ircscript.so
[ -f "$plugin" ] || { echo "weechat.sh: no $plugin (is weechat-dev installed?)" >&2; exit 1; }

# What is running, so that a failure stops it too.
pids=()
dirs=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for dir in "${dirs[@]}"; do rm -rf "$dir"; done
}
trap cleanup EXIT

# run_weechat SCRIPT ROUND: one run (SCRIPT: none, ours or python); its
# result lines on stdout.
run_weechat() {
  local script=$1 round=$2 dir port pid answers=yes plugins=irc
  dir=$(mktemp -d /tmp/ircscript-weechat-XXXXXX)
  dirs+=("$dir")
  port=$((20000 + RANDOM % 30000))
  local commands=(
    "/set irc.server_default.anti_flood_prio_high 0"
    "/set irc.server_default.anti_flood_prio_low 0"
  )
  case $script in
    none) answers=no ;;
    ours)
      cp bench/bots/count.irs "$dir/"
      commands+=("/plugin load $plugin" "/ircscript load $dir/count.irs")
      ;;
    python)
      cp bench/weechat/count.py "$dir/"
      plugins=irc,python
      commands+=("/python load $dir/count.py")
      ;;
  esac
  commands+=("/server add bench 127.0.0.1/$port -nicks=wcbot -autojoin=#bench" "/connect bench")
  local joined
  joined=$(printf '%s;' "${commands[@]}")
  "$load" --port "$port" --impl "$script" --pid-file "$dir/pid" --lines "$lines" --window 0 \
    --answers "$answers" --timeout 600 >"$dir/load.out" 2>"$dir/load.err" &
  local load_pid=$!
  pids+=("$load_pid")
  sleep 0.3
  weechat-headless --dir "$dir/home" -P "$plugins" -r "${joined%;}" >"$dir/weechat.out" 2>&1 &
  pid=$!
  echo "$pid" >"$dir/pid"
  pids+=("$pid")
  local status=0
  wait "$load_pid" || status=$?
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  if [ "$status" -ne 0 ] || ! grep -q '^result ' "$dir/load.out"; then
    echo "weechat.sh: $script failed in round $round:" >&2
    cat "$dir/load.err" >&2
    tail -n 5 "$dir/home/logs/core.weechat.weechatlog" >&2 2>/dev/null || true
    return 1
  fi
  cat "$dir/load.err" >&2
  awk -v r="$round" '{ print r, $2, $4, $5 }' "$dir/load.out"
  rm -rf "$dir"
}

mkdir -p "$out"
: >"$results"
scripts=(none ours python)
for ((r = 1; r <= rounds; r++)); do
  for ((k = 0; k < ${#scripts[@]}; k++)); do
    script=${scripts[$(((r - 1 + k) % ${#scripts[@]}))]}
    printf 'weechat.sh: round %d/%d: %s\n' "$r" "$rounds" "$script" >&2
    run_weechat "$script" "$r" >>"$results"
  done
done

# script metric median smallest largest
medians=$out/medians.txt
awk '{ k = $2 " " $3; v[k] = v[k] " " $4 } END { for (k in v) print k, v[k] }' "$results" |
  while read -r script metric values; do
    # shellcheck disable=SC2086
    m=$(printf '%s\n' $values | sort -g |
      awk '{ a[NR] = $1 } END { print ((NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2), a[1], a[NR] }')
    echo "$script $metric $m"
  done | sort >"$medians"

wv=$(dpkg-query -W -f '${Version}' weechat-headless 2>/dev/null || echo '?')
pyv=$(python3 -c 'import platform; print(platform.python_version())' 2>/dev/null || echo '?')
cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo 2>/dev/null || echo unknown)
commit=$(git log -1 --format=%h 2>/dev/null || echo unknown)
table=$out/table.md
awk -v rounds="$rounds" -v cpu="$cpu" -v cores="$jobs" -v commit="$commit" -v wv="$wv" -v pyv="$pyv" \
    -v lines="$lines" -v when="$(date -u '+%Y-%m-%d %H:%M UTC')" '
  { m[$1 " " $2] = $3; lo[$1 " " $2] = $4; hi[$1 " " $2] = $5 }
  function cell(k, f) { return (k in m) ? sprintf(f, m[k]) " (" sprintf(f, lo[k]) "–" sprintf(f, hi[k]) ")" : "—" }
  function extra(s) {
    k = s " cpu_ms_per_1000_lines"; b = "none cpu_ms_per_1000_lines"
    return ((k in m) && (b in m)) ? sprintf("%.1f µs", m[k] - m[b]) : "—"
  }
  END {
    printf "Measured %s on %s (%s cores), ircscript at commit `%s`, WeeChat %s (headless), Python %s: %d lines per run, medians of %d rounds (smallest–largest).\n\n", when, cpu, cores, commit, wv, pyv, lines, rounds
    print "| WeeChat with | CPU ms per 1,000 lines | the script per message | lines per second |"
    print "| --- | ---: | ---: | ---: |"
    printf "| no script | %s | — | %s |\n", cell("none cpu_ms_per_1000_lines", "%.2f"), cell("none lines_per_s", "%.0f")
    printf "| the plugin, `count.irs` | %s | %s | %s |\n", cell("ours cpu_ms_per_1000_lines", "%.2f"), extra("ours"), cell("ours lines_per_s", "%.0f")
    printf "| weechat-python, `count.py` | %s | %s | %s |\n", cell("python cpu_ms_per_1000_lines", "%.2f"), extra("python"), cell("python lines_per_s", "%.0f")
  }' "$medians" >"$table"
cat "$table"

if [ -z "${NO_DOCS:-}" ]; then
  if grep -q '<!-- weechat:begin -->' "$doc"; then
    awk -v table="$table" '
      /<!-- weechat:begin -->/ { print; while ((getline line < table) > 0) print line; skip = 1; next }
      /<!-- weechat:end -->/ { skip = 0 }
      !skip { print }' "$doc" >"$doc.new" && mv "$doc.new" "$doc"
  else
    echo "weechat.sh: $doc has no weechat markers: the table is in $table" >&2
  fi
fi

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Measures the bot against the bots people would pick instead, on the same
# job and traffic (bench/botload.cpp: channel traffic from many nicks, 80%
# lines that match nothing, 19% "hello" that the bot counts, 1% "!ping"
# answered, a JOIN in 1,000 greeted, then "!count"):
#   ours       ircscript connect with bench/bots/count.irs
#   eggdrop    Eggdrop (C + Tcl) with bench/bots/count.tcl
#   limnoria   Limnoria (Python) with the plugin bench/bots/Bench
# Each bot gets a throwaway configuration in a temporary directory and a
# loopback port; the benchmark starts it, and stops it by its pid, also
# when a run fails. Two runs per bot and round: "window" (about 600 lines
# in flight: throughput, CPU per line, "!ping" latency, memory) and "flood"
# (lines as fast as TCP takes them: is every line counted and every ping
# answered). ROUNDS rounds (3), the order rotating; the medians go into
# docs/PERFORMANCE.md between its bot markers and the plot into
# docs/bots.png. Run by `make bench-compare` after bench/compare.sh.
#
#   bench/bots.sh                     3 rounds, all bots found
#   BOTS="ours eggdrop" bench/bots.sh  only these
#   NO_DOCS=1 bench/bots.sh           print the table, leave docs/ alone
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${ROUNDS:-3}
build=${BENCH_BUILD:-build-bench}
jobs=$(nproc 2>/dev/null || echo 2)
out=$build/bots
doc=docs/PERFORMANCE.md
plot=docs/bots.png
results=$out/results.txt

# Lines per run: the slower bots get fewer (the metrics are rates).
declare -A window_lines=([ours]=${OURS_LINES:-1000000} [eggdrop]=${EGGDROP_LINES:-200000} [limnoria]=${LIMNORIA_LINES:-20000})
declare -A flood_lines=([ours]=200000 [eggdrop]=200000 [limnoria]=${LIMNORIA_FLOOD_LINES:-50000})

if [ -z "${NO_BUILD:-}" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DIRCSCRIPT_BUILD_BENCH=ON \
    -DIRCSCRIPT_BUILD_TESTS=OFF -DIRCSCRIPT_BUILD_CHECK=OFF -DIRCSCRIPT_INSTALL=OFF >/dev/null
  cmake --build "$build" -j "$jobs" --target ircscript-cli ircscript-botload
fi
load=$build/bench/ircscript-botload
ours=$build/cli/ircscript

bots=${BOTS:-ours eggdrop limnoria}
have=()
for bot in $bots; do
  case $bot in
    ours) have+=(ours) ;;
    eggdrop) command -v eggdrop >/dev/null && have+=(eggdrop) || echo "bots.sh: no eggdrop: skipped" >&2 ;;
    limnoria) command -v supybot >/dev/null && have+=(limnoria) || echo "bots.sh: no supybot: skipped" >&2 ;;
    *) echo "bots.sh: unknown bot '$bot'" >&2; exit 2 ;;
  esac
done

# What is running, so that a failure stops it too.
pids=()
dirs=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for dir in "${dirs[@]}"; do rm -rf "$dir"; done
}
trap cleanup EXIT

# run_bot BOT MODE ROUND: one run; its result lines on stdout.
run_bot() {
  local bot=$1 mode=$2 round=$3 dir port lines window pid
  dir=$(mktemp -d /tmp/ircscript-bots-XXXXXX)
  dirs+=("$dir")
  port=$((20000 + RANDOM % 30000))
  if [ "$mode" = window ]; then lines=${window_lines[$bot]} window=600; else lines=${flood_lines[$bot]} window=0; fi
  "$load" --port "$port" --impl "$bot" --pid-file "$dir/pid" --lines "$lines" --window "$window" \
    --timeout 600 >"$dir/load.out" 2>"$dir/load.err" &
  local load_pid=$!
  pids+=("$load_pid")
  sleep 0.3
  case $bot in
    ours)
      cp bench/bots/count.irs "$dir/"
      "$ours" connect -s 127.0.0.1 -p "$port" --no-tls -n benchbot -j '#bench' --flood-burst 1000 \
        --flood-interval 0 --state "$dir/count.state" "$dir/count.irs" 2>"$dir/bot.log" &
      pid=$!
      echo "$pid" >"$dir/pid"
      ;;
    eggdrop)
      # Eggdrop refuses to run as root: it runs as nobody, in the background,
      # and writes its pid file.
      sed -e "s|@DIR@|$dir|g" -e "s|@PORT@|$port|g" bench/bots/eggdrop.conf.in >"$dir/bench.conf"
      cp bench/bots/count.tcl "$dir/"
      local as=()
      if [ "$(id -u)" = 0 ]; then
        chown -R nobody:nogroup "$dir"
        as=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
      fi
      (cd "$dir" && "${as[@]}" eggdrop -m "$dir/bench.conf" >"$dir/bot.log" 2>&1)
      for _ in $(seq 50); do [ -s "$dir/pid" ] && break; sleep 0.1; done
      pid=$(cat "$dir/pid" 2>/dev/null || echo 0)
      ;;
    limnoria)
      mkdir -p "$dir"/{conf,data/tmp,data/web,backup,logs,plugins}
      sed -e "s|@DIR@|$dir|g" -e "s|@PORT@|$port|g" bench/bots/limnoria.conf.in >"$dir/bench.conf"
      cp -r bench/bots/Bench "$dir/plugins/"
      (cd "$dir" && exec supybot --allow-root "$dir/bench.conf" >"$dir/bot.log" 2>&1) &
      pid=$!
      echo "$pid" >"$dir/pid"
      ;;
  esac
  [ "$pid" != 0 ] && pids+=("$pid")
  local status=0
  wait "$load_pid" || status=$?
  [ "$pid" != 0 ] && kill "$pid" 2>/dev/null || true
  if [ "$bot" != eggdrop ] && [ "$pid" != 0 ]; then wait "$pid" 2>/dev/null || true; fi
  if [ "$status" -gt 1 ] || ! grep -q '^result ' "$dir/load.out"; then
    echo "bots.sh: $bot ($mode) failed in round $round:" >&2
    cat "$dir/load.err" >&2
    tail -n 5 "$dir/bot.log" >&2 || true
    return 1
  fi
  cat "$dir/load.err" >&2
  awk -v r="$round" -v m="$mode" '{ print r, $2, m, $4, $5 }' "$dir/load.out"
  rm -rf "$dir"
}

mkdir -p "$out"
: >"$results"
for ((r = 1; r <= rounds; r++)); do
  for ((k = 0; k < ${#have[@]}; k++)); do
    bot=${have[$(((r - 1 + k) % ${#have[@]}))]}
    for mode in window flood; do
      printf 'bots.sh: round %d/%d: %s, %s\n' "$r" "$rounds" "$bot" "$mode" >&2
      run_bot "$bot" "$mode" "$r" >>"$results"
    done
  done
done

# bot mode metric median smallest largest
medians=$out/medians.txt
awk '{ k = $2 " " $3 " " $4; v[k] = v[k] " " $5 } END { for (k in v) print k, v[k] }' "$results" |
  while read -r bot mode metric values; do
    # shellcheck disable=SC2086
    m=$(printf '%s\n' $values | sort -g |
      awk '{ a[NR] = $1 } END { print ((NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2), a[1], a[NR] }')
    echo "$bot $mode $metric $m"
  done | sort >"$medians"

eggv=$(dpkg-query -W -f '${Version}' eggdrop 2>/dev/null || echo '?')
limv=$(dpkg-query -W -f '${Version}' limnoria 2>/dev/null || echo '?')
cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo 2>/dev/null || echo unknown)
commit=$(git log -1 --format=%h 2>/dev/null || echo unknown)
buildtype=$(awk -F= '/^CMAKE_BUILD_TYPE:/ { print $2 }' "$build/CMakeCache.txt" 2>/dev/null || true)
[ -n "$buildtype" ] || buildtype=unknown
table=$out/table.md
awk -v rounds="$rounds" -v cpu="$cpu" -v cores="$jobs" -v commit="$commit" -v buildtype="$buildtype" -v eggv="$eggv" -v limv="$limv" \
    -v when="$(date -u '+%Y-%m-%d %H:%M UTC')" -v dat="$out/plot.dat" '
  { m[$1 " " $2 " " $3] = $4; lo[$1 " " $2 " " $3] = $5; hi[$1 " " $2 " " $3] = $6 }
  function cell(k, f) { return (k in m) ? sprintf(f, m[k]) " (" sprintf(f, lo[k]) "–" sprintf(f, hi[k]) ")" : "—" }
  function row(name, mode, metric, f) {
    printf "| %s | %s | %s | %s |\n", name, cell("ours " mode " " metric, f),
      cell("eggdrop " mode " " metric, f), cell("limnoria " mode " " metric, f)
  }
  END {
    printf "Measured %s on %s (%s cores), ircscript at commit `%s` (%s build), Eggdrop %s, Limnoria %s: medians of %d rounds (smallest–largest).\n\n", when, cpu, cores, commit, buildtype, eggv, limv, rounds
    print "| metric | ircscript | Eggdrop (C + Tcl) | Limnoria (Python) |"
    print "| --- | ---: | ---: | ---: |"
    row("lines per second, about 600 in flight", "window", "lines_per_s", "%.0f")
    row("CPU ms per 1,000 lines", "window", "cpu_ms_per_1000_lines", "%.2f")
    row("\"!ping\" reply p50, ms", "window", "ping_p50_ms", "%.2f")
    row("\"!ping\" reply p99, ms", "window", "ping_p99_ms", "%.2f")
    row("resident memory, connected and idle, MB", "window", "idle_rss_mb", "%.1f")
    row("peak resident memory, MB", "window", "peak_rss_mb", "%.1f")
    row("as fast as TCP takes them: lines per second", "flood", "lines_per_s", "%.0f")
    row("as fast as TCP takes them: \"hello\" lines counted, %", "flood", "counted_pct", "%.1f")
    row("as fast as TCP takes them: \"!ping\"s answered, %", "flood", "pings_answered_pct", "%.1f")
    row("as fast as TCP takes them: peak resident memory, MB", "flood", "peak_rss_mb", "%.1f")
    n = split("ours eggdrop limnoria", b, " ")
    for (i = 1; i <= n; i++) {
      k = b[i] " window "
      if ((k "lines_per_s") in m)
        printf "%s %g %g %g %g\n", b[i], m[k "lines_per_s"], m[k "cpu_ms_per_1000_lines"], m[k "ping_p50_ms"], m[k "peak_rss_mb"] > dat
    }
  }' "$medians" >"$table"
cat "$table"

if [ -z "${NO_DOCS:-}" ]; then
  if command -v gnuplot >/dev/null && [ -s "$out/plot.dat" ]; then
    gnuplot -e "dat='$out/plot.dat'; out='$plot'" bench/bots.gp
    printf '\n![Lines per second, CPU per 1,000 lines, reply time and peak memory of ircscript, Eggdrop and Limnoria](bots.png)\n' >>"$table"
  else
    echo "bots.sh: no gnuplot (scripts/setup.sh bench installs it): no plot" >&2
  fi
  if grep -q '<!-- bots:begin -->' "$doc"; then
    awk -v table="$table" '
      /<!-- bots:begin -->/ { print; while ((getline line < table) > 0) print line; skip = 1; next }
      /<!-- bots:end -->/ { skip = 0 }
      !skip { print }' "$doc" >"$doc.new" && mv "$doc.new" "$doc"
  else
    echo "bots.sh: $doc has no bot markers: the table is in $table" >&2
  fi
fi

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Measures the engine against its peers and records the outcome:
#   1. installs what is missing (scripts/setup.sh bench) and builds the
#      benchmarks in Release mode in build-bench/;
#   2. runs ircscript-bench, the Tcl and Lua peers and the C++ floor one
#      after the other, ROUNDS times, starting each round with the next
#      implementation, so that a busy spell of the machine falls on all of
#      them alike;
#   3. prints a table of the medians over the rounds and the ratios
#      ours/peer, writes it into docs/PERFORMANCE.md between its markers and
#      draws docs/performance.png.
# Every program prints lines "result <impl> <workload> <metric> <value>";
# the raw output of each run is kept in build-bench/compare/.
#
#   bench/compare.sh                 5 rounds
#   ROUNDS=3 bench/compare.sh        fewer rounds
#   NO_DOCS=1 bench/compare.sh       print the table, leave docs/ alone
#   REUSE=1 bench/compare.sh         no runs: the table, docs and plot again
#                                    from the results of the last comparison
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${ROUNDS:-5}
build=${BENCH_BUILD:-build-bench}
jobs=$(nproc 2>/dev/null || echo 2)
out=$build/compare
doc=docs/PERFORMANCE.md
plot=docs/performance.png

results=$out/results.txt
runs=1
scripts/setup.sh bench
if [ -n "${REUSE:-}" ]; then
  runs=0
  [ -s "$results" ] || { echo "compare.sh: no results in $results to reuse" >&2; exit 1; }
  rounds=$(awk 'BEGIN { n = 0 } $1 > n { n = $1 } END { print n }' "$results")
else
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DIRCSCRIPT_BUILD_BENCH=ON \
    -DIRCSCRIPT_BUILD_TESTS=OFF -DIRCSCRIPT_BUILD_CHECK=OFF -DIRCSCRIPT_INSTALL=OFF >/dev/null
  cmake --build "$build" -j "$jobs" --target ircscript-bench ircscript-floor
  rm -rf "$out"
  mkdir -p "$out"
  : >"$results"
fi

impls=(ours tcl lua floor)
run_impl() {
  case $1 in
    ours) "$build/bench/ircscript-bench" ;;
    tcl) tclsh8.6 bench/peers/bench.tcl ;;
    lua) lua5.4 bench/peers/bench.lua ;;
    floor) "$build/bench/ircscript-floor" ;;
  esac
}

for ((r = 1; r <= rounds && runs; r++)); do
  for ((k = 0; k < ${#impls[@]}; k++)); do
    impl=${impls[$(((r - 1 + k) % ${#impls[@]}))]}
    log=$out/round$r-$impl.log
    printf 'compare.sh: round %d/%d: %s\n' "$r" "$rounds" "$impl" >&2
    if ! run_impl "$impl" >"$log" 2>&1; then
      echo "compare.sh: $impl failed in round $r; its output:" >&2
      cat "$log" >&2
      exit 1
    fi
    if grep -q 'ERROR OCCURRED' "$log"; then
      echo "compare.sh: $impl reported an error in round $r; its values are missing:" >&2
      grep 'ERROR OCCURRED' "$log" >&2
    fi
    if ! grep -q '^result ' "$log"; then
      echo "compare.sh: $impl measured nothing in round $r; its output:" >&2
      cat "$log" >&2
      exit 1
    fi
    grep '^result ' "$log" | awk -v r="$r" '{ print r, $2, $3, $4, $5 }' >>"$results"
  done
done

# impl workload metric median smallest largest, one line each.
medians=$out/medians.txt
awk '{ k = $2 " " $3 " " $4; v[k] = v[k] " " $5 } END { for (k in v) print k, v[k] }' "$results" |
  while read -r impl workload metric values; do
    # shellcheck disable=SC2086
    m=$(printf '%s\n' $values | sort -g |
      awk '{ a[NR] = $1 } END { print ((NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2), a[1], a[NR] }')
    echo "$impl $workload $metric $m"
  done | sort >"$medians"

# The engine measured: the last commit that changed it, and whether the work
# tree changes it further.
engine=$(git log -1 --format=%h -- src include CMakeLists.txt 2>/dev/null || true)
[ -n "$engine" ] || engine=unknown
if ! git diff --quiet HEAD -- src include CMakeLists.txt 2>/dev/null; then engine="$engine + local changes"; fi
cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo 2>/dev/null || true)
[ -n "$cpu" ] || cpu=unknown
compiler=$(awk -F= '/^CMAKE_CXX_COMPILER:/ { print $2 }' "$build/CMakeCache.txt" 2>/dev/null || true)
cxx=$("${compiler:-c++}" --version 2>/dev/null | head -n 1 || echo 'C++ compiler')
tclv=$(echo 'puts [info patchlevel]' | tclsh8.6 2>/dev/null || echo '?')
luav=$(lua5.4 -v 2>&1 | awk '{ print $2; exit }')
versions="$cxx, Release; Tcl $tclv; Lua $luav"

table=$out/table.md
awk -v rounds="$rounds" -v engine="$engine" -v cpu="$cpu" -v versions="$versions" -v cores="$jobs" -v when="$(date -u -r "$results" '+%Y-%m-%d %H:%M UTC')" \
    -v dat="$out/plot.dat" '
  { m[$1 " " $2 " " $3] = $4; mn[$1 " " $2 " " $3] = $5; mx[$1 " " $2 " " $3] = $6 }
  function has(k) { return (k in m) }
  function val(k) { return (k in m) ? m[k] + 0 : 0 }  # never creates m[k]
  function num(x) {
    if (x >= 1000) return sprintf("%.0f", x)
    if (x >= 100) return sprintf("%.1f", x)
    if (x >= 10) return sprintf("%.2f", x)
    return sprintf("%.3g", x)
  }
  function cell(k) { return has(k) ? num(val(k)) : "—" }
  function ratio(a, b) { return (has(a) && has(b) && val(b) > 0) ? sprintf("%.2f", val(a) / val(b)) : "—" }
  function verdict(ok, known) { return known ? (ok ? "met" : "**not met**") : "—" }
  # One row of the peer table from the keys of its four cells (a key that
  # has no value shows "—").
  function rowOf(name, unit, o, t, l, f, target, ok, known) {
    printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", name, unit, cell(o), cell(t), cell(l), cell(f),
      ratio(o, t), ratio(o, l), ratio(o, f), target, verdict(ok, known)
  }
  # A row whose four cells are the metric of one workload.
  function row(name, unit, wl, metric, target, ok, known) {
    rowOf(name, unit, "ours " wl " " metric, "tcl " wl " " metric, "lua " wl " " metric, "floor " wl " " metric,
      target, ok, known)
  }
  END {
    lo = "ours loop ns_per_pass"; ll = "lua loop ns_per_pass"
    eo = "ours expand ns_per_line"; el = "lua expand ns_per_line"
    do_ = "ours dispatch us_per_msg"; dt = "tcl dispatch us_per_msg"

    printf "Measured %s on %s (%s cores; %s), engine at commit `%s`: medians of %d rounds.\n\n",
      when, cpu, cores, versions, engine, rounds
    print "| workload | unit | ours | Tcl 8.6 | Lua 5.4 | C++ floor | ours/Tcl | ours/Lua | ours/floor | target | |"
    print "| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | --- | --- |"
    row("loop", "ns per pass", "loop", "ns_per_pass", "at most Lua (1.0x)", val(lo) <= val(ll), has(lo) && has(ll))
    row("expand", "ns per line", "expand", "ns_per_line", "under 0.5x Lua", val(eo) < 0.5 * val(el), has(eo) && has(el))
    row("dispatch, 1,000 handlers", "µs per message", "dispatch", "us_per_msg", "under 1/5 of Tcl",
        val(do_) < val(dt) / 5, has(do_) && has(dt))
    split("one some none", msgs, " ")
    for (i = 1; i <= 3; i++) {
      k = "ours dispatch_many_" msgs[i] " us_per_msg"
      row("dispatch, 10,100 handlers: " msgs[i] " fit", "µs per message", "dispatch_many_" msgs[i], "us_per_msg",
          "under 2 µs", val(k) < 2, has(k))
    }
    split("parse parse_bot", shapes, " ")
    split("the parse script|a bot\047s script", shapeName, "|")
    for (i = 1; i <= 2; i++) {
      sh = shapes[i]; suffix = substr(sh, 6)
      po = "ours parse" suffix " MB_per_s"; lo_ = "ours load" suffix " MB_per_s"; pl = "lua " sh " MB_per_s"
      rowOf("Parse, " shapeName[i], "MB/s (higher is better)", po, "tcl " sh " MB_per_s", pl, "-",
            "at least 10x Lua\047s load", val(po) >= 10 * val(pl), has(po) && has(pl))
      rowOf("Load, " shapeName[i], "MB/s (higher is better)", lo_, "tcl " sh " MB_per_s", pl, "-",
            "at least 5x Lua\047s load", val(lo_) >= 5 * val(pl), has(lo_) && has(pl))
    }
    print ""
    print "Ratios are ours divided by the peer: of times for loop, expand and dispatch (below 1: ours is faster),"
    print "of throughputs for Parse and Load (above 1: ours is faster). The parse figure of the peers is Lua\047s `load`"
    print "and Tcl\047s `eval` of the same script written in their language (Tcl\047s for information: see below)."
    print ""
    # How far the rounds spread: the largest value over the smallest.
    split("ours tcl lua floor", im, " ")
    n = split("loop expand dispatch dispatch_many_one dispatch_many_some dispatch_many_none parse parse_bot load load_bot", wl, " ")
    split("ns_per_pass ns_per_line us_per_msg us_per_msg us_per_msg us_per_msg MB_per_s MB_per_s MB_per_s MB_per_s", me, " ")
    spread = ""
    for (w = 1; w <= n; w++) {
      part = ""
      for (i = 1; i <= 4; i++) {
        k = im[i] " " wl[w] " " me[w]
        if (has(k) && mn[k] > 0) part = part (part == "" ? "" : ", ") im[i] " " sprintf("%.2f", mx[k] / mn[k])
      }
      if (part != "") spread = spread (spread == "" ? "" : "; ") wl[w] ": " part
    }
    print "Largest over smallest value of the " rounds " rounds: " spread "."
    print ""
    print "| engine only | median | target | |"
    print "| --- | ---: | --- | --- |"
    k = "ours loop allocs_per_pass"
    printf "| loop: heap allocations per pass (per call of 10,001 passes) | %s (%s) | none per pass | %s |\n",
      cell(k), cell("ours loop allocs_per_call"), verdict(val(k) < 0.01, has(k))
    k = "ours expand allocs_per_line"
    printf "| expand: heap allocations per line | %s | none | %s |\n", cell(k), verdict(val(k) < 0.01, has(k))
    k = "ours dispatch allocs_per_msg"
    printf "| dispatch, 1,000 handlers: heap allocations per message | %s | none | %s |\n", cell(k), verdict(val(k) < 0.01, has(k))
    known = 1; worst = 0
    for (i = 1; i <= 3; i++) {
      k = "ours dispatch_many_" msgs[i] " allocs_per_msg"
      if (!has(k)) known = 0; else if (val(k) > worst) worst = val(k)
    }
    printf "| dispatch, 10,100 handlers: heap allocations per message (one / some / none fit) | %s / %s / %s | none | %s |\n",
      cell("ours dispatch_many_one allocs_per_msg"), cell("ours dispatch_many_some allocs_per_msg"),
      cell("ours dispatch_many_none allocs_per_msg"), verdict(worst < 0.01, known)
    printf "| Parse: heap allocations per KiB of script (parse script / bot\047s script) | %s / %s | — | — |\n",
      cell("ours parse allocs_per_KiB"), cell("ours parse_bot allocs_per_KiB")
    printf "| Load: heap allocations per KiB of script (parse script / bot\047s script) | %s / %s | — | — |\n",
      cell("ours load allocs_per_KiB"), cell("ours load_bot allocs_per_KiB")
    split("parse chain bot", mem, " ")
    split("the parse script (1 MiB);the condition chain `1\\|\\|1\\|\\|...` (8 MiB);a bot\047s script (1 MiB)", memName, ";")
    for (i = 1; i <= 3; i++) {
      a = "ours memory " mem[i] "_bytes_per_byte_loaded"; b = "ours memory " mem[i] "_bytes_per_byte_ran"
      target = i < 3 ? "at most 4" : "—"
      ok = val(a) <= 4 && val(b) <= 4
      printf "| heap bytes per script byte, %s: after Load / after every statement ran | %s / %s | %s | %s |\n",
        memName[i], cell(a), cell(b), target, i < 3 ? verdict(ok, has(a) && has(b)) : "—"
    }
    k = "ours load_latency p999_us"
    printf "| a small RunAlias while another thread Loads 8 MiB again and again: latency p50 / p99 / p99.9 / largest | %s / %s / %s / %s µs | p99.9 under 1 ms | %s |\n",
      cell("ours load_latency p50_us"), cell("ours load_latency p99_us"), cell(k), cell("ours load_latency max_us"), verdict(val(k) < 1000, has(k))
    printf "| timers: time to set 10,000 from one run | %s ms (%s ns each) | — | — |\n",
      cell("ours timers ms_to_set"), cell("ours timers ns_per_timer")
    k = "ours timers threads"; k2 = "ours timers threads_when_due"
    printf "| timers: threads the engine has for them, once set / while 10,000 come due at once | %s / %s | bounded (at most 8) | %s |\n",
      cell(k), cell(k2), verdict(val(k) <= 8 && val(k2) <= 8, has(k) && has(k2))
    printf "| timers: time to run 10,000 that come due at once | %s ms | — | — |\n", cell("ours timers ms_to_run_due")
    k = "ours timers heap_bytes_per_timer"
    printf "| timers: heap bytes per pending timer | %s | a few hundred (at most 500) | %s |\n", cell(k), verdict(val(k) <= 500, has(k))
    printf "| timers: resident bytes per pending timer | %s | — | — |\n", cell("ours timers rss_bytes_per_timer")
    printf "| timers: time to cancel 10,000 (destroying the engine) | %s ms | — | — |\n", cell("ours timers ms_to_cancel")

    # The plot: time per operation, in ns, of each implementation.
    print "# workload ours tcl lua floor" > dat
    n = split("loop expand dispatch dispatch_many_one parse load", wl, " ")
    split("ns_per_pass ns_per_line us_per_msg us_per_msg MB_per_s MB_per_s", me, " ")
    split("loop: ns/pass|expand: ns/line|dispatch 1,000: ns/message|dispatch 10,100, one fits: ns/message|Parse: ns/KiB|Load: ns/KiB", lab, "|")
    for (w = 1; w <= n; w++) {
      line = "\"" lab[w] "\""
      for (i = 1; i <= 4; i++) {
        # Load is set against the one parse figure of the peers.
        src = (wl[w] == "load" && i > 1) ? "parse" : wl[w]
        k = im[i] " " src " " me[w]
        if (!has(k) || val(k) <= 0) { line = line " -"; continue }
        v = val(k)
        if (me[w] == "us_per_msg") v = v * 1000
        if (me[w] == "MB_per_s") v = 1024 * 1e9 / (v * 1e6)
        line = line " " v
      }
      print line > dat
    }
  }' "$medians" >"$table"

cat "$table"

[ -n "${NO_DOCS:-}" ] && exit 0

# The table goes between the markers of docs/PERFORMANCE.md.
begin='<!-- measured:begin -->'
end='<!-- measured:end -->'
if ! grep -qF "$begin" "$doc" || ! grep -qF "$end" "$doc"; then
  echo "compare.sh: $doc lacks the markers $begin and $end" >&2
  exit 1
fi
awk -v begin="$begin" -v end="$end" -v table="$table" '
  $0 == begin { print; while ((getline l < table) > 0) print l; skip = 1; next }
  $0 == end { skip = 0 }
  !skip { print }' "$doc" >"$out/PERFORMANCE.md"
mv "$out/PERFORMANCE.md" "$doc"

gnuplot -e "datafile='$out/plot.dat'; output='$plot'; subtitle='engine $engine, medians of $rounds rounds'" \
  bench/performance.gp
echo "compare.sh: wrote $doc and $plot" >&2

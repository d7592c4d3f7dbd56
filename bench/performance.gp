# SPDX-License-Identifier: MIT
# Draws docs/performance.png from the medians bench/compare.sh collects:
# time per operation of each implementation and workload, log scale.
#   gnuplot -e "datafile='...'; output='...'; subtitle='...'" bench/performance.gp
if (!exists("datafile")) datafile = 'build-bench/compare/plot.dat'
if (!exists("output")) output = 'docs/performance.png'
if (!exists("subtitle")) subtitle = ''

set terminal pngcairo size 1200,560 font "sans,11"
set output output
set title "ircscript and its peers: time per operation (lower is better)\n{/*0.8 ".subtitle."}"
set datafile missing "-"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set logscale y 10
set format y "10^{%L}"
set ylabel "ns per operation (log scale)"
set grid ytics
set key top left
set xtics nomirror
set yrange [1:*]
set xrange [-0.6:5.6]
# Four bars per cluster with a gap of one bar: bar j of cluster i is
# centred on i + (j - 1.5) / 5.
label(v) = v >= 100 ? sprintf("%.0f", v) : sprintf("%.3g", v)
at(j) = $0 + (j - 1.5) / 5.0
plot datafile using 2:xtic(1) title "ircscript" lc rgb "#1f77b4", \
     '' using 3 title "Tcl 8.6" lc rgb "#ff7f0e", \
     '' using 4 title "Lua 5.4" lc rgb "#2ca02c", \
     '' using 5 title "C++ floor (text counter)" lc rgb "#7f7f7f", \
     '' using (at(0)):2:(label($2)) with labels offset 0,0.6 font ",8" notitle, \
     '' using (at(1)):3:(label($3)) with labels offset 0,0.6 font ",8" notitle, \
     '' using (at(2)):4:(label($4)) with labels offset 0,0.6 font ",8" notitle, \
     '' using (at(3)):5:(label($5)) with labels offset 0,0.6 font ",8" notitle

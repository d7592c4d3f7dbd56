# SPDX-License-Identifier: MIT
# Draws docs/bots.png from the medians bench/bots.sh collects: for each bot
# its lines per second, CPU per 1,000 lines, "!ping" reply p50 and peak
# resident memory.
#   gnuplot -e "dat='...'; out='...'" bench/bots.gp
if (!exists("dat")) dat = 'build-bench/bots/plot.dat'
if (!exists("out")) out = 'docs/bots.png'

set terminal pngcairo size 1200,420 font "sans,10"
set output out
set style fill solid 0.85 border -1
set boxwidth 0.6
set grid ytics
set xtics nomirror
set key off
set xrange [-0.6:2.6]
label(v) = v >= 100 ? sprintf("%.0f", v) : sprintf("%.3g", v)
set multiplot layout 1,4 title "ircscript against Eggdrop and Limnoria, same job on the same traffic"
set logscale y 10
set title "lines per second (higher is better)"
plot dat using 0:2:xtic(1) with boxes lc rgb "#1f77b4", '' using 0:2:(label($2)) with labels offset 0,0.7
set title "CPU ms per 1,000 lines (lower is better)"
plot dat using 0:3:xtic(1) with boxes lc rgb "#ff7f0e", '' using 0:3:(label($3)) with labels offset 0,0.7
set title "\"!ping\" reply p50, ms (lower is better)"
plot dat using 0:4:xtic(1) with boxes lc rgb "#2ca02c", '' using 0:4:(label($4)) with labels offset 0,0.7
unset logscale y
set yrange [0:*]
set title "peak resident MB (lower is better)"
plot dat using 0:5:xtic(1) with boxes lc rgb "#d62728", '' using 0:5:(label($5)) with labels offset 0,0.7
unset multiplot

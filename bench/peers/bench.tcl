# SPDX-License-Identifier: MIT
# The Tcl 8.6 peer of ircscript-bench: the loop, expand, dispatch and parse
# workloads as a Tcl programmer would write them (see docs/PERFORMANCE.md).
# Each one is checked once, then timed in CPU time of the interpreter's
# thread: the median of 5 batches of at least 0.4 s each. Prints
# "result tcl <workload> <metric> <value>".
#
#   tclsh8.6 bench/peers/bench.tcl

# CPU time of this thread in ns, from /proc/self/schedstat (the wall clock
# where that file is missing). The kernel brings the figure up to date at
# each tick (a few ms), so a batch must run far longer than one tick.
if {[file readable /proc/self/schedstat]} {
    proc now {} {
        set f [open /proc/self/schedstat]
        set t [lindex [read $f] 0]
        close $f
        return $t
    }
} else {
    proc now {} { expr {[clock microseconds] * 1000} }
}

proc fail {what} {
    puts stderr "bench.tcl: $what"
    exit 1
}

# ns taken by `n` evaluations of `script` at the global level.
proc batch {script n} {
    set t0 [now]
    uplevel #0 [list time $script $n]
    expr {[now] - $t0}
}

# Median ns per operation of `script`, which does `ops` operations.
proc measure {script ops} {
    set n 1
    while {[batch $script $n] < 400000000} { set n [expr {$n * 2}] }
    set r {}
    for {set b 0} {$b < 5} {incr b} {
        lappend r [expr {double([batch $script $n]) / ($n * $ops)}]
    }
    lindex [lsort -real $r] 2
}

proc result {workload metric value} {
    puts [format "result tcl %s %s %.6g" $workload $metric $value]
}

# What the host would be given; nothing, as the engine's host does nothing.
proc echo {text} {}
proc msg {target text} {}
proc notice {target text} {}

# ---- loop: while (i <= 10000) incr i, in a proc (compiled to bytecode) ----
proc count {} {
    set i 1
    while {$i <= 10000} { incr i }
    return $i
}
if {[count] != 10001} { fail "the loop did not count to 10001" }
result loop ns_per_pass [measure count 10001]

# ---- expand: the line "HELLO-5 words=2" from the parameters hello world ----
proc fmt {args} {
    echo "[string toupper [lindex $args 0]]-[string length [lindex $args 0]] words=[llength $args]"
}
proc echo {text} { set ::shown $text }
fmt hello world
if {$::shown ne "HELLO-5 words=2"} { fail "the line was '$::shown'" }
proc echo {text} {}
result expand ns_per_line [measure {fmt hello world} 1]

# ---- dispatch: 1,000 patterns, string match, only the last one fits ----
proc pattern {i handlers} {
    if {$i == $handlers - 1} { return "*lazy dog*" }
    switch [expr {$i % 3}] {
        0 { return "!cmd$i" }
        1 { return "!foo$i*" }
        default { return "*word$i*" }
    }
}
set handlers {}
for {set i 0} {$i < 1000} {incr i} {
    if {$i == 999} {
        proc h$i {nick chan} { echo "matched $nick" }
    } else {
        proc h$i {nick chan} "msg \$chan \"reply $i to \$nick\""
    }
    lappend handlers [pattern $i 1000] h$i
}
proc dispatch {nick chan text} {
    global handlers
    set lowered [string tolower $text]
    foreach {pat handler} $handlers {
        if {[string match $pat $lowered]} { $handler $nick $chan }
    }
}
set message "the quick brown fox jumps over the lazy dog"
set ::shown {}
proc echo {text} { lappend ::shown $text }
proc msg {target text} { lappend ::shown "msg $text" }
dispatch alice #lobby $message
if {$::shown ne [list "matched alice"]} { fail "the message ran '$::shown'" }
proc echo {text} {}
proc msg {target text} {}
set perMessage [measure [list dispatch alice #lobby $message] 1]
result dispatch us_per_msg [expr {$perMessage / 1000.0}]
result dispatch ns_per_handler [expr {$perMessage / 1000.0}]

# ---- dispatch_many: 10,100 patterns matched in order; one, some, none fit ----
# Bot commands "!cmd<N>*" for N = 1 to 10,000, then words "*stat<J>*" for
# J = 1 to 100, each with a handler proc that sends a reply.
set manyHandlers {}
for {set n 1} {$n <= 10000} {incr n} {
    proc cmd$n {nick chan} "msg \$chan \"reply $n to \$nick\""
    lappend manyHandlers "!cmd$n*" cmd$n
}
for {set j 1} {$j <= 100} {incr j} {
    proc stat$j {nick chan} "msg \$chan \"stat $j for \$nick\""
    lappend manyHandlers "*stat$j*" stat$j
}
proc dispatchMany {nick chan text} {
    global manyHandlers
    set lowered [string tolower $text]
    foreach {pat handler} $manyHandlers {
        if {[string match $pat $lowered]} { $handler $nick $chan }
    }
}
foreach {name text fits} {
    one {!cmd7 hello there} 1
    some {!cmd4321 stat42 now} 6
    none {the quick brown fox jumps over the lazy dog} 0
} {
    set ::sent 0
    proc msg {target text} { incr ::sent }
    dispatchMany alice #lobby $text
    if {$::sent != $fits} { fail "the message '$text' ran $::sent handlers, not $fits" }
    proc msg {target text} {}
    set perMessage [measure [list dispatchMany alice #lobby $text] 1]
    result dispatch_many_$name us_per_msg [expr {$perMessage / 1000.0}]
}

# ---- parse: eval of about 1 MiB of proc definitions ----
# A proc's body is compiled at its first call, so this reads the script and
# defines the procs; it does not compile their bodies.
proc unit {k} {
    return [string map [list @K@ $k] {# proc tally@K@: counts up to its first parameter and reports the sum
proc tally@K@ {count word} {
    set i 1; set sum 0
    while {$i <= $count} {
        if {$i == 3 || $i == 5} { incr sum $i
        } elseif {$i == @K@} { echo "-a reached @K@ for $::nick"
        } elseif {[string match *x* $word]} { incr sum 2
        } else { incr sum -1 }
        incr i
    }
    # trim the sum down and report it
    if {[string length $word] > 3 && $sum != 0} {
        while {$sum > 100} {
            incr sum -10
            if {$sum == 50} { return }
        }
        msg $::chan "tally@K@: $sum [string toupper $word]!"
    } else { notice $::nick "short word: $word" }
}
# answers !tally@K@ <count> <word> in channels
lappend ::parsed {!tally@K@*} {
    if {[lindex $args 1] ne ""} { tally@K@ [lindex $args 1] [lindex $args 2]
    } else { msg $::chan "usage: !tally@K@ <count> <word>"; set ::tallyMisses 1 }
}
}]
}
# The source of about 1 MiB made of `unit` or `botUnit`; sets `units`.
proc source {unitProc unitsVar} {
    upvar $unitsVar units
    set src {}
    set units 0
    while {[string length $src] < 1048576} { append src [$unitProc $units]; incr units }
    return $src
}
# ns for `n` evaluations of the script, each in a fresh interpreter made
# beforehand; `check` runs in each afterwards and must return `want`.
proc parseBatch {src check want n} {
    set children {}
    for {set c 0} {$c < $n} {incr c} {
        set child [interp create]
        $child eval {set parsed {}}
        lappend children $child
    }
    set t0 [now]
    foreach child $children { $child eval $src }
    set t [expr {[now] - $t0}]
    foreach child $children {
        if {[$child eval $check] != $want} { fail "the script did not define its procs" }
        interp delete $child
    }
    return $t
}
# MB/s of evaluating `src`: the median of 5 batches.
proc parseRate {src check want} {
    set n 1
    while {[parseBatch $src $check $want $n] < 400000000} { set n [expr {$n * 2}] }
    set samples {}
    for {set b 0} {$b < 5} {incr b} { lappend samples [expr {double([parseBatch $src $check $want $n]) / $n}] }
    set median [lindex [lsort -real $samples] 2]
    expr {[string length $src] / 1e6 / ($median / 1e9)}
}
set src [source unit units]
result parse MB_per_s [parseRate $src {llength [info procs tally*]} $units]

# ---- parse_bot: the same of a bot's script ----
proc botUnit {k} {
    return [string map [list @K@ $k] {# ---- module @K@: greetings, a die, and colour names ----
lappend ::parsed JOIN {#room@K@} { notice $::nick "welcome to $::chan, $::nick!" }
lappend ::parsed TEXT {!hello@K@*} { msg $::chan "hello $::nick" }
lappend ::parsed TEXT {!time@K@} { msg $::chan "it is [clock format [clock seconds] -format %T] for $::nick" }
# !roll@K@ <sides>: throws a die
lappend ::parsed TEXT {!roll@K@ *} {
    set ::roll@K@ [expr {1 + int(rand() * [lindex $args 1])}]
    msg $::chan "$::nick rolls $::roll@K@"
}
proc greet@K@ {who what} { msg $who "hello $what" }
proc bye@K@ {} { raw "PART $::chan see you"; echo "left $::chan" }
# colour@K@ <name>: the colour's value
proc colour@K@ {c} {
    if {$c eq "red"} { msg $::chan "red is ff0000"
    } elseif {$c eq "green"} { msg $::chan "green is 00ff00"
    } elseif {$c eq "blue"} { msg $::chan "blue is 0000ff"
    } elseif {$c eq "yellow"} { msg $::chan "yellow is ffff00"
    } elseif {$c eq "cyan"} { msg $::chan "cyan is 00ffff"
    } elseif {$c eq "magenta"} { msg $::chan "magenta is ff00ff"
    } elseif {$c eq "black"} { msg $::chan "black is 000000"
    } elseif {$c eq "white"} { msg $::chan "white is ffffff"
    } else { msg $::chan "$c is no colour I know" }
}
lappend ::parsed TEXT {!colour@K@ *} { raw "COLOUR@K@ [lindex $args 1]" }
}]
}
set botSrc [source botUnit botUnits]
result parse_bot MB_per_s [parseRate $botSrc {expr {[llength $parsed] / 3}} [expr {5 * $botUnits}]]

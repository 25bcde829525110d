# SPDX-License-Identifier: BSD-2-Clause
# bench_batch.tcl --
#
#	::velkorin::batch beside the same work through the fourteen commands,
#	in one run, on the emulator's modeled clock (d2xxsim clock): a
#	hi-speed chip (type 8) at 30 MHz with a register file on DBUS3, the
#	default flash (W25Q64FV, its modeled busy times) on DBUS4 and a
#	loopback wire on DBUS5. Rows:
#	  - 1000 register reads (select, write 2, read 2, release) in one batch
#	    and through writeChannel/readChannel;
#	  - one flash page (write-enable frame, 256-byte program frame, poll
#	    until ready), both ways, beside the floor: its bytes on the wire,
#	    the part's page-program time and two USB transfers;
#	  - a 10,000-op batch: the host's time per op of the whole command and,
#	    given the bench_batch program, of the check and encoding alone.
#	Every modeled row is measured twice: with the host's own time counted
#	(D2XXSIM_HOSTTIME unset) and without it (D2XXSIM_HOSTTIME=0). Prints
#	one Markdown table with the goals marked PASS or MISS.
#
#	  TCLLIBPATH="<build>/lib <build>/sim" LD_LIBRARY_PATH=<build>/sim \
#	      tclsh bench/bench_batch.tcl ?<build>/bench/bench_batch?

package require velkorin::batch
package require d2xxsim

set encoder [lindex $argv 0]

# Figures of the model and the part the floor is made of (doc/d2xxsim.n,
# the flash's part table).
set sckHz 30e6
set usbTransferUs 125.0
set pageProgramUs 700.0

# Goals.
set maxRegsMs 10.0
set minRegsRatio 100.0
set maxPageOverFloor 1.15
set maxEncodeUsPerOp 1.0

set config {clockrate 30000000 latencytimer 16 mode 0 csline DBUS3 csactive low
    initpindir {3 out 4 out 5 out} initpinvalue {3 1 4 1 5 1}}

# start --
#	Resets the emulator with the host's time counted or not, loads the
#	device list and returns an initialised handle on DBUS3.
proc start {hostTime} {
    global config
    if {$hostTime} {
        unset -nocomplain ::env(D2XXSIM_HOSTTIME)
    } else {
        set ::env(D2XXSIM_HOSTTIME) 0
    }
    d2xxsim reset
    d2xxsim configure {{"devices":[{"type":8,"spi":[
        {"cs":3,"model":"regs"},{"cs":4,"model":"flash"},{"cs":5,"model":"loopback"}]}]}}
    set h [velkorin openChannel 0]
    velkorin setChannelConfig $h $config
    velkorin initChannel $h
    return $h
}

# csline --
#	Moves the channel's chip select to another line.
proc csline {h line} {
    velkorin setChannelConfig $h [list csline $line]
    velkorin changeCS $h
}

# modeled --
#	Runs a script in the caller's scope `rounds` times; returns the least
#	modeled time of one run in microseconds.
proc modeled {rounds script} {
    set best {}
    for {set i 0} {$i < $rounds} {incr i} {
        set t0 [d2xxsim clock]
        uplevel 1 $script
        set us [expr {[d2xxsim clock] - $t0}]
        if {$best eq {} || $us < $best} {
            set best $us
        }
    }
    return $best
}

# hostBest --
#	Least host microseconds of one run of a script over `rounds` rounds.
proc hostBest {rounds script} {
    set times {}
    for {set i 0} {$i < $rounds} {incr i} {
        lappend times [lindex [uplevel 1 [list time $script 1]] 0]
    }
    lindex [lsort -integer $times] 0
}

set regOps {}
for {set i 0} {$i < 1000} {incr i} {
    lappend regOps select [list write [binary format Su [expr {0x8000 | ($i % 64)}]]] [list read 2 r$i] release
}
set regsPlain {
    for {set i 0} {$i < 1000} {incr i} {
        velkorin writeChannel $h [binary format Su [expr {0x8000 | ($i % 64)}]] {csenable 1 csdisable 0}
        velkorin readChannel $h 2 {csenable 0 csdisable 1}
    }
}

set page [string repeat [binary format c* {0x12 0x34}] 128]
set pageOps [list select [list write [binary format c 6]] release \
                 select [list write [binary format c4 {2 0 1 0}]$page] release {poll 5 1 0 s}]
set pagePlain {
    velkorin writeChannel $h [binary format c 6]
    velkorin writeChannel $h [binary format c4 {2 0 1 0}]$page
    velkorin writeChannel $h [binary format c 5] {csenable 1 csdisable 0}
    while {[scan [velkorin readChannel $h 1 {csenable 0 csdisable 0}] %c] & 1} {}
    velkorin changeCS $h
}

foreach hostTime {1 0} {
    set h [start $hostTime]
    set m($hostTime,regsBatch) [modeled 3 {::velkorin::batch $h $regOps}]
    set m($hostTime,regsPlain) [modeled 1 $regsPlain]
    csline $h DBUS4
    # The first page has no learned poll window; the later ones have.
    set m($hostTime,pageFirst) [modeled 1 {::velkorin::batch $h $pageOps}]
    set m($hostTime,pageBatch) [modeled 5 {::velkorin::batch $h $pageOps}]
    set m($hostTime,pagePlain) [modeled 3 $pagePlain]
    velkorin closeChannel $h
}

# Host time of a 10,000-op batch (2500 frames of write 2, read 2) on the
# loopback line, the whole command.
set h [start 0]
csline $h DBUS5
set manyOps {}
for {set i 0} {$i < 2500} {incr i} {
    lappend manyOps select {write ab} [list read 2 m$i] release
}
set manyUs [expr {[hostBest 5 {::velkorin::batch $h $manyOps}] / 10000.0}]
velkorin closeChannel $h

# The check and encoding alone, from the C++ benchmark when it is given.
set encodeUs {}
if {$encoder ne {}} {
    set json [exec $encoder --benchmark_filter=encode/regs --benchmark_format=json 2>/dev/null]
    if {[regexp {"name": "batch/encode/regs[^"]*_min",[^\}]*?"per_op": ([-0-9.e+]+)} $json -> perOp]} {
        set encodeUs [expr {$perOp * 1e6}]
    }
}

# Floor of the page: its bytes on the wire (write enable 1, program 4 +
# 256, status opcode 1 and the one status byte that answers), the page
# program and one write and one read.
set wireUs [expr {(1 + 260 + 1 + 1) * 8 / $sckHz * 1e6}]
set floorUs [expr {$wireUs + $pageProgramUs + 2 * $usbTransferUs}]

proc verdict {ok} { expr {$ok ? "PASS" : "MISS"} }
proc ms {us} { format %.2f [expr {$us / 1e3}] }

puts "| row (30 MHz, type 8) | batch, modeled | without host time | fourteen commands, modeled | without host time | ratio / floor | goal |"
puts "|---|---:|---:|---:|---:|---:|---|"
set ratio [expr {double($m(1,regsPlain)) / $m(1,regsBatch)}]
puts [format "| 1000 register reads (select, write 2, read 2, release) | %s ms | %s ms | %s ms | %s ms | %.0fx faster | %s: ≤ %.0f ms, ≥ %.0fx |" \
          [ms $m(1,regsBatch)] [ms $m(0,regsBatch)] [ms $m(1,regsPlain)] [ms $m(0,regsPlain)] $ratio \
          [verdict [expr {$m(1,regsBatch) <= $maxRegsMs * 1e3 && $ratio >= $minRegsRatio}]] $maxRegsMs $minRegsRatio]
set over [expr {$m(1,pageBatch) / $floorUs}]
puts [format "| one flash page (write enable, 256-byte program, poll until ready) | %s ms | %s ms | %s ms | %s ms | %.2f x floor (%s ms) | %s: ≤ %.2f x floor |" \
          [ms $m(1,pageBatch)] [ms $m(0,pageBatch)] [ms $m(1,pagePlain)] [ms $m(0,pagePlain)] $over [ms $floorUs] \
          [verdict [expr {$over <= $maxPageOverFloor}]] $maxPageOverFloor]
puts [format "| the same page, first poll of its kind (no learned window) | %s ms | %s ms | | | %.2f x floor | |" \
          [ms $m(1,pageFirst)] [ms $m(0,pageFirst)] [expr {$m(1,pageFirst) / $floorUs}]]
puts [format "| 10,000-op batch (2500 frames of write 2, read 2), host time per op, whole command | %.3f us | | | | | |" $manyUs]
if {$encodeUs ne {}} {
    puts [format "| the same, check and encoding alone (bench_batch, Spi_BatchEncode) | %.3f us | | | | | %s: ≤ %.0f us per op |" \
              $encodeUs [verdict [expr {$encodeUs <= $maxEncodeUsPerOp}]] $maxEncodeUsPerOp]
}

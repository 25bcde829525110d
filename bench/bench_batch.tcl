# bench_batch.tcl --
#
#	Host time of ::velkorin::batch beside the fourteen commands, over the
#	stand-in driver at 30 MHz on a hi-speed chip: 1000 register reads
#	(select, write 2, read 2, release) in one batch and through
#	writeChannel/readChannel; one flash page (write enable, 256-byte
#	program, poll until ready) both ways; and the cost per op of a
#	10,000-op batch. Prints one Markdown table.
#
#	  TCLLIBPATH="<build>/lib <build>/sim" LD_LIBRARY_PATH=<build>/sim \
#	      tclsh bench/bench_batch.tcl

package require velkorin::batch
package require d2xxsim

d2xxsim reset
d2xxsim configure {{"devices":[{"type":8,"flags":2,"spi":[
    {"cs":3,"model":"regs"},{"cs":4,"model":"flash","busyreads":2},{"cs":5,"model":"loopback"}]}]}}
set config {clockrate 30000000 latencytimer 1 mode 0 csline DBUS3 csactive low initpindir {3 out 4 out 5 out} initpinvalue {3 1 4 1 5 1}}
set h [velkorin openChannel 0]
velkorin setChannelConfig $h $config
velkorin initChannel $h

# best --
#	Minimum microseconds per run of a script over `rounds` rounds.
proc best {rounds script} {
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
set batchRegs [best 5 {::velkorin::batch $h $regOps}]
set plainRegs [best 1 {
    for {set i 0} {$i < 1000} {incr i} {
        velkorin writeChannel $h [binary format Su [expr {0x8000 | ($i % 64)}]] {csdisable 0}
        velkorin readChannel $h 2 {csenable 0}
    }
}]

velkorin setChannelConfig $h {csline DBUS4}
velkorin changeCS $h
set page [string repeat [binary format c* {0x12 0x34}] 128]
set pageOps [list select [list write [binary format c 6]] release \
                 select [list write [binary format c4 {2 0 1 0}]$page] release {poll 5 1 0 s}]
set batchPage [best 20 {::velkorin::batch $h $pageOps}]
set plainPage [best 5 {
    velkorin writeChannel $h [binary format c 6]
    velkorin writeChannel $h [binary format c4 {2 0 1 0}]$page
    velkorin writeChannel $h [binary format c 5] {csdisable 0}
    while {[scan [velkorin readChannel $h 1 {csenable 0 csdisable 0}] %c] & 1} {}
    velkorin changeCS $h
}]

velkorin setChannelConfig $h {csline DBUS5}
velkorin changeCS $h
set manyOps {}
for {set i 0} {$i < 2500} {incr i} {
    lappend manyOps select {write ab} {gpio {} {}} release
}
set many [best 5 {::velkorin::batch $h $manyOps}]
velkorin closeChannel $h

puts "| row | batch | fourteen commands | ratio |"
puts "|---|---|---|---|"
puts [format "| 1000 register reads | %.2f ms | %.1f ms | %.0fx |" [expr {$batchRegs / 1e3}] [expr {$plainRegs / 1e3}] [expr {double($plainRegs) / $batchRegs}]]
puts [format "| one flash page with its poll | %.3f ms | %.2f ms | %.0fx |" [expr {$batchPage / 1e3}] [expr {$plainPage / 1e3}] [expr {double($plainPage) / $batchPage}]]
puts [format "| 10,000-op batch, per op | %.3f us | | |" [expr {$many / 10000.0}]]

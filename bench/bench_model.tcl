# bench_model.tcl --
#
#	Modeled hardware time beside host time, in one run: the flash
#	programmer's write, read and erase and a few velkorin commands, on the
#	emulator's modeled clock of a hi-speed (type 8) chip at 30 MHz with the
#	default flash (W25Q64FV: page program 0.7 ms, 64 KiB erase 150 ms),
#	next to the physical floor (wire time at the real SCK plus the flash's
#	busy time). Prints one Markdown table.
#
#	  tclsh bench_model.tcl ?TOOL?
#	        TOOL: the flash programmer (default tools/spiflash/spiflash.tcl)
#	  tclsh bench_model.tcl child TOOL ARG ...
#	        child mode: runs the programmer with ARGs in this process and
#	        prints "modeled-us N" on stderr as it exits
#
#	Needs the package and the stand-in driver on the search paths
#	(TCLLIBPATH="<build>/lib <build>/sim", LD_LIBRARY_PATH=<build>/sim).
#	Each programmer row runs in a fresh process twice: with the host's own
#	time on the modeled clock (what a user of a real adapter waits:
#	program work and sleeps included) and with it left out
#	(D2XXSIM_HOSTTIME=0: the adapter, the bus and the flash alone).

namespace eval bench {
    variable sck 30000000.0
    variable pageUs 700.0
    variable erase64kUs 150000.0
    variable here [file dirname [file normalize [info script]]]
}

# bench::wireSeconds --
#	Takes a byte count; returns their time on the wire at the SCK.
proc bench::wireSeconds {bytes} {
    variable sck
    expr {$bytes * 8 / $sck}
}

# bench::child --
#	Takes the programmer's path and arguments; runs it as the main script of
#	this process and reports the modeled clock when it exits.
proc bench::child {tool args} {
    package require d2xxsim
    rename ::exit ::bench::realExit
    proc ::exit {{code 0}} {
        puts stderr "modeled-us [d2xxsim clock]"
        ::bench::realExit $code
    }
    set ::argv0 $tool
    set ::argv $args
    set ::argc [llength $args]
    uplevel #0 [list source $tool]
    exit 0
}

# bench::runTool --
#	Takes the programmer, whether host time counts, a config file and the
#	programmer's arguments; runs it in a child process and returns
#	{modeledSeconds hostSeconds}.
proc bench::runTool {tool hostTime config args} {
    set saved [array get ::env D2XXSIM_*]
    set ::env(D2XXSIM_CONFIG) $config
    set ::env(D2XXSIM_HOSTTIME) [expr {$hostTime ? 1 : 0}]
    set ::env(D2XXSIM_TRACE) ""
    set ::env(D2XXSIM_VCD) ""
    set start [clock microseconds]
    try {
        set status [catch {exec [info nameofexecutable] [info script] child $tool -clock 30M {*}$args 2>@1} out]
    } finally {
        array unset ::env D2XXSIM_*
        array set ::env $saved
    }
    set host [expr {([clock microseconds] - $start) / 1e6}]
    if {![regexp {modeled-us (\d+)} $out -> us]} {
        error "the programmer gave no modeled time ($status): $out"
    }
    if {$status && ![string match "*modeled-us*" $out]} {
        error "the programmer failed: $out"
    }
    return [list [expr {$us / 1e6}] $host]
}

# bench::writeConfig --
#	Takes a path and an image file (or ""); writes a device list of one
#	type-8 channel with the default flash on DBUS3.
proc bench::writeConfig {path image} {
    set flash {"cs":3,"model":"flash"}
    if {$image ne ""} {
        append flash ",\"image\":\"$image\""
    }
    set f [open $path w]
    puts $f "{\"devices\":\[{\"type\":8,\"spi\":\[{$flash}\]}\]}"
    close $f
}

# bench::commandRows --
#	Returns rows {name modeled host floor} of velkorin commands timed in
#	this process on the modeled clock (host time left out, so the modeled
#	figure is the adapter's alone, and with host time, as a user sees it).
proc bench::commandRows {} {
    package require velkorin
    package require d2xxsim
    set rows {}
    foreach hostTime {0 1} {
        set ::env(D2XXSIM_HOSTTIME) $hostTime
        set ::env(D2XXSIM_CONFIG) ""
        d2xxsim reset
        set suffix [expr {$hostTime ? "" : " (host time left out)"}]
        set t0 [d2xxsim clock]
        set w0 [clock microseconds]
        set h [velkorin openChannel 0]
        velkorin setChannelConfig $h {clockrate 30000000 latencytimer 16}
        velkorin initChannel $h
        lappend rows [list "openChannel and initChannel$suffix" [expr {([d2xxsim clock] - $t0) / 1e6}] \
            [expr {([clock microseconds] - $w0) / 1e6}] 0.0]
        foreach {name script floorBytes} {
            "register read: write 2, read 2, release" {
                velkorin writeChannel $h [binary format cu2 {0x9f 0}] {csenable 1 csdisable 0}
                velkorin readChannel $h 2 {csenable 0 csdisable 1}
            } 4
            "readChannel 64 KiB, select held" {
                velkorin readChannel $h 65536 {csenable 1 csdisable 0}
            } 65536
        } {
            set t0 [d2xxsim clock]
            set w0 [clock microseconds]
            eval $script
            set host [expr {([clock microseconds] - $w0) / 1e6}]
            set modeled [expr {([d2xxsim clock] - $t0) / 1e6}]
            lappend rows [list "$name$suffix" $modeled $host [wireSeconds $floorBytes]]
        }
        velkorin closeChannel $h
    }
    return $rows
}

proc bench::main {tool} {
    set tmp [file join [pwd] bench-model-[pid]]
    file mkdir $tmp
    set rows {}
    try {
        # 256 KiB of data with no erased bytes, to a blank flash.
        set data [open [file join $tmp data.bin] wb]
        for {set i 0} {$i < 65536} {incr i} {
            puts -nonewline $data [binary format iu [expr {($i * 2654435761) & 0x7f7f7f7f}]]
        }
        close $data
        set blank [file join $tmp blank.json]
        writeConfig $blank ""
        set pages [expr {262144 / 256}]
        # Floors: the data on the wire (a read of the range, the program
        # frames with their write enables and one status byte, the verify
        # read) plus the busy time of every page.
        set writeFloor [expr {[wireSeconds [expr {262144 * 2 + $pages * (260 + 1 + 2)}]] + $pages * $::bench::pageUs / 1e6}]
        set readFloor [wireSeconds [expr {8388608 + 4}]]
        set eraseFloor [expr {[wireSeconds 8] + $::bench::erase64kUs / 1e6}]
        foreach {name floor args} [list \
            "flash tool: write 256 KiB to blank (read, program, verify)" $writeFloor \
                [list write [file join $tmp data.bin] -offset 0] \
            "flash tool: read 8 MiB" $readFloor [list read [file join $tmp back.bin]] \
            "flash tool: erase 64 KiB" $eraseFloor [list erase -offset 0 -length 64K]] {
            lassign [runTool $tool 1 $blank {*}$args] modeled host
            lassign [runTool $tool 0 $blank {*}$args] bare
            lappend rows [list $name $modeled $host $floor $bare]
        }
    } finally {
        file delete -force $tmp
    }
    foreach row [commandRows] {
        lassign $row name modeled host floor
        lappend rows [list $name $modeled $host $floor {}]
    }
    puts "| operation (30 MHz, type 8) | modeled | modeled without host time | host | floor (wire + busy) | modeled / floor |"
    puts "|---|---:|---:|---:|---:|---:|"
    foreach row $rows {
        lassign $row name modeled host floor bare
        puts [format "| %s | %s | %s | %s | %s | %s |" $name [seconds $modeled] \
            [expr {$bare eq "" ? "" : [seconds $bare]}] [seconds $host] [seconds $floor] \
            [expr {$floor > 0 ? [format %.1f [expr {$modeled / $floor}]] : ""}]]
    }
}

# bench::seconds --
#	Takes seconds; returns them as text with a fitting unit.
proc bench::seconds {s} {
    if {$s >= 1} {
        return [format "%.2f s" $s]
    }
    if {$s >= 0.001} {
        return [format "%.2f ms" [expr {$s * 1e3}]]
    }
    return [format "%.1f us" [expr {$s * 1e6}]]
}

if {[lindex $argv 0] eq "child"} {
    bench::child {*}[lrange $argv 1 end]
} else {
    set tool [expr {[llength $argv] ? [lindex $argv 0] : [file join $bench::here .. tools spiflash spiflash.tcl]}]
    bench::main [file normalize $tool]
}

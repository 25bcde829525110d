# SPDX-License-Identifier: BSD-2-Clause
# bench_model.tcl --
#
#	Modeled hardware time of the flash programmer, in one run, on the
#	emulator's modeled clock of a hi-speed (type 8) chip at 30 MHz with the
#	default flash (W25Q64FV, typical busy times: page program 0.7 ms,
#	64 KiB erase 150 ms). Prints three Markdown tables:
#	  - the programmer's four goals (write 256 KiB to blank flash, write
#	    256 KiB over old data, read 8 MiB, erase 64 KiB), measured from its
#	    first flash command after the channel's bring-up to the end of its
#	    work, beside the same tool on the fourteen-command path and the
#	    physical floor (wire time at the real SCK plus the flash's busy
#	    time), with PASS or MISS against each goal;
#	  - gang programming: the write to blank on 1, 2 and 4 channels at
#	    once, each channel's modeled time and the host's wall time;
#	  - a few velkorin commands on the same clock.
#
#	  tclsh bench_model.tcl ?TOOL?
#	        TOOL: the flash programmer (default tools/spiflash/spiflash.tcl)
#	  tclsh bench_model.tcl child TOOL PATH ARG ...
#	        runs the programmer with ARGs in this process (PATH: batch for
#	        its normal path, plain for the fourteen commands) and writes
#	        what it measured into BENCH_MODEL_DIR
#
#	Needs the package and the stand-in driver on the search paths
#	(TCLLIBPATH="<build>/lib <build>/sim", LD_LIBRARY_PATH=<build>/sim).
#	Every programmer run is a fresh process on a fresh emulator.

namespace eval bench {
    variable sck 30000000.0
    variable pageUs 700.0
    variable erase64kUs 150000.0
    variable here [file dirname [file normalize [info script]]]
    # The measurement of a child: modeled and host µs at the end of the
    # channel's bring-up, and the channel's driver-list position.
    variable mark {}
}

# bench::wireSeconds --
#	Takes a byte count; returns their time on the wire at the SCK.
proc bench::wireSeconds {bytes} {
    variable sck
    expr {$bytes * 8 / $sck}
}

# bench::openPosition --
#	Returns the driver-list position of the one open channel (0 when it
#	cannot be told).
proc bench::openPosition {} {
    for {set pos 0} {$pos < [d2xxsim devices]} {incr pos} {
	if {[dict get [d2xxsim settings $pos] open]} {
	    return $pos
	}
    }
    return 0
}

# bench::startWork / bench::endWork --
#	Execution traces: the first marks the end of the channel's bring-up
#	(initChannel returns), the second the end of the work (closeChannel is
#	entered) and writes the figures to a file of BENCH_MODEL_DIR: position,
#	modeled µs and host µs of the work.
proc bench::startWork {args} {
    variable mark
    set pos [openPosition]
    set mark [list [d2xxsim clock $pos] [clock microseconds] $pos]
}

proc bench::endWork {args} {
    variable mark
    if {$mark eq {}} {
	return
    }
    lassign $mark model host pos
    set f [open [file join $::env(BENCH_MODEL_DIR) work-[pid].txt] w]
    puts $f [list $pos [expr {[d2xxsim clock $pos] - $model}] [expr {[clock microseconds] - $host}]]
    close $f
    set mark {}
}

# bench::child --
#	Takes the programmer's path, the path to take (batch or plain) and its
#	arguments; runs it in this process with the work's start and end
#	traced. A programmer that is the package velkorin::spiflash runs its
#	Main here (plain: with the batch command taken away, every transfer
#	through the fourteen commands); its gang workers run through this
#	script too. Any other programmer is sourced as the main script.
proc bench::child {tool path args} {
    set channel [lindex $args [expr {[lsearch -exact $args -channel] + 1}]]
    if {"-channel" ni $args || ![string match *,* $channel]} {
	# A gang's parent drives no channel; everything else is traced.
	package require velkorin
	package require d2xxsim
	trace add execution ::velkorin::initChannel leave ::bench::startWork
	trace add execution ::velkorin::closeChannel enter ::bench::endWork
    }
    set dir [file dirname $tool]
    set ::argv0 $tool
    set ::argv $args
    set ::argc [llength $args]
    if {![file exists [file join $dir pkgIndex.tcl]]} {
	uplevel #0 [list source $tool]
	exit 0
    }
    set ::auto_path [linsert $::auto_path 0 $dir]
    package require velkorin::spiflash
    if {$path eq "plain"} {
	proc ::velkorin::spiflash::HaveBatch {} {return 0}
    }
    set ::env(BENCH_MODEL_TOOL) $tool
    set ::env(BENCH_MODEL_PATH) $path
    set ::velkorin::spiflash::script [file normalize [info script]]
    exit [::velkorin::spiflash::Main $args]
}

# bench::runTool --
#	Takes the programmer, the path (batch or plain), whether host time
#	counts, a config file and the programmer's arguments; runs it in a
#	child process and returns a dict: status, output, wall (the process's
#	wall seconds) and work, a list of {position modeled-s host-s}, one per
#	channel that did its work.
proc bench::runTool {tool path hostTime config args} {
    set saved [array get ::env D2XXSIM_*]
    set dir [file join [pwd] bench-model-work-[pid]]
    file delete -force $dir
    file mkdir $dir
    set ::env(BENCH_MODEL_DIR) $dir
    set ::env(D2XXSIM_CONFIG) $config
    set ::env(D2XXSIM_HOSTTIME) [expr {$hostTime ? 1 : 0}]
    set ::env(D2XXSIM_TRACE) ""
    set ::env(D2XXSIM_VCD) ""
    set start [clock microseconds]
    try {
	set status [catch {exec [info nameofexecutable] [info script] child $tool $path -clock 30M {*}$args 2>@1} out]
	set wall [expr {([clock microseconds] - $start) / 1e6}]
	set work {}
	foreach file [lsort [glob -nocomplain -directory $dir work-*.txt]] {
	    set f [open $file]
	    lassign [gets $f] pos model host
	    close $f
	    lappend work [list $pos [expr {$model / 1e6}] [expr {$host / 1e6}]]
	}
    } finally {
	file delete -force $dir
	unset ::env(BENCH_MODEL_DIR)
	array unset ::env D2XXSIM_*
	array set ::env $saved
    }
    if {$status || ![llength $work]} {
	error "the programmer failed ($path, [join $args]): $out"
    }
    dict create status $status output $out wall $wall work [lsort -index 0 -integer $work]
}

# bench::workOf --
#	Takes the result of runTool; returns {modeled host} of its one channel.
proc bench::workOf {result} {
    lrange [lindex [dict get $result work] 0] 1 2
}

# bench::writeConfig --
#	Takes a path, an image file (or "") and the number of channels; writes
#	a device list of that many type-8 channels, each with the default flash
#	on DBUS3 (the first one's kept in the image file).
proc bench::writeConfig {path image {channels 1}} {
    set entries {}
    for {set i 0} {$i < $channels} {incr i} {
	set flash {"cs":3,"model":"flash"}
	if {$image ne "" && $i == 0} {
	    append flash ",\"image\":\"$image\""
	}
	lappend entries "{\"type\":8,\"spi\":\[{$flash}\]}"
    }
    set f [open $path w]
    puts $f "{\"devices\":\[[join $entries ,]\]}"
    close $f
}

# bench::writeData --
#	Takes a path, a byte count (a multiple of 4) and a multiplier; writes
#	that many bytes of a pattern with no erased byte.
proc bench::writeData {path bytes factor} {
    set words {}
    for {set i 0} {$i < $bytes / 4} {incr i} {
	lappend words [expr {($i * $factor + 12345) & 0x7f7f7f7f}]
    }
    set f [open $path wb]
    puts -nonewline $f [binary format iu* $words]
    close $f
}

# bench::goalRows --
#	Takes the programmer and the work folder; returns the rows of the goal
#	table as dicts: name, goal (seconds), goalText, floor, modeled, bare
#	(without host time), host, plain (the fourteen-command path).
proc bench::goalRows {tool tmp} {
    variable pageUs
    variable erase64kUs
    set data [file join $tmp data.bin]
    set old [file join $tmp old.bin]
    set image [file join $tmp image.bin]
    writeData $data 262144 2654435761
    writeData $old 262144 40503
    set blank [file join $tmp blank.json]
    set imaged [file join $tmp imaged.json]
    writeConfig $blank ""
    writeConfig $imaged $image
    set pages [expr {262144 / 256}]
    # Floors: the data on the wire (a read of the range, the program frames
    # with their write enables and one status byte, the verify read; an
    # erase command with its write enable and one status byte) plus the busy
    # time of every page and erase.
    set writeFloor [expr {[wireSeconds [expr {262144 * 2 + $pages * (260 + 1 + 2)}]] + $pages * $pageUs / 1e6}]
    set eraseFloor [expr {[wireSeconds [expr {4 + 1 + 2}]] + $erase64kUs / 1e6}]
    set readFloor [wireSeconds [expr {8388608 + 4}]]
    set rows {}
    foreach {name config goal goalText floor args} [list \
	"write 256 KiB to blank flash (read, program, verify)" $blank 1.2 "≤ 1.2 s" $writeFloor \
	    [list write $data -offset 0] \
	"write 256 KiB over old data (erase included)" $imaged 1.8 "≤ 1.8 s" \
	    [expr {$writeFloor + 4 * $eraseFloor}] [list write $data -offset 0] \
	"read 8 MiB" $blank [expr {1.02 * $readFloor}] "≤ 1.02 × wire" $readFloor \
	    [list read [file join $tmp back.bin]] \
	"erase 64 KiB" $blank [expr {1.05 * $erase64kUs / 1e6}] "≤ 1.05 × erase time" $eraseFloor \
	    [list erase -offset 0 -length 64K]] {
	set row [dict create name $name goal $goal goalText $goalText floor $floor]
	foreach {key path hostTime} {modeled batch 1 bare batch 0 plain plain 1} {
	    file copy -force $old $image
	    set result [runTool $tool $path $hostTime $config {*}$args]
	    lassign [workOf $result] modeled host
	    dict set row $key $modeled
	    if {$key eq "modeled"} {
		dict set row host $host
	    }
	}
	lappend rows $row
    }
    return $rows
}

# bench::gangRows --
#	Takes the programmer and the work folder; writes 256 KiB to blank
#	flash on one channel alone and on 2 and 4 channels at once (host time
#	counted), three times each, and returns rows {channels wall
#	min-modeled max-modeled}: the least wall time of the process and the
#	range of the channels' modeled work times in that run.
proc bench::gangRows {tool tmp} {
    set data [file join $tmp data.bin]
    set rows {}
    foreach n {1 2 4} {
	set config [file join $tmp gang$n.json]
	writeConfig $config "" $n
	set list {}
	for {set i 0} {$i < $n} {incr i} {
	    lappend list $i
	}
	set best {}
	for {set round 0} {$round < 3} {incr round} {
	    set result [runTool $tool batch 1 $config -channel [join $list ,] write $data -offset 0]
	    set modeled [lmap w [dict get $result work] {lindex $w 1}]
	    if {[llength $modeled] != $n} {
		error "gang of $n: [llength $modeled] channels reported: [dict get $result output]"
	    }
	    set row [list $n [dict get $result wall] \
		[tcl::mathfunc::min {*}$modeled] [tcl::mathfunc::max {*}$modeled]]
	    if {$best eq {} || [lindex $row 1] < [lindex $best 1]} {
		set best $row
	    }
	}
	lappend rows $best
    }
    return $rows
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
    try {
	set goals [goalRows $tool $tmp]
	set gang [gangRows $tool $tmp]
    } finally {
	file delete -force $tmp
    }
    puts "| flash tool (30 MHz, type 8) | goal | modeled | modeled without host time | host | fourteen-command path | floor (wire + busy) | modeled / floor | result |"
    puts "|---|---|---:|---:|---:|---:|---:|---:|---|"
    foreach row $goals {
	dict with row {
	    puts [format "| %s | %s | %s | %s | %s | %s | %s | %.3f | %s |" $name $goalText \
		[seconds $modeled] [seconds $bare] [seconds $host] [seconds $plain] [seconds $floor] \
		[expr {$modeled / $floor}] [expr {$modeled <= $goal ? "PASS" : "MISS"}]]
	}
    }
    puts ""
    lassign [lindex $gang 0] - oneWall oneModel
    puts "| gang: write 256 KiB to blank on N channels | host wall | wall / one channel's | modeled per channel (min - max) | modeled / lone channel's | result (wall ≤ 1.3 ×) |"
    puts "|---|---:|---:|---:|---:|---|"
    foreach row $gang {
	lassign $row n wall low high
	puts [format "| N = %d | %s | %.2f | %s - %s | %.3f - %.3f | %s |" $n [seconds $wall] \
	    [expr {$wall / $oneWall}] [seconds $low] [seconds $high] \
	    [expr {$low / $oneModel}] [expr {$high / $oneModel}] \
	    [expr {$n == 1 ? "" : $wall <= 1.3 * $oneWall ? "PASS" : "MISS"}]]
    }
    puts ""
    puts "| velkorin command (30 MHz, type 8) | modeled | host | floor (wire) |"
    puts "|---|---:|---:|---:|"
    foreach row [commandRows] {
	lassign $row name modeled host floor
	puts [format "| %s | %s | %s | %s |" $name [seconds $modeled] [seconds $host] [seconds $floor]]
    }
}

# bench::seconds --
#	Takes seconds; returns them as text with a fitting unit.
proc bench::seconds {s} {
    if {$s >= 1} {
	return [format "%.3f s" $s]
    }
    if {$s >= 0.001} {
	return [format "%.2f ms" [expr {$s * 1e3}]]
    }
    return [format "%.1f us" [expr {$s * 1e6}]]
}

if {[lindex $argv 0] eq "child"} {
    bench::child {*}[lrange $argv 1 end]
} elseif {[lindex $argv 0] eq "-worker"} {
    # A gang worker started by the programmer's parent process.
    bench::child $::env(BENCH_MODEL_TOOL) $::env(BENCH_MODEL_PATH) {*}$argv
} else {
    set tool [expr {[llength $argv] ? [lindex $argv 0] : [file join $bench::here .. tools spiflash spiflash.tcl]}]
    bench::main [file normalize $tool]
}

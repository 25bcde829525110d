# SPDX-License-Identifier: BSD-2-Clause
# bench_tcl.tcl --
#
#	Times the velkorin Tcl commands over the stand-in driver, with a
#	loopback device on DBUS3 and neither trace nor waveform, and measures
#	the peak memory of one 64 MiB readChannel in a child shell.
#
#	  tclsh bench_tcl.tcl OUTFILE ?BASELIB?
#	        all timings; writes OUTFILE (JSON). BASELIB is the benchbase
#	        extension (libbenchbase.so): with it every byte and bit row is
#	        timed round by round next to the same transfer handed straight
#	        to the driver, in this process, on a second loopback device.
#	  tclsh bench_tcl.tcl memory
#	        child mode: prints "hwmBefore hwmAfter bytesRead", the peak
#	        resident set in KiB before and after one 64 MiB readChannel
#
#	Needs the package and the stand-in driver on the search paths
#	(TCLLIBPATH="<build>/lib <build>/sim", LD_LIBRARY_PATH=<build>/sim).
#	Row names follow bench_spi: data/tcl/<op>/<bytes>,
#	small/tcl/<op>/<bytes>/<held|default>, bits/tcl/<op>/4096, init/tcl;
#	cold/tcl/<op>/<bytes> are the linearity rows (buffers never reused).
#	Each timing is the minimum over several rounds of `time`, in
#	microseconds per call; the rounds of all rows run interleaved.

namespace eval bench {
    # Channel 0 for the velkorin commands, channel 1 for the baseline.
    variable loopback {{"devices":[
        {"type":8,"flags":2,"serial":"BENCH001","spi":[{"cs":3,"model":"loopback"}]},
        {"type":8,"flags":2,"serial":"BENCH002","spi":[{"cs":3,"model":"loopback"}]}]}}
    # Mode 0, chip select on DBUS3, active low and idle high, 30 MHz.
    variable channelConfig {clockrate 30000000 latencytimer 1 mode 0 csline DBUS3 csactive low
        initpindir {3 out} initpinvalue {3 1}}
    # Chip select asserted before every call and held after it.
    variable held {csenable 1 csdisable 0}
    variable bitsHeld {xferunits bits csenable 1 csdisable 0}
    variable dataSizes {4096 65536 1048576 16777216}
    variable smallSizes {1 4 16}
    variable bitSize 4096
    variable memorySize 67108864
    # The linearity rows' sizes, and the bytes their buffers are spread
    # over: several times the last-level cache of the machines in sight,
    # so that no transfer finds its data in a cache from the one before.
    variable coldSizes {1048576 16777216}
    variable coldSpan 50331648
    variable results [dict create]
    # Rows to time: {name script iterations rounds baseScript baseIterations}
    # each; baseScript is empty for rows without a baseline.
    variable plan {}
    variable haveBase 0
    variable configFile ""
}

# bench::fail --
#	Takes a message; prints it on stderr, removes the temporary device
#	list and exits with 1.
proc bench::fail {message} {
    variable configFile
    puts stderr "bench_tcl: $message"
    if {$configFile ne ""} {
        file delete $configFile
    }
    exit 1
}

# bench::useLoopback --
#	Takes nothing; writes the loopback device list to a temporary file and
#	points the stand-in driver at it; clears the trace and waveform
#	variables. Must run before the package is loaded.
proc bench::useLoopback {} {
    variable loopback
    variable configFile
    set dir [expr {[info exists ::env(TMPDIR)] ? $::env(TMPDIR) : "/tmp"}]
    set configFile [file join $dir velkorin-bench-[pid].json]
    set f [open $configFile w]
    puts $f $loopback
    close $f
    set ::env(D2XXSIM_CONFIG) $configFile
    foreach name {D2XXSIM_TRACE D2XXSIM_VCD} {
        unset -nocomplain ::env($name)
    }
}

# bench::openChannel --
#	Takes nothing; loads the package, checks that channel 0 is the
#	loopback device, opens and initialises it. Returns the handle name.
proc bench::openChannel {} {
    variable channelConfig
    package require velkorin
    set info [velkorin getChannelInfo 0]
    if {[dict get $info serialnumber] ne "BENCH001"} {
        fail "channel 0 is [dict get $info serialnumber], not the loopback device BENCH001"
    }
    set h [velkorin openChannel 0]
    velkorin setChannelConfig $h $channelConfig
    velkorin initChannel $h
    return $h
}

# bench::blob --
#	Takes a size; returns a pure byte array of that many bytes of a
#	repeating non-zero pattern.
proc bench::blob {size} {
    set pattern "\x5a\xa5\x3c\xc3\x0f\xf0\x96\x69"
    set text [string repeat $pattern [expr {($size + 7) / 8}]]
    return [binary format a$size $text]
}

# bench::iterationsFor --
#	Takes a script and the time one round should take in microseconds;
#	returns the iteration count that one trial call suggests.
proc bench::iterationsFor {script roundUs} {
    set trial [lindex [uplevel #0 [list time $script 1]] 0]
    return [expr {max(1, min(200000, int($roundUs / max($trial, 0.01))))}]
}

# bench::plan --
#	Takes a row name, a script (evaluated at global level), the time one
#	round should take in microseconds, a round count and optionally the
#	script of the row's baseline; picks iteration counts and adds the row
#	to the plan.
proc bench::plan {name script {roundUs 30000} {rounds 15} {baseScript ""}} {
    variable plan
    set count [iterationsFor $script $roundUs]
    set baseCount [expr {$baseScript eq "" ? 0 : [iterationsFor $baseScript $roundUs]}]
    lappend plan [list $name $script $count $rounds $baseScript $baseCount]
}

# bench::timeRound --
#	Takes a script and an iteration count; returns the microseconds per
#	call of one round of `time`.
proc bench::timeRound {script count} {
    return [lindex [uplevel #0 [list time $script $count]] 0]
}

# bench::runPlan --
#	Runs the rounds of every planned row interleaved: round 1 of every
#	row, then round 2, and so on, so that a burst of other load on the
#	machine touches one round of many rows rather than every round of one.
#	A row with a baseline times the baseline right before itself in every
#	round. Records per row the per-round times (samples, baseSamples) and
#	the smallest (us, baseUs), in microseconds per call.
proc bench::runPlan {} {
    variable plan
    variable results
    set samples [dict create]
    set baseSamples [dict create]
    set most 0
    foreach entry $plan {
        set most [expr {max($most, [lindex $entry 3])}]
    }
    for {set r 0} {$r < $most} {incr r} {
        foreach entry $plan {
            lassign $entry name script count rounds baseScript baseCount
            if {$r >= $rounds} {
                continue
            }
            if {$baseScript ne ""} {
                dict lappend baseSamples $name [timeRound $baseScript $baseCount]
            }
            dict lappend samples $name [timeRound $script $count]
        }
    }
    foreach entry $plan {
        lassign $entry name script count rounds baseScript baseCount
        set row [dict create us [tcl::mathfunc::min {*}[dict get $samples $name]] iterations $count \
                     rounds $rounds samples [dict get $samples $name]]
        if {$baseScript ne ""} {
            dict set row baseUs [tcl::mathfunc::min {*}[dict get $baseSamples $name]]
            dict set row baseSamples [dict get $baseSamples $name]
        }
        dict set results $name $row
    }
    set plan {}
}

# bench::checkedCall --
#	Takes a script; evaluates it once at global level and fails the run
#	when it raises an error. Returns its result.
proc bench::checkedCall {script} {
    if {[catch {uplevel #0 $script} result]} {
        fail "\"$script\" failed: $result"
    }
    return $result
}

# bench::transferScript --
#	Takes an operation (read, write, readwrite), a size in bytes and the
#	name of the global options variable (empty for the channel's default
#	options); returns the command script of one transfer, reading its
#	outdata from the global array ::out.
proc bench::transferScript {op size optionsVar} {
    set opts [expr {$optionsVar eq "" ? "" : " \$::bench::$optionsVar"}]
    switch -- $op {
        read { return "velkorin readChannel \$::h $size$opts" }
        write { return "velkorin writeChannel \$::h \$::out($size)$opts" }
        readwrite { return "velkorin readWriteChannel \$::h \$::out($size)$opts" }
    }
}

# bench::checkTransfer --
#	Takes an operation, a size and the options variable; runs the transfer
#	once and fails the run unless it moved the whole size.
proc bench::checkTransfer {op size optionsVar} {
    set result [checkedCall [transferScript $op $size $optionsVar]]
    set moved [expr {$op eq "write" ? $result : [string length $result]}]
    if {$moved != $size} {
        fail "$op of $size bytes moved $moved"
    }
}

# bench::dataRows --
#	Plans the byte-unit transfers of every size, chip select held.
#	The sizes of one operation follow each other, so that the 1 MiB and
#	16 MiB rows of a round run moments apart.
proc bench::dataRows {} {
    variable dataSizes
    foreach size $dataSizes {
        set ::out($size) [blob $size]
    }
    foreach op {read write readwrite} {
        foreach size $dataSizes {
            checkTransfer $op $size held
            set roundUs [expr {$size >= 16777216 ? 100000 : 30000}]
            plan data/tcl/$op/$size [transferScript $op $size held] $roundUs 15 \
                [baseScript bytes $op $size]
            if {$op ne "write" && [baseScript fresh $op $size] ne ""} {
                plan data/fresh/$op/$size [baseScript fresh $op $size] $roundUs 15 \
                    [baseScript bytes $op $size]
            }
        }
    }
}

# bench::coldRows --
#	Plans the linearity rows cold/tcl/<op>/<size>: the byte transfers of
#	the data rows, chip select held, but each call on other buffers than
#	the calls before it (a ring of outdata objects, and the results kept
#	alive in a ring as long), so that 1 MiB and 16 MiB alike run from
#	memory rather than from a cache that holds 1 MiB and not 16 MiB.
proc bench::coldRows {} {
    variable coldSizes
    variable coldSpan
    foreach size $coldSizes {
        set ::coldCount($size) [expr {max(2, ($coldSpan + $size - 1) / $size)}]
        set ::coldSlot($size) 0
        for {set i 0} {$i < $::coldCount($size)} {incr i} {
            set ::coldOut($size,$i) [blob $size]
        }
    }
    foreach op {read write readwrite} {
        foreach size $coldSizes {
            checkedCall [list bench::coldCall $op $size]
            plan cold/tcl/$op/$size [list bench::coldCall $op $size] \
                [expr {$size >= 16777216 ? 100000 : 30000}] 15
        }
    }
}

# bench::coldCall --
#	Takes an operation and a size; runs one transfer of the linearity
#	rows on the next buffers of the size's ring.
proc bench::coldCall {op size} {
    variable held
    set slot [expr {[incr ::coldSlot($size)] % $::coldCount($size)}]
    switch -- $op {
        read { set ::coldIn($size,$slot) [velkorin readChannel $::h $size $held] }
        write { velkorin writeChannel $::h $::coldOut($size,$slot) $held }
        readwrite { set ::coldIn($size,$slot) [velkorin readWriteChannel $::h $::coldOut($size,$slot) $held] }
    }
}

# bench::baseScript --
#	Takes the benchbase command (bytes, bits or fresh), an operation and a
#	size; returns the script of the matching baseline transfer, or an
#	empty string when the extension is not loaded.
proc bench::baseScript {unit op size} {
    variable haveBase
    return [expr {$haveBase ? "benchbase::$unit $op $size" : ""}]
}

# bench::smallRows --
#	Plans the 1, 4 and 16 byte transfers with chip select held and with
#	the channel's default options (asserted and released, 2000 us sleep).
proc bench::smallRows {} {
    variable smallSizes
    foreach size $smallSizes {
        set ::out($size) [blob $size]
        foreach op {read write readwrite} {
            checkTransfer $op $size held
            plan small/tcl/$op/$size/held [transferScript $op $size held] 30000
            plan small/tcl/$op/$size/default [transferScript $op $size ""] 40000 3
        }
    }
}

# bench::bitRows --
#	Plans the bit-unit transfers of 4096 bits, chip select held. Their
#	outdata lives in ::bits, apart from the byte rows' ::out.
proc bench::bitRows {} {
    variable bitSize
    set ::bits [blob [expr {$bitSize / 8}]]
    foreach op {read write readwrite} {
        set script [string map [list "\$::out($bitSize)" "\$::bits"] [transferScript $op $bitSize bitsHeld]]
        checkedCall $script
        plan bits/tcl/$op/$bitSize $script 30000 15 [baseScript bits $op $bitSize]
    }
}

# bench::initRow --
#	Plans one initChannel, three rounds of one call.
proc bench::initRow {} {
    plan init/tcl {velkorin initChannel $::h} 1 3
}

# bench::peakKiB --
#	Returns the peak resident set of this process (VmHWM) in KiB.
proc bench::peakKiB {} {
    set f [open /proc/self/status]
    set status [read $f]
    close $f
    if {![regexp {VmHWM:\s+(\d+)\s+kB} $status -> kib]} {
        fail "no VmHWM in /proc/self/status"
    }
    return $kib
}

# bench::memoryChild --
#	Child mode: opens the channel, reads the peak resident set, reads
#	64 MiB in one readChannel and reads the peak again. Prints both and
#	the byte count received.
proc bench::memoryChild {} {
    variable memorySize
    variable held
    set ::h [openChannel]
    set before [peakKiB]
    set data [velkorin readChannel $::h $memorySize $held]
    set after [peakKiB]
    puts "$before $after [string length $data]"
}

# bench::memoryRow --
#	Runs the memory child in a fresh shell and records its figures.
proc bench::memoryRow {} {
    variable results
    variable memorySize
    set out [exec [info nameofexecutable] [info script] memory]
    lassign [lindex [split [string trim $out] \n] end] before after bytes
    if {$bytes != $memorySize} {
        fail "64 MiB read returned $bytes bytes"
    }
    dict set results memory/tcl/read/$memorySize \
        [dict create beforeKiB $before afterKiB $after bytes $bytes]
}

# bench::writeJson --
#	Takes a file name; writes the results as one JSON object whose members
#	are objects of numbers.
proc bench::writeJson {file} {
    variable results
    set members {}
    dict for {name fields} $results {
        set inner {}
        dict for {key value} $fields {
            if {[string match *amples $key]} {
                set value "\[[join $value {, }]\]"
            }
            lappend inner "\"$key\": $value"
        }
        lappend members "  \"$name\": {[join $inner {, }]}"
    }
    set f [open $file w]
    puts $f "\{\n[join $members ",\n"]\n\}"
    close $f
}

# bench::main --
#	Takes the script arguments; runs the child mode or the whole Tcl
#	benchmark.
proc bench::main {argv} {
    variable configFile
    variable haveBase
    if {[llength $argv] ni {1 2}} {
        fail "usage: bench_tcl.tcl OUTFILE ?BASELIB? | memory"
    }
    useLoopback
    if {[lindex $argv 0] eq "memory"} {
        memoryChild
    } else {
        set ::h [openChannel]
        if {[llength $argv] == 2} {
            load [lindex $argv 1] Benchbase
            benchbase::open 1
            set haveBase 1
        }
        dataRows
        coldRows
        smallRows
        bitRows
        initRow
        runPlan
        array unset ::out
        array unset ::coldOut
        array unset ::coldIn
        memoryRow
        velkorin closeChannel $::h
        writeJson [lindex $argv 0]
    }
    file delete $configFile
}

bench::main $argv

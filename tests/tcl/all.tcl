# SPDX-License-Identifier: BSD-2-Clause
# all.tcl --
#
#	Runs every *.test file of this folder with tcltest, each in a tclsh of
#	its own (a file that crashes its process cannot take the others with
#	it), adds up tcltest's counts and prints "N passed, N failed, N
#	skipped" as the last line. Exits with status 1 when a test failed or a
#	file did not run to its end, since tcltest itself always exits 0.
#
#	Usage: tclsh all.tcl ?-file patterns? ?-notfile patterns? ?tcltest options?
#	A file still running after VELKORIN_TEST_FILE_SECONDS (default 900)
#	is killed and counted as a failure, after its processes and (with
#	gdb) their stacks are printed.
#	The package and the stand-in driver's control package are found
#	through TCLLIBPATH, the stand-in driver through LD_LIBRARY_PATH.

set testDir [file dirname [file normalize [info script]]]

# testShell --
#	Returns the shell that runs each test file: VELKORIN_TCLSH when set,
#	else the build's launcher wrapper (tclsh-launched, made when the tests
#	run under a launcher such as valgrind) when it exists, else this shell.
proc testShell {} {
    global env
    if {[info exists env(VELKORIN_TCLSH)] && $env(VELKORIN_TCLSH) ne ""} {
        return $env(VELKORIN_TCLSH)
    }
    if {[info exists env(VELKORIN_BUILD_DIR)]} {
        set wrapper [file join $env(VELKORIN_BUILD_DIR) tclsh-launched]
        if {[file executable $wrapper]} {
            return $wrapper
        }
    }
    return [info nameofexecutable]
}
set shell [testShell]

# A test file that runs longer than this (seconds) is killed and counted as
# a failure, so that a hang names its file instead of stalling the run.
set fileLimit 900
if {[info exists env(VELKORIN_TEST_FILE_SECONDS)] && [string is integer -strict $env(VELKORIN_TEST_FILE_SECONDS)]} {
    set fileLimit $env(VELKORIN_TEST_FILE_SECONDS)
}

# Split the arguments into file selection and options for the test files.
set filePatterns {*.test}
set skipPatterns {}
set childArgs {}
foreach {option value} $argv {
    switch -- $option {
        -file {set filePatterns $value}
        -notfile {set skipPatterns $value}
        default {lappend childArgs $option $value}
    }
}

# matchesAny --
#	Returns 1 when name matches one of the glob patterns, else 0.
proc matchesAny {name patterns} {
    foreach pattern $patterns {
        if {[string match $pattern $name]} {
            return 1
        }
    }
    return 0
}

# selectedFiles --
#	Returns the test files matching the -file patterns and none of the
#	-notfile patterns, sorted.
proc selectedFiles {dir patterns skips} {
    set files {}
    foreach file [glob -nocomplain -directory $dir *.test] {
        set tail [file tail $file]
        if {[matchesAny $tail $patterns] && ![matchesAny $tail $skips]} {
            lappend files $file
        }
    }
    lsort $files
}

# runFile --
#	Runs one test file in its own tclsh, copying its output. Returns a
#	dict of its passed, failed and skipped counts; a file that gives no
#	summary, exits abnormally or runs past the time limit (killed then)
#	counts as one more failure.
proc runFile {shell file childArgs limit} {
    global runState
    set chan [open |[list $shell $file {*}$childArgs 2>@1] r]
    fconfigure $chan -blocking 0 -buffering line
    set runState(counts) [dict create passed 0 failed 0 skipped 0]
    set runState(summary) 0
    set runState(done) 0
    fileevent $chan readable [list copyOutput $chan]
    set timer [after [expr {$limit * 1000}] [list set runState(done) timeout]]
    vwait runState(done)
    after cancel $timer
    set tail [file tail $file]
    if {$runState(done) eq "timeout"} {
        puts "$tail: still running after $limit s; killed"
        set hung [processTree [pid $chan]]
        showStacks $hung
        catch {exec kill -KILL {*}$hung}
        set runState(summary) 0
    }
    fconfigure $chan -blocking 1
    if {[catch {close $chan} message]} {
        puts "$tail: did not exit cleanly: $message"
        set runState(summary) 0
    }
    set counts $runState(counts)
    if {!$runState(summary)} {
        puts "$tail: no complete tcltest summary; counted as a failure"
        dict incr counts failed
    }
    return $counts
}

# processTree --
#	Takes process ids; returns them with all their descendants.
proc processTree {pids} {
    set all {}
    while {[llength $pids]} {
        set pids [lassign $pids next]
        lappend all $next
        if {![catch {exec pgrep -P $next} children]} {
            lappend pids {*}$children
        }
    }
    return $all
}

# showStacks --
#	Prints each process and, when gdb is there, every thread's stack, so
#	that a hang killed by the time limit shows where it stood.
proc showStacks {pids} {
    foreach id $pids {
        catch {exec ps -o pid=,etime=,args= -p $id} line
        puts "  process $line"
        if {[auto_execok gdb] ne {} &&
                ![catch {exec timeout 60 gdb -batch -nx -p $id -ex {thread apply all bt 30} 2>@1} stacks]} {
            foreach stackLine [split $stacks \n] {
                if {[string match {#*} $stackLine] || [string match {Thread *} $stackLine]} {
                    puts "    $stackLine"
                }
            }
        }
    }
}

# copyOutput --
#	Copies the lines a test file's shell has printed so far and picks up
#	tcltest's summary line; at the end of the output the file is done.
proc copyOutput {chan} {
    global runState
    while {[gets $chan line] >= 0} {
        puts $line
        if {[regexp {^[^:]+:\tTotal\t\d+\tPassed\t(\d+)\tSkipped\t(\d+)\tFailed\t(\d+)} $line \
                -> passed skipped failed]} {
            set runState(counts) [dict create passed $passed failed $failed skipped $skipped]
            set runState(summary) 1
        }
    }
    if {[eof $chan]} {
        fileevent $chan readable {}
        set runState(done) eof
    }
}

set totals [dict create passed 0 failed 0 skipped 0]
foreach file [selectedFiles $testDir $filePatterns $skipPatterns] {
    puts "==== [file tail $file]"
    flush stdout
    set started [clock milliseconds]
    dict for {key count} [runFile $shell $file $childArgs $fileLimit] {
        dict incr totals $key $count
    }
    puts "---- [file tail $file]: [format %.1f [expr {([clock milliseconds] - $started) / 1000.0}]] s"
}
puts "[dict get $totals passed] passed, [dict get $totals failed] failed, [dict get $totals skipped] skipped"
exit [expr {[dict get $totals failed] > 0 ? 1 : 0}]

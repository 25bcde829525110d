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
#	summary or exits abnormally counts as one more failure.
proc runFile {shell file childArgs} {
    set counts [dict create passed 0 failed 0 skipped 0]
    set summary 0
    set chan [open |[list $shell $file {*}$childArgs 2>@1] r]
    while {[gets $chan line] >= 0} {
        puts $line
        if {[regexp {^[^:]+:\tTotal\t\d+\tPassed\t(\d+)\tSkipped\t(\d+)\tFailed\t(\d+)} $line \
                -> passed skipped failed]} {
            set counts [dict create passed $passed failed $failed skipped $skipped]
            set summary 1
        }
    }
    if {[catch {close $chan} message]} {
        puts "[file tail $file]: did not exit cleanly: $message"
        set summary 0
    }
    if {!$summary} {
        puts "[file tail $file]: no complete tcltest summary; counted as a failure"
        dict incr counts failed
    }
    return $counts
}

set totals [dict create passed 0 failed 0 skipped 0]
foreach file [selectedFiles $testDir $filePatterns $skipPatterns] {
    puts "==== [file tail $file]"
    flush stdout
    dict for {key count} [runFile $shell $file $childArgs] {
        dict incr totals $key $count
    }
}
puts "[dict get $totals passed] passed, [dict get $totals failed] failed, [dict get $totals skipped] skipped"
exit [expr {[dict get $totals failed] > 0 ? 1 : 0}]

# SPDX-License-Identifier: BSD-2-Clause
# cli.tcl --
#
#	The command line: ::velkorin::spiflash::Main argv parses the words,
#	runs the command and returns the exit status (0 done, 1 failed) instead
#	of exiting, so that a test can run whole command lines in one
#	interpreter. With several channels (-channel 0,1,2) the same command
#	runs in one worker process per channel at once; the parent draws one
#	progress line and reports every channel's result. Messages go to
#	stdout and stderr, or to all stderr when the file is "-".

namespace eval ::velkorin::spiflash {
    # The name the program goes by in its usage and messages.
    variable program velkorin-spiflash
    # The script that runs Main (started again for each channel of a gang).
    variable script [file join [file dirname [file normalize [info script]]] spiflash.tcl]
    # Where reports and messages go; a test may point them elsewhere.
    variable outChan stdout
    variable errChan stderr
    # Progress meter state.
    variable meter [dict create phase {} done 0 open 0]
    variable meterMode off
}

# Usage -- returns the usage text.
proc ::velkorin::spiflash::Usage {} {
    variable program
    string map [list @P@ $program] {usage: @P@ ?options? command ?FILE?

commands:
  id                  print the JEDEC id, maker, part, size and SFDP revision
  read FILE           copy -offset/-length of the flash into FILE (default:
                      all of it from -offset)
  write FILE          erase what must be, program FILE at -offset, verify
  verify FILE         compare the flash at -offset with FILE
  erase -offset A -length N
                      erase the sectors covering the range
  erase -all          erase the whole chip
FILE "-" is standard input (write, verify) or output (read); every message
then goes to standard error.

options:
  -channel N[,N...]   MPSSE channel(s) (default 0); several channels get the
                      same command at once, one worker process each
  -clock HZ           SPI clock, e.g. 30M (default 10M, at most 30M)
  -mode 0-3           SPI mode (default 0)
  -cs DBUSn           chip-select line DBUS3..DBUS7 (default DBUS3)
  -offset A           start address (default 0)
  -length N           number of bytes
                      (numbers: decimal, 0x hex, k/M suffixes: 4096,
                      0x1000, 4k, 1M)
  -size N             the part's size, overriding what identification finds
  -unprotect          clear the block-protect bits before write or erase
  -progress           draw a progress line on stderr even when it is no
                      terminal (plain lines then)
  -quiet              print nothing but errors
  -version            print the tool's and the velkorin package's versions
  -help               this text

A write or erase that fails, is killed or is stopped with Ctrl-C (at the
next erase unit) keeps the bytes outside its range in a journal under
$XDG_STATE_HOME/velkorin; the next write or erase of the part puts them
back first.}
}

# ParseCommandLine -- takes the argument list; returns a dict: command,
# files, channels, open (options for Open), offset and length (when given),
# all, unprotect, progress, quiet, worker. Fails on an unknown command or
# option, a missing value or an option that does not apply.
proc ::velkorin::spiflash::ParseCommandLine {argv} {
    set opts [dict create command {} files {} channels 0 open {} all 0 \
	    unprotect 0 progress 0 quiet 0 worker 0]
    set positional {}
    set literal 0
    set valued {-channel -clock -mode -cs -offset -length -size}
    set flags {-all -unprotect -progress -quiet}
    # -worker: a gang's parent starts each worker with it; not for users.
    set internal {-worker}
    for {set i 0} {$i < [llength $argv]} {incr i} {
	set word [lindex $argv $i]
	if {$literal || ![string match -* $word] || $word eq "-"} {
	    lappend positional $word
	    continue
	}
	if {$word eq "--"} {
	    set literal 1
	    continue
	}
	if {$word in {-help --help -h}} {
	    dict set opts command help
	    return $opts
	}
	if {$word in {-version --version}} {
	    dict set opts command version
	    return $opts
	}
	if {$word in $flags || $word in $internal} {
	    dict set opts [string range $word 1 end] 1
	    continue
	}
	if {$word ni $valued} {
	    Fail USAGE "unknown option [Quote $word]: should be one of [join [concat $valued $flags] {, }] (try -help)"
	}
	if {$i + 1 >= [llength $argv]} {
	    Fail USAGE "option $word needs a value"
	}
	set value [lindex $argv [incr i]]
	switch -- $word {
	    -channel {dict set opts channels [ParseChannels $value]}
	    -clock   {dict set opts open -clock [ParseClock $value]}
	    -mode    {dict set opts open -mode [ParseMode $value]}
	    -cs      {dict set opts open -cs [ParseCs $value]}
	    -size    {dict set opts open -size [ParseSize $value]}
	    -offset  {dict set opts offset [ParseCount -offset $value]}
	    -length  {dict set opts length [ParseCount -length $value]}
	}
    }
    if {![llength $positional]} {
	Fail USAGE "no command given: should be id, read, write, verify or erase (try -help)"
    }
    set positional [lassign $positional command]
    dict set opts command $command
    dict set opts files $positional
    CheckCommandWords $opts
    return $opts
}

# CheckCommandWords -- takes the parsed command line; fails when the
# command is unknown, has the wrong number of file arguments or got an
# option that does not apply to it.
proc ::velkorin::spiflash::CheckCommandWords {opts} {
    set command [dict get $opts command]
    set table {
	id     {files 0 options {}}
	read   {files 1 options {offset length}}
	write  {files 1 options {offset unprotect}}
	erase  {files 0 options {offset length all unprotect}}
	verify {files 1 options {offset}}
    }
    if {![dict exists $table $command]} {
	Fail USAGE "unknown command [Quote $command]: should be id, read, write, verify or erase"
    }
    set want [dict get $table $command files]
    set files [dict get $opts files]
    if {[llength $files] != $want} {
	if {$want == 0} {
	    Fail USAGE "$command takes no file argument, got [Quote [lindex $files 0]]"
	}
	if {[llength $files] == 0} {
	    Fail USAGE "$command needs a FILE argument (\"-\" for standard [expr {$command eq "read" ? "output" : "input"}])"
	}
	Fail USAGE "$command takes one FILE argument, got [llength $files]: [join $files {, }]"
    }
    foreach option {offset length all unprotect} {
	if {[dict exists $opts $option] && [dict get $opts $option] ne "0"
		&& $option ni [dict get $table $command options]} {
	    Fail USAGE "option -$option does not apply to $command"
	}
    }
    if {$command eq "erase"} {
	set ranged [expr {[dict exists $opts offset] || [dict exists $opts length]}]
	if {[dict get $opts all] && $ranged} {
	    Fail USAGE "erase takes either -all or a range (-offset, -length), not both"
	}
	if {![dict get $opts all] && !([dict exists $opts offset] && [dict exists $opts length])} {
	    Fail USAGE "erase needs a range (-offset A -length N), or -all for the whole chip"
	}
    }
    if {$command eq "read" && [llength [dict get $opts channels]] > 1} {
	Fail USAGE "read takes one channel, got [join [dict get $opts channels] ,]"
    }
}

# Say -- takes a line; prints it as a report (stdout, or stderr when the
# data go to stdout), unless -quiet.
proc ::velkorin::spiflash::Say {opts line} {
    variable outChan
    variable errChan
    if {[dict get $opts quiet]} {
	return
    }
    set chan [expr {"-" in [dict get $opts files] ? $errChan : $outChan}]
    puts $chan $line
    flush $chan
}

# ---------------------------------------------------------------------------
# Files
# ---------------------------------------------------------------------------

# ReadInputFile -- takes a file name ("-": standard input); returns its
# bytes or fails with a clear message when it is missing, unreadable or
# empty.
proc ::velkorin::spiflash::ReadInputFile {name} {
    if {$name eq "-"} {
	fconfigure stdin -translation binary
	set data [::read stdin]
	set shown "standard input"
    } else {
	set shown [Quote $name]
	if {![file exists $name]} {
	    Fail NOFILE "no such file $shown"
	}
	if {![file isfile $name]} {
	    Fail NOFILE "$shown is not a regular file"
	}
	variable maxData
	if {[file size $name] > $maxData} {
	    Fail NOFILE "$shown is larger than [HumanBytes $maxData], more than fits in memory at once"
	}
	if {[catch {::open $name rb} chan]} {
	    Fail NOFILE "cannot read $shown: [FileReason $chan]"
	}
	try {
	    set data [::read $chan]
	} on error {message} {
	    Fail NOFILE "cannot read $shown: [FileReason $message]"
	} finally {
	    ::close $chan
	}
    }
    if {[string length $data] == 0} {
	Fail EMPTYFILE "$shown is empty: nothing to do"
    }
    return $data
}

# FileReason -- takes a Tcl file error message; returns its reason part.
proc ::velkorin::spiflash::FileReason {message} {
    if {[regexp {: ([^:]+)$} $message -> reason]} {
	return $reason
    }
    return $message
}

# CheckOutputFile -- takes a file name; fails unless it can be created or
# overwritten, so that a long read is not lost at the end.
proc ::velkorin::spiflash::CheckOutputFile {name} {
    if {$name eq "-"} {
	return
    }
    set dir [file dirname $name]
    if {![file isdirectory $dir]} {
	Fail NOFILE "cannot write [Quote $name]: no such directory [Quote $dir]"
    }
    if {[file exists $name]} {
	if {![file isfile $name] || ![file writable $name]} {
	    Fail NOFILE "cannot write [Quote $name]: not a writable file"
	}
    } elseif {![file writable $dir]} {
	Fail NOFILE "cannot write [Quote $name]: directory [Quote $dir] is not writable"
    }
}

# WriteOutputFile -- takes a file name ("-": standard output) and bytes;
# writes them.
proc ::velkorin::spiflash::WriteOutputFile {name data} {
    variable outChan
    if {$name eq "-"} {
	fconfigure $outChan -translation binary
	puts -nonewline $outChan $data
	flush $outChan
	return
    }
    if {[catch {::open $name wb} chan]} {
	Fail NOFILE "cannot write [Quote $name]: [FileReason $chan]"
    }
    try {
	puts -nonewline $chan $data
    } finally {
	::close $chan
    }
}

# FileName -- takes a file argument and the stream "-" stands for; returns
# how reports name it.
proc ::velkorin::spiflash::FileName {file stream} {
    expr {$file eq "-" ? "standard $stream" : $file}
}

# ---------------------------------------------------------------------------
# Progress meter and times
# ---------------------------------------------------------------------------

# Meter -- progress callback: takes a phase word, the bytes done and the
# total, and shows a line on stderr (bar, percent, bytes, rate): redrawn in
# place on a terminal, a plain line at each quarter otherwise. The rate is
# on the clock of the summary line (see MeterNow). In a gang worker it
# prints a machine line for the parent instead.
proc ::velkorin::spiflash::Meter {phase done total} {
    variable meter
    variable meterMode
    variable outChan
    if {$meterMode eq "off" || $total <= 0} {
	return
    }
    set now [MeterNow]
    if {$phase eq [dict get $meter phase] && $done == [dict get $meter done] && [dict exists $meter start]} {
	return
    }
    if {$phase ne [dict get $meter phase] || $done < [dict get $meter done]} {
	MeterEnd
	set meter [dict create phase $phase done 0 start $now drawn 0 quarter 0 open 0]
    }
    dict set meter done $done
    set elapsed [expr {$now - [dict get $meter start]}]
    if {$meterMode eq "worker"} {
	puts $outChan [list progress $phase $done $total $elapsed]
	flush $outChan
	return
    }
    MeterDraw $phase $done $total $elapsed
}

# MeterNow -- returns the time in µs of the clock the meter and the
# summary use: the modeled clock of the session being run when it runs on
# the emulator that keeps time, else the host's.
proc ::velkorin::spiflash::MeterNow {} {
    variable meterSession
    if {[info exists meterSession] && $meterSession ne ""} {
	set model [ModelClock $meterSession]
	if {$model ne ""} {
	    return $model
	}
    }
    clock microseconds
}

# MeterDraw -- takes the phase, the bytes done, the total and the µs the
# phase has taken; draws the progress line when it is due (on a terminal
# at most ten times a second of the host's time, and always at the end).
proc ::velkorin::spiflash::MeterDraw {phase done total elapsed} {
    variable meter
    variable meterMode
    variable errChan
    set now [clock microseconds]
    set percent [expr {100 * $done / $total}]
    set figures [format "%3d%% %10s of %-10s %12s" $percent [HumanBytes $done] \
	    [HumanBytes $total] [Rate $done $elapsed]]
    if {$meterMode eq "plain"} {
	set quarter [expr {4 * $done / $total}]
	if {$quarter > [dict get $meter quarter]} {
	    dict set meter quarter $quarter
	    puts $errChan [format "%-8s %s" $phase $figures]
	}
	return
    }
    if {$done < $total && $now - [dict get $meter drawn] < 100000} {
	return
    }
    set width 24
    set filled [expr {$width * $done / $total}]
    set bar [string repeat # $filled][string repeat - [expr {$width - $filled}]]
    puts -nonewline $errChan [format "\r%-8s \[%s\] %s" $phase $bar $figures]
    flush $errChan
    dict set meter drawn $now
    dict set meter open [expr {$done < $total}]
    if {$done == $total} {
	puts $errChan ""
    }
}

# MeterEnd -- ends an unfinished progress line on a terminal.
proc ::velkorin::spiflash::MeterEnd {} {
    variable meter
    variable errChan
    if {[dict exists $meter open] && [dict get $meter open]} {
	puts $errChan ""
    }
    set meter [dict create phase {} done 0 open 0]
}

# MeterModeFor -- takes the parsed command line; returns the meter mode:
# off (-quiet, or stderr is no terminal), tty, plain (-progress on a file)
# or worker.
proc ::velkorin::spiflash::MeterModeFor {opts} {
    variable errChan
    set tty [expr {![catch {fconfigure $errChan -mode}]}]
    if {[dict get $opts worker]} {
	return worker
    }
    if {[dict get $opts quiet]} {
	return off
    }
    if {$tty} {
	return tty
    }
    expr {[dict get $opts progress] ? "plain" : "off"}
}

# Timing -- takes a session and a script; runs the script in the caller and
# returns {result host-µs model-µs} (model empty off the emulator).
proc ::velkorin::spiflash::Timing {s script} {
    set model [ModelClock $s]
    set start [clock microseconds]
    set result [uplevel 1 $script]
    set host [expr {[clock microseconds] - $start}]
    if {$model ne {}} {
	set model [expr {[ModelClock $s] - $model}]
    }
    MeterEnd
    list $result $host $model
}

# Took -- takes a byte count, host µs and model µs; returns the time part of
# a report: "in 12.7 s on the modeled adapter (0.4 s host): 20 KiB/s", or
# "in 0.40 s: 640 KiB/s" off the emulator.
proc ::velkorin::spiflash::Took {bytes host model} {
    if {$model eq {}} {
	return "in [Seconds $host]: [Rate $bytes $host]"
    }
    return "in [Seconds $model] on the modeled adapter ([Seconds $host] host): [Rate $bytes $model]"
}

# ---------------------------------------------------------------------------
# Commands
# ---------------------------------------------------------------------------

# RunCommand -- takes the parsed command line; opens the session, runs the
# command and closes the channel on every path. Returns the exit status.
proc ::velkorin::spiflash::RunCommand {opts} {
    set command [dict get $opts command]
    set file [lindex [dict get $opts files] 0]
    set data {}
    if {$command in {write verify}} {
	set data [ReadInputFile $file]
    } elseif {$command eq "read"} {
	CheckOutputFile $file
    }
    set s [Open -channel [lindex [dict get $opts channels] 0] {*}[dict get $opts open]]
    variable meterSession $s
    variable notice [list ::velkorin::spiflash::SayNotice $opts]
    set caught [CatchSignals]
    try {
	set status [Run[string totitle $command] $s $opts $file $data]
    } on error {message options} {
	MeterEnd
	catch {Close $s}
	return -options $options $message
    } finally {
	set meterSession {}
	set notice {}
	if {$caught} {
	    ::velkorin::signal release
	}
    }
    MeterEnd
    Close $s
    return $status
}

# CatchSignals -- from now on SIGINT and SIGTERM only mark the run
# interrupted (see CheckInterrupt) when velkorin::signal is there; returns
# 1 when they do.
proc ::velkorin::spiflash::CatchSignals {{script {}}} {
    if {[catch {package require velkorin::signal 1.0}]} {
	return 0
    }
    ::velkorin::signal catch $script
    return 1
}

# SayNotice -- takes the parsed command line and a line about a journal
# or a busy part; prints it on stderr under the program's name (in a gang
# worker: as a notice line for the parent), unless -quiet.
proc ::velkorin::spiflash::SayNotice {opts line} {
    variable program
    variable errChan
    variable outChan
    if {[dict get $opts worker]} {
	puts $outChan [list notice $line]
	flush $outChan
	return
    }
    if {[dict get $opts quiet]} {
	return
    }
    MeterEnd
    puts $errChan "$program: $line"
    flush $errChan
}

# Offset -- takes the parsed command line; returns -offset or 0.
proc ::velkorin::spiflash::Offset {opts} {
    expr {[dict exists $opts offset] ? [dict get $opts offset] : 0}
}

# RunId -- the id command: prints the JEDEC id, maker, part, size, where
# the description came from and the SFDP revision.
proc ::velkorin::spiflash::RunId {s opts file data} {
    set info [Identify $s -sfdp]
    set size [dict get $info size]
    Say $opts "JEDEC id: [SpacedId [dict get $info jedec]]"
    Say $opts "maker:    [dict get $info maker]"
    Say $opts "part:     [dict get $info part]"
    Say $opts "size:     [expr {$size ? "[HumanBytes $size] ($size bytes, from [dict get $info source])" : "unknown"}]"
    Say $opts "sfdp:     [dict get $info sfdp]"
    return 0
}

# RunRead -- the read command: copies the range into the file.
proc ::velkorin::spiflash::RunRead {s opts file data} {
    set size [Size $s]
    set offset [Offset $opts]
    set length [expr {[dict exists $opts length] ? [dict get $opts length] : max(0, $size - $offset)}]
    CheckRange $s $offset $length
    if {$length == 0} {
	Fail RANGE "nothing to read: the range [Range $offset 0] is empty"
    }
    lassign [Timing $s {Read $s $offset $length -progress ::velkorin::spiflash::Meter}] bytes host model
    WriteOutputFile $file $bytes
    Say $opts "read [Range $offset $length] into [FileName $file output] [Took $length $host $model]"
    return 0
}

# RunWrite -- the write command: erases what is needed, programs the file
# at the offset and verifies the span it changed.
proc ::velkorin::spiflash::RunWrite {s opts file data} {
    set offset [Offset $opts]
    CheckRange $s $offset [string length $data]
    if {[dict get $opts unprotect]} {
	Unprotect $s
    }
    lassign [Timing $s {Write $s $offset $data -progress ::velkorin::spiflash::Meter}] result host model
    set length [dict get $result bytes]
    Say $opts "wrote [Range $offset $length] from [FileName $file input] [Took $length $host $model];\
	    erased [HumanBytes [dict get $result erased]], programmed\
	    [HumanBytes [dict get $result programmed]], verified"
    return 0
}

# RunErase -- the erase command: erases the units covering the range, or
# the whole chip with -all.
proc ::velkorin::spiflash::RunErase {s opts file data} {
    Size $s
    if {[dict get $opts unprotect]} {
	Unprotect $s
    }
    if {[dict get $opts all]} {
	set script {Erase $s all {} -progress ::velkorin::spiflash::Meter}
    } else {
	set offset [dict get $opts offset]
	set length [dict get $opts length]
	CheckRange $s $offset $length
	if {$length == 0} {
	    Fail RANGE "nothing to erase: the range [Range $offset 0] is empty"
	}
	set script {Erase $s $offset $length -progress ::velkorin::spiflash::Meter}
    }
    lassign [Timing $s $script] span host model
    lassign $span first length
    Say $opts "erased [Range $first $length] [Took $length $host $model]"
    return 0
}

# RunVerify -- the verify command: compares the flash with the file.
proc ::velkorin::spiflash::RunVerify {s opts file data} {
    set offset [Offset $opts]
    set length [string length $data]
    CheckRange $s $offset $length
    lassign [Timing $s {Verify $s $offset $data -progress ::velkorin::spiflash::Meter}] address host model
    if {$address >= 0} {
	FailVerify $s $address $data $offset
    }
    Say $opts "verified [Range $offset $length] against [FileName $file input] [Took $length $host $model]"
    return 0
}

# ---------------------------------------------------------------------------
# Main
# ---------------------------------------------------------------------------

# Main -- takes the argument list; runs the program and returns its exit
# status. Every failure becomes one line "PROGRAM: ..." on stderr and the
# status 1. SPIFLASH_DEBUG=1 in the environment adds the Tcl stack of
# failures that are not the user's (a fault of the tool itself).
proc ::velkorin::spiflash::Main {argv} {
    variable meterMode
    variable outChan
    set opts {}
    try {
	set opts [ParseCommandLine $argv]
	if {[dict get $opts command] eq "help"} {
	    puts $outChan [Usage]
	    return 0
	}
	if {[dict get $opts command] eq "version"} {
	    puts $outChan [VersionLine]
	    return 0
	}
	set meterMode [MeterModeFor $opts]
	# A gang's parent drives no channel: its workers load the package,
	# and each says so when it cannot.
	if {[llength [dict get $opts channels]] > 1} {
	    return [Gang $argv $opts]
	}
	if {[catch {package require velkorin 1.0} message]} {
	    if {[string match "can't find package*" $message]} {
		append message " (put the folder that holds its pkgIndex.tcl on TCLLIBPATH, or install it)"
	    }
	    Fail NOPACKAGE "cannot load the velkorin package: $message"
	}
	set status [RunCommand $opts]
	if {[dict get $opts worker]} {
	    puts $outChan [list result ok]
	}
	return $status
    } trap {SPIFLASH INTERRUPTED} {message} {
	MainError $opts $message
	return [expr {[PendingSignal] eq "SIGTERM" ? 143 : 130}]
    } trap {SPIFLASH} {message} {
	MainError $opts $message
    } trap {VELKORIN} {message options} {
	MainError $opts "device error: $message ([lindex [dict get $options -errorcode] 1])"
    } on error {message options} {
	MainError $opts $message
	if {[info exists ::env(SPIFLASH_DEBUG)] && $::env(SPIFLASH_DEBUG) ne "" && $::env(SPIFLASH_DEBUG)} {
	    puts stderr [dict get $options -errorinfo]
	}
    }
    return 1
}

# VersionLine -- returns the line -version prints: the tool's version and
# the velkorin package's (or why it cannot be loaded).
proc ::velkorin::spiflash::VersionLine {} {
    variable program
    variable version
    if {[catch {package require velkorin 1.0} library]} {
	set library "not loaded: [lindex [split $library \n] 0]"
    }
    return "$program $version (velkorin package $library)"
}

# MainError -- takes the parsed command line (may be empty) and a message;
# ends any progress line and prints the message as one line on stderr (in a
# gang worker: as the result line for the parent).
proc ::velkorin::spiflash::MainError {opts message} {
    variable program
    variable errChan
    variable outChan
    MeterEnd
    set line [lindex [split $message \n] 0]
    if {[dict exists $opts worker] && [dict get $opts worker]} {
	puts $outChan [list result failed $line]
	flush $outChan
	return
    }
    puts $errChan "$program: $line"
    flush $errChan
}

# ---------------------------------------------------------------------------
# Gang programming: one worker process per channel
# ---------------------------------------------------------------------------

# Gang -- takes the argument list and the parsed command line with several
# channels; starts one worker process per channel running the same
# command, draws one progress line over all of them, prints each channel's
# report and result and returns 1 when any failed. A failing channel does
# not stop the others. A SIGINT or SIGTERM the parent catches goes on to
# every worker, which stops at its next erase unit.
proc ::velkorin::spiflash::Gang {argv opts} {
    variable script
    variable gang
    if {"-" in [dict get $opts files]} {
	Fail USAGE "several channels cannot share standard input or output: give a file"
    }
    set rest [WithoutChannel $argv]
    array unset gang
    set gang(left) 0
    set gang(pids) {}
    set gang(forwarded) {}
    foreach channel [dict get $opts channels] {
	set command [list [info nameofexecutable] $script -worker -channel $channel {*}$rest]
	set chan [::open |[concat $command [list 2>@1]] r]
	lappend gang(pids) {*}[pid $chan]
	fconfigure $chan -blocking 0 -buffering line
	set gang($channel,result) {failed {the worker ended without a result}}
	set gang($channel,phases) [dict create]
	set gang($channel,phase) {}
	set gang($channel,report) {}
	incr gang(left)
	fileevent $chan readable [list ::velkorin::spiflash::GangLine $chan $channel $opts]
    }
    set caught [CatchSignals ::velkorin::spiflash::GangForward]
    try {
	while {$gang(left) > 0} {
	    vwait ::velkorin::spiflash::gang(left)
	}
    } finally {
	if {$caught} {
	    ::velkorin::signal release
	}
    }
    MeterEnd
    set failed {}
    set interrupted 0
    foreach channel [dict get $opts channels] {
	lassign $gang($channel,result) word detail
	set report $gang($channel,report)
	if {$word eq "ok"} {
	    if {[llength $report] == 1} {
		Say $opts "channel $channel: ok ([lindex $report 0])"
	    } else {
		foreach line $report {
		    Say $opts "channel $channel: $line"
		}
		Say $opts "channel $channel: ok"
	    }
	} else {
	    foreach line $report {
		Say $opts "channel $channel: $line"
	    }
	    lappend failed $channel
	    Say $opts "channel $channel: FAILED: $detail"
	    if {[string match "interrupted by *" $detail]} {
		set interrupted 1
	    }
	}
    }
    if {[llength $failed]} {
	Say $opts "[llength $failed] of [llength [dict get $opts channels]] channels failed: [join $failed ,]"
	if {$interrupted || $gang(forwarded) ne ""} {
	    set signal [expr {$gang(forwarded) ne "" ? $gang(forwarded) : "SIGINT"}]
	    return [expr {$signal eq "SIGTERM" ? 143 : 130}]
	}
	return 1
    }
    Say $opts "all [llength [dict get $opts channels]] channels done"
    return 0
}

# GangForward -- run when the gang's parent catches a signal: sends it on
# to every worker once (a worker takes any number of them as one).
proc ::velkorin::spiflash::GangForward {} {
    variable gang
    set signal [PendingSignal]
    if {$signal eq "" || $gang(forwarded) ne ""} {
	return
    }
    set gang(forwarded) $signal
    foreach pid $gang(pids) {
	catch {exec kill -s [string range $signal 3 end] $pid}
    }
}

# WithoutChannel -- takes the argument list; returns it without its
# -channel option and value.
proc ::velkorin::spiflash::WithoutChannel {argv} {
    set out {}
    for {set i 0} {$i < [llength $argv]} {incr i} {
	if {[lindex $argv $i] eq "-channel"} {
	    incr i
	    continue
	}
	lappend out [lindex $argv $i]
    }
    return $out
}

# GangLine -- fileevent handler: takes a worker's channel, its channel
# number and the parsed command line; takes in its progress, notice,
# report and result lines and redraws the common progress line.
proc ::velkorin::spiflash::GangLine {chan channel opts} {
    variable gang
    variable program
    if {[gets $chan line] < 0} {
	if {[eof $chan]} {
	    fconfigure $chan -blocking 1
	    catch {::close $chan}
	    incr gang(left) -1
	}
	return
    }
    switch -- [lindex $line 0] {
	progress {
	    lassign $line - phase done total elapsed
	    dict set gang($channel,phases) $phase [list $done $total $elapsed]
	    set gang($channel,phase) $phase
	    GangProgress $opts
	}
	notice {
	    if {![dict get $opts quiet]} {
		MeterEnd
		variable errChan
		puts $errChan "$program: channel $channel: [lindex $line 1]"
		flush $errChan
	    }
	}
	result {
	    set gang($channel,result) [lrange $line 1 end]
	}
	default {
	    lappend gang($channel,report) $line
	}
    }
}

# GangProgress -- takes the parsed command line; draws one progress line:
# the phase of the slowest channel, with the bytes done and the total of
# that phase over all channels (a channel past it counts its whole), and
# the rate over the longest time a channel has spent in it.
proc ::velkorin::spiflash::GangProgress {opts} {
    variable gang
    variable meterMode
    variable meter
    if {$meterMode eq "off"} {
	return
    }
    set order {check erase program verify read}
    set slowest {}
    foreach channel [dict get $opts channels] {
	set phase $gang($channel,phase)
	if {$phase ne {} && ($slowest eq {} || [lsearch $order $phase] < [lsearch $order $slowest])} {
	    set slowest $phase
	}
    }
    if {$slowest eq {}} {
	return
    }
    set done 0
    set total 0
    set elapsed 0
    foreach channel [dict get $opts channels] {
	if {[dict exists $gang($channel,phases) $slowest]} {
	    lassign [dict get $gang($channel,phases) $slowest] d t e
	    incr done $d
	    incr total $t
	    set elapsed [expr {max($elapsed, $e)}]
	}
    }
    if {$total <= 0} {
	return
    }
    if {$slowest ne [dict get $meter phase]} {
	MeterEnd
	set meter [dict create phase $slowest done 0 drawn 0 quarter 0 open 0]
    }
    if {$done == [dict get $meter done] && [dict get $meter drawn] != 0} {
	return
    }
    dict set meter done $done
    MeterDraw $slowest $done $total $elapsed
}

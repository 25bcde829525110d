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
  -help               this text}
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
    set flags {-all -unprotect -progress -quiet -worker}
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
	if {$word in $flags} {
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
# place on a terminal, a plain line at each quarter otherwise. In a gang
# worker it prints a machine line for the parent instead.
proc ::velkorin::spiflash::Meter {phase done total} {
    variable meter
    variable meterMode
    variable outChan
    if {$meterMode eq "off" || $total <= 0} {
	return
    }
    if {$meterMode eq "worker"} {
	puts $outChan [list progress $phase $done $total]
	flush $outChan
	return
    }
    if {$phase ne [dict get $meter phase] || $done < [dict get $meter done]} {
	MeterEnd
	set meter [dict create phase $phase done 0 start [clock microseconds] \
		drawn 0 quarter 0 open 0]
    }
    dict set meter done $done
    MeterDraw $phase $done $total
}

# MeterDraw -- takes the phase, the bytes done and the total; draws the
# progress line when it is due.
proc ::velkorin::spiflash::MeterDraw {phase done total {label {}}} {
    variable meter
    variable meterMode
    variable errChan
    set now [clock microseconds]
    set percent [expr {100 * $done / $total}]
    set figures [format "%3d%% %10s of %-10s %12s" $percent [HumanBytes $done] \
	    [HumanBytes $total] [Rate $done [expr {$now - [dict get $meter start]}]]]
    if {$meterMode eq "plain"} {
	set quarter [expr {4 * $done / $total}]
	if {$quarter > [dict get $meter quarter]} {
	    dict set meter quarter $quarter
	    puts $errChan [format "%-8s %s%s" $phase $figures $label]
	}
	return
    }
    if {$done < $total && $now - [dict get $meter drawn] < 100000} {
	return
    }
    set width 24
    set filled [expr {$width * $done / $total}]
    set bar [string repeat # $filled][string repeat - [expr {$width - $filled}]]
    puts -nonewline $errChan [format "\r%-8s \[%s\] %s%s" $phase $bar $figures $label]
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
    try {
	set status [Run[string totitle $command] $s $opts $file $data]
    } on error {message options} {
	MeterEnd
	catch {Close $s}
	return -options $options $message
    }
    MeterEnd
    Close $s
    return $status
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
# result and returns 1 when any failed. A failing channel does not stop
# the others.
proc ::velkorin::spiflash::Gang {argv opts} {
    variable script
    variable gang
    if {"-" in [dict get $opts files]} {
	Fail USAGE "several channels cannot share standard input or output: give a file"
    }
    set rest [WithoutChannel $argv]
    array unset gang
    set gang(left) 0
    foreach channel [dict get $opts channels] {
	set command [list [info nameofexecutable] $script -worker -channel $channel {*}$rest]
	set chan [::open |[concat $command [list 2>@1]] r]
	fconfigure $chan -blocking 0 -buffering line
	set gang($channel,result) {failed {the worker ended without a result}}
	set gang($channel,progress) {}
	incr gang(left)
	fileevent $chan readable [list ::velkorin::spiflash::GangLine $chan $channel $opts]
    }
    while {$gang(left) > 0} {
	vwait ::velkorin::spiflash::gang(left)
    }
    MeterEnd
    set failed {}
    foreach channel [dict get $opts channels] {
	lassign $gang($channel,result) word detail
	if {$word eq "ok"} {
	    Say $opts "channel $channel: ok[expr {$gang($channel,report) ne {} ? " ($gang($channel,report))" : ""}]"
	} else {
	    lappend failed $channel
	    Say $opts "channel $channel: FAILED: $detail"
	}
    }
    if {[llength $failed]} {
	Say $opts "[llength $failed] of [llength [dict get $opts channels]] channels failed: [join $failed ,]"
	return 1
    }
    Say $opts "all [llength [dict get $opts channels]] channels done"
    return 0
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
# number and the parsed command line; takes in its progress, report and
# result lines and redraws the common progress line.
proc ::velkorin::spiflash::GangLine {chan channel opts} {
    variable gang
    variable meter
    variable meterMode
    if {[gets $chan line] < 0} {
	if {[eof $chan]} {
	    fconfigure $chan -blocking 1
	    catch {::close $chan}
	    incr gang(left) -1
	}
	return
    }
    set gang($channel,report) [expr {[info exists gang($channel,report)] ? $gang($channel,report) : ""}]
    switch -- [lindex $line 0] {
	progress {
	    set gang($channel,progress) [lrange $line 1 3]
	    GangProgress $opts
	}
	result {
	    set gang($channel,result) [lrange $line 1 end]
	}
	default {
	    set gang($channel,report) $line
	}
    }
}

# GangProgress -- takes the parsed command line; draws one progress line:
# the phase of the slowest channel and the bytes done over all channels.
proc ::velkorin::spiflash::GangProgress {opts} {
    variable gang
    variable meter
    variable meterMode
    if {$meterMode eq "off"} {
	return
    }
    set done 0
    set total 0
    set phases {}
    foreach channel [dict get $opts channels] {
	if {[llength $gang($channel,progress)] == 3} {
	    lassign $gang($channel,progress) phase d t
	    lappend phases $phase
	    incr done $d
	    incr total $t
	}
    }
    if {$total <= 0} {
	return
    }
    set phase [lindex $phases 0]
    set saved $meterMode
    Meter $phase $done $total
}

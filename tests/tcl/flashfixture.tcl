# SPDX-License-Identifier: BSD-2-Clause
# flashfixture.tcl --
#
#	What the tests of the flash programmer share: the tool loaded into
#	this interpreter, a work folder of the file's own (with the journals'
#	folder inside it), emulated flash parts of several kinds, and whole
#	command lines run through ::velkorin::spiflash::Main here or through
#	the script in a child tclsh. Sourced after common.tcl.

set top [file normalize [file join [file dirname [info script]] .. ..]]
set toolDir [file join $top tools spiflash]
set tool [file join $toolDir spiflash.tcl]
set shell [info nameofexecutable]
lappend auto_path $toolDir
package require velkorin::spiflash 2.0
set work [file join [expr {[info exists ::env(TMPDIR)] ? $::env(TMPDIR) : "/tmp"}] \
	spiflash-test-[pid]]
file delete -force $work
file mkdir $work

# path -- takes a file name (or the names of a path); returns it inside
# the work folder.
proc path {args} {
    file join $::work {*}$args
}

# Journals go to a folder of the test's own; forgetJournals empties it, so
# that a journal one test leaves is not restored by the next.
set ::env(XDG_STATE_HOME) [path state]
proc forgetJournals {} {
    file delete -force [path state]
}
proc journals {} {
    lsort [glob -nocomplain -tails -directory [path state velkorin] *]
}

# writeFile / readFile -- write and read a file's bytes.
proc writeFile {name data} {
    set chan [open $name wb]
    puts -nonewline $chan $data
    close $chan
    return $name
}
proc readFile {name} {
    set chan [open $name rb]
    set data [read $chan]
    close $chan
    return $data
}

# pattern -- takes a length and a seed; returns that many reproducible
# pseudo-random bytes.
proc pattern {length seed} {
    set x $seed
    set bytes {}
    for {set i 0} {$i < $length} {incr i} {
	set x [expr {($x * 1103515245 + 12345) & 0x7FFFFFFF}]
	lappend bytes [expr {($x >> 16) & 0xFF}]
    }
    binary format c* $bytes
}

# flashJson -- takes the JSON members of a flash on DBUS3 (without braces);
# returns a one-channel device list.
proc flashJson {members} {
    devices "\"type\":8,\"flags\":2,\"spi\":\[{\"cs\":3,\"model\":\"flash\"[expr {$members ne "" ? ",$members" : ""}]}\]"
}

# part -- takes a kind; configures the emulator with that flash and returns
# its size.
set kinds {
    known   {{"jedec":"0xEF4014","size":1048576} 1048576}
    default {{} 8388608}
    sfdp    {{"part":"ZB25VQ64"} 8388608}
    idsize  {{"part":"EN25F80"} 1048576}
    32MiB   {{"part":"W25Q256JV"} 33554432}
    32MiBb7 {{"part":"MX25L25635E"} 33554432}
    256MiB  {{"part":"MX66L2G45G"} 268435456}
}
proc part {kind} {
    forgetJournals
    d2xxsim reset
    d2xxsim configure [flashJson [lindex [dict get $::kinds $kind] 0]]
    lindex [dict get $::kinds $kind] 1
}

# main -- takes the tool's arguments; runs Main here and returns a dict:
# status, out (stdout text), err (stderr lines).
proc main {args} {
    set outFile [path out.txt]
    set errFile [path err.txt]
    set out [open $outFile wb]
    set err [open $errFile w]
    set ::velkorin::spiflash::outChan $out
    set ::velkorin::spiflash::errChan $err
    try {
	set status [::velkorin::spiflash::Main $args]
    } finally {
	close $out
	close $err
	set ::velkorin::spiflash::outChan stdout
	set ::velkorin::spiflash::errChan stderr
    }
    set err [split [string trimright [readFile $errFile] \n] \n]
    dict create status $status out [string trimright [readFile $outFile] \n] err $err
}

# flashMem -- takes an offset and a length; returns the emulated flash bytes.
proc flashMem {offset length} {
    d2xxsim memory 0 3 $offset $length
}

# child -- takes a config JSON ("" default), stdin bytes and the tool's
# arguments; runs the script in a child tclsh and returns {status stdout
# stderr}.
proc child {config input args} {
    set saved [array get ::env D2XXSIM_*]
    set ::env(D2XXSIM_CONFIG) [expr {$config eq "" ? "" : [writeFile [path child.json] $config]}]
    set status 0
    try {
	writeFile [path child.in] $input
	exec $::shell $::tool {*}$args < [path child.in] > [path child.out] 2> [path child.err]
    } trap CHILDSTATUS {out options} {
	set status [lindex [dict get $options -errorcode] 2]
    } finally {
	array set ::env $saved
    }
    list $status [readFile [path child.out]] [string trimright [readFile [path child.err]] \n]
}

# callsOf -- takes a driver function and a script; runs the script with
# the trace on and returns how many calls of the function it made.
proc callsOf {function script} {
    d2xxsim trace clear
    d2xxsim trace start
    uplevel 1 $script
    d2xxsim trace stop
    llength [lsearch -all [d2xxsim trace get] $function*]
}

# SPDX-License-Identifier: BSD-2-Clause
# journal.tcl --
#
#	The journal that makes a write or erase lose nothing when it fails or
#	is killed. Before a run erases an erase unit that holds bytes it must
#	keep (bytes outside the range it was given), the unit's old contents
#	and the contents the run means it to have are written to a file and
#	flushed to disk; once the run's own read-back of those units matches,
#	the file goes. A run that finds a journal of its part puts the kept
#	bytes back first, but only in units whose contents are those an
#	interrupted run can leave (every byte on the way from the old contents
#	through an erase to the new ones): a unit changed otherwise since is
#	left alone and the journal is set aside, never applied over it.
#
#	Journals live in $XDG_STATE_HOME/velkorin (by default
#	~/.local/state/velkorin), one file per part: the adapter's serial
#	number and location, the chip-select line, the part's JEDEC id and
#	size name it.

namespace eval ::velkorin::spiflash {
    # The first line of every journal file.
    variable journalMagic "velkorin-spiflash journal 1"

    # A command prefix that takes one line: what the tool says about a
    # journal it found, restored or set aside, and about a part it waits
    # for. Empty: say nothing. The command line points it at stderr.
    variable notice {}
}

# Notice -- takes a line; hands it to the notice command, if any.
proc ::velkorin::spiflash::Notice {line} {
    variable notice
    if {$notice ne ""} {
	{*}$notice $line
    }
}

# JournalDir -- returns the folder of the journals: $XDG_STATE_HOME/velkorin
# when that is an absolute path, else ~/.local/state/velkorin.
proc ::velkorin::spiflash::JournalDir {} {
    global env
    if {[info exists env(XDG_STATE_HOME)] && [file pathtype $env(XDG_STATE_HOME)] eq "absolute"} {
	return [file join $env(XDG_STATE_HOME) velkorin]
    }
    if {![info exists env(HOME)] || $env(HOME) eq ""} {
	Fail JOURNAL "cannot keep a journal: neither XDG_STATE_HOME nor HOME is set"
    }
    file join $env(HOME) .local state velkorin
}

# JournalPath -- takes a session whose part is known; returns the path of
# its part's journal.
proc ::velkorin::spiflash::JournalPath {s} {
    set info [Session $s]
    if {![dict exists $info journalPath]} {
	# Only characters that are safe in a file name stay in the serial.
	regsub -all {[^A-Za-z0-9._-]} [dict get $info serial] _ serial
	if {$serial eq ""} {
	    set serial noserial
	}
	set name [format %s-%s-%s-%s-%s.journal $serial [dict get $info locid] \
		[string tolower [dict get $info csline]] [dict get $info jedec] [dict get $info part size]]
	SessionSet $s journalPath [file join [JournalDir] $name]
    }
    dict get [Session $s] journalPath
}

# KeptUnits -- takes the units a run erases and the range it was given;
# returns those of the units that hold bytes outside the range.
proc ::velkorin::spiflash::KeptUnits {units offset length} {
    set end [expr {$offset + $length}]
    set kept {}
    foreach unit $units {
	lassign $unit a size
	if {$a < $offset || $a + $size > $end} {
	    lappend kept $unit
	}
    }
    return $kept
}

# JournalBegin -- takes a session and a list of records {address size old
# new}: units the session's run (its run key: command word, offset and
# length) is about to erase that hold bytes to keep; writes the journal (a
# new file, or the records added to the run's own) and flushes it to disk
# before returning. Does nothing for an empty list.
proc ::velkorin::spiflash::JournalBegin {s records} {
    if {![llength $records]} {
	return
    }
    set info [Session $s]
    if {[dict exists $info journal]} {
	set journal [dict get $info journal]
	dict lappend journal records {*}$records
    } else {
	lassign [dict get $info run] command offset length
	set journal [dict create command $command offset $offset length $length \
		time [clock seconds] records $records]
    }
    JournalStore [JournalPath $s] $journal
    SessionSet $s journal $journal
}

# JournalEnd -- takes a session; its run's kept units were read back and
# match: removes its journal.
proc ::velkorin::spiflash::JournalEnd {s} {
    set info [Session $s]
    if {[dict exists $info journal]} {
	file delete -- [JournalPath $s]
	dict unset info journal
	variable sessions
	dict set sessions $s $info
    }
}

# JournalHeld -- takes a session; returns the path of the journal its run
# holds, or an empty string.
proc ::velkorin::spiflash::JournalHeld {s} {
    if {[dict exists [Session $s] journal]} {
	return [JournalPath $s]
    }
    return {}
}

# JournalStore -- takes a path and a journal dict; writes it to a new file
# beside the path, flushes it to disk and renames it over the path, so
# that the path holds either a whole journal or none.
proc ::velkorin::spiflash::JournalStore {path journal} {
    variable journalMagic
    set dir [file dirname $path]
    set temp [file join $dir .[file tail $path].[pid]]
    try {
	if {![file isdirectory $dir]} {
	    file mkdir $dir
	    catch {file attributes $dir -permissions 0700}
	}
	set records {}
	foreach record [dict get $journal records] {
	    lassign $record address size old new
	    lappend records [list $address $size [binary encode base64 $old] [binary encode base64 $new]]
	}
	dict set journal records $records
	set body [list {*}$journal]
	set chan [::open $temp {WRONLY CREAT TRUNC} 0600]
	try {
	    fconfigure $chan -translation binary -encoding utf-8
	    puts $chan $journalMagic
	    puts $chan [zlib crc32 $body]
	    puts $chan $body
	    flush $chan
	} finally {
	    ::close $chan
	}
	Sync $temp
	file rename -force -- $temp $path
    } on error {message} {
	catch {file delete -- $temp}
	Fail JOURNAL "cannot write the journal \"$path\": [FileReason $message]; the units it was to keep were not erased"
    }
}

# Sync -- takes a file name; asks the system to put the file's data on
# disk before returning (sync FILE), when the system has the command.
proc ::velkorin::spiflash::Sync {name} {
    variable syncCommand
    if {![info exists syncCommand]} {
	set syncCommand [auto_execok sync]
    }
    if {$syncCommand ne ""} {
	catch {exec {*}$syncCommand -- $name}
    }
}

# JournalLoad -- takes a path; returns the journal dict in it. Fails with
# the JOURNAL word when the file is unreadable or not a whole journal.
proc ::velkorin::spiflash::JournalLoad {path} {
    variable journalMagic
    set bad "the journal \"$path\" is damaged; move it away to carry on (it is kept so that nothing is lost)"
    if {[catch {::open $path rb} chan]} {
	Fail JOURNAL "cannot read the journal \"$path\": [FileReason $chan]"
    }
    try {
	fconfigure $chan -encoding utf-8
	set magic [gets $chan]
	set crc [gets $chan]
	set body [gets $chan]
    } finally {
	::close $chan
    }
    if {$magic ne $journalMagic || ![string is integer -strict $crc] || [zlib crc32 $body] != $crc
	    || [catch {dict size $body}]} {
	Fail JOURNAL $bad
    }
    foreach key {command offset length time records} {
	if {![dict exists $body $key]} {
	    Fail JOURNAL $bad
	}
    }
    set records {}
    foreach record [dict get $body records] {
	lassign $record address size old new
	if {[catch {binary decode base64 -strict $old} old] || [catch {binary decode base64 -strict $new} new]
		|| [string length $old] != $size || [string length $new] != $size} {
	    Fail JOURNAL $bad
	}
	lappend records [list $address $size $old $new]
    }
    dict set body records $records
    return $body
}

# Recover -- takes a session whose part is known; when a journal of its
# part is there, puts back the kept bytes of every unit an interrupted run
# left without them, then removes the journal. A unit whose contents are
# not those an interrupted run leaves is not touched: then no unit is, and
# the journal is renamed aside with a notice. Returns the number of units
# restored.
proc ::velkorin::spiflash::Recover {s} {
    set part [Part $s]
    set path [JournalPath $s]
    if {![file exists $path]} {
	return 0
    }
    set journal [JournalLoad $path]
    set offset [dict get $journal offset]
    set length [dict get $journal length]
    set what "[dict get $journal command] of [Range $offset $length]"
    set when [clock format [dict get $journal time] -format {%Y-%m-%d %H:%M:%S}]
    Notice "found the journal of an interrupted $what ($when): \"$path\""
    set restore {}
    foreach record [dict get $journal records] {
	lassign $record address size old new
	if {$address + $size > [dict get $part size]} {
	    Fail JOURNAL "the journal \"$path\" names [Range $address $size], beyond the end of the part; move it away to carry on"
	}
	set now [ReadRange $s $address $size {} check]
	if {[KeptBytesMatch $now $old $address $offset $length]} {
	    continue
	}
	if {![Interrupted $now $old $new]} {
	    set aside $path.stale-[clock seconds]
	    file rename -force -- $path $aside
	    Notice "[Range $address $size] holds neither its contents before the $what nor any an interrupted run leaves, so it was changed since: nothing restored; the journal is kept as \"$aside\""
	    return 0
	}
	lappend restore $record
    }
    # The restoring erases and programs belong to the journal found: a
    # first erase of a size that gets its extent checked adds the bytes
    # around it to that same journal.
    SessionSet $s journal $journal
    if {[llength $restore]} {
	RestoreUnits $s $part $restore
    }
    JournalEnd $s
    if {[llength $restore]} {
	set ranges [lmap record $restore {Range [lindex $record 0] [lindex $record 1]}]
	Notice "restored the bytes the interrupted $what kept, in [join $ranges {, }]; journal removed"
    } else {
	Notice "every byte the interrupted $what kept is in place; journal removed"
    }
    llength $restore
}

# KeptBytesMatch -- takes a unit's contents now and before a run, the
# unit's address and the run's range; returns 1 when the bytes of the unit
# outside the range are as before.
proc ::velkorin::spiflash::KeptBytesMatch {now old address offset length} {
    set size [string length $old]
    set inStart [expr {max(0, min($size, $offset - $address))}]
    set inEnd [expr {max(0, min($size, $offset + $length - $address))}]
    expr {[Slice $now 0 $inStart] eq [Slice $old 0 $inStart]
	  && [Slice $now $inEnd [expr {$size - $inEnd}]] eq [Slice $old $inEnd [expr {$size - $inEnd}]]}
}

# Interrupted -- takes a unit's contents now, before a run and as the run
# meant them; returns 1 when every byte is one an interrupted run can
# leave: on the way from the old value to all ones (an erase only sets
# bits) or from all ones to the new value (a program only clears them).
proc ::velkorin::spiflash::Interrupted {now old new} {
    binary scan $now cu* cs
    binary scan $old cu* os
    binary scan $new cu* ns
    foreach c $cs o $os n $ns {
	if {($c & $o) != $o && ($c & $n) != $n} {
	    return 0
	}
    }
    return 1
}

# RestoreUnits -- takes a session, the geometry and journal records
# {address size old new}; erases all their units first, then programs
# every record's old contents back and reads each back. Erasing them all
# before programming any means that an erase wider than the part
# describes cannot wipe a unit already put back. Fails, the journal kept,
# when a read-back differs.
proc ::velkorin::spiflash::RestoreUnits {s part records} {
    set units {}
    foreach record $records {
	lassign $record address size
	lappend units {*}[Units $part $address $size]
    }
    set units [lsort -integer -index 0 -unique $units]
    CheckProtection $s [lindex $units 0 0] [expr {[lindex $units end 0] + [lindex $units end 1] - [lindex $units 0 0]}]
    EraseUnits $s $part $units {}
    set page [dict get $part page]
    set pieces {}
    foreach record $records {
	lassign $record address size old
	lappend pieces {*}[PagesToProgram $old $address [Units $part $address $size] $page]
    }
    ProgramPieces $s $pieces [expr {[llength $pieces] / 2 * $page}] {}
    foreach record $records {
	lassign $record address size old
	if {[ReadRange $s $address $size {} verify] ne $old} {
	    Fail JOURNAL "restoring [Range $address $size] from the journal \"[JournalPath $s]\" failed: the part does not hold the bytes programmed back; the journal is kept"
	}
    }
}

# SPDX-License-Identifier: BSD-2-Clause
# flash.tcl --
#
#	The package interface, ensemble velkorin::spiflash: sessions on a
#	channel, identification (the JEDEC id once, then the part table, the
#	part's SFDP or its id's capacity byte), write protection, and read,
#	erase, program, write (erase what must be, program, verify the whole
#	span) and verify, built on the planning and transfer modules.
#
#	    set s [velkorin::spiflash open -channel 0 -clock 30M]
#	    puts [velkorin::spiflash identify $s]
#	    set data [velkorin::spiflash read $s 0 4096]
#	    velkorin::spiflash close $s

namespace eval ::velkorin::spiflash {
    namespace ensemble create -command ::velkorin::spiflash -map {
	open      ::velkorin::spiflash::Open
	close     ::velkorin::spiflash::Close
	jedec     ::velkorin::spiflash::Jedec
	identify  ::velkorin::spiflash::Identify
	size      ::velkorin::spiflash::Size
	status    ::velkorin::spiflash::Status
	unprotect ::velkorin::spiflash::Unprotect
	read      ::velkorin::spiflash::Read
	erase     ::velkorin::spiflash::Erase
	program   ::velkorin::spiflash::Program
	write     ::velkorin::spiflash::Write
	verify    ::velkorin::spiflash::Verify
	clock     ::velkorin::spiflash::ModelClock
    }
}

# Open -- takes ?-channel N? ?-clock HZ? ?-mode 0-3? ?-cs DBUSn? ?-size N?;
# opens and initialises the channel for the flash (chip select active low)
# and returns the session name. -size gives the part's size, overriding
# what identification finds. Nothing stays open on failure.
proc ::velkorin::spiflash::Open {args} {
    variable sessions
    package require velkorin 1.0
    set channel 0
    set clock 10000000
    set mode 0
    set csline DBUS3
    set size {}
    if {[llength $args] % 2} {
	Fail USAGE "wrong # args: should be \"velkorin::spiflash open ?-channel N? ?-clock HZ? ?-mode 0-3? ?-cs DBUS3..DBUS7? ?-size N?\""
    }
    foreach {option value} $args {
	switch -- $option {
	    -channel {set channel [ParseChannel $value]}
	    -clock   {set clock [ParseClock $value]}
	    -mode    {set mode [ParseMode $value]}
	    -cs      {set csline [ParseCs $value]}
	    -size    {set size [ParseSize $value]}
	    default {
		Fail USAGE "unknown option [Quote $option]: should be -channel, -clock, -mode, -cs or -size"
	    }
	}
    }
    CheckChannelExists $channel
    # The adapter's identity names the journal of its part (see
    # JournalPath); it is read before anything can need it.
    if {[catch {velkorin getChannelInfo $channel} described]} {
	Fail NOOPEN "cannot describe channel $channel: $described"
    }
    if {[catch {velkorin openChannel $channel} s]} {
	Fail NOOPEN "cannot open channel $channel: $s (is it in use by another program, or claimed by the kernel's serial driver?)"
    }
    # What the session needs to know is found before the bring-up, so that
    # the channel is ready for flash commands when it ends.
    set session [dict create channel $channel clock $clock mode $mode \
	    csline $csline size $size batch [HaveBatch] addr 3 entered 0 \
	    position [FindPosition $channel] \
	    serial [expr {[dict exists $described serialnumber] ? [dict get $described serialnumber] : ""}] \
	    locid [expr {[dict exists $described locid] ? [dict get $described locid] : 0}]]
    try {
	velkorin setChannelConfig $s [dict create clockrate $clock mode $mode \
		csline $csline csactive low]
	velkorin initChannel $s
    } on error {message} {
	catch {velkorin closeChannel $s}
	Fail NOINIT "cannot initialise channel $channel: $message"
    }
    dict set sessions $s $session
    return $s
}

# CheckChannelExists -- takes a channel index; fails with a clear message
# when the driver lists no such MPSSE channel.
proc ::velkorin::spiflash::CheckChannelExists {channel} {
    set count [velkorin getNumChannels]
    if {$count == 0} {
	Fail NOCHANNEL "no MPSSE channel found: is the device connected and its driver installed?"
    }
    if {$channel >= $count} {
	set plural [expr {$count == 1 ? "channel (0)" : "channels (0 to [expr {$count - 1}])"}]
	Fail NOCHANNEL "no channel $channel: the driver lists $count MPSSE $plural"
    }
}

# Close -- takes a session; takes a part that was switched into 4-byte
# mode out of it, closes the channel and forgets the session.
proc ::velkorin::spiflash::Close {s} {
    variable sessions
    set info [Session $s]
    try {
	if {[dict get $info entered]} {
	    Leave4Byte $s
	}
    } finally {
	dict unset sessions $s
	if {[catch {velkorin closeChannel $s} message options]} {
	    # A failed close leaves the device open: try once more, so that
	    # it is not held until the process ends, and report the failure.
	    catch {velkorin closeChannel $s}
	    Fail DEVICE "device error while closing the channel: $message ([lindex [dict get $options -errorcode] 1])"
	}
    }
    return
}

# Jedec -- takes a session; returns the JEDEC id (six hex digits), read
# once per session together with the status register (kept for the
# protection check).
proc ::velkorin::spiflash::Jedec {s} {
    set info [Session $s]
    if {![dict exists $info jedec]} {
	lassign [ReadJedec $s] id status
	SessionSet $s jedec $id
	SessionSet $s status $status
    }
    dict get [Session $s] jedec
}

# SpacedId -- takes a six-digit hex id; returns it as three spaced bytes.
proc ::velkorin::spiflash::SpacedId {id} {
    regsub -all {(..)(?=.)} $id {\1 }
}

# Who -- takes a JEDEC id and a part name; returns how messages name the
# part.
proc ::velkorin::spiflash::Who {id name} {
    if {$name eq "unknown"} {
	return "the part with JEDEC id [SpacedId $id]"
    }
    return "$name (JEDEC id [SpacedId $id])"
}

# Identify -- takes a session and ?-sfdp? (read the SFDP table even for a
# part the table knows); returns a dict: jedec, maker, part, size (0 when
# unknown), source (table, sfdp, capacity byte, -size or none), sfdp (the
# SFDP revision, "none" or the error of a malformed table), page and erase.
# A part that answers all 0x00 or all 0xFF is an error: no flash answered.
proc ::velkorin::spiflash::Identify {s args} {
    set info [Session $s]
    set wantSfdp [expr {$args eq "-sfdp"}]
    if {[llength $args] && !$wantSfdp} {
	Fail USAGE "wrong # args: should be \"velkorin::spiflash identify session ?-sfdp?\""
    }
    set id [Jedec $s]
    if {$id in {000000 ffffff} && [WaitWhileBusy $s]} {
	set id [Jedec $s]
    }
    if {$id in {000000 ffffff}} {
	Fail NOCHIP "no flash answered on [dict get $info csline] (JEDEC id [SpacedId $id]): check the wiring, -cs and -mode"
    }
    if {![dict exists $info part] || $wantSfdp} {
	Describe $s $id $wantSfdp
    }
    set part [dict get [Session $s] part]
    dict create jedec $id maker [MakerName $id] part [dict get $part name] \
	size [dict get $part size] source [dict get $part source] \
	sfdp [dict get $part sfdp] page [dict get $part page] erase [dict get $part erase]
}

# WaitWhileBusy -- takes a session whose JEDEC id read answered nothing;
# when the status register read with it shows a busy part (a part keeps
# erasing after the host that started it is gone), waits until it is
# ready, forgets the id and returns 1. Returns 0 at once otherwise. All
# ones is what an empty bus reads, not a busy part.
proc ::velkorin::spiflash::WaitWhileBusy {s} {
    variable statusBusy
    variable waitMs
    set status [dict get [Session $s] status]
    if {$status == 0xFF || !($status & $statusBusy)} {
	return 0
    }
    # The part is not known yet: wait as long as the longest operation of
    # a part of 16 MiB, a chip erase.
    set ms [ChipEraseMs 0x1000000]
    Notice [format "the flash on %s is busy (status 0x%02x), still finishing an operation, perhaps of an interrupted run: waiting for it, up to %d s" \
	    [dict get [Session $s] csline] $status [expr {$ms / 1000}]]
    WaitReady $s {} $ms ready
    variable sessions
    dict unset sessions $s jedec
    return 1
}

# Describe -- takes a session, its JEDEC id and whether to read SFDP for a
# known part too; finds the part's geometry and records it with the
# addressing the session uses.
proc ::velkorin::spiflash::Describe {s id wantSfdp} {
    set part [KnownPart $id]
    set sfdp none
    if {$part eq {} || $wantSfdp} {
	set name [expr {$part eq {} ? "unknown" : [dict get $part name]}]
	set table [ReadSfdp $s [Who $id $name]]
	if {$table ne {}} {
	    set sfdp [dict get $table revision]
	    if {$part eq {}} {
		set part [FromSfdp $table]
	    }
	}
    }
    if {$part eq {}} {
	set part [Geometry unknown [CapacityFromId $id] [expr {[CapacityFromId $id] ? "capacity byte" : "none"}]]
    }
    dict set part sfdp $sfdp
    set size [dict get [Session $s] size]
    if {$size ne {}} {
	# A sector map describes the part's own size; -size cannot move
	# its regions, and a map dropped would leave region-bound opcodes
	# erasing sizes they do not erase.
	if {[dict exists $part regions] && [llength [dict get $part regions]] && $size != [dict get $part size]} {
	    Fail SFDP "-size [HumanBytes $size] differs from the [HumanBytes [dict get $part size]] that the SFDP sector map of [Who $id [dict get $part name]] describes"
	}
	dict set part size $size
	dict set part source -size
    }
    if {[dict get $part size] > 0x1000000 && [dict get $part addr4] eq "none"} {
	dict set part addr4 enter
    }
    if {[dict get $part addr4] eq "opcodes"} {
	variable erase4
	set op4 [dict merge [dict get $erase4] [dict get $part op4] {0x03 0x13 0x02 0x12}]
	dict set part op4 $op4
    }
    SessionSet $s part $part
}

# ReadSfdp -- takes a session and the part's name for messages; returns the
# parsed SFDP table, or an empty string when the part has none (answers
# all 0xFF or all 0x00). A malformed table is an error.
proc ::velkorin::spiflash::ReadSfdp {s who} {
    variable sfdpWindow
    set head [ReadSfdpBytes $s 0 16]
    if {$head eq [Fill 16 0xFF] || $head eq [Fill 16 0]} {
	return {}
    }
    lassign [SfdpHeaders $head $who] headers end
    set data [binary format a*a* $head [ReadSfdpBytes $s 16 [expr {max(0, $end - 16)}]]]
    set extent [SfdpExtent $data $who]
    if {$extent > $sfdpWindow} {
	SfdpFail $who "its parameter headers point past [HumanBytes $sfdpWindow] of SFDP space"
    }
    if {$extent > [string length $data]} {
	append data [ReadSfdpBytes $s [string length $data] [expr {$extent - [string length $data]}]]
    }
    ParseSfdp $data $who
}

# FromSfdp -- takes a parsed SFDP table; returns the geometry it gives.
proc ::velkorin::spiflash::FromSfdp {table} {
    set part [Geometry unknown [dict get $table size] sfdp]
    dict set part page [dict get $table page]
    dict set part erase [dict get $table erase]
    dict set part regions [dict get $table regions]
    if {[dict get $table size] > 0x1000000} {
	if {[dict get $table read4] && [dict get $table program4]} {
	    dict set part addr4 opcodes
	    dict set part op4 [dict get $table op4]
	} elseif {[dict get $table opcodes4]} {
	    dict set part addr4 opcodes
	} elseif {[dict get $table addr] eq "4"} {
	    dict set part addr4 always
	} else {
	    dict set part addr4 [expr {[dict get $table enter4] eq "we-b7" ? "we-enter" : "enter"}]
	}
    }
    return $part
}

# Part -- takes a session; returns the part's geometry, identifying it
# first if need be, and switches the session to 32-bit addresses for a part
# over 16 MiB. Fails when the part's size is not known.
proc ::velkorin::spiflash::Part {s} {
    set info [Session $s]
    if {![dict exists $info part]} {
	Identify $s
	set info [Session $s]
    }
    set part [dict get $info part]
    set id [dict get $info jedec]
    if {[dict get $part size] == 0} {
	Fail UNKNOWNCHIP "unknown flash chip, JEDEC id [SpacedId $id]: it is not in the table of known parts, has no SFDP table and its id gives no size (give its size with -size)"
    }
    if {[dict get $part size] > 0x1000000 && [dict get $info addr] == 3} {
	switch -- [dict get $part addr4] {
	    enter {Enter4Byte $s b7; SessionSet $s entered 1}
	    we-enter {Enter4Byte $s we-b7; SessionSet $s entered 1}
	}
	SessionSet $s addr 4
	if {[dict get [Session $s] entered]} {
	    Check4Byte $s $id
	}
    }
    return $part
}

# Check4Byte -- takes a session just switched into 4-byte mode and the
# part's id; fails unless the part takes 4-byte addresses: read at 0 and
# at 1, the second read must continue the first one byte on. A part still
# in 3-byte mode takes the first three bytes as the address in both, so
# both start at the same byte and differ unless the flash there is
# uniform (then the check cannot tell, and nothing there is at stake).
proc ::velkorin::spiflash::Check4Byte {s id} {
    set answers [Run $s [list {*}[ReadOps $s 0 257 a] {*}[ReadOps $s 1 256 b]]]
    if {[Slice [dict get $answers a] 1 256] ne [dict get $answers b]} {
	Fail ADDRESSING "the part with JEDEC id [SpacedId $id] did not take 4-byte addresses after the command that enters 4-byte mode (0xB7): reads at 0x000000 and 0x000001 do not overlap, so it is not the part its description says; nothing was changed"
    }
}

# Size -- takes a session; returns the size of its flash in bytes.
proc ::velkorin::spiflash::Size {s} {
    dict get [Part $s] size
}

# Status -- takes a session; returns the status register.
proc ::velkorin::spiflash::Status {s} {
    Session $s
    ReadStatus $s
}

# CheckRange -- takes a session, an offset and a length (already numbers);
# fails unless the range lies inside the flash. Returns the flash size.
proc ::velkorin::spiflash::CheckRange {s offset length} {
    set size [Size $s]
    if {$offset + $length > $size || ($length == 0 && $offset > $size)} {
	Fail RANGE "range [Range $offset $length] is beyond the end of the [HumanBytes $size] flash (last address [Hex [expr {$size - 1}]])"
    }
    return $size
}

# Numbers -- takes a list of name value pairs; returns the values parsed as
# byte counts (see ParseCount), failing in the tool's words on bad ones.
proc ::velkorin::spiflash::Numbers {args} {
    lmap {name value} $args {ParseCount $name $value}
}

# TakeProgress -- takes an argument list that may end in -progress CMD;
# returns {positional-args progress-prefix}.
proc ::velkorin::spiflash::TakeProgress {arguments} {
    set progress {}
    if {[llength $arguments] >= 2 && [lindex $arguments end-1] eq "-progress"} {
	set progress [lindex $arguments end]
	set arguments [lrange $arguments 0 end-2]
    }
    list $arguments $progress
}

# Report -- takes a -progress command prefix (may be empty), a phase word,
# the bytes done and the total; calls the prefix with the three values.
proc ::velkorin::spiflash::Report {progress phase done total} {
    if {$progress ne ""} {
	{*}$progress $phase $done $total
    }
}

# ---------------------------------------------------------------------------
# Write protection
# ---------------------------------------------------------------------------

# CheckProtection -- takes a session and the range about to change; fails
# plainly when block-protect bits are set. The tool knows no part's
# protection map, so any set bit counts as covering the range. The status
# comes from the session: read with the JEDEC id, and again after every
# status write, nothing else in a session changes the protect bits.
proc ::velkorin::spiflash::CheckProtection {s offset length} {
    variable statusProtect
    set status [Guarded $s $offset {KnownStatus $s}]
    if {$status & $statusProtect} {
		Fail PROTECTED [format "the flash is write-protected: its status register (0x%02x) has block-protect bits set, which may cover %s; run again with -unprotect to clear them" $status [Range $offset $length]]
    }
}

# KnownStatus -- takes a session; returns the status register as last
# read, reading it when the session has none.
proc ::velkorin::spiflash::KnownStatus {s} {
    set info [Session $s]
    if {[dict exists $info status]} {
	return [dict get $info status]
    }
    ReadStatus $s
}

# Unprotect -- takes a session; clears the block-protect bits (write-status
# with them cleared, the other bits kept) and, on parts that have it, sends
# the global unlock. Fails when the bits stay set. Returns the status
# register it leaves.
proc ::velkorin::spiflash::Unprotect {s} {
    variable statusProtect
    variable op
    variable waitMs
    set part [Part $s]
    set status [KnownStatus $s]
    if {$status & $statusProtect} {
	WaitReady $s [WriteStatusOps [expr {$status & ~$statusProtect & 0xFF}]] $waitMs(status) ws
    }
    if {[dict get $part unlock]} {
	Run $s [list {*}[WriteEnableOps] {*}[Frame [binary format c $op(globalUnlock)]]]
    }
    set after [ReadStatus $s]
    if {$after & $statusProtect} {
	Fail PROTECTED [format "cannot clear the block-protect bits: the status register still reads 0x%02x (is the write-protect pin held low, or the register locked?)" $after]
    }
    return $after
}

# ---------------------------------------------------------------------------
# Read, erase, program, write, verify
# ---------------------------------------------------------------------------

# Read -- takes a session, an offset, a length and ?-progress CMD?; returns
# the bytes of the flash in that range.
proc ::velkorin::spiflash::Read {s offset length args} {
    lassign [TakeProgress $args] rest progress
    if {[llength $rest]} {
	Fail USAGE "wrong # args: should be \"velkorin::spiflash read session offset length ?-progress cmd?\""
    }
    lassign [Numbers offset $offset length $length] offset length
    CheckRange $s $offset $length
    ReadRange $s $offset $length $progress read
}

# ReadRange -- takes a session, a range inside the flash, a progress
# prefix and a phase word; returns the bytes read, one frame per
# megabyte, checking for an interruption between frames. A failure names
# the address of the frame it met.
proc ::velkorin::spiflash::ReadRange {s offset length progress phase} {
    variable readFrame
    variable maxData
    if {$length > $maxData} {
	Fail RANGE "cannot read [Range $offset $length] at once: more than [HumanBytes $maxData] does not fit in memory; read it in pieces with -offset and -length"
    }
    set data [binary format a0 {}]
    Report $progress $phase 0 $length
    for {set done 0} {$done < $length} {incr done $n} {
	if {$done > 0} {
	    CheckInterrupt $s "after reading [HumanBytes $done] of [Range $offset $length]"
	}
	set n [expr {min($readFrame, $length - $done)}]
	set address [expr {$offset + $done}]
	append data [dict get [Guarded $s $address {Run $s [ReadOps $s $address $n d]}] d]
	Report $progress $phase [expr {$done + $n}] $length
    }
    return $data
}

# Erase -- takes a session, an offset, a length and ?-progress CMD?; makes
# the range blank (the chip erase when it is the whole part) and keeps
# every byte outside it: the units the range covers only in part are
# journaled, erased and programmed back. Returns the erased range as
# {start length}.
proc ::velkorin::spiflash::Erase {s offset length args} {
    lassign [TakeProgress $args] rest progress
    if {[llength $rest]} {
	Fail USAGE "wrong # args: should be \"velkorin::spiflash erase session offset length ?-progress cmd?\" (offset \"all\" erases the whole chip)"
    }
    set part [Part $s]
    set size [dict get $part size]
    if {$offset eq "all"} {
	BeginRun $s erase 0 $size
	CheckProtection $s 0 $size
	EraseChip $s $size $progress
	return [list 0 $size]
    }
    lassign [Numbers offset $offset length $length] offset length
    CheckRange $s $offset $length
    if {$length == 0} {
	return [list $offset 0]
    }
    BeginRun $s erase $offset $length
    set units [Units $part $offset $length]
    lassign [UnitSpan $units] start end
    CheckProtection $s $start [expr {$end - $start}]
    # A unit the range covers in part keeps its other bytes; one whose
    # part in the range is blank already needs nothing.
    set records {}
    set toErase {}
    foreach unit $units {
	lassign $unit a unitSize
	if {$a >= $offset && $a + $unitSize <= $offset + $length} {
	    lappend toErase $unit
	    continue
	}
	set old [ReadRange $s $a $unitSize {} check]
	set from [expr {max($offset, $a) - $a}]
	set to [expr {min($offset + $length, $a + $unitSize) - $a}]
	set new [binary format a*a*a* [Slice $old 0 $from] [Fill [expr {$to - $from}] 0xFF] \
		[Slice $old $to [expr {$unitSize - $to}]]]
	if {$new ne $old} {
	    lappend toErase $unit
	    lappend records [list $a $unitSize $old $new]
	}
    }
    if {![llength $toErase]} {
	return [list $offset $length]
    }
    JournalBegin $s $records
    Abandoning $s {
	if {[UnitSpan $toErase] eq [list 0 $size]} {
	    EraseChip $s $size $progress
	} else {
	    EraseUnits $s $part $toErase $progress
	}
	set page [dict get $part page]
	set pieces {}
	foreach record $records {
	    lassign $record a unitSize old new
	    lappend pieces {*}[PagesToProgram $new $a [list [list $a $unitSize]] $page]
	}
	ProgramPieces $s $pieces [expr {[llength $pieces] / 2 * $page}] $progress
	ReadBackKept $s $records
    }
    list $offset $length
}

# BeginRun -- takes a session, the command word (write or erase) and the
# range it was given; records them as the session's run (what a journal
# and an interruption name), with nothing done yet, and puts back what an
# interrupted run on the part left in its journal.
proc ::velkorin::spiflash::BeginRun {s command offset length} {
    SessionSet $s run [list $command $offset $length]
    SessionSet $s inflight {}
    SessionSet $s done [dict create erase 0 program 0]
    Recover $s
    SessionSet $s run [list $command $offset $length]
    SessionSet $s done [dict create erase 0 program 0]
}

# ReadBackKept -- takes a session and its run's journal records; reads
# each unit back and, when all hold what the run meant them to, removes
# the journal. A difference fails the run (the journal stays).
proc ::velkorin::spiflash::ReadBackKept {s records} {
    foreach record $records {
	lassign $record a size old new
	set now [ReadRange $s $a $size {} verify]
	set index [FirstDifference $now $new]
	if {$index >= 0} {
	    FailVerify $s [expr {$a + $index}] $new $a
	}
    }
    JournalEnd $s
}

# Abandoning -- takes a session and a script that erases and programs;
# runs the script in the caller. When it fails (or is interrupted) while
# the session's run holds a journal, the error says which unit was in
# flight, what was done and where the kept bytes are.
proc ::velkorin::spiflash::Abandoning {s script} {
    try {
	uplevel 1 $script
    } on error {message options} {
	set journal [JournalHeld $s]
	set info [Session $s]
	set code [dict get $options -errorcode]
	set word [expr {[lindex $code 0] eq "SPIFLASH" ? [lindex $code 1] : "DEVICE"}]
	if {[lindex $code 0] eq "VELKORIN"} {
	    set message "device error: $message ([lindex $code 1])"
	}
	set inflight [dict get $info inflight]
	if {$inflight ne {} && $journal ne ""} {
	    append message "; [Range {*}$inflight] was in flight"
	}
	if {$word eq "INTERRUPTED"} {
	    lassign [dict get $info run] command offset length
	    set done [dict get $info done]
	    append message "; erased [HumanBytes [dict get $done erase]] and programmed\
		    [HumanBytes [dict get $done program]] of the $command of [Range $offset $length]:\
		    the rest is not done"
	}
	if {$journal ne ""} {
	    append message "; the bytes kept around the range are in the journal \"$journal\",\
		    put back by the next write or erase of this part"
	}
	Fail $word $message
    }
}

# CheckInterrupt -- takes a session and optionally what was done; fails
# with the INTERRUPTED word when the process caught SIGINT or SIGTERM (see
# ::velkorin::signal): called between erase commands, program lists and
# read frames, where no command is in flight and chip select is released.
proc ::velkorin::spiflash::CheckInterrupt {s {detail {}}} {
    set signal [PendingSignal]
    if {$signal ne ""} {
	Fail INTERRUPTED [string trimright "interrupted by $signal $detail"]
    }
}

# PendingSignal -- returns the name of the signal caught (SIGINT or
# SIGTERM) when signals are being caught and one came, else "".
proc ::velkorin::spiflash::PendingSignal {} {
    if {[info commands ::velkorin::signal] eq ""} {
	return {}
    }
    ::velkorin::signal pending
}

# EraseChip -- takes a session, the part's size and a progress prefix;
# erases the whole chip.
proc ::velkorin::spiflash::EraseChip {s size progress} {
    Report $progress erase 0 $size
    Guarded $s 0 {WaitReady $s [ChipEraseOps] [ChipEraseMs $size] chip}
    Report $progress erase $size $size
}

# EraseUnits -- takes a session, the geometry, the units to erase and a
# progress prefix; erases them with the fewest erase commands, checking for
# an interruption before each. The first erase of each size on a part
# known only by its SFDP table has its real extent checked (see
# EraseChecked).
proc ::velkorin::spiflash::EraseUnits {s part units progress} {
    set total [Total $units]
    set done 0
    Report $progress erase 0 $total
    foreach command [EraseCommands $part $units] {
	lassign $command address size opcode
	CheckInterrupt $s
	SessionSet $s inflight [list $address $size]
	if {[dict get $part source] eq "sfdp" && $size ni [SessionGet $s extentChecked {}]} {
	    if {[EraseChecked $s $part $command $units]} {
		SessionSet $s extentChecked [linsert [SessionGet $s extentChecked {}] end $size]
	    }
	} else {
	    Guarded $s $address {WaitReady $s [EraseOps $s $address $opcode] [EraseMs $size] e}
	}
	SessionSet $s inflight {}
	incr done $size
	Counted $s erase $size
	Report $progress erase $done $total
    }
}

# EraseChecked -- takes a session, the geometry, an erase command {address
# size opcode} and the units the run erases; runs the erase and checks
# that it erased no more than the part's table says: the units of the
# block around it (the part's largest erase size, at least 64 KiB) that
# the run leaves alone are read before and after, and must not change.
# Those of them that hold data are journaled first, so that an erase wider
# than described loses nothing: the next run puts them back. Returns 1
# when the check saw data that an erase too wide would have changed, 0
# when it could not tell (nothing there to lose).
proc ::velkorin::spiflash::EraseChecked {s part command units} {
    lassign $command address size opcode
    set block 65536
    foreach {eraseSize -} [dict get $part erase] {
	set block [expr {max($block, $eraseSize)}]
    }
    set first [expr {$address / $block * $block}]
    set last [expr {min([dict get $part size], $first + $block)}]
    set last [expr {max($last, $address + $size)}]
    set erased [dict create]
    foreach unit $units {
	dict set erased [lindex $unit 0] 1
    }
    set guard {}
    foreach unit [Units $part $first [expr {$last - $first}]] {
	lassign $unit a
	if {![dict exists $erased $a] && ($a < $address || $a >= $address + $size)} {
	    lappend guard $unit
	}
    }
    set erase {Guarded $s $address {WaitReady $s [EraseOps $s $address $opcode] [EraseMs $size] e}}
    if {![llength $guard]} {
	eval $erase
	return 0
    }
    lassign [UnitSpan $guard] from to
    set before [ReadRange $s $from [expr {$to - $from}] {} check]
    set records {}
    foreach unit $guard {
	lassign $unit a unitSize
	set old [Slice $before [expr {$a - $from}] $unitSize]
	if {$old ne [Fill $unitSize 0xFF]} {
	    lappend records [list $a $unitSize $old $old]
	}
    }
    JournalBegin $s $records
    eval $erase
    if {![llength $records]} {
	return 0
    }
    set after [ReadRange $s $from [expr {$to - $from}] {} check]
    foreach record $records {
	lassign $record a unitSize old
	set index [FirstDifference [Slice $after [expr {$a - $from}] $unitSize] $old]
	if {$index >= 0} {
	    Fail SFDP [format "the erase of %s (opcode 0x%02X, %s by the part's SFDP table) also changed %s: the table does not describe the part; describe it with -size, or use a part the tool knows" \
		    [Range $address $size] $opcode [HumanBytes $size] [Hex [expr {$a + $index}]]]
	}
    }
    return 1
}

# SessionGet -- takes a session, a key and a default; returns the
# session's value for the key, or the default.
proc ::velkorin::spiflash::SessionGet {s key default} {
    set info [Session $s]
    if {[dict exists $info $key]} {
	return [dict get $info $key]
    }
    return $default
}

# Counted -- takes a session, a phase word (erase or program) and a byte
# count; adds the bytes to what its run has done.
proc ::velkorin::spiflash::Counted {s phase bytes} {
    set done [SessionGet $s done {}]
    dict incr done $phase $bytes
    SessionSet $s done $done
}

# Guarded -- takes a session, the address an operation starts at and a
# script; runs the script in the caller and turns a failure into an error
# that says the address reached (the errorCode keeps its detail word and
# gains the address).
proc ::velkorin::spiflash::Guarded {s address script} {
    try {
	uplevel 1 $script
    } trap {SPIFLASH} {message options} {
	set code [dict get $options -errorcode]
	Fail [lindex $code 1] "$message (at [Hex $address])"
    } trap {VELKORIN} {message options} {
	Fail DEVICE "device error at [Hex $address]: $message ([lindex [dict get $options -errorcode] 1])"
    }
}

# Program -- takes a session, an offset, data and ?-progress CMD?; programs
# the data page by page into flash that is already erased (programming only
# clears bits). Returns the number of bytes programmed.
proc ::velkorin::spiflash::Program {s offset data args} {
    lassign [TakeProgress $args] rest progress
    if {[llength $rest]} {
	Fail USAGE "wrong # args: should be \"velkorin::spiflash program session offset data ?-progress cmd?\""
    }
    lassign [Numbers offset $offset] offset
    set length [string length $data]
    set part [Part $s]
    CheckRange $s $offset $length
    if {$length == 0} {
	return 0
    }
    CheckProtection $s $offset $length
    set page [dict get $part page]
    set pieces {}
    for {set done 0} {$done < $length} {incr done $n} {
	set address [expr {$offset + $done}]
	set n [expr {min($page - $address % $page, $length - $done)}]
	lappend pieces $address [Slice $data $done $n]
    }
    ProgramPieces $s $pieces $length $progress
    return $length
}

# ProgramPieces -- takes a session, a list of address data pairs (each
# inside one page), their total and a progress prefix; programs them,
# several pages per operation list, each page's poll before the next
# page's command. On the batch path the pages are paced (see
# ProgramListOps): until the part's page time is known, lists of one page
# probe it; after that every list but the last leaves its last page
# programming and the next list begins with that page's poll, so that the
# host builds the next list while the part is busy.
proc ::velkorin::spiflash::ProgramPieces {s pieces total progress} {
    variable pagesPerList
    variable statusBusy
    variable waitMs
    set batch [dict get [Session $s] batch]
    set done 0
    set carried {}
    Report $progress program 0 $total
    set count [expr {[llength $pieces] / 2}]
    for {set i 0} {$i < $count} {incr i $n} {
	if {[PendingSignal] ne ""} {
	    # The page a list left programming finishes before the stop.
	    if {$carried ne {}} {
		Guarded $s $carried {WaitReady $s {} $waitMs(page) c}
	    }
	    CheckInterrupt $s
	}
	lassign [PaceFor $s $batch] pace probing
	set n [expr {$probing ? 1 : $pagesPerList}]
	set open [expr {$batch && !$probing && $i + $n < $count}]
	set list [lrange $pieces [expr {2 * $i}] [expr {2 * ($i + $n) - 1}]]
	set ops [ProgramListOps $s $list $pace $carried $open]
	set first [expr {$carried ne {} ? $carried : [lindex $list 0]}]
	SessionSet $s inflight [list $first [expr {[lindex $list end-1] + [string length [lindex $list end]] - $first}]]
	try {
	    set answers [Run $s $ops]
	} on error {message options} {
	    # Name the page the list had reached, not its first.
	    set at [PageReached $ops $options [lindex $list 0] [expr {[dict get [Session $s] addr] == 4}]]
	    Guarded $s $at [list error $message {} [dict get $options -errorcode]]
	}
	SessionSet $s inflight {}
	set bytes 0
	foreach {address data} $list {
	    incr bytes [string length $data]
	}
	incr done $bytes
	Counted $s program $bytes
	set carried [expr {$open ? [lindex $list end-1] : {}}]
	if {$pace > 0} {
	    # Only a read that saw the part ready has something to teach.
	    foreach {address data} [lrange $list 0 end-[expr {2 * $open}]] {
		set paced [dict get $answers k$address]
		scan [string index $paced end] %c last
		if {$probing || !($last & $statusBusy)} {
		    Learn $s $paced $probing
		}
	    }
	}
	Report $progress program $done $total
    }
}

# PageReached -- takes a program list's operations, the options of its
# failure, the first page's address and 1 when addresses are four bytes
# long; returns the address of the last
# page whose program command the list reached (by the failure's -opindex),
# or the first page's when that is not known.
proc ::velkorin::spiflash::PageReached {ops options first wide} {
    variable op
    if {![dict exists $options -opindex]} {
	return $first
    }
    set reached $first
    foreach item [lrange $ops 0 [dict get $options -opindex]] {
	if {[lindex $item 0] ne "write" || [string length [lindex $item 1]] < 5} {
	    continue
	}
	set bytes [lindex $item 1]
	binary scan $bytes cu opcode
	if {$opcode != $op(pageProgram) && $opcode != $op(pageProgram4)} {
	    continue
	}
	if {$wide} {
	    binary scan $bytes @1Iu reached
	} else {
	    binary scan $bytes @1Su@3cu high low
	    set reached [expr {$high << 8 | $low}]
	}
    }
    return $reached
}

# PaceFor -- takes a session and whether it runs batches; returns {length
# probing}: the length of the pacing status read after each page (0 for
# none) and 1 while it is a probe of the part's page time.
proc ::velkorin::spiflash::PaceFor {s batch} {
    variable probeMs
    variable paceMargin
    if {!$batch} {
	return {0 0}
    }
    set info [Session $s]
    if {![dict exists $info pace]} {
	if {![dict exists $info probe]} {
	    SessionSet $s probe [expr {max(64, [dict get $info clock] / 8000 * $probeMs)}]
	}
	return [list [dict get [Session $s] probe] 1]
    }
    set pace [dict get $info pace]
    list [expr {max(0, $pace - $pace / $paceMargin - 1)}] 0
}

# Learn -- takes a session, the answer of a pacing status read and whether
# it was a probe; when the part was ready inside the read, its page time
# (the index of the first ready byte) becomes the session's pace, or lowers
# it. A probe that ended busy doubles the next probe, up to probeMax; past
# that its length stands as the pace.
proc ::velkorin::spiflash::Learn {s bytes probing} {
    variable probeMax
    set info [Session $s]
    if {[IsReady [string index $bytes end]]} {
	set ready [FirstReady $bytes]
	if {![dict exists $info pace] || $ready < [dict get $info pace]} {
	    SessionSet $s pace $ready
	}
    } elseif {$probing} {
	set probe [expr {2 * [dict get $info probe]}]
	if {$probe > $probeMax} {
	    SessionSet $s pace [string length $bytes]
	} else {
	    SessionSet $s probe $probe
	}
    }
}

# Write -- takes a session, an offset, data and ?-progress CMD?; makes the
# flash hold the data at the offset and keeps the rest of the touched erase
# units as they were. Reads the units first, skips those that already hold
# the data, programs blank ones without erasing, erases the others,
# programs every page that is not blank and verifies the whole span of the
# touched units (kept bytes and new bytes alike). Returns a dict: bytes,
# erased, programmed and skipped (bytes of units left alone).
proc ::velkorin::spiflash::Write {s offset data args} {
    lassign [TakeProgress $args] rest progress
    if {[llength $rest]} {
	Fail USAGE "wrong # args: should be \"velkorin::spiflash write session offset data ?-progress cmd?\""
    }
    lassign [Numbers offset $offset] offset
    set length [string length $data]
    set part [Part $s]
    CheckRange $s $offset $length
    set result [dict create bytes $length erased 0 programmed 0 skipped 0]
    if {$length == 0} {
	return $result
    }
    BeginRun $s write $offset $length
    set units [Units $part $offset $length]
    lassign [UnitSpan $units] start end
    set old [ReadRange $s $start [expr {$end - $start}] $progress check]
    set new [binary format a*a*a* [Slice $old 0 [expr {$offset - $start}]] $data \
	    [Slice $old [expr {$offset + $length - $start}] [expr {$end - $offset - $length}]]]
    lassign [PlanUnits $old $new $start $units] toErase toProgram skipped
    dict set result skipped $skipped
    if {![llength $toProgram]} {
	return $result
    }
    CheckProtection $s $start [expr {$end - $start}]
    # The units erased that hold bytes outside the range are journaled
    # before the first erase; a write to blank units keeps nothing.
    set records [lmap unit [KeptUnits $toErase $offset $length] {
	lassign $unit a size
	list $a $size [Slice $old [expr {$a - $start}] $size] [Slice $new [expr {$a - $start}] $size]
    }]
    JournalBegin $s $records
    Abandoning $s {
	if {[llength $toErase]} {
	    EraseUnits $s $part $toErase $progress
	    dict set result erased [Total $toErase]
	}
	set page [dict get $part page]
	set pieces [PagesToProgram $new $start $toProgram $page]
	ProgramPieces $s $pieces [expr {[llength $pieces] / 2 * $page}] $progress
	dict set result programmed [expr {[llength $pieces] / 2 * $page}]
	# Verify the whole span of the units that were read, erased and
	# reprogrammed: the bytes kept around the range count as much as
	# the bytes given. The journal goes once they read back right.
	set address [VerifyRange $s $start $new $progress]
	if {$address >= 0} {
	    FailVerify $s $address $new $start
	}
	JournalEnd $s
    }
    return $result
}

# Total -- takes a list of units; returns the bytes they cover.
proc ::velkorin::spiflash::Total {units} {
    set total 0
    foreach unit $units {
	incr total [lindex $unit 1]
    }
    return $total
}

# Verify -- takes a session, an offset, data and ?-progress CMD?; compares
# the flash with the data and returns the address of the first difference,
# or -1 when they match.
proc ::velkorin::spiflash::Verify {s offset data args} {
    lassign [TakeProgress $args] rest progress
    if {[llength $rest]} {
	Fail USAGE "wrong # args: should be \"velkorin::spiflash verify session offset data ?-progress cmd?\""
    }
    lassign [Numbers offset $offset] offset
    CheckRange $s $offset [string length $data]
    VerifyRange $s $offset $data $progress
}

# VerifyRange -- takes a session, an offset inside the flash, data and a
# progress prefix; returns the address of the first byte that differs, or
# -1.
proc ::velkorin::spiflash::VerifyRange {s offset data progress} {
    set flash [ReadRange $s $offset [string length $data] $progress verify]
    set index [FirstDifference $flash $data]
    if {$index < 0} {
	return -1
    }
    expr {$offset + $index}
}

# FailVerify -- takes a session, the failing address, the data and its
# offset; fails with the address and both byte values.
proc ::velkorin::spiflash::FailVerify {s address data offset} {
    binary scan [ReadRange $s $address 1 {} verify] cu has
    binary scan [Slice $data [expr {$address - $offset}] 1] cu want
    Fail VERIFY [format "verify failed at %s: the flash holds 0x%02x, expected 0x%02x" \
	    [Hex $address] $has $want]
}

# SPDX-License-Identifier: BSD-2-Clause
# transfer.tcl --
#
#	Transfers: a session on one channel and the flash commands as lists
#	of operations, the form that velkorin::batch runs in one go (select,
#	release, write DATA, read N TAG, xfer DATA TAG, poll OPCODE MASK VALUE
#	TAG ?-timeout MS?, delay US). When that package is present a list is
#	one batch: several pages, each with its write enable, program and
#	status poll in one USB write and one read. Without it the same lists
#	run on the plain transfer commands, frame by frame. Every poll waits
#	until the part is ready before the next command goes out, so nothing
#	is ever sent to a busy part.

namespace eval ::velkorin::spiflash {
    # Open sessions: session name (the velkorin channel handle) -> dict of
    # channel, position (driver-list position), clock, mode, csline, batch
    # (1 when velkorin::batch runs the operation lists) and, once
    # identified, jedec, part (geometry) and addr (3 or 4 address bytes);
    # status (the status register as last read or written), probe and pace
    # (see ProgramPieces).
    variable sessions [dict create]

    # Bytes per frame of a large read, and per readChannel call inside a
    # frame on the plain path.
    variable readFrame 1048576
    variable readPiece 262144

    # Pages programmed per operation list on the batch path (one USB write
    # and one read per page inside it, one progress report per list).
    variable pagesPerList 64

    # Page pacing on the batch path: the status bytes that a page program
    # keeps the part busy for, counted from the end of its frame, are
    # learned from a probe (a status read of probeMs worth of bytes after
    # the first page, doubled until it sees the part ready, at most
    # probeMax bytes). Every later page gets a status read that ends
    # 1/paceMargin of that before the part is due (its answers show when
    # the part was faster, and the count goes down), and then the poll that
    # waits for the busy bit to clear: the poll's window stays short, so
    # the wire clocks little past the end of the program.
    variable probeMs 1
    variable probeMax 32768
    variable paceMargin 16

    # Waits of the tool's own (erase, write status): the status read after
    # the command grows with the bytes already polled, 1/waitShare of them,
    # from waitFirst to waitMax bytes.
    variable waitFirst 64
    variable waitShare 128
    variable waitMax 32768

    # The time limit of a batch in ms, unless its wire time asks for more
    # (see BatchLimit): the driver's usual read time-out.
    variable batchLimitMs 5000

    # Longest waits for the busy bit, in milliseconds.
    variable waitMs
    array set waitMs {page 100 status 200 erase 4000 chipPerMiB 13000 chipBase 20000}
}

# HaveBatch -- returns 1 when velkorin::batch can run operation lists.
proc ::velkorin::spiflash::HaveBatch {} {
    expr {![catch {package require velkorin::batch}] && [info commands ::velkorin::batch] ne ""}
}

# Session -- takes a session name; returns its dict or fails.
proc ::velkorin::spiflash::Session {s} {
    variable sessions
    if {![dict exists $sessions $s]} {
	Fail NOSESSION "unknown spiflash session [Quote $s]"
    }
    dict get $sessions $s
}

# SessionSet -- takes a session, a key and a value; records it.
proc ::velkorin::spiflash::SessionSet {s key value} {
    variable sessions
    dict set sessions $s $key $value
}

# ---------------------------------------------------------------------------
# The modeled clock of the emulator
# ---------------------------------------------------------------------------

# ModelClock -- takes a session; returns the modeled time of its channel
# in microseconds when it runs on the emulator that keeps time (the
# d2xxsim package with its clock subcommand), else an empty string.
proc ::velkorin::spiflash::ModelClock {s} {
    variable sessions
    if {![dict exists $sessions $s position]} {
	return {}
    }
    if {[catch {d2xxsim clock [dict get $sessions $s position]} micros]} {
	return {}
    }
    return $micros
}

# FindPosition -- takes a channel index; returns the driver-list position
# of the channel just opened, as the emulator sees it (the one open
# position), or the index when that cannot be told. Returns an empty
# string when the emulator is not there.
proc ::velkorin::spiflash::FindPosition {channel} {
    if {[catch {package require d2xxsim}] || [catch {d2xxsim clock 0}]} {
	return {}
    }
    set open {}
    for {set pos 0} {$pos < [d2xxsim devices]} {incr pos} {
	if {![catch {dict get [d2xxsim settings $pos] open} isOpen] && $isOpen} {
	    lappend open $pos
	}
    }
    expr {[llength $open] == 1 ? [lindex $open 0] : $channel}
}

# ---------------------------------------------------------------------------
# Operation lists
# ---------------------------------------------------------------------------

# Frame -- takes command bytes and optionally a count and a tag; returns
# the operations of one chip-select frame that sends the bytes and then
# clocks in the count (under the tag).
proc ::velkorin::spiflash::Frame {bytes {count 0} {tag {}}} {
    set ops [list select [list write $bytes]]
    if {$count > 0} {
	lappend ops [list read $count $tag]
    }
    lappend ops release
}

# Poll -- takes a tag and the longest wait in ms; returns the operation
# that reads the status register until the busy bit is clear.
proc ::velkorin::spiflash::Poll {tag ms} {
    variable statusBusy
    list [list poll 0x05 $statusBusy 0 $tag -timeout $ms]
}

# Run -- takes a session and an operation list; runs it and returns the
# dict tag -> bytes of what it read.
proc ::velkorin::spiflash::Run {s ops} {
    set info [Session $s]
    if {[dict get $info batch]} {
	return [::velkorin::batch $s $ops -timeout [BatchLimit $s $ops]]
    }
    RunPlain $s $ops
}

# WireMs -- takes a session and a byte count; returns the milliseconds
# that many bytes take on the wire at the session's clock, rounded up.
proc ::velkorin::spiflash::WireMs {s bytes} {
    set clock [dict get [Session $s] clock]
    expr {($bytes * 8000 + $clock - 1) / $clock}
}

# BatchLimit -- takes a session and an operation list; returns the time
# limit of the batch in ms: batchLimitMs (the driver's usual 5 s), or 1 s and three times
# the list's own time on the wire (what it writes and reads, a poll counted
# as one window of waitFirst status bytes) when that is longer, so that a
# slow clock (the tool goes down to 100 Hz) does not run out of time on a
# list that is merely long.
proc ::velkorin::spiflash::BatchLimit {s ops} {
    variable waitFirst
    variable batchLimitMs
    set bytes 0
    foreach op $ops {
	switch -- [lindex $op 0] {
	    write - xfer {incr bytes [string length [lindex $op 1]]}
	    read {incr bytes [lindex $op 1]}
	    poll {incr bytes $waitFirst}
	}
    }
    expr {max($batchLimitMs, 1000 + 3 * [WireMs $s $bytes])}
}

# PollMs -- takes a session and the longest wait of a poll in ms; returns
# it with the time of four windows of waitFirst status bytes on the wire
# added, which matters only at slow clocks.
proc ::velkorin::spiflash::PollMs {s ms} {
    variable waitFirst
    expr {$ms + 4 * [WireMs $s $waitFirst]}
}

# RunPlain -- takes a session and an operation list; runs it on the plain
# transfer commands: each frame's pieces as writeChannel, readChannel and
# readWriteChannel calls (chip select asserted by the first, released by
# the last), each poll as status reads of eight samples per frame.
proc ::velkorin::spiflash::RunPlain {s ops} {
    set answers [dict create]
    set frame {}
    set open 0
    set index -1
    set first 0
    try {
	foreach op $ops {
	    incr index
	    switch -- [lindex $op 0] {
		select {
		    set open 1
		    set frame {}
		    set first $index
		}
		release {
		    set answers [dict merge $answers [PlainFrame $s $frame]]
		    set open 0
		}
		write - read - xfer {
		    if {!$open} {
			Fail USAGE "operation [Quote $op] outside a frame"
		    }
		    lappend frame $op
		}
		poll {
		    lassign $op - opcode mask value tag
		    set ms [expr {[lindex $op 5] eq "-timeout" ? [lindex $op 6] : 1000}]
		    dict set answers $tag [PlainPoll $s $opcode $mask $value $ms]
		}
		delay {
		    after [expr {max(1, [lindex $op 1] / 1000)}]
		}
		default {
		    Fail USAGE "unknown operation [Quote $op]"
		}
	    }
	}
    } on error {message options} {
	# As a batch does: -opindex is where the list stopped, the first op
	# of the frame that failed.
	dict set options -opindex [expr {[lindex $op 0] eq "release" ? $first : $index}]
	return -options $options $message
    }
    return $answers
}

# PlainFrame -- takes a session and the pieces of one frame; runs them and
# returns the dict of their answers. A frame left open by an error is
# closed before the error goes on.
proc ::velkorin::spiflash::PlainFrame {s pieces} {
    variable readPiece
    set answers [dict create]
    set calls {}
    foreach piece $pieces {
	lassign $piece kind arg tag
	if {$kind eq "write" && [llength $calls] && [lindex $calls end 0] eq "write"} {
	    lset calls end 1 [binary format a*a* [lindex $calls end 1] $arg]
	} elseif {$kind eq "read"} {
	    # A call takes at most about a second on the wire, well inside
	    # the driver's read time-out at any clock.
	    set piece [expr {max(1, min($readPiece, [dict get [Session $s] clock] / 8))}]
	    for {set n $arg} {$n > 0} {incr n -$piece} {
		lappend calls [list read [expr {min($n, $piece)}] $tag]
	    }
	} else {
	    lappend calls $piece
	}
    }
    set last [expr {[llength $calls] - 1}]
    try {
	set i 0
	foreach call $calls {
	    lassign $call kind arg tag
	    set cs [list csenable [expr {$i == 0}] csdisable [expr {$i == $last}]]
	    switch -- $kind {
		write {velkorin writeChannel $s $arg $cs}
		read {
		    set got [velkorin readChannel $s $arg $cs]
		    if {[string length $got] != $arg} {
			Fail SHORTREAD "short read from the device: [string length $got] of $arg bytes arrived"
		    }
		    dict append answers $tag $got
		}
		xfer {
		    set got [velkorin readWriteChannel $s $arg $cs]
		    if {[string length $got] != [string length $arg]} {
			Fail SHORTREAD "short read from the device: [string length $got] of [string length $arg] bytes arrived"
		    }
		    dict append answers $tag $got
		}
	    }
	    incr i
	}
    } on error {message options} {
	if {$i > 0 && $i <= $last} {
	    catch {velkorin readChannel $s 1 {csenable 0 csdisable 1}}
	}
	return -options $options $message
    }
    return $answers
}

# PlainPoll -- takes a session, the status opcode, a mask, the value the
# masked status must reach and the longest wait in ms; reads the status
# eight samples per frame until it matches and returns the last sample as a
# byte. Fails when it has not matched after the wait (and a few polls).
proc ::velkorin::spiflash::PlainPoll {s opcode mask value ms} {
    set start [clock milliseconds]
    set polls 0
    while {1} {
	set reply [dict get [PlainFrame $s [list [list xfer [binary format ca8 $opcode {}] p]]] p]
	binary scan $reply @8cu status
	incr polls
	if {($status & $mask) == $value} {
	    return [binary format c $status]
	}
	set elapsed [expr {[clock milliseconds] - $start}]
	if {$elapsed > $ms && $polls >= 5} {
	    Fail TIMEOUT [format "the flash is still busy after %d ms (status 0x%02x)" $elapsed $status]
	}
	if {$elapsed > 20} {
	    after 5
	}
    }
}

# ---------------------------------------------------------------------------
# Flash commands
# ---------------------------------------------------------------------------

# Address -- takes a session and an address; returns the address bytes,
# high byte first, three or four as the session addresses the part.
proc ::velkorin::spiflash::Address {s address} {
    variable sessions
    if {[dict exists $sessions $s addr] && [dict get $sessions $s addr] == 4} {
	return [binary format I $address]
    }
    binary format ccc [expr {($address >> 16) & 0xFF}] [expr {($address >> 8) & 0xFF}] \
	[expr {$address & 0xFF}]
}

# Opcode -- takes a session and a 3-byte-address opcode; returns the opcode
# to send: its 4-byte form when the session uses the 4-byte opcode set.
proc ::velkorin::spiflash::Opcode {s opcode} {
    variable sessions
    set info [dict get $sessions $s]
    if {[dict exists $info part] && [dict get $info addr] == 4
	    && [dict get $info part addr4] eq "opcodes"} {
	set op4 [dict get $info part op4]
	if {[dict exists $op4 $opcode]} {
	    return [dict get $op4 $opcode]
	}
    }
    return $opcode
}

# Command -- takes a session, an opcode, an address and optional data;
# returns the command bytes.
proc ::velkorin::spiflash::Command {s opcode address {data {}}} {
    binary format ca*a* [Opcode $s $opcode] [Address $s $address] $data
}

# ReadJedec -- takes a session; wakes the part from deep power-down, reads
# its JEDEC id and its status register, in one list. Returns {id status}:
# six lower-case hex digits and the register's value.
proc ::velkorin::spiflash::ReadJedec {s} {
    variable op
    set ops [Frame [binary format c $op(releasePowerDown)]]
    lappend ops {*}[Frame [binary format c $op(readId)] 3 id]
    lappend ops {*}[Frame [binary format c $op(status)] 1 st]
    set answers [Run $s $ops]
    binary scan [dict get $answers id] H6 id
    binary scan [dict get $answers st] cu status
    list $id $status
}

# ReadSfdpBytes -- takes a session, an SFDP address and a count; returns
# that many bytes of the SFDP space (3-byte address, 8 dummy clocks).
proc ::velkorin::spiflash::ReadSfdpBytes {s address count} {
    variable op
    if {$count <= 0} {
	return [binary format a0 {}]
    }
    set bytes [binary format cccc $op(readSfdp) [expr {($address >> 16) & 0xFF}] \
	[expr {($address >> 8) & 0xFF}] [expr {$address & 0xFF}]]
    dict get [Run $s [Frame [binary format a*c $bytes 0] $count sfdp]] sfdp
}

# ReadStatus -- takes a session; returns the status register, and keeps
# it in the session for the protection check.
proc ::velkorin::spiflash::ReadStatus {s} {
    variable op
    binary scan [dict get [Run $s [Frame [binary format c $op(status)] 1 st]] st] cu value
    SessionSet $s status $value
    return $value
}

# WriteEnableOps -- returns the frame that sets the write enable latch.
proc ::velkorin::spiflash::WriteEnableOps {} {
    variable op
    Frame [binary format c $op(writeEnable)]
}

# ReadOps -- takes a session, an offset, a length and a tag; returns the
# frame that reads the range.
proc ::velkorin::spiflash::ReadOps {s offset length tag} {
    variable op
    Frame [Command $s $op(read) $offset] $length $tag
}

# IsReady -- takes a status byte (as a one-byte string); returns 1 when its
# busy bit is clear.
proc ::velkorin::spiflash::IsReady {byte} {
    variable statusBusy
    scan $byte %c value
    expr {($value & $statusBusy) == 0}
}

# FirstReady -- takes status bytes read in a row whose last one is ready;
# returns the index of the first ready one (once clear, the busy bit stays
# clear, so a binary search finds it).
proc ::velkorin::spiflash::FirstReady {bytes} {
    set lo 0
    set hi [expr {[string length $bytes] - 1}]
    while {$lo < $hi} {
	set mid [expr {($lo + $hi) / 2}]
	if {[IsReady [string index $bytes $mid]]} {
	    set hi $mid
	} else {
	    set lo [expr {$mid + 1}]
	}
    }
    return $lo
}

# WaitReady -- takes a session, the operations that start a program, erase
# or status write, the longest wait in ms and a tag; runs them and waits
# until the busy bit is clear. Returns the last status as a byte. On the
# batch path the status is read in the same list as the operations, then in
# lists of their own, each read 1/waitShare of the bytes polled so far (at
# least waitFirst, at most waitMax): the part's end is seen within about
# 0.8 % of its busy time and one round trip, in few round trips. Fails when
# the part is still busy after the wait (and a few reads).
proc ::velkorin::spiflash::WaitReady {s ops ms tag} {
    variable op
    variable waitFirst
    variable waitShare
    variable waitMax
    if {![dict get [Session $s] batch]} {
	lappend ops {*}[Poll $tag $ms]
	return [dict get [Run $s $ops] $tag]
    }
    set start [clock milliseconds]
    set polled 0
    set reads 0
    set command [binary format c $op(status)]
    while 1 {
	set n [expr {min($waitMax, max($waitFirst, $polled / $waitShare))}]
	lappend ops select [list write $command] [list read $n $tag] release
	set last [string index [dict get [Run $s $ops] $tag] end]
	if {[IsReady $last]} {
	    return $last
	}
	incr polled $n
	incr reads
	set elapsed [expr {[clock milliseconds] - $start}]
	if {$elapsed > $ms && $reads >= 5} {
	    Fail TIMEOUT [format "the flash is still busy after %d ms (status 0x%02x)" $elapsed [scan $last %c]]
	}
	set ops {}
    }
}

# ProgramListOps -- takes a session, a list of page address and data
# pairs, the length of the pacing status read (0: none), the address of a
# page programmed at the end of the previous list whose poll is still due
# ("" for none) and whether the list stays open (its last page ends with
# its program, the poll due in the next list); returns the carried poll
# (tag cADDRESS), then write enable, page program, the pacing read (tag
# kADDRESS) and the poll (tag pADDRESS) of every page, in one list. Every
# page's poll comes before the next page's write enable, so no page is
# ever sent to a busy part. A carried poll waits for the write enable
# latch to clear too (it does when the program ends): a poll of its own
# kind, whose learned window does not disturb the pages' one.
proc ::velkorin::spiflash::ProgramListOps {s pieces pace {carried {}} {open 0}} {
    variable op
    variable waitMs
    variable statusBusy
    variable statusWel
    variable sessions
    set wide [expr {[dict get $sessions $s addr] == 4}]
    set opcode [Opcode $s $op(pageProgram)]
    set enable [list select [list write [binary format c $op(writeEnable)]] release]
    set status [list write [binary format c $op(status)]]
    set ops {}
    if {$carried ne ""} {
	lappend ops [list poll $op(status) [expr {$statusBusy | $statusWel}] 0 c$carried -timeout [PollMs $s $waitMs(page)]]
    }
    set last [lindex $pieces end-1]
    foreach {address data} $pieces {
	if {$wide} {
	    set command [binary format cIa* $opcode $address $data]
	} else {
	    set command [binary format cccca* $opcode [expr {$address >> 16}] [expr {$address >> 8}] \
		$address $data]
	}
	lappend ops {*}$enable select [list write $command] release
	if {$open && $address == $last} {
	    break
	}
	if {$pace > 0} {
	    lappend ops select $status [list read $pace k$address] release
	}
	lappend ops [list poll $op(status) $statusBusy 0 p$address -timeout [PollMs $s $waitMs(page)]]
    }
    return $ops
}

# EraseOps -- takes a session, an address and the opcode of an erase
# command; returns write enable and the erase.
proc ::velkorin::spiflash::EraseOps {s address opcode} {
    set ops [WriteEnableOps]
    lappend ops {*}[Frame [Command $s $opcode $address]]
}

# EraseMs -- takes the size of an erase command; returns its longest wait.
proc ::velkorin::spiflash::EraseMs {size} {
    variable waitMs
    expr {max($waitMs(erase), $size / 16)}
}

# ChipEraseOps -- returns write enable and the chip erase.
proc ::velkorin::spiflash::ChipEraseOps {} {
    variable op
    set ops [WriteEnableOps]
    lappend ops {*}[Frame [binary format c $op(chipErase)]]
}

# ChipEraseMs -- takes the part's size; returns the longest wait of a chip
# erase.
proc ::velkorin::spiflash::ChipEraseMs {size} {
    variable waitMs
    expr {$waitMs(chipBase) + $waitMs(chipPerMiB) * $size / 1048576}
}

# WriteStatusOps -- takes a status value; returns write enable and the
# write-status command.
proc ::velkorin::spiflash::WriteStatusOps {value} {
    variable op
    set ops [WriteEnableOps]
    lappend ops {*}[Frame [binary format cc $op(writeStatus) $value]]
}

# Enter4Byte / Leave4Byte -- take a session; switch a part that has no
# 4-byte opcodes into 32-bit addressing and back (with the write enable
# some parts need first).
proc ::velkorin::spiflash::Enter4Byte {s method} {
    variable op
    set ops {}
    if {$method eq "we-b7"} {
	set ops [WriteEnableOps]
    }
    lappend ops {*}[Frame [binary format c $op(enter4)]]
    Run $s $ops
}

proc ::velkorin::spiflash::Leave4Byte {s} {
    variable op
    variable waitMs
    # A write that failed may have left its last page programming, and a
    # busy part would ignore the command.
    WaitReady $s {} $waitMs(page) ready
    Run $s [Frame [binary format c $op(exit4)]]
}

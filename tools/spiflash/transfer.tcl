# transfer.tcl --
#
#	Transfers: a session on one channel and the flash commands as lists
#	of operations, the form that velkorin::batch runs in one go (select,
#	release, write DATA, read N TAG, xfer DATA TAG, poll OPCODE MASK VALUE
#	TAG ?-timeout MS?, delay US). When that package is present a list is
#	one batch: one USB write and one read for the frames of several pages
#	with their status polls. Without it the same lists run on the plain
#	transfer commands, frame by frame. Every poll waits until the part is
#	ready before the next command goes out, so nothing is ever sent to a
#	busy part.

namespace eval ::velkorin::spiflash {
    # Open sessions: session name (the velkorin channel handle) -> dict of
    # channel, position (driver-list position), clock, mode, csline, batch
    # (1 when velkorin::batch runs the operation lists) and, once
    # identified, jedec, part (geometry) and addr (3 or 4 address bytes).
    variable sessions [dict create]

    # Bytes per frame of a large read, and per readChannel call inside a
    # frame on the plain path.
    variable readFrame 1048576
    variable readPiece 262144

    # Pages programmed per operation list.
    variable pagesPerList 16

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
	return [::velkorin::batch $s $ops]
    }
    RunPlain $s $ops
}

# RunPlain -- takes a session and an operation list; runs it on the plain
# transfer commands: each frame's pieces as writeChannel, readChannel and
# readWriteChannel calls (chip select asserted by the first, released by
# the last), each poll as status reads of eight samples per frame.
proc ::velkorin::spiflash::RunPlain {s ops} {
    set answers [dict create]
    set frame {}
    set open 0
    foreach op $ops {
	switch -- [lindex $op 0] {
	    select {
		set open 1
		set frame {}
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
	    for {set n $arg} {$n > 0} {incr n -$readPiece} {
		lappend calls [list read [expr {min($n, $readPiece)}] $tag]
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

# ReadJedec -- takes a session; wakes the part from deep power-down and
# reads its JEDEC id, in one list. Returns six lower-case hex digits.
proc ::velkorin::spiflash::ReadJedec {s} {
    variable op
    set ops [Frame [binary format c $op(releasePowerDown)]]
    lappend ops {*}[Frame [binary format c $op(readId)] 3 id]
    binary scan [dict get [Run $s $ops] id] H6 id
    return $id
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

# ReadStatus -- takes a session; returns the status register.
proc ::velkorin::spiflash::ReadStatus {s} {
    variable op
    binary scan [dict get [Run $s [Frame [binary format c $op(status)] 1 st]] st] cu value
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

# ProgramOps -- takes a session, a page address and at most one page of
# data inside that page; returns write enable, page program and the poll.
proc ::velkorin::spiflash::ProgramOps {s address data} {
    variable op
    variable waitMs
    set ops [WriteEnableOps]
    lappend ops {*}[Frame [Command $s $op(pageProgram) $address $data]]
    lappend ops {*}[Poll p[Hex $address] $waitMs(page)]
}

# EraseOps -- takes a session, an address, the size and opcode of an erase
# command; returns write enable, the erase and the poll.
proc ::velkorin::spiflash::EraseOps {s address size opcode} {
    variable waitMs
    set ms [expr {max($waitMs(erase), $size / 16)}]
    set ops [WriteEnableOps]
    lappend ops {*}[Frame [Command $s $opcode $address]]
    lappend ops {*}[Poll e[Hex $address] $ms]
}

# ChipEraseOps -- takes a session and the part's size; returns write
# enable, the chip erase and the poll.
proc ::velkorin::spiflash::ChipEraseOps {s size} {
    variable op
    variable waitMs
    set ops [WriteEnableOps]
    lappend ops {*}[Frame [binary format c $op(chipErase)]]
    lappend ops {*}[Poll chip [expr {$waitMs(chipBase) + $waitMs(chipPerMiB) * $size / 1048576}]]
}

# WriteStatusOps -- takes a status value; returns write enable, the
# write-status command and the poll.
proc ::velkorin::spiflash::WriteStatusOps {value} {
    variable op
    variable waitMs
    set ops [WriteEnableOps]
    lappend ops {*}[Frame [binary format cc $op(writeStatus) $value]]
    lappend ops {*}[Poll ws $waitMs(status)]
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
    Run $s [Frame [binary format c $op(exit4)]]
}

#!/usr/bin/env tclsh
# spiflash.tcl --
#
#	A programmer for 25-series serial NOR flash on the SPI bus of a USB
#	bridge channel, written in plain Tcl on the commands of the velkorin
#	package.
#
#	As a program:
#	    tclsh spiflash.tcl ?options? id|read|write|erase|verify ?args?
#	(run it with -help for the details).
#
#	As a package (package velkorin::spiflash, namespace ::spiflash, ensemble
#	command spiflash):
#	    set s [spiflash open -channel 0 -clock 10000000]
#	    puts [spiflash identify $s]
#	    set data [spiflash read $s 0 4096]
#	    spiflash close $s
#	The program part runs only when this file is the script being executed.

package require Tcl 8.6

namespace eval ::spiflash {
    variable version 1.0

    # Open sessions: session name (the velkorin channel handle) -> dict of
    # channel, clock, mode, csline and, once identified, jedec and size.
    variable sessions [dict create]

    # JEDEC manufacturer codes of common makers of serial flash.
    variable makers {
	01 Spansion/Cypress   1f Adesto/Atmel   20 Micron/ST   37 AMIC
	5e Zbit   68 Boya   85 Puya   9d ISSI   a1 Fudan   bf SST/Microchip
	c2 Macronix   c8 GigaDevice   ef Winbond
    }

    # Common 25-series parts with 3-byte addresses, 256-byte pages, 4 KiB
    # (0x20) and 64 KiB (0xD8) erase: JEDEC id -> {part size-in-bytes}.
    variable parts {
	ef4014 {W25Q80 1048576}     ef4015 {W25Q16 2097152}
	ef4016 {W25Q32 4194304}     ef4017 {W25Q64 8388608}
	ef4018 {W25Q128 16777216}   ef6016 {W25Q32DW 4194304}
	ef6017 {W25Q64DW 8388608}   ef7017 {W25Q64JV-M 8388608}
	ef7018 {W25Q128JV-M 16777216}
	c22014 {MX25L8005 1048576}  c22015 {MX25L1605 2097152}
	c22016 {MX25L3205 4194304}  c22017 {MX25L6405 8388608}
	c22018 {MX25L12805 16777216}
	20ba17 {N25Q064 8388608}    20ba18 {N25Q128 16777216}
	c84014 {GD25Q80 1048576}    c84015 {GD25Q16 2097152}
	c84016 {GD25Q32 4194304}    c84017 {GD25Q64 8388608}
	c84018 {GD25Q128 16777216}
	9d6015 {IS25LP016 2097152}  9d6016 {IS25LP032 4194304}
	9d6017 {IS25LP064 8388608}  9d6018 {IS25LP128 16777216}
	1f8501 {AT25SF081 1048576}  1f8601 {AT25SF161 2097152}
	856015 {P25Q16 2097152}     856016 {P25Q32 4194304}
	684015 {BY25Q16 2097152}    684016 {BY25Q32 4194304}
    }

    # Flash command bytes.
    variable op
    array set op {
	readId 0x9F  read 0x03  status 0x05  writeEnable 0x06  writeDisable 0x04
	pageProgram 0x02  erase4k 0x20  erase64k 0xD8  chipErase 0xC7
	releasePowerDown 0xAB
    }

    # Geometry shared by every part of the table.
    variable pageSize   256
    variable sectorSize 4096
    variable blockSize  65536

    # Bytes per readChannel call of a large read; the package cuts each call
    # into engine commands of at most 64 KiB inside the one chip-select frame.
    variable readPiece 262144

    # Longest waits for the busy bit, in milliseconds.
    variable waitMs
    array set waitMs {page 100 erase4k 1000 erase64k 4000 chipPerMiB 13000 chipBase 20000}

    # Progress meter state: redrawn in place on a terminal, a few plain
    # lines otherwise.
    variable meter [dict create phase {} done 0 open 0]
    variable meterTty [expr {![catch {fconfigure stderr -mode}]}]

    namespace ensemble create -map {
	open     ::spiflash::Open
	close    ::spiflash::Close
	jedec    ::spiflash::Jedec
	identify ::spiflash::Identify
	size     ::spiflash::Size
	status   ::spiflash::Status
	read     ::spiflash::Read
	erase    ::spiflash::Erase
	program  ::spiflash::Program
	write    ::spiflash::Write
	verify   ::spiflash::Verify
	meter    ::spiflash::Meter
    }
}

# ---------------------------------------------------------------------------
# Errors and small helpers
# ---------------------------------------------------------------------------

# Fail -- raises an error meant for the user. Takes a detail word and the
# message; the errorCode is {SPIFLASH detail message}.
proc ::spiflash::Fail {detail message} {
    return -code error -errorcode [list SPIFLASH $detail $message] $message
}

# Hex -- takes an address; returns it as 0x and six hex digits.
proc ::spiflash::Hex {address} {
    format 0x%06x $address
}

# HumanBytes -- takes a byte count; returns it in B, KiB or MiB.
proc ::spiflash::HumanBytes {n} {
    if {$n < 1024} {
	return "$n B"
    }
    foreach {unit div} {MiB 1048576 KiB 1024} {
	if {$n >= $div} {
	    if {$n % $div == 0} {
		return "[expr {$n / $div}] $unit"
	    }
	    return [format "%.1f %s" [expr {double($n) / $div}] $unit]
	}
    }
}

# Rate -- takes a byte count and a time in microseconds; returns the
# throughput as text.
proc ::spiflash::Rate {bytes micros} {
    if {$micros <= 0} {
	set micros 1
    }
    set perSecond [expr {$bytes * 1e6 / $micros}]
    if {$perSecond >= 1048576} {
	return [format "%.2f MiB/s" [expr {$perSecond / 1048576}]]
    }
    return [format "%.1f KiB/s" [expr {$perSecond / 1024}]]
}

# Slice -- takes a byte string, a start and a length; returns those bytes
# as a byte array (no character conversion on the way).
proc ::spiflash::Slice {data start length} {
    binary scan $data @${start}a$length piece
    return $piece
}

# Fill -- takes a length and a byte value; returns a byte array of that many
# copies of the byte.
proc ::spiflash::Fill {length byte} {
    binary format a$length [string repeat [binary format c $byte] $length]
}

# Command -- takes an opcode, a 24-bit address and optional data; returns
# the command bytes: opcode, address high byte first, data.
proc ::spiflash::Command {opcode address {data {}}} {
    binary format cccca* $opcode [expr {($address >> 16) & 0xFF}] \
	[expr {($address >> 8) & 0xFF}] [expr {$address & 0xFF}] $data
}

# Report -- takes a -progress command prefix (may be empty), a phase word,
# the bytes done and the total; calls the prefix with the three values.
proc ::spiflash::Report {progress phase done total} {
    if {$progress ne ""} {
	{*}$progress $phase $done $total
    }
}

# ---------------------------------------------------------------------------
# Value checks shared by the package commands and the program
# ---------------------------------------------------------------------------

# ParseCount -- takes an option name and a value; returns the value as a
# non-negative byte count. Accepts decimal, 0x hex and a K or M suffix
# (KiB, MiB). Fails with a SPIFLASH error naming the option.
proc ::spiflash::ParseCount {option value} {
    if {[regexp {^0[xX]([0-9a-fA-F]+)([kKmM]?)$} $value -> digits suffix]} {
	scan $digits %llx number
    } elseif {[regexp {^([0-9]+)([kKmM]?)$} $value -> digits suffix]} {
	scan $digits %lld number
    } else {
	Fail BADVALUE "bad $option value \"$value\": should be a byte count such as 4096, 0x1000 or 4K"
    }
    switch -- [string tolower $suffix] {
	k {set number [expr {$number * 1024}]}
	m {set number [expr {$number * 1048576}]}
    }
    return $number
}

# ParseClock -- takes a value; returns the SPI clock in Hz. Accepts an
# integer with an optional k or M suffix (kHz, MHz). Fails unless it lies
# between 100 Hz and 30 MHz (the engine's clock divisor range).
proc ::spiflash::ParseClock {value} {
    if {![regexp {^([0-9]+(?:\.[0-9]+)?)([kKmM]?)(?:Hz)?$} $value -> number suffix]} {
	Fail BADVALUE "bad -clock value \"$value\": should be a frequency in Hz such as 10000000 or 10M"
    }
    set scale [dict get {{} 1 k 1000 m 1000000} [string tolower $suffix]]
    set hz [expr {round($number * $scale)}]
    if {$hz < 100 || $hz > 30000000} {
	Fail BADVALUE "bad -clock value \"$value\": should be between 100 Hz and 30 MHz"
    }
    return $hz
}

# ParseMode -- takes a value; returns the SPI mode 0 to 3 or fails.
proc ::spiflash::ParseMode {value} {
    if {$value ni {0 1 2 3}} {
	Fail BADVALUE "bad -mode value \"$value\": should be 0, 1, 2 or 3"
    }
    return $value
}

# ParseCs -- takes a value; returns the chip-select line DBUS3 to DBUS7
# (upper case) or fails.
proc ::spiflash::ParseCs {value} {
    set line [string toupper $value]
    if {$line ni {DBUS3 DBUS4 DBUS5 DBUS6 DBUS7}} {
	Fail BADVALUE "bad -cs value \"$value\": should be one of DBUS3, DBUS4, DBUS5, DBUS6, DBUS7"
    }
    return $line
}

# ParseChannel -- takes a value; returns it as a channel index or fails.
proc ::spiflash::ParseChannel {value} {
    if {![regexp {^[0-9]+$} $value]} {
	Fail BADVALUE "bad -channel value \"$value\": should be a channel number such as 0"
    }
    scan $value %d index
    return $index
}

# ---------------------------------------------------------------------------
# Sessions
# ---------------------------------------------------------------------------

# Open -- takes ?-channel N? ?-clock HZ? ?-mode 0-3? ?-cs DBUSn?; opens and
# initialises the channel for the flash (chip select active low) and
# returns the session name. Fails when the channel does not exist or cannot
# be opened; nothing stays open on failure.
proc ::spiflash::Open {args} {
    variable sessions
    set channel 0
    set clock 10000000
    set mode 0
    set csline DBUS3
    if {[llength $args] % 2} {
	Fail USAGE "wrong # args: should be \"spiflash open ?-channel N? ?-clock HZ? ?-mode 0-3? ?-cs DBUS3..DBUS7?\""
    }
    foreach {option value} $args {
	switch -- $option {
	    -channel {set channel [ParseChannel $value]}
	    -clock   {set clock [ParseClock $value]}
	    -mode    {set mode [ParseMode $value]}
	    -cs      {set csline [ParseCs $value]}
	    default {
		Fail USAGE "unknown option \"$option\": should be -channel, -clock, -mode or -cs"
	    }
	}
    }
    CheckChannelExists $channel
    if {[catch {velkorin openChannel $channel} s]} {
	Fail NOOPEN "cannot open channel $channel: $s (is it in use by another program, or claimed by the kernel's serial driver?)"
    }
    try {
	velkorin setChannelConfig $s [dict create clockrate $clock mode $mode \
		csline $csline csactive low]
	velkorin initChannel $s
    } on error {message} {
	catch {velkorin closeChannel $s}
	Fail NOINIT "cannot initialise channel $channel: $message"
    }
    dict set sessions $s [dict create channel $channel clock $clock mode $mode \
	    csline $csline]
    return $s
}

# CheckChannelExists -- takes a channel index; fails with a clear message
# when the driver lists no such MPSSE channel.
proc ::spiflash::CheckChannelExists {channel} {
    set count [velkorin getNumChannels]
    if {$count == 0} {
	Fail NOCHANNEL "no MPSSE channel found: is the device connected and its driver installed?"
    }
    if {$channel >= $count} {
	set plural [expr {$count == 1 ? "channel (0)" : "channels (0 to [expr {$count - 1}])"}]
	Fail NOCHANNEL "no channel $channel: the driver lists $count MPSSE $plural"
    }
}

# Close -- takes a session; closes its channel and forgets the session.
proc ::spiflash::Close {s} {
    variable sessions
    Session $s
    velkorin closeChannel $s
    dict unset sessions $s
    return
}

# Session -- takes a session name; returns its dict or fails.
proc ::spiflash::Session {s} {
    variable sessions
    if {![dict exists $sessions $s]} {
	Fail NOSESSION "unknown spiflash session \"$s\""
    }
    dict get $sessions $s
}

# ---------------------------------------------------------------------------
# Flash commands on the wire
# ---------------------------------------------------------------------------

# Exchange -- takes a session and command bytes; runs them as one
# chip-select frame and returns the bytes clocked in, as many as were sent.
proc ::spiflash::Exchange {s bytes} {
    set got [velkorin readWriteChannel $s $bytes {csenable 1 csdisable 1}]
    if {[string length $got] != [string length $bytes]} {
	Fail SHORTREAD "short read from the device: [string length $got] of [string length $bytes] bytes"
    }
    return $got
}

# Send -- takes a session and command bytes; writes them as one chip-select
# frame. The flash acts on the command when chip select is released.
proc ::spiflash::Send {s bytes} {
    velkorin writeChannel $s $bytes {csenable 1 csdisable 1}
    return
}

# Jedec -- takes a session; wakes the flash from deep power-down and returns
# its JEDEC id as six lower-case hex digits (maker, type, capacity).
proc ::spiflash::Jedec {s} {
    variable op
    Session $s
    Send $s [binary format c $op(releasePowerDown)]
    set reply [Exchange $s [binary format c4 [list $op(readId) 0 0 0]]]
    binary scan $reply xH6 id
    return $id
}

# Identify -- takes a session; reads the JEDEC id and returns a dict: jedec
# (hex), maker, part (both "unknown" when not in the tables) and size in
# bytes (0 when unknown). Records the id and size in the session.
proc ::spiflash::Identify {s} {
    variable makers
    variable parts
    variable sessions
    set id [Jedec $s]
    set maker unknown
    if {[dict exists $makers [string range $id 0 1]]} {
	set maker [dict get $makers [string range $id 0 1]]
    }
    set part unknown
    set size 0
    if {[dict exists $parts $id]} {
	lassign [dict get $parts $id] part size
    }
    dict set sessions $s jedec $id
    dict set sessions $s size $size
    dict create jedec $id maker $maker part $part size $size
}

# Size -- takes a session; returns the size of its flash in bytes, reading
# the id once. Fails when no flash answers or the part is not known.
proc ::spiflash::Size {s} {
    set info [Session $s]
    if {![dict exists $info size]} {
	Identify $s
	set info [Session $s]
    }
    set id [dict get $info jedec]
    if {$id in {000000 ffffff}} {
	Fail NOCHIP "no flash chip answers on [dict get $info csline] (JEDEC id [SpacedId $id]): check the wiring, -cs and -mode"
    }
    if {[dict get $info size] == 0} {
	Fail UNKNOWNCHIP "unknown flash chip, JEDEC id [SpacedId $id]: its size and commands are not in the table of known parts"
    }
    dict get $info size
}

# SpacedId -- takes a six-digit hex id; returns it as three spaced bytes.
proc ::spiflash::SpacedId {id} {
    regsub -all {(..)(?=.)} $id {\1 }
}

# Status -- takes a session and optionally how many times to sample the
# register within the one frame (the flash repeats it while selected);
# returns the last sample of the status register (bit 0 busy, bit 1 write
# enable latch).
proc ::spiflash::Status {s {samples 1}} {
    variable op
    set reply [Exchange $s [binary format ca$samples $op(status) {}]]
    binary scan $reply @${samples}cu value
    return $value
}

# WaitReady -- takes a session, the longest wait in ms and what is being
# waited for; polls the status register until the busy bit clears, eight
# samples per chip-select frame (each frame costs the 2 ms wait before its
# release). Fails when the flash is still busy after the wait (and at least
# a few polls).
proc ::spiflash::WaitReady {s limitMs what} {
    set start [clock milliseconds]
    set polls 0
    while {1} {
	set status [Status $s 8]
	incr polls
	if {!($status & 0x01)} {
	    return $status
	}
	set elapsed [expr {[clock milliseconds] - $start}]
	if {$elapsed > $limitMs && $polls >= 5} {
	    Fail TIMEOUT "the flash is still busy after $elapsed ms of $what (status [format 0x%02x $status])"
	}
	if {$elapsed > 20} {
	    after 5
	}
    }
}

# WriteEnable -- takes a session; sets the write enable latch and checks
# that the flash took it and is not write-protected.
proc ::spiflash::WriteEnable {s} {
    variable op
    Send $s [binary format c $op(writeEnable)]
    set status [Status $s]
    if {!($status & 0x02)} {
	Fail PROTECTED "the flash does not accept write enable (status [format 0x%02x $status]): is its write-protect pin low?"
    }
    if {$status & 0x1C} {
	Fail PROTECTED "the flash is write-protected (status [format 0x%02x $status], block protect bits set)"
    }
}

# CheckWritable -- takes a session; fails when the flash refuses write
# enable or is write-protected, then clears the write enable latch again.
proc ::spiflash::CheckWritable {s} {
    variable op
    WriteEnable $s
    Send $s [binary format c $op(writeDisable)]
}

# CheckRange -- takes a session, an offset and a length; fails unless the
# range lies inside the flash. Returns the flash size.
proc ::spiflash::CheckRange {s offset length} {
    set size [Size $s]
    if {$offset < 0 || $length < 0 || $offset + $length > $size} {
	if {$length > 0} {
	    set range "[Hex $offset]-[Hex [expr {$offset + $length - 1}]]"
	} else {
	    set range [Hex $offset]
	}
	Fail RANGE "range $range is beyond the end of the [HumanBytes $size] flash (last address [Hex [expr {$size - 1}]])"
    }
    return $size
}

# TakeProgress -- takes an argument list that may end in -progress CMD;
# returns {positional-args progress-prefix}.
proc ::spiflash::TakeProgress {arguments} {
    set progress {}
    if {[llength $arguments] >= 2 && [lindex $arguments end-1] eq "-progress"} {
	set progress [lindex $arguments end]
	set arguments [lrange $arguments 0 end-2]
    }
    list $arguments $progress
}

# ---------------------------------------------------------------------------
# Read, erase, program, write, verify
# ---------------------------------------------------------------------------

# Read -- takes a session, an offset, a length and ?-progress CMD?; returns
# the bytes of the flash in that range. The whole range is one read command
# in one chip-select frame, clocked in by a few large transfers.
proc ::spiflash::Read {s offset length args} {
    lassign [TakeProgress $args] rest progress
    if {[llength $rest]} {
	Fail USAGE "wrong # args: should be \"spiflash read session offset length ?-progress cmd?\""
    }
    CheckRange $s $offset $length
    ReadRaw $s $offset $length $progress read
}

# ReadRaw -- takes a session, an offset and length inside the flash, a
# progress prefix and a phase word; returns the bytes read.
proc ::spiflash::ReadRaw {s offset length progress phase} {
    variable op
    variable readPiece
    if {$length == 0} {
	return [binary format a0 {}]
    }
    velkorin writeChannel $s [Command $op(read) $offset] {csenable 1 csdisable 0}
    set data [binary format a0 {}]
    set done 0
    try {
	Report $progress $phase 0 $length
	while {$done < $length} {
	    set piece [expr {min($readPiece, $length - $done)}]
	    set last [expr {$done + $piece == $length}]
	    set got [velkorin readChannel $s $piece [list csenable 0 csdisable $last]]
	    if {[string length $got] != $piece} {
		Fail SHORTREAD "short read at [Hex [expr {$offset + $done}]]: [string length $got] of $piece bytes arrived"
	    }
	    append data $got
	    incr done $piece
	    Report $progress $phase $done $length
	}
    } on error {message options} {
	# End the frame that is still open, so the next command starts a
	# fresh one.
	catch {velkorin readChannel $s 1 {csenable 0 csdisable 1}}
	return -options $options $message
    }
    return $data
}

# Erase -- takes a session, ?offset length? and ?-progress CMD?; erases the
# sectors covering the range (64 KiB blocks where the range covers them
# whole, 4 KiB sectors elsewhere), or the whole chip without a range.
# Returns the erased range as {start length}.
proc ::spiflash::Erase {s args} {
    variable sectorSize
    lassign [TakeProgress $args] rest progress
    set size [Size $s]
    switch [llength $rest] {
	0 {
	    EraseChip $s $progress
	    return [list 0 $size]
	}
	2 {lassign $rest offset length}
	default {
	    Fail USAGE "wrong # args: should be \"spiflash erase session ?offset length? ?-progress cmd?\""
	}
    }
    CheckRange $s $offset $length
    if {$length == 0} {
	return [list $offset 0]
    }
    lassign [SectorSpan $offset $length] start end
    if {$start == 0 && $end == $size} {
	EraseChip $s $progress
	return [list 0 $size]
    }
    set sectors {}
    for {set a $start} {$a < $end} {incr a $sectorSize} {
	lappend sectors $a
    }
    EraseSectors $s $sectors $progress
    list $start [expr {$end - $start}]
}

# SectorSpan -- takes an offset and a length (> 0); returns {start end} of
# the 4 KiB sectors covering the range.
proc ::spiflash::SectorSpan {offset length} {
    variable sectorSize
    set start [expr {$offset / $sectorSize * $sectorSize}]
    set end [expr {($offset + $length + $sectorSize - 1) / $sectorSize * $sectorSize}]
    list $start $end
}

# EraseChip -- takes a session and a progress prefix; erases the whole chip.
proc ::spiflash::EraseChip {s progress} {
    variable op
    variable waitMs
    set size [Size $s]
    Report $progress erase 0 $size
    WriteEnable $s
    Send $s [binary format c $op(chipErase)]
    set limit [expr {$waitMs(chipBase) + $waitMs(chipPerMiB) * $size / 1048576}]
    WaitReady $s $limit "a chip erase"
    Report $progress erase $size $size
}

# EraseSectors -- takes a session, a sorted list of 4 KiB sector addresses
# and a progress prefix; erases them, using one 64 KiB block erase where a
# whole aligned block is in the list.
proc ::spiflash::EraseSectors {s sectors progress} {
    variable op
    variable waitMs
    variable sectorSize
    variable blockSize
    set total [expr {[llength $sectors] * $sectorSize}]
    set wanted [dict create]
    foreach a $sectors {
	dict set wanted $a 1
    }
    set done 0
    Report $progress erase 0 $total
    set i 0
    while {$i < [llength $sectors]} {
	set a [lindex $sectors $i]
	if {$a % $blockSize == 0 && [WholeBlockWanted $wanted $a]} {
	    set opcode $op(erase64k)
	    set step $blockSize
	    set limit $waitMs(erase64k)
	} else {
	    set opcode $op(erase4k)
	    set step $sectorSize
	    set limit $waitMs(erase4k)
	}
	WriteEnable $s
	Send $s [Command $opcode $a]
	WaitReady $s $limit "an erase at [Hex $a]"
	incr i [expr {$step / $sectorSize}]
	incr done $step
	Report $progress erase $done $total
    }
}

# WholeBlockWanted -- takes the dict of wanted sectors and a block address;
# returns 1 when every 4 KiB sector of the 64 KiB block is wanted.
proc ::spiflash::WholeBlockWanted {wanted block} {
    variable sectorSize
    variable blockSize
    for {set a $block} {$a < $block + $blockSize} {incr a $sectorSize} {
	if {![dict exists $wanted $a]} {
	    return 0
	}
    }
    return 1
}

# Program -- takes a session, an offset, data and ?-progress CMD?; programs
# the data page by page into flash that is already erased (programming only
# clears bits). Returns the number of bytes programmed.
proc ::spiflash::Program {s offset data args} {
    lassign [TakeProgress $args] rest progress
    if {[llength $rest]} {
	Fail USAGE "wrong # args: should be \"spiflash program session offset data ?-progress cmd?\""
    }
    set length [string length $data]
    CheckRange $s $offset $length
    if {$length > 0} {
	CheckWritable $s
    }
    ProgramRaw $s $offset $data $progress
    return $length
}

# ProgramRaw -- takes a session, an offset, data and a progress prefix;
# programs the data, one page program per piece that ends at the next
# 256-byte page boundary (a page program never crosses one).
proc ::spiflash::ProgramRaw {s offset data progress} {
    variable pageSize
    set length [string length $data]
    set done 0
    Report $progress program 0 $length
    while {$done < $length} {
	set address [expr {$offset + $done}]
	set piece [expr {min($pageSize - $address % $pageSize, $length - $done)}]
	ProgramPage $s $address [Slice $data $done $piece]
	incr done $piece
	Report $progress program $done $length
    }
}

# ProgramPage -- takes a session, an address and at most one page of data
# that does not cross a page boundary; programs it and waits until done.
proc ::spiflash::ProgramPage {s address data} {
    variable op
    variable waitMs
    Send $s [binary format c $op(writeEnable)]
    Send $s [Command $op(pageProgram) $address $data]
    WaitReady $s $waitMs(page) "a page program at [Hex $address]"
}

# Write -- takes a session, an offset, data and ?-progress CMD?; makes the
# flash hold the data at the offset and keeps the rest of the touched
# sectors as they were. Reads the sectors first, skips those that already
# hold the data, programs blank ones without erasing, erases the others,
# programs every page that is not blank and verifies the whole span of the
# touched sectors (kept bytes and new bytes alike).
# Returns a dict: bytes, erased (bytes), programmed (bytes), skipped (bytes
# of sectors left alone).
proc ::spiflash::Write {s offset data args} {
    variable sectorSize
    variable pageSize
    lassign [TakeProgress $args] rest progress
    if {[llength $rest]} {
	Fail USAGE "wrong # args: should be \"spiflash write session offset data ?-progress cmd?\""
    }
    set length [string length $data]
    CheckRange $s $offset $length
    set result [dict create bytes $length erased 0 programmed 0 skipped 0]
    if {$length == 0} {
	return $result
    }
    lassign [SectorSpan $offset $length] start end
    set old [ReadRaw $s $start [expr {$end - $start}] $progress check]
    set new [binary format a*a*a* [Slice $old 0 [expr {$offset - $start}]] $data \
	    [Slice $old [expr {$offset + $length - $start}] [expr {$end - $offset - $length}]]]
    lassign [PlanSectors $old $new $start] toErase toProgram skipped
    dict set result skipped $skipped
    if {[llength $toProgram]} {
	CheckWritable $s
    }
    if {[llength $toErase]} {
	EraseSectors $s $toErase $progress
	dict set result erased [expr {[llength $toErase] * $sectorSize}]
    }
    set pages [PagesToProgram $new $start $toProgram]
    set total [expr {[llength $pages] * $pageSize}]
    set done 0
    Report $progress program 0 $total
    foreach a $pages {
	ProgramPage $s $a [Slice $new [expr {$a - $start}] $pageSize]
	incr done $pageSize
	Report $progress program $done $total
    }
    dict set result programmed $total
    # Verify the whole span of sectors that were read, erased and
    # reprogrammed: the bytes kept around the range count as much as the
    # bytes given.
    set address [VerifyRaw $s $start $new $progress]
    if {$address >= 0} {
	FailVerify $s $address $new $start
    }
    return $result
}

# PlanSectors -- takes the old and new contents of a sector-aligned region
# and its start address; returns {sectors-to-erase sectors-to-program
# bytes-skipped}. A sector that already holds the new data is skipped; a
# blank one (all 0xFF) is programmed without erase; any other is erased
# and programmed.
proc ::spiflash::PlanSectors {old new start} {
    variable sectorSize
    set blank [Fill $sectorSize 0xFF]
    set toErase {}
    set toProgram {}
    set skipped 0
    for {set i 0} {$i < [string length $new]} {incr i $sectorSize} {
	set was [Slice $old $i $sectorSize]
	set becomes [Slice $new $i $sectorSize]
	if {$was eq $becomes} {
	    incr skipped $sectorSize
	    continue
	}
	if {$was ne $blank} {
	    lappend toErase [expr {$start + $i}]
	}
	lappend toProgram [expr {$start + $i}]
    }
    list $toErase $toProgram $skipped
}

# PagesToProgram -- takes the new region contents, its start address and
# the sectors to program; returns the addresses of their pages that are not
# blank (a blank page needs no program after an erase).
proc ::spiflash::PagesToProgram {new start sectors} {
    variable pageSize
    variable sectorSize
    set blank [Fill $pageSize 0xFF]
    set pages {}
    foreach sector $sectors {
	for {set a $sector} {$a < $sector + $sectorSize} {incr a $pageSize} {
	    if {[Slice $new [expr {$a - $start}] $pageSize] ne $blank} {
		lappend pages $a
	    }
	}
    }
    return $pages
}

# Verify -- takes a session, an offset, data and ?-progress CMD?; compares
# the flash with the data and returns the address of the first difference,
# or -1 when they match.
proc ::spiflash::Verify {s offset data args} {
    lassign [TakeProgress $args] rest progress
    if {[llength $rest]} {
	Fail USAGE "wrong # args: should be \"spiflash verify session offset data ?-progress cmd?\""
    }
    CheckRange $s $offset [string length $data]
    VerifyRaw $s $offset $data $progress
}

# VerifyRaw -- takes a session, an offset inside the flash, data and a
# progress prefix; reads the range in one frame and returns the address of
# the first byte that differs, or -1.
proc ::spiflash::VerifyRaw {s offset data progress} {
    set flash [ReadRaw $s $offset [string length $data] $progress verify]
    set index [FirstDifference $flash $data]
    if {$index < 0} {
	return -1
    }
    expr {$offset + $index}
}

# FirstDifference -- takes two byte strings of equal length; returns the
# index of the first byte where they differ, or -1.
proc ::spiflash::FirstDifference {a b} {
    set length [string length $b]
    if {$a eq $b} {
	return -1
    }
    set chunk 4096
    for {set i 0} {$i < $length} {incr i $chunk} {
	set n [expr {min($chunk, $length - $i)}]
	set x [Slice $a $i $n]
	set y [Slice $b $i $n]
	if {$x ne $y} {
	    binary scan $x cu* xs
	    binary scan $y cu* ys
	    set j 0
	    foreach p $xs q $ys {
		if {$p != $q} {
		    return [expr {$i + $j}]
		}
		incr j
	    }
	}
    }
    return -1
}

# FailVerify -- takes a session, the failing address, the data and its
# offset; fails with the address and both byte values.
proc ::spiflash::FailVerify {s address data offset} {
    binary scan [ReadRaw $s $address 1 {} verify] cu has
    binary scan [Slice $data [expr {$address - $offset}] 1] cu want
    Fail VERIFY [format "verify failed at %s: the flash holds 0x%02x, expected 0x%02x" \
	    [Hex $address] $has $want]
}

# ---------------------------------------------------------------------------
# Progress meter
# ---------------------------------------------------------------------------

# Meter -- progress callback for -progress: takes a phase word, the bytes
# done and the total, and shows a line on stderr (bar, percent, bytes,
# rate). On a terminal the line is redrawn in place; otherwise a plain line
# is printed at each quarter. A new phase ends the line of the previous
# one. With the single argument "end" it ends the current line.
proc ::spiflash::Meter {args} {
    variable meter
    if {$args eq "end"} {
	MeterEnd
	return
    }
    if {[llength $args] != 3} {
	Fail USAGE "wrong # args: should be \"spiflash meter phase done total\" or \"spiflash meter end\""
    }
    lassign $args phase done total
    if {$total <= 0} {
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
proc ::spiflash::MeterDraw {phase done total} {
    variable meter
    variable meterTty
    set now [clock microseconds]
    set percent [expr {100 * $done / $total}]
    set figures [format "%3d%% %10s of %-10s %12s" $percent [HumanBytes $done] \
	    [HumanBytes $total] [Rate $done [expr {$now - [dict get $meter start]}]]]
    if {!$meterTty} {
	set quarter [expr {4 * $done / $total}]
	if {$quarter > [dict get $meter quarter]} {
	    dict set meter quarter $quarter
	    puts stderr [format "%-8s %s" $phase $figures]
	}
	return
    }
    if {$done < $total && $now - [dict get $meter drawn] < 100000} {
	return
    }
    set width 24
    set filled [expr {$width * $done / $total}]
    set bar [string repeat # $filled][string repeat - [expr {$width - $filled}]]
    puts -nonewline stderr [format "\r%-8s \[%s\] %s" $phase $bar $figures]
    flush stderr
    dict set meter drawn $now
    dict set meter open [expr {$done < $total}]
    if {$done == $total} {
	puts stderr ""
    }
}

# MeterEnd -- ends an unfinished progress line on a terminal.
proc ::spiflash::MeterEnd {} {
    variable meter
    if {[dict exists $meter open] && [dict get $meter open]} {
	puts stderr ""
    }
    set meter [dict create phase {} done 0 open 0]
}

# ---------------------------------------------------------------------------
# The program
# ---------------------------------------------------------------------------

# Usage -- returns the usage text of the program.
proc ::spiflash::Usage {} {
    return {usage: spiflash.tcl ?options? command ?args?

commands:
  id                              print the JEDEC id, maker, part and size
  read FILE ?-offset A? ?-length N?   dump flash to FILE (default: all from A)
  write FILE ?-offset A?          erase what is needed, program FILE, verify
  erase ?-offset A? ?-length N?   erase the sectors covering the range
                                  (the whole chip when no range is given)
  verify FILE ?-offset A?         compare flash with FILE, report the first
                                  difference

options:
  -channel N     MPSSE channel number (default 0)
  -clock HZ      SPI clock, e.g. 10000000 or 10M (default 10 MHz, max 30 MHz)
  -mode 0-3      SPI mode (default 0)
  -cs DBUSn      chip-select line DBUS3..DBUS7 (default DBUS3, active low)

Addresses and lengths take decimal, 0x hex and K/M suffixes (4096, 0x1000, 4K).}
}

# ParseCommandLine -- takes the argument list; returns a dict: command,
# files (positional arguments), open (options for Open) and the given
# -offset and -length. Fails on an unknown command or option, a missing
# value or an option that does not apply to the command.
proc ::spiflash::ParseCommandLine {argv} {
    set opts [dict create command {} files {} open {}]
    set positional {}
    set literal 0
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
	if {$word ni {-channel -clock -mode -cs -offset -length}} {
	    Fail USAGE "unknown option \"$word\": should be one of -channel, -clock, -mode, -cs, -offset, -length (try -help)"
	}
	if {$i + 1 >= [llength $argv]} {
	    Fail USAGE "option $word needs a value"
	}
	set value [lindex $argv [incr i]]
	switch -- $word {
	    -channel {dict set opts open -channel [ParseChannel $value]}
	    -clock   {dict set opts open -clock [ParseClock $value]}
	    -mode    {dict set opts open -mode [ParseMode $value]}
	    -cs      {dict set opts open -cs [ParseCs $value]}
	    -offset  {dict set opts offset [ParseCount -offset $value]}
	    -length  {dict set opts length [ParseCount -length $value]}
	}
    }
    if {![llength $positional]} {
	Fail USAGE "no command given: should be id, read, write, erase or verify (try -help)"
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
proc ::spiflash::CheckCommandWords {opts} {
    set command [dict get $opts command]
    set table {
	id     {files 0 options {}}
	read   {files 1 options {offset length}}
	write  {files 1 options {offset}}
	erase  {files 0 options {offset length}}
	verify {files 1 options {offset}}
    }
    if {![dict exists $table $command]} {
	Fail USAGE "unknown command \"$command\": should be id, read, write, erase or verify"
    }
    set want [dict get $table $command files]
    set files [dict get $opts files]
    if {[llength $files] != $want} {
	if {$want == 0} {
	    Fail USAGE "$command takes no file argument, got \"[lindex $files 0]\""
	}
	if {[llength $files] == 0} {
	    Fail USAGE "$command needs a FILE argument"
	}
	Fail USAGE "$command takes one FILE argument, got [llength $files]: [join $files {, }]"
    }
    foreach option {offset length} {
	if {[dict exists $opts $option] && $option ni [dict get $table $command options]} {
	    Fail USAGE "option -$option does not apply to $command"
	}
    }
}

# ReadInputFile -- takes a file name; returns its bytes or fails with a
# clear message when it is missing, unreadable or empty.
proc ::spiflash::ReadInputFile {name} {
    if {![file exists $name]} {
	Fail NOFILE "no such file \"$name\""
    }
    if {![file isfile $name]} {
	Fail NOFILE "\"$name\" is not a regular file"
    }
    if {[catch {::open $name rb} chan]} {
	Fail NOFILE "cannot read \"$name\": [FileReason $chan]"
    }
    try {
	set data [::read $chan]
    } finally {
	::close $chan
    }
    if {[string length $data] == 0} {
	Fail EMPTYFILE "\"$name\" is empty: nothing to do"
    }
    return $data
}

# FileReason -- takes a Tcl file error message; returns its reason part.
proc ::spiflash::FileReason {message} {
    if {[regexp {: ([^:]+)$} $message -> reason]} {
	return $reason
    }
    return $message
}

# CheckOutputFile -- takes a file name; fails unless it can be created or
# overwritten, so that a long read is not lost at the end.
proc ::spiflash::CheckOutputFile {name} {
    set dir [file dirname $name]
    if {![file isdirectory $dir]} {
	Fail NOFILE "cannot write \"$name\": no such directory \"$dir\""
    }
    if {[file exists $name]} {
	if {![file isfile $name] || ![file writable $name]} {
	    Fail NOFILE "cannot write \"$name\": not a writable file"
	}
    } elseif {![file writable $dir]} {
	Fail NOFILE "cannot write \"$name\": directory \"$dir\" is not writable"
    }
}

# WriteOutputFile -- takes a file name and bytes; writes them to the file.
proc ::spiflash::WriteOutputFile {name data} {
    if {[catch {::open $name wb} chan]} {
	Fail NOFILE "cannot write \"$name\": [FileReason $chan]"
    }
    try {
	puts -nonewline $chan $data
    } finally {
	::close $chan
    }
}

# Run -- takes the parsed command line; opens the session, runs the
# command, closes the channel on every path. Returns the exit status.
proc ::spiflash::Run {opts} {
    set command [dict get $opts command]
    set file [lindex [dict get $opts files] 0]
    set data {}
    if {$command in {write verify}} {
	set data [ReadInputFile $file]
    } elseif {$command eq "read"} {
	CheckOutputFile $file
    }
    set s [Open {*}[dict get $opts open]]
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

# RunId -- the id command: prints the JEDEC id, maker, part and size.
proc ::spiflash::RunId {s opts file data} {
    set info [Identify $s]
    set id [dict get $info jedec]
    if {$id in {000000 ffffff}} {
	Size $s
    }
    set size [dict get $info size]
    puts "JEDEC id: [SpacedId $id]"
    puts "maker:    [dict get $info maker]"
    puts "part:     [dict get $info part]"
    puts "size:     [expr {$size ? "[HumanBytes $size] ($size bytes)" : "unknown"}]"
    return 0
}

# OffsetAndLength -- takes the parsed command line and the flash size;
# returns {offset length}, the length defaulting to the rest of the flash.
proc ::spiflash::OffsetAndLength {opts size} {
    set offset [expr {[dict exists $opts offset] ? [dict get $opts offset] : 0}]
    if {[dict exists $opts length]} {
	set length [dict get $opts length]
    } else {
	set length [expr {max(0, $size - $offset)}]
    }
    list $offset $length
}

# RunRead -- the read command: dumps the range to the file.
proc ::spiflash::RunRead {s opts file data} {
    lassign [OffsetAndLength $opts [Size $s]] offset length
    CheckRange $s $offset $length
    if {$length == 0} {
	Fail RANGE "nothing to read at [Hex $offset]"
    }
    set start [clock microseconds]
    set bytes [Read $s $offset $length -progress ::spiflash::Meter]
    set micros [expr {[clock microseconds] - $start}]
    MeterEnd
    WriteOutputFile $file $bytes
    puts [format "read %d bytes (%s) at %s into %s in %.2f s: %s" $length \
	    [HumanBytes $length] [Hex $offset] $file [expr {$micros / 1e6}] \
	    [Rate $length $micros]]
    return 0
}

# RunWrite -- the write command: erases what is needed, programs the file
# at the offset and verifies it.
proc ::spiflash::RunWrite {s opts file data} {
    set offset [expr {[dict exists $opts offset] ? [dict get $opts offset] : 0}]
    CheckRange $s $offset [string length $data]
    set start [clock microseconds]
    set result [Write $s $offset $data -progress ::spiflash::Meter]
    set micros [expr {[clock microseconds] - $start}]
    MeterEnd
    set length [dict get $result bytes]
    puts [format "wrote %d bytes (%s) at %s from %s in %.2f s: %s; erased %s, programmed %s, verified" \
	    $length [HumanBytes $length] [Hex $offset] $file [expr {$micros / 1e6}] \
	    [Rate $length $micros] [HumanBytes [dict get $result erased]] \
	    [HumanBytes [dict get $result programmed]]]
    return 0
}

# RunErase -- the erase command: erases the sectors covering the range, or
# the whole chip.
proc ::spiflash::RunErase {s opts file data} {
    set size [Size $s]
    set start [clock microseconds]
    if {![dict exists $opts offset] && ![dict exists $opts length]} {
	lassign [Erase $s -progress ::spiflash::Meter] first length
    } else {
	lassign [OffsetAndLength $opts $size] offset length
	CheckRange $s $offset $length
	if {$length == 0} {
	    Fail RANGE "nothing to erase at [Hex $offset]"
	}
	lassign [Erase $s $offset $length -progress ::spiflash::Meter] first length
    }
    set micros [expr {[clock microseconds] - $start}]
    MeterEnd
    puts [format "erased %s-%s (%s) in %.2f s: %s" [Hex $first] \
	    [Hex [expr {$first + $length - 1}]] [HumanBytes $length] \
	    [expr {$micros / 1e6}] [Rate $length $micros]]
    return 0
}

# RunVerify -- the verify command: compares the flash with the file.
proc ::spiflash::RunVerify {s opts file data} {
    set offset [expr {[dict exists $opts offset] ? [dict get $opts offset] : 0}]
    CheckRange $s $offset [string length $data]
    set start [clock microseconds]
    set address [Verify $s $offset $data -progress ::spiflash::Meter]
    set micros [expr {[clock microseconds] - $start}]
    MeterEnd
    if {$address >= 0} {
	FailVerify $s $address $data $offset
    }
    set length [string length $data]
    puts [format "verified %d bytes (%s) at %s against %s in %.2f s: %s" $length \
	    [HumanBytes $length] [Hex $offset] $file [expr {$micros / 1e6}] \
	    [Rate $length $micros]]
    return 0
}

# Main -- takes the argument list; runs the program and returns its exit
# status. Every failure becomes one line "spiflash: ..." on stderr and the
# status 1; SPIFLASH_DEBUG=1 in the environment adds the Tcl error details
# of faults that are not the user's.
proc ::spiflash::Main {argv} {
    try {
	set opts [ParseCommandLine $argv]
	if {[dict get $opts command] eq "help"} {
	    puts [Usage]
	    return 0
	}
	if {[catch {package require velkorin 1.0} message]} {
	    if {[string match "can't find package*" $message]} {
		append message " (put the folder that holds its pkgIndex.tcl on TCLLIBPATH, or install it)"
	    }
	    Fail NOPACKAGE "cannot load the velkorin package: $message"
	}
	return [Run $opts]
    } trap {SPIFLASH} {message} {
	MainError $message
    } trap {VELKORIN} {message options} {
	MainError "device error: $message ([lindex [dict get $options -errorcode] 1])"
    } on error {message options} {
	MainError $message
	if {[info exists ::env(SPIFLASH_DEBUG)] && $::env(SPIFLASH_DEBUG)} {
	    puts stderr [dict get $options -errorinfo]
	}
    }
    return 1
}

# MainError -- takes a message; ends any progress line and prints the
# message as one line on stderr.
proc ::spiflash::MainError {message} {
    MeterEnd
    puts stderr "spiflash: [lindex [split $message \n] 0]"
}

if {[info exists ::argv0] && [info script] ne ""
	&& [file normalize [info script]] eq [file normalize $::argv0]} {
    exit [::spiflash::Main $::argv]
}

package require velkorin 1.0
package provide velkorin::spiflash $::spiflash::version

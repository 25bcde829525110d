# SPDX-License-Identifier: BSD-2-Clause
# util.tcl --
#
#	The namespace of the flash programmer and what every module shares:
#	user errors, the reading of numbers, ranges and options as users type
#	them, and the formatting of addresses, ranges, sizes and rates.

package require Tcl 8.6

namespace eval ::velkorin::spiflash {
    variable version 2.0

    # The largest address or length the tool accepts: 4 GiB, the 32-bit
    # address space of the largest 25-series parts.
    variable maxAddress 0x100000000

    # The most bytes the tool holds in memory at once (a read, a file): a
    # Tcl value holds at most 2 GiB, and Tcl ends the process rather than
    # make a larger one or fail an allocation. A 32-bit process has a few
    # GiB of address space in all, and a value growing by appends needs
    # room for twice its size: 512 MiB there.
    variable maxData [expr {$::tcl_platform(pointerSize) >= 8 ? 0x7fff0000 : 0x20000000}]
}

# Fail -- raises an error meant for the user. Takes a detail word and the
# message; the errorCode is {SPIFLASH detail message}.
proc ::velkorin::spiflash::Fail {detail message} {
    return -code error -errorcode [list SPIFLASH $detail $message] $message
}

# Quote -- takes a value as the user gave it; returns it in double quotes,
# cut to 60 characters so that a huge value never floods a message.
proc ::velkorin::spiflash::Quote {value} {
    if {[string length $value] > 60} {
	set value "[string range $value 0 56]..."
    }
    return "\"$value\""
}

# Hex -- takes an address; returns it as 0x and six hex digits (eight for
# addresses past 16 MiB).
proc ::velkorin::spiflash::Hex {address} {
    if {$address >= 0x1000000} {
	return [format 0x%08x $address]
    }
    format 0x%06x $address
}

# Range -- takes an offset and a length; returns the range in the one
# notation of every message: first-last address and the size, as in
# "0x001000-0x002fff (8 KiB)"; an empty range is "0x001000 (0 B)".
proc ::velkorin::spiflash::Range {offset length} {
    if {$length <= 0} {
	return "[Hex $offset] (0 B)"
    }
    return "[Hex $offset]-[Hex [expr {$offset + $length - 1}]] ([HumanBytes $length])"
}

# HumanBytes -- takes a byte count; returns it in B, KiB, MiB or GiB.
proc ::velkorin::spiflash::HumanBytes {n} {
    if {$n < 1024} {
	return "$n B"
    }
    foreach {unit div} {GiB 1073741824 MiB 1048576 KiB 1024} {
	if {$n >= $div} {
	    if {$n % $div == 0} {
		return "[expr {$n / $div}] $unit"
	    }
	    return [format "%.1f %s" [expr {double($n) / $div}] $unit]
	}
    }
}

# Seconds -- takes microseconds; returns them as seconds with one or two
# decimals.
proc ::velkorin::spiflash::Seconds {micros} {
    set s [expr {$micros / 1e6}]
    if {$s < 10} {
	return [format "%.2f s" $s]
    }
    format "%.1f s" $s
}

# Rate -- takes a byte count and a time in microseconds; returns the
# throughput as text.
proc ::velkorin::spiflash::Rate {bytes micros} {
    if {$micros <= 0} {
	set micros 1
    }
    set perSecond [expr {$bytes * 1e6 / $micros}]
    if {$perSecond >= 1048576} {
	return [format "%.2f MiB/s" [expr {$perSecond / 1048576}]]
    }
    if {$perSecond < 1024} {
	return [format "%.0f B/s" $perSecond]
    }
    return [format "%.1f KiB/s" [expr {$perSecond / 1024}]]
}

# Slice -- takes a byte string, a start and a length; returns those bytes
# as a byte array (no character conversion on the way).
proc ::velkorin::spiflash::Slice {data start length} {
    binary scan $data @${start}a$length piece
    return $piece
}

# Fill -- takes a length and a byte value; returns a byte array of that many
# copies of the byte. Fills of up to 64 KiB are kept: planning compares
# every erase unit and page with one.
proc ::velkorin::spiflash::Fill {length byte} {
    variable fills
    set key $length,$byte
    if {[info exists fills($key)]} {
	return $fills($key)
    }
    set bytes [binary format a$length [string repeat [binary format c $byte] $length]]
    if {$length <= 65536} {
	set fills($key) $bytes
    }
    return $bytes
}

# ParseCount -- takes the name the value goes by in messages (an option
# such as -offset, or an argument name such as offset) and the value as
# given; returns it as a byte count. Accepts decimal, 0x hexadecimal and a
# k or M suffix (KiB, MiB). Fails with a SPIFLASH BADVALUE error that
# quotes the value as typed: not a number, negative, or beyond 4 GiB.
proc ::velkorin::spiflash::ParseCount {name value} {
    variable maxAddress
    set what "bad $name value [Quote $value]"
    if {[regexp {^-} $value]} {
	Fail BADVALUE "$what: should not be negative"
    }
    if {[regexp {^0[xX]([0-9a-fA-F]+)([kKmM]?)$} $value -> digits suffix]} {
	set digits [string trimleft $digits 0]
	set digits [expr {$digits eq "" ? 0 : $digits}]
	set number [expr {[string length $digits] > 10 ? $maxAddress * 2 : "0x$digits" + 0}]
    } elseif {[regexp {^0*([0-9]*)([kKmM]?)$} $value -> digits suffix] && $value ne ""
	    && [regexp {[0-9]} $value]} {
	set digits [expr {$digits eq "" ? 0 : $digits}]
	set number [expr {[string length $digits] > 12 ? $maxAddress * 2 : $digits}]
    } else {
	Fail BADVALUE "$what: should be a byte count such as 4096, 0x1000, 4k or 1M"
    }
    switch -- [string tolower $suffix] {
	k {set number [expr {$number * 1024}]}
	m {set number [expr {$number * 1048576}]}
    }
    if {$number > $maxAddress} {
	Fail BADVALUE "$what: too large (at most 4 GiB, the end of a 32-bit address space)"
    }
    return $number
}

# ParseSize -- takes the value of -size; returns the part's size in bytes.
# Fails unless it is a byte count above zero and a whole number of 4 KiB
# sectors (what every part is: a size that is not would leave its last
# sector with no erase that fits).
proc ::velkorin::spiflash::ParseSize {value} {
    set size [ParseCount -size $value]
    if {$size == 0 || $size % 4096 != 0} {
	Fail BADVALUE "bad -size value [Quote $value]: should be the part's size, a multiple of 4 KiB such as 8M"
    }
    return $size
}

# ParseClock -- takes a value; returns the SPI clock in Hz. Accepts an
# integer or decimal with an optional k or M suffix (kHz, MHz). Fails unless
# it lies between 100 Hz and 30 MHz (the engine's clock divisor range).
proc ::velkorin::spiflash::ParseClock {value} {
    if {![regexp {^([0-9]{1,12}(?:\.[0-9]{1,6})?)([kKmM]?)(?:Hz)?$} $value -> number suffix]} {
	Fail BADVALUE "bad -clock value [Quote $value]: should be a frequency in Hz such as 10000000 or 10M"
    }
    set scale [dict get {{} 1 k 1000 m 1000000} [string tolower $suffix]]
    # Leading zeros go: expr would read 010 as octal and refuse 08.
    regsub {^0+(?=[0-9])} $number {} number
    set hz [expr {round($number * $scale)}]
    if {$hz < 100 || $hz > 30000000} {
	Fail BADVALUE "bad -clock value [Quote $value]: should be between 100 Hz and 30 MHz"
    }
    return $hz
}

# ParseMode -- takes a value; returns the SPI mode 0 to 3 or fails.
proc ::velkorin::spiflash::ParseMode {value} {
    if {$value ni {0 1 2 3}} {
	Fail BADVALUE "bad -mode value [Quote $value]: should be 0, 1, 2 or 3"
    }
    return $value
}

# ParseCs -- takes a value; returns the chip-select line DBUS3 to DBUS7
# (upper case) or fails.
proc ::velkorin::spiflash::ParseCs {value} {
    set line [string toupper $value]
    if {$line ni {DBUS3 DBUS4 DBUS5 DBUS6 DBUS7}} {
	Fail BADVALUE "bad -cs value [Quote $value]: should be one of DBUS3, DBUS4, DBUS5, DBUS6, DBUS7"
    }
    return $line
}

# ParseChannel -- takes a value; returns it as a channel index or fails. A
# number of more than four digits is refused as typed, never wrapped.
proc ::velkorin::spiflash::ParseChannel {value} {
    if {![regexp {^[0-9]+$} $value]} {
	Fail BADVALUE "bad -channel value [Quote $value]: should be a channel number such as 0"
    }
    if {[string length [string trimleft $value 0]] > 4} {
	Fail BADVALUE "bad -channel value [Quote $value]: no such channel (channel numbers are small, from 0)"
    }
    scan $value %d index
    return $index
}

# ParseChannels -- takes a value: one channel number or a list of them
# (separated by commas or spaces); returns the list of distinct indices.
proc ::velkorin::spiflash::ParseChannels {value} {
    set words [split [string map {, " "} $value]]
    set words [lsearch -all -inline -not -exact $words ""]
    if {![llength $words]} {
	Fail BADVALUE "bad -channel value [Quote $value]: should be a channel number such as 0, or a list such as 0,1"
    }
    set channels {}
    foreach word $words {
	set index [ParseChannel $word]
	if {$index in $channels} {
	    Fail BADVALUE "bad -channel value [Quote $value]: channel $index is listed twice"
	}
	lappend channels $index
    }
    return $channels
}

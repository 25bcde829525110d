# SPDX-License-Identifier: BSD-2-Clause
# sfdp.tcl --
#
#	Reading a part's Serial Flash Discoverable Parameters (JESD216 to
#	JESD216F): the signature, the parameter headers, the basic flash
#	parameter table (density, erase commands, page size, 32-bit
#	addressing) and, where the part has them, the 4-byte address
#	instruction table and a sector map without detection commands. Other
#	tables (vendor tables, later JEDEC tables) are skipped. Fields that a
#	part leaves unused are all ones and count as absent. A malformed table
#	is an error that names the part; nothing is guessed. So is a table
#	that contradicts itself: the erase commands it gives must fit the
#	part as it describes it (see SfdpBasic, Sfdp4Byte, SfdpSectorMap and
#	SfdpUniform), since the tool plans every erase and program from them
#	and a wrong plan loses data outside the range it was asked to write.

namespace eval ::velkorin::spiflash {
    # Parameter table ids (MSB << 8 | LSB).
    variable sfdpBasic 0xFF00
    variable sfdp4Byte 0xFF84
    variable sfdpSectorMap 0xFF81

    # Bytes read from the SFDP space at most: the header, the parameter
    # headers and every table they point at must lie in this window.
    variable sfdpWindow 4096
}

# SfdpFail -- takes the part's description and a reason; raises the
# SPIFLASH SFDP error.
proc ::velkorin::spiflash::SfdpFail {who reason} {
    Fail SFDP "malformed SFDP table of $who: $reason"
}

# SfdpDword -- takes the SFDP bytes and a byte offset; returns the
# little-endian 32-bit word there.
proc ::velkorin::spiflash::SfdpDword {data offset} {
    binary scan $data @${offset}iu word
    return $word
}

# SfdpHeaders -- takes the SFDP bytes (at least the first 8) and the
# part's description; checks the signature and revision and returns the
# number of parameter headers and the number of bytes they end at.
proc ::velkorin::spiflash::SfdpHeaders {data who} {
    if {[string length $data] < 8 || [string range $data 0 3] ne "SFDP"} {
	binary scan [Slice $data 0 4] H* got
	SfdpFail $who "bad signature 0x$got (should be \"SFDP\")"
    }
    binary scan $data @4cucucu minor major count
    if {$major != 1} {
	SfdpFail $who "unknown major revision $major.$minor"
    }
    set headers [expr {$count + 1}]
    list $headers [expr {8 + 8 * $headers}]
}

# SfdpExtent -- takes the SFDP bytes up to the end of the parameter headers
# and the part's description; returns the number of bytes that hold the
# headers and every table they point at (so that a reader knows how much to
# fetch).
proc ::velkorin::spiflash::SfdpExtent {data who} {
    lassign [SfdpHeaders $data $who] headers end
    set extent $end
    for {set i 0} {$i < $headers} {incr i} {
	binary scan $data @[expr {8 + 8 * $i + 3}]cu length
	set pointer [expr {[SfdpDword $data [expr {8 + 8 * $i + 4}]] & 0xFFFFFF}]
	set extent [expr {max($extent, $pointer + 4 * $length)}]
    }
    return $extent
}

# ParseSfdp -- takes the SFDP bytes (from address 0) and the part's
# description for messages; returns a dict: revision (major.minor), tables
# (ids of the parameter tables found, as 0xMMLL), size, page, erase
# {size opcode ...}, addr (3, 3or4 or 4: what the part accepts), enter4
# (enter method: b7, we-b7 or an empty string), opcodes4 (1 when it has the
# 4-byte instruction set), op4 (3-byte erase opcode -> 4-byte one, from the
# 4-byte table), read4 and program4 (1 when that table lists them) and
# regions ({start size erase-list} of a sector map, or empty); besides,
# for the checks, erasetypes (see SfdpBasic) and word1erase (the 4 KiB
# erase opcode of word 1 of the basic table, or empty). A table that
# contradicts itself fails here, before any erase or program is planned.
proc ::velkorin::spiflash::ParseSfdp {data who} {
    variable sfdpBasic
    variable sfdp4Byte
    variable sfdpSectorMap
    lassign [SfdpHeaders $data $who] headers end
    if {$end > [string length $data]} {
	SfdpFail $who "its $headers parameter headers run past the end of the table ([string length $data] bytes)"
    }
    binary scan $data @4cucu minor major
    set result [dict create revision $major.$minor tables {}]
    set found [dict create]
    for {set i 0} {$i < $headers} {incr i} {
	set at [expr {8 + 8 * $i}]
	binary scan $data @${at}cucucucu idLow tableMinor tableMajor length
	binary scan $data @[expr {$at + 7}]cu idHigh
	set id [format 0x%04X [expr {$idHigh << 8 | $idLow}]]
	set pointer [expr {[SfdpDword $data [expr {$at + 4}]] & 0xFFFFFF}]
	set name "parameter header [expr {$i + 1}] (table $id)"
	if {$length == 0} {
	    SfdpFail $who "$name gives a length of zero"
	}
	if {$pointer < $end} {
	    SfdpFail $who "$name points at [Hex $pointer], inside the parameter headers"
	}
	if {$pointer + 4 * $length > [string length $data]} {
	    SfdpFail $who "$name points outside the table ([Hex $pointer] + [expr {4 * $length}] bytes, the table holds [string length $data])"
	}
	dict lappend result tables $id
	# Of several tables with one id, the latest revision wins.
	set revision [expr {$tableMajor * 256 + $tableMinor}]
	if {![dict exists $found $id] || [lindex [dict get $found $id] 0] < $revision} {
	    dict set found $id [list $revision $pointer $length]
	}
    }
    if {![dict exists $found $sfdpBasic]} {
	SfdpFail $who "it has no basic flash parameter table"
    }
    lassign [dict get $found $sfdpBasic] - pointer length
    set result [dict merge $result [SfdpBasic $data $pointer $length $who]]
    if {[dict exists $found $sfdp4Byte]} {
	lassign [dict get $found $sfdp4Byte] - pointer length
	set result [dict merge $result [Sfdp4Byte $data $pointer $length [dict get $result erasetypes] $who]]
    }
    if {[dict exists $found $sfdpSectorMap]} {
	lassign [dict get $found $sfdpSectorMap] - pointer length
	dict set result regions [SfdpSectorMap $data $pointer $length \
		[dict get $result erasetypes] [dict get $result size] $who]
    }
    if {![llength [dict get $result regions]]} {
	SfdpUniform $result $who
    }
    return $result
}

# SfdpBasic -- takes the SFDP bytes, the basic table's pointer and length
# in words and the part's description; returns the dict of what it says
# (see ParseSfdp), plus erasetypes: the list of the four erase types as
# {size opcode} (an empty element for an unused type).
proc ::velkorin::spiflash::SfdpBasic {data pointer length who} {
    if {$length < 9} {
	SfdpFail $who "its basic flash parameter table has $length words, fewer than the 9 of every revision"
    }
    set words {}
    for {set i 0} {$i < $length} {incr i} {
	lappend words [SfdpDword $data [expr {$pointer + 4 * $i}]]
    }
    # Word 2: the density in bits, or 2^N bits with the top bit set.
    set density [lindex $words 1]
    if {$density == 0xFFFFFFFF || $density == 0} {
	SfdpFail $who "its basic flash parameter table gives no density"
    }
    if {$density & 0x80000000} {
	set n [expr {$density & 0x7FFFFFFF}]
	if {$n < 3 || $n > 35} {
	    SfdpFail $who "its density of 2^$n bits is out of range"
	}
	set size [expr {1 << ($n - 3)}]
    } else {
	set size [expr {($density + 1) / 8}]
    }
    # Word 1: the 4 KiB erase opcode and the address bytes it accepts.
    set word1 [lindex $words 0]
    set addr [dict get {0 3 1 3or4 2 4 3 3} [expr {($word1 >> 17) & 3}]]
    # Words 8 and 9: the four erase types, a size of 2^N bytes (N 0:
    # unused) and an opcode each.
    set types {}
    foreach word [lrange $words 7 8] {
	foreach shift {0 16} {
	    set n [expr {($word >> $shift) & 0xFF}]
	    set opcode [expr {($word >> ($shift + 8)) & 0xFF}]
	    if {$n == 0 || $n == 0xFF || $n > 31} {
		lappend types {}
	    } else {
		lappend types [list [expr {1 << $n}] [format 0x%02X $opcode]]
	    }
	}
    }
    set erase {}
    foreach type [lsort -integer -index 0 [lsearch -all -inline -not -exact $types {}]] {
	lassign $type bytes opcode
	if {![dict exists $erase $bytes]} {
	    dict set erase $bytes $opcode
	}
    }
    if {![dict size $erase] && ($word1 & 3) == 1} {
	set erase [list 4096 [format 0x%02X [expr {($word1 >> 8) & 0xFF}]]]
    }
    if {![dict size $erase]} {
	SfdpFail $who "its basic flash parameter table names no erase command"
    }
    set word1erase {}
    if {($word1 & 3) == 1 && (($word1 >> 8) & 0xFF) != 0xFF} {
	set word1erase [format 0x%02X [expr {($word1 >> 8) & 0xFF}]]
    }
    # Word 11 (revision A on): the page size, 2^N bytes in bits 7:4.
    set page 256
    if {$length >= 11 && [lindex $words 10] != 0xFFFFFFFF} {
	set page [expr {1 << (([lindex $words 10] >> 4) & 0xF)}]
    }
    # A page is programmed inside one erase unit: the smallest erase
    # must hold whole pages.
    lassign $erase smallest opcode
    if {$page > $smallest} {
	SfdpFail $who "its page of [HumanBytes $page] is larger than its smallest erase unit, [HumanBytes $smallest] (opcode $opcode)"
    }
    # Word 16 (revision A on): how to enter 32-bit addressing.
    set enter4 {}
    set opcodes4 0
    if {$length >= 16 && [lindex $words 15] != 0xFFFFFFFF} {
	set methods [expr {[lindex $words 15] >> 24}]
	if {$methods & 0x20} {
	    set opcodes4 1
	}
	if {$methods & 0x01} {
	    set enter4 b7
	} elseif {$methods & 0x02} {
	    set enter4 we-b7
	}
    }
    dict create size $size page $page erase $erase erasetypes $types word1erase $word1erase \
	addr $addr enter4 $enter4 opcodes4 $opcodes4 op4 {} read4 0 program4 0 regions {}
}

# Sfdp4Byte -- takes the SFDP bytes, the 4-byte address instruction
# table's pointer and length in words, the basic table's erase types and
# the part's description; returns read4, program4 and op4 (3-byte erase
# opcode -> 4-byte opcode for the types it supports). A 4-byte erase
# opcode is bound to its 3-byte opcode, not to a size: 0x20, 0x52 and 0xD8
# have the twins 0x21, 0x5C and 0xDC and no other; an opcode outside that
# set may have a 4-byte opcode of its own, but not one of those six or one
# the basic table uses as a 3-byte erase, and no two opcodes share one.
proc ::velkorin::spiflash::Sfdp4Byte {data pointer length types who} {
    variable erase4
    set word1 [SfdpDword $data $pointer]
    set result [dict create read4 0 program4 0 op4 {}]
    if {$word1 == 0xFFFFFFFF} {
	return $result
    }
    dict set result read4 [expr {($word1 & 0x01) != 0}]
    dict set result program4 [expr {($word1 & 0x40) != 0}]
    if {$length < 2} {
	return $result
    }
    set word2 [SfdpDword $data [expr {$pointer + 4}]]
    set twinOf [lreverse $erase4]
    set opcodes3 [lmap type $types {lindex $type 1}]
    # Of the entries so far: 3-byte opcode -> {4-byte opcode, erase type}
    # and 4-byte opcode -> {3-byte opcode, erase type}.
    set given [dict create]
    set owners [dict create]
    for {set t 0} {$t < 4} {incr t} {
	set type [lindex $types $t]
	if {$type eq {} || !($word1 & (1 << (9 + $t)))} {
	    continue
	}
	set opcode [format 0x%02X [expr {($word2 >> (8 * $t)) & 0xFF}]]
	if {$opcode eq "0xFF"} {
	    continue
	}
	lassign $type bytes opcode3
	set name "its 4-byte instruction table gives erase type [expr {$t + 1}] ([HumanBytes $bytes], opcode $opcode3) the 4-byte opcode $opcode"
	if {[dict exists $erase4 $opcode3]} {
	    if {$opcode ne [dict get $erase4 $opcode3]} {
		SfdpFail $who "$name; the 4-byte twin of $opcode3 is [dict get $erase4 $opcode3]"
	    }
	} elseif {[dict exists $twinOf $opcode]} {
	    SfdpFail $who "$name, which is the 4-byte twin of [dict get $twinOf $opcode]"
	} elseif {[dict exists $erase4 $opcode] || $opcode in $opcodes3} {
	    SfdpFail $who "$name, which is a 3-byte erase opcode"
	}
	if {[dict exists $given $opcode3] && [lindex [dict get $given $opcode3] 0] ne $opcode} {
	    lassign [dict get $given $opcode3] other otherType
	    SfdpFail $who "$name, but $other to erase type $otherType of the same opcode"
	}
	if {[dict exists $owners $opcode] && [lindex [dict get $owners $opcode] 0] ne $opcode3} {
	    lassign [dict get $owners $opcode] other otherType
	    SfdpFail $who "$name, the one it gives erase type $otherType (opcode $other)"
	}
	dict set given $opcode3 [list $opcode [expr {$t + 1}]]
	dict set owners $opcode [list $opcode3 [expr {$t + 1}]]
	dict set result op4 $opcode3 $opcode
    }
    return $result
}

# SfdpSectorMap -- takes the SFDP bytes, the sector map table's pointer and
# length in words, the erase types, the part's size and description;
# returns the regions of a map that needs no detection command, as
# {start size erase} with erase {size opcode ...}, or an empty list for a
# map that depends on the part's configuration (then erase is uniform).
# The regions must tile the part; each must have an erase type of the
# basic table, start and end on a boundary of every erase it lists and
# give each of its opcodes one size (one opcode may erase different sizes
# in different regions).
proc ::velkorin::spiflash::SfdpSectorMap {data pointer length types size who} {
    set header [SfdpDword $data $pointer]
    if {!($header & 0x02)} {
	# Detection commands first: the map depends on the configuration.
	return {}
    }
    set count [expr {(($header >> 16) & 0xFF) + 1}]
    if {$count + 1 > $length} {
	SfdpFail $who "its sector map lists $count regions in a table of $length words"
    }
    set regions {}
    set start 0
    for {set r 0} {$r < $count} {incr r} {
	set word [SfdpDword $data [expr {$pointer + 4 * ($r + 1)}]]
	set bytes [expr {((($word >> 8) & 0xFFFFFF) + 1) * 256}]
	set name "its sector map region [expr {$r + 1}] at [Range $start $bytes]"
	if {$start + $bytes > $size} {
	    SfdpFail $who "$name runs past the end of the [HumanBytes $size] part"
	}
	set erase {}
	set sources {}
	set unused {}
	for {set t 0} {$t < 4} {incr t} {
	    if {!($word & (1 << $t))} {
		continue
	    }
	    set type [lindex $types $t]
	    if {$type eq {}} {
		lappend unused [expr {$t + 1}]
		continue
	    }
	    lassign $type unit opcode
	    if {$start % $unit} {
		SfdpFail $who "$name starts inside a [HumanBytes $unit] erase unit (erase type [expr {$t + 1}], opcode $opcode)"
	    }
	    if {$bytes % $unit} {
		SfdpFail $who "$name is not a whole number of [HumanBytes $unit] erase units (erase type [expr {$t + 1}], opcode $opcode)"
	    }
	    lappend erase {*}$type
	    lappend sources [list "erase type [expr {$t + 1}]" {*}$type]
	}
	if {![llength $erase]} {
	    if {[llength $unused]} {
		set noun [expr {[llength $unused] > 1 ? "types" : "type"}]
		SfdpFail $who "$name lists only erase $noun [join $unused " and "], which the basic table leaves unused"
	    }
	    SfdpFail $who "$name lists no erase type"
	}
	SfdpOneSize $sources $who "$name uses" ""
	set erase [lsort -integer -stride 2 -index 0 $erase]
	lappend regions [list $start $bytes $erase]
	incr start $bytes
    }
    if {$start != $size} {
	SfdpFail $who "its sector map covers [HumanBytes $start] of a [HumanBytes $size] part"
    }
    return $regions
}

# SfdpUniform -- takes a parsed table without sector map regions and the
# part's description; checks that its erase commands can serve the whole
# part alike: the part is a whole number of units of every erase size, and
# no opcode erases two sizes (the erase types and the 4 KiB erase of word 1
# alike), since nothing says where each would apply.
proc ::velkorin::spiflash::SfdpUniform {table who} {
    set size [dict get $table size]
    foreach {unit opcode} [dict get $table erase] {
	if {$size % $unit} {
	    SfdpFail $who "its size of [HumanBytes $size] is not a whole number of [HumanBytes $unit] erase units (opcode $opcode)"
	}
    }
    set sources {}
    set t 0
    foreach type [dict get $table erasetypes] {
	incr t
	if {$type ne {}} {
	    lappend sources [list "erase type $t" {*}$type]
	}
    }
    if {[dict get $table word1erase] ne {}} {
	lappend sources [list "word 1" 4096 [dict get $table word1erase]]
    }
    SfdpOneSize $sources $who "it uses" ", with no fixed sector map to say where each applies"
}

# SfdpOneSize -- takes a list of erase commands as {source size opcode},
# the part's description and the beginning and end of the reason; fails
# when one opcode comes with two sizes.
proc ::velkorin::spiflash::SfdpOneSize {sources who prefix suffix} {
    set seen [dict create]
    foreach source $sources {
	lassign $source name unit opcode
	if {[dict exists $seen $opcode] && [lindex [dict get $seen $opcode] 1] != $unit} {
	    lassign [dict get $seen $opcode] first firstUnit
	    SfdpFail $who "$prefix opcode $opcode for [HumanBytes $firstUnit] ($first) and for [HumanBytes $unit] ($name)$suffix"
	}
	dict set seen $opcode [list $name $unit]
    }
}

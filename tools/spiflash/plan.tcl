# SPDX-License-Identifier: BSD-2-Clause
# plan.tcl --
#
#	Planning, without any device traffic: which erase units a range
#	touches, which of them must be erased or programmed to make the flash
#	hold new data, which erase commands cover a set of units with the
#	fewest commands, and which pages need programming. A part's erase
#	units are uniform (its smallest erase command) unless a sector map
#	gives regions with erase commands of their own.

# Regions -- takes a part's geometry; returns its regions as a list of
# {start size erase}, erase being {size opcode ...} in ascending size.
proc ::velkorin::spiflash::Regions {part} {
    if {[dict exists $part regions] && [llength [dict get $part regions]]} {
	return [dict get $part regions]
    }
    list [list 0 [dict get $part size] [dict get $part erase]]
}

# RegionAt -- takes a geometry and an address inside the part; returns
# the region {start size erase} that holds it.
proc ::velkorin::spiflash::RegionAt {part address} {
    foreach region [Regions $part] {
	lassign $region start size
	if {$address >= $start && $address < $start + $size} {
	    return $region
	}
    }
    Fail RANGE "address [Hex $address] is beyond the end of the part"
}

# UnitAt -- takes a geometry and an address; returns {start size} of the
# smallest erasable unit that holds the address.
proc ::velkorin::spiflash::UnitAt {part address} {
    lassign [RegionAt $part $address] start - erase
    set unit [lindex $erase 0]
    list [expr {$start + ($address - $start) / $unit * $unit}] $unit
}

# Units -- takes a geometry, an offset and a length (> 0); returns the
# erase units that the range touches, as a list of {start size}.
proc ::velkorin::spiflash::Units {part offset length} {
    set units {}
    set end [expr {$offset + $length}]
    lassign [UnitAt $part $offset] a size
    while {$a < $end} {
	lappend units [list $a $size]
	incr a $size
	if {$a < [dict get $part size]} {
	    lassign [UnitAt $part $a] a size
	}
    }
    return $units
}

# UnitSpan -- takes a list of units (ascending, adjacent); returns
# {start end} of the span they cover.
proc ::velkorin::spiflash::UnitSpan {units} {
    lassign [lindex $units 0] start
    lassign [lindex $units end] last size
    list $start [expr {$last + $size}]
}

# PlanUnits -- takes the old and new contents of the span of some units,
# the span's start and the units; returns {units-to-erase units-to-program
# bytes-skipped}. A unit that already holds the new data is skipped; a
# blank one (all 0xFF) is programmed without an erase; any other is erased
# and programmed.
proc ::velkorin::spiflash::PlanUnits {old new start units} {
    set toErase {}
    set toProgram {}
    set skipped 0
    foreach unit $units {
	lassign $unit a size
	set was [Slice $old [expr {$a - $start}] $size]
	set becomes [Slice $new [expr {$a - $start}] $size]
	if {$was eq $becomes} {
	    incr skipped $size
	    continue
	}
	if {$was ne [Fill $size 0xFF]} {
	    lappend toErase $unit
	}
	lappend toProgram $unit
    }
    list $toErase $toProgram $skipped
}

# EraseCommands -- takes a geometry and the units to erase (ascending);
# returns the erase commands as a list of {address size opcode}: at each
# unit the largest erase of its region that is aligned there and covers
# only wanted units.
proc ::velkorin::spiflash::EraseCommands {part units} {
    set wanted [dict create]
    foreach unit $units {
	dict set wanted [lindex $unit 0] [lindex $unit 1]
    }
    set commands {}
    foreach unit $units {
	lassign $unit a
	if {![dict exists $wanted $a]} {
	    continue
	}
	lassign [RegionAt $part $a] start regionSize erase
	set best {}
	foreach {size opcode} $erase {
	    if {($a - $start) % $size == 0 && $a + $size <= $start + $regionSize
		    && [Covered $wanted $a $size]} {
		set best [list $a $size $opcode]
	    }
	}
	if {$best eq {}} {
	    Fail GEOMETRY "no erase size of the part fits at [Hex $a] inside its region [Range $start $regionSize]"
	}
	lappend commands $best
	for {set b $a} {$b < $a + [lindex $best 1]} {incr b $step} {
	    set step [dict get $wanted $b]
	    dict unset wanted $b
	}
    }
    return $commands
}

# Covered -- takes the dict of wanted units (start -> size), an address and
# a size; returns 1 when wanted units cover the range exactly.
proc ::velkorin::spiflash::Covered {wanted address size} {
    for {set b $address} {$b < $address + $size} {incr b [dict get $wanted $b]} {
	if {![dict exists $wanted $b]} {
	    return 0
	}
    }
    expr {$b == $address + $size}
}

# PagesToProgram -- takes the new contents of a span, its start, the units
# to program and the page size; returns the pages of those units that are
# not blank (a blank page needs no program after an erase), as a list of
# address and data pairs.
proc ::velkorin::spiflash::PagesToProgram {new start units page} {
    set blank [Fill $page 0xFF]
    set pages {}
    foreach unit $units {
	lassign $unit a size
	for {set p $a} {$p < $a + $size} {incr p $page} {
	    binary scan $new @[expr {$p - $start}]a$page data
	    if {$data ne $blank} {
		lappend pages $p $data
	    }
	}
    }
    return $pages
}

# FirstDifference -- takes two byte strings of equal length; returns the
# index of the first byte where they differ, or -1.
proc ::velkorin::spiflash::FirstDifference {a b} {
    if {$a eq $b} {
	return -1
    }
    set length [string length $b]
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

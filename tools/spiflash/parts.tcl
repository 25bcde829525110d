# SPDX-License-Identifier: BSD-2-Clause
# parts.tcl --
#
#	The part database: makers by JEDEC manufacturer code, and common
#	25-series parts by JEDEC id with what the tool must know to drive
#	them. A part that is not here is described by its SFDP table, or by
#	the capacity byte of its id.

namespace eval ::velkorin::spiflash {
    # JEDEC manufacturer codes of common makers of serial flash.
    variable makers {
	01 Spansion/Cypress   1f Adesto/Atmel   20 Micron/ST   37 AMIC
	5e Zbit   68 Boya   85 Puya   9d ISSI   a1 Fudan   bf SST/Microchip
	c2 Macronix   c8 GigaDevice   ef Winbond
    }

    # Known parts: JEDEC id -> {name size ?key value ...?}. Unless a part
    # says otherwise it has 256-byte pages, 4 KiB (0x20) and 64 KiB (0xD8)
    # erase, and (over 16 MiB) the 4-byte opcodes. Keys:
    #   erase   {size opcode ...}: the erase commands it has
    #   addr4   opcodes | enter: how it takes 32-bit addresses
    #   unlock  1: it has the global block-protection unlock (0x98)
    variable parts {
	ef4014 {W25Q80 1048576}     ef4015 {W25Q16 2097152}
	ef4016 {W25Q32 4194304}     ef4017 {W25Q64 8388608}
	ef4018 {W25Q128 16777216}   ef4019 {W25Q256 33554432}
	ef4020 {W25Q512 67108864}
	ef6016 {W25Q32DW 4194304}   ef6017 {W25Q64DW 8388608}
	ef7017 {W25Q64JV-M 8388608} ef7018 {W25Q128JV-M 16777216}
	c22014 {MX25L8005 1048576}  c22015 {MX25L1605 2097152}
	c22016 {MX25L3205 4194304}  c22017 {MX25L6405 8388608}
	c22018 {MX25L12805 16777216}
	c22019 {MX25L25635E 33554432 addr4 enter}
	c2201a {MX66L51235 67108864}
	20ba17 {N25Q064 8388608}    20ba18 {N25Q128 16777216}
	20ba19 {N25Q256 33554432}
	c84014 {GD25Q80 1048576}    c84015 {GD25Q16 2097152}
	c84016 {GD25Q32 4194304}    c84017 {GD25Q64 8388608}
	c84018 {GD25Q128 16777216}  c84019 {GD25Q256 33554432}
	9d6015 {IS25LP016 2097152}  9d6016 {IS25LP032 4194304}
	9d6017 {IS25LP064 8388608}  9d6018 {IS25LP128 16777216}
	9d6019 {IS25LP256 33554432}
	1f8501 {AT25SF081 1048576}  1f8601 {AT25SF161 2097152}
	856015 {P25Q16 2097152}     856016 {P25Q32 4194304}
	684015 {BY25Q16 2097152}    684016 {BY25Q32 4194304}
	bf2641 {SST26VF016B 2097152 erase {4096 0x20} unlock 1}
	bf2642 {SST26VF032B 4194304 erase {4096 0x20} unlock 1}
	bf2643 {SST26VF064B 8388608 erase {4096 0x20} unlock 1}
    }

    # Flash command bytes.
    variable op
    array set op {
	readId 0x9F  readSfdp 0x5A  read 0x03  read4 0x13  status 0x05
	writeStatus 0x01  writeEnable 0x06  writeDisable 0x04
	pageProgram 0x02  pageProgram4 0x12  chipErase 0xC7
	enter4 0xB7  exit4 0xE9  globalUnlock 0x98  releasePowerDown 0xAB
    }

    # The 4-byte erase opcodes of the common erase commands, for parts that
    # have the 4-byte opcode set but say no more.
    variable erase4 {0x20 0x21 0x52 0x5C 0xD8 0xDC}

    # Status register bits: busy, write enable latch, block protect (BP0 to
    # BP3; bit 5 is TB or BP3 depending on the maker).
    variable statusBusy 0x01
    variable statusWel 0x02
    variable statusProtect 0x3C
}

# MakerName -- takes a six-digit hex JEDEC id; returns the maker's name or
# "unknown".
proc ::velkorin::spiflash::MakerName {id} {
    variable makers
    set code [string range $id 0 1]
    if {[dict exists $makers $code]} {
	return [dict get $makers $code]
    }
    return unknown
}

# KnownPart -- takes a six-digit hex JEDEC id; returns the part's geometry
# dict (see Geometry) with source "table", or an empty string.
proc ::velkorin::spiflash::KnownPart {id} {
    variable parts
    if {![dict exists $parts $id]} {
	return {}
    }
    set extra [lassign [dict get $parts $id] name size]
    set part [Geometry $name $size table]
    foreach {key value} $extra {
	dict set part $key $value
    }
    if {[dict get $part size] > 0x1000000 && [dict get $part addr4] eq "none"} {
	dict set part addr4 opcodes
    }
    return $part
}

# CapacityFromId -- takes a six-digit hex JEDEC id; returns the size that
# its capacity byte encodes (2^n for 0x10-0x1F, 2^(n-6) for 0x20-0x22 as
# several makers count past 32 MiB), or 0 when it encodes none.
proc ::velkorin::spiflash::CapacityFromId {id} {
    scan [string range $id 4 5] %x cap
    if {$cap >= 0x10 && $cap <= 0x1F} {
	return [expr {1 << $cap}]
    }
    if {$cap >= 0x20 && $cap <= 0x22} {
	return [expr {1 << ($cap - 6)}]
    }
    return 0
}

# Geometry -- takes a part name, a size and where the description came
# from; returns the geometry dict of a plain part of that size: name, size,
# source, page (bytes), erase {size opcode ...} (ascending), addr4 (none,
# opcodes or enter), op4 (4-byte opcode per 3-byte one), unlock.
proc ::velkorin::spiflash::Geometry {name size source} {
    dict create name $name size $size source $source page 256 \
	erase {4096 0x20 65536 0xD8} addr4 none op4 {} unlock 0
}

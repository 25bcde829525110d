# SPDX-License-Identifier: BSD-2-Clause
# storm.tcl --
#
#	Shared parts of the seeded storms of hostile calls (hostilebatch.test,
#	hostileflash.test): the seed, random choices and hostile words. The
#	seed comes from VELKORIN_HOSTILE_SEED, else from the clock, and is
#	printed with the name of the storm, so that a failing storm can be
#	replayed exactly.

# stormSeed --
#	Takes the storm's name; seeds rand() and returns the seed.
proc stormSeed {name} {
    global env
    set seed [expr {[info exists env(VELKORIN_HOSTILE_SEED)] && $env(VELKORIN_HOSTILE_SEED) ne {}
                    ? $env(VELKORIN_HOSTILE_SEED) : [clock milliseconds] % 1000000007}]
    puts [outputChannel] "$name: seed $seed (replay with VELKORIN_HOSTILE_SEED=$seed)"
    expr {srand($seed)}
    return $seed
}

# pick --
#	Returns a random element of a list.
proc pick {list} {
    lindex $list [expr {int(rand() * [llength $list])}]
}

# chance --
#	Returns 1 with probability p.
proc chance {p} {
    expr {rand() < $p}
}

# randomBytes --
#	Returns a byte array of n random bytes.
proc randomBytes {n} {
    set codes {}
    for {set i 0} {$i < $n} {incr i} {
        lappend codes [expr {int(rand() * 256)}]
    }
    binary format c* $codes
}

# hostileNumber --
#	Returns a word that a command may read as a number: edge values of 8,
#	16, 32 and 64 bits, huge and negative numbers, other notations and
#	words that are no number at all.
proc hostileNumber {} {
    set fixed {0 1 -1 2 7 8 9 255 256 -256 65535 65536 65537 2147483647 -2147483648
               2147483648 -2147483649 4294967295 4294967296 9223372036854775807
               9223372036854775808 -9223372036854775809 0x10 0xFFFFFFFF 0o17 0b1011 017 " 5 "
               +3 -0 1.0 1e3 0.5 nan inf "" - + x 12abc 0x 1_000 "1 2" {{}} {[exit 3]} 4k 1M 1G 16M
               "\u0661\u0662" "\uff11" 99999999999999999999999999999999999999}
    if {[chance 0.2]} {
        return [expr {int(rand() * 4096) - 1024}]
    }
    if {[chance 0.05]} {
        return [string repeat [pick {9 1 0 f}] [expr {1 + int(rand() * 400)}]]
    }
    pick $fixed
}

# hostileText --
#	Returns a word of text of any kind: empty, binary with NUL bytes,
#	non-ASCII, list syntax, unbalanced braces, very long.
proc hostileText {} {
    switch -- [expr {int(rand() * 7)}] {
        0 {return {}}
        1 {return [randomBytes [expr {int(rand() * 12)}]]}
        2 {return [pick [list \x00 a\x00b \u00fc\u20ac\u4e2d \U0001F600 "a b" "\{" "\}" {a {b c}} {$x} {[x]} \\ "\n"]]}
        3 {return [string repeat [pick {a - 0 \xff}] [expr {1 + int(rand() * 3000)}]]}
        default {return [pick {a b t tag x data -timeout -all - -- 0 1 select read}]}
    }
}

# intValue --
#	Returns the value that Tcl_GetIntFromObj makes of a word, or {} when
#	it refuses it. It accepts every integer of magnitude below 2**32 and
#	keeps its low 32 bits, so -2147483649 reads as 2147483647.
proc intValue {word} {
    if {![string is wide -strict $word] || [catch {expr {wide($word)}} value] ||
            $value > 0xFFFFFFFF || $value < -0xFFFFFFFF} {
        return {}
    }
    expr {(($value & 0xFFFFFFFF) ^ 0x80000000) - 0x80000000}
}

# checkOutcome --
#	Takes a call and the outcome of catch; returns a problem description,
#	or {} when the outcome is acceptable: a result, or an error with a
#	non-empty message whose errorCode, when the package set it, is a list
#	of three words starting with VELKORIN and ending with the message.
proc checkOutcome {call code result options} {
    if {$code == 0} {
        return {}
    }
    set shown [string range $call 0 300]
    if {$code != 1} {
        return "return code $code from {$shown}"
    }
    if {$result eq {}} {
        return "empty error message from {$shown}"
    }
    set errorCode [dict get $options -errorcode]
    if {[lindex $errorCode 0] eq "VELKORIN" &&
            ([llength $errorCode] != 3 || [lindex $errorCode 2] ne $result)} {
        return "errorCode {$errorCode} with message {$result} from {$shown}"
    }
    return {}
}

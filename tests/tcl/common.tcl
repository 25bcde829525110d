# SPDX-License-Identifier: BSD-2-Clause
# common.tcl --
#
#	Shared set-up of the tcltest suites: loads tcltest, the package and
#	the stand-in driver's control package, and gives small fixtures for
#	opening channels and reading the driver trace. Sourced by every
#	*.test file.

package require tcltest 2.5
namespace import -force ::tcltest::*
tcltest::configure {*}$::argv

package require velkorin 1.0
package require d2xxsim

# The package library, as the package index loads it.
set ::velkorinLibrary [lindex [package ifneeded velkorin 1.0] 1]

# Handles opened by the fixtures; closed again by closeHandles.
set ::openHandles {}

# simReset --
#	Puts the emulator back to its start-up state, optionally with the
#	device list of a JSON text, and starts an empty trace.
proc simReset {{json {}}} {
    d2xxsim reset
    if {$json ne {}} {
        d2xxsim configure $json
    }
    d2xxsim trace clear
    d2xxsim trace start
}

# devices --
#	Returns the JSON text of a device list; each argument holds the
#	members of one device's JSON object, without the braces.
proc devices {args} {
    set objects [lmap members $args {string cat "{" $members "}"}]
    return "{\"devices\":\[[join $objects ,]\]}"
}

# openHandle --
#	Opens channel `index`, applies `config` with setChannelConfig when it
#	is not empty, and returns the new handle (remembered for cleanup).
proc openHandle {{config {}} {index 0}} {
    set handle [velkorin openChannel $index]
    lappend ::openHandles $handle
    if {[dict size $config] > 0} {
        velkorin setChannelConfig $handle $config
    }
    return $handle
}

# openInit --
#	Like openHandle, then initChannel; the trace is cleared afterwards so
#	that a test sees only its own traffic.
proc openInit {{config {}} {index 0}} {
    set handle [openHandle $config $index]
    velkorin initChannel $handle
    d2xxsim trace clear
    return $handle
}

# inFreshInterp --
#	Runs a script in a new interpreter that has just loaded the package,
#	so that its handles are numbered from velkorin0, and returns the
#	script's result. The interpreter is deleted afterwards; the emulator
#	reset of the test's cleanup closes what it left open.
proc inFreshInterp {script} {
    set child [interp create]
    try {
        $child eval {package require velkorin}
        $child eval $script
    } finally {
        interp delete $child
    }
}

# closeHandles --
#	Closes every handle the fixtures opened and that is still open.
proc closeHandles {} {
    foreach handle $::openHandles {
        catch {velkorin closeChannel $handle}
    }
    set ::openHandles {}
}

# cleanupSim --
#	Cleanup of every test that used the emulator: closes the fixtures'
#	handles, removes injected faults and resets the emulator.
proc cleanupSim {} {
    closeHandles
    d2xxsim clearfaults
    d2xxsim reset
}

# traceField --
#	Returns the value of `key` in one trace line, or {} when absent.
proc traceField {line key} {
    foreach field [lrange [split $line] 1 end] {
        if {[string match $key=* $field]} {
            return [string range $field [string length $key=] end]
        }
    }
    return {}
}

# wire --
#	Returns the hex data of every FT_Write in the trace since it was last
#	cleared, one element per write.
proc wire {} {
    set writes {}
    foreach line [d2xxsim trace get] {
        if {[lindex [split $line] 0] eq "FT_Write"} {
            lappend writes [traceField $line data]
        }
    }
    return $writes
}

# readsAsked --
#	Returns the length asked by every FT_Read in the trace, in order.
proc readsAsked {} {
    set wants {}
    foreach line [d2xxsim trace get] {
        if {[lindex [split $line] 0] eq "FT_Read"} {
            lappend wants [traceField $line want]
        }
    }
    return $wants
}

# driverCalls --
#	Runs a script in the caller's scope, ignoring its outcome, and returns
#	the number of driver calls it made.
proc driverCalls {script} {
    set before [d2xxsim calls]
    catch {uplevel 1 $script}
    expr {[d2xxsim calls] - $before}
}

# errorOf --
#	Runs a script in the caller's scope and returns {message errorCode} of
#	its error, or {} when it succeeded.
proc errorOf {script} {
    if {[catch {uplevel 1 $script} message options]} {
        return [list $message [dict get $options -errorcode]]
    }
    return {}
}

# hex / unhex --
#	Byte array to lower-case hex and back.
proc hex {bytes} {
    binary encode hex $bytes
}
proc unhex {text} {
    binary decode hex $text
}

# pinMap --
#	Returns a full pin map of a byte: "in"/"out" when `kind` is dir, 0/1
#	when it is value, keys "0" to "7" in order.
proc pinMap {kind byte} {
    set map {}
    for {set pin 0} {$pin < 8} {incr pin} {
        set bit [expr {($byte >> $pin) & 1}]
        if {$kind eq "dir"} {
            lappend map $pin [expr {$bit ? "out" : "in"}]
        } else {
            lappend map $pin $bit
        }
    }
    return $map
}

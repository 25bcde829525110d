#!/usr/bin/env tclsh
# SPDX-License-Identifier: BSD-2-Clause
# spiflash.tcl --
#
#	The flash programmer's command line (installed as velkorin-spiflash):
#	loads the package velkorin::spiflash from this folder, or from where
#	Tcl finds installed packages, and runs ::velkorin::spiflash::Main.
#	Run it with -help for the usage; the manual page is
#	velkorin-spiflash(1).

package require Tcl 8.6

set here [file dirname [file normalize [info script]]]
if {[file exists [file join $here pkgIndex.tcl]]} {
    set auto_path [linsert $auto_path 0 $here]
} else {
    foreach dir [glob -nocomplain -directory [file join [file dirname $here] lib tcltk] velkorin_spiflash*] {
	lappend auto_path [file dirname $dir]
    }
}
if {[catch {package require velkorin::spiflash 2.0} message]} {
    puts stderr "[file tail $argv0]: cannot load the package velkorin::spiflash: $message"
    exit 1
}
set ::velkorin::spiflash::program [file rootname [file tail $argv0]]
set ::velkorin::spiflash::script [file normalize [info script]]
exit [::velkorin::spiflash::Main $argv]

# SPDX-License-Identifier: BSD-2-Clause
# Tcl package index of the flash programmer velkorin::spiflash: put this
# folder on auto_path (or TCLLIBPATH) and run
# "package require velkorin::spiflash". The modules load in order, each
# building on the ones before it.
package ifneeded velkorin::spiflash 2.0 [list apply {{dir} {
    foreach module {util parts sfdp plan transfer journal flash cli} {
	uplevel #0 [list source [file join $dir $module.tcl]]
    }
    package provide velkorin::spiflash 2.0
}} $dir]

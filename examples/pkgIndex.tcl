# Tcl package index for the flash programmer in this folder: put the folder
# on auto_path (or TCLLIBPATH) and run "package require velkorin::spiflash".
package ifneeded velkorin::spiflash 1.0 [list source [file join $dir spiflash.tcl]]

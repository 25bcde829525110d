# SPDX-License-Identifier: BSD-2-Clause
# session.tcl --
#
#	A plain Tcl session that runs every command of the package once or
#	more, a batch and a flash write through the flash tool's Main, on the
#	stand-in driver. It is run under valgrind's memcheck: any memory
#	error or definite leak fails the test. Prints "session done" at the
#	end; any Tcl error ends the script with status 1.
#
#	Usage: tclsh session.tcl TOOLDIR WORKDIR

lassign $argv toolDir workDir
lappend auto_path $toolDir
package require velkorin 1.0
package require velkorin::batch 1.0
package require velkorin::spiflash
package require d2xxsim

d2xxsim configure {{"devices":[{"type":8,"spi":[{"cs":3,"model":"flash","size":65536},
                                                {"cs":4,"model":"loopback"}]}]}}

# Every command, errors included.
set count [velkorin getNumChannels]
set info [velkorin getChannelInfo 0]
set handle [velkorin openChannel 0]
velkorin setChannelConfig $handle {clockrate 6000000 mode 0 csline DBUS4}
set config [velkorin getChannelConfig $handle]
velkorin initChannel $handle
velkorin writeChannel $handle [binary format c* {1 2 3 4}]
set back [velkorin readWriteChannel $handle [binary format c* {9 8 7 6}]]
if {$back ne [binary format c* {9 8 7 6}]} {
    error "the loopback wire brought back [binary encode hex $back]"
}
velkorin readChannel $handle 16
velkorin writeChannel $handle [binary format c 0xA0] {xferunits bits} 3
velkorin readChannel $handle 5 {xferunits bits}
velkorin isBusy $handle
velkorin writeGPIO $handle {0 out 1 out} {0 1 1 0}
velkorin readGPIO $handle
velkorin setChannelConfig $handle {csline DBUS3}
velkorin changeCS $handle
catch {velkorin readChannel $handle -1}
catch {velkorin openChannel 7}
catch {velkorin writeChannel nosuch abc}

# A batch: a status poll, a register-style read and a bad list.
set answer [::velkorin::batch $handle {select {write hex:9f} {read 3 id} release
    {poll 5 1 0 status}}]
catch {::velkorin::batch $handle {{read 1 x}}}
velkorin closeChannel $handle

# A flash write through the tool, then a read back.
set image [file join $workDir session.bin]
set chan [open $image wb]
puts -nonewline $chan [string repeat [binary format c* {0x12 0x34 0x56 0x78}] 1024]
close $chan
set ::velkorin::spiflash::outChan [open /dev/null w]
set status [::velkorin::spiflash::Main [list write $image]]
if {$status != 0} {
    error "the flash write ended with status $status"
}
set status [::velkorin::spiflash::Main [list read [file join $workDir back.bin] -length 4096]]
close $::velkorin::spiflash::outChan
set ::velkorin::spiflash::outChan stdout
if {$status != 0} {
    error "the flash read ended with status $status"
}
file delete $image [file join $workDir back.bin]
puts "session done"

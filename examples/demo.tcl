#!/usr/bin/env tclsh
# SPDX-License-Identifier: BSD-2-Clause
# demo.tcl --
#
#	The flash programmer at work on the stand-in driver's default device
#	(one channel with an 8 MiB 25-series flash on DBUS3): identify the
#	chip, write a generated image, read it back, verify it, show the
#	throughput, and leave a waveform (VCD) of the identification.
#
#	    tclsh demo.tcl ?-dir DIR? ?-size BYTES?
#
#	DIR (default ./spiflash-demo) receives image.bin, readback.bin and
#	identify.vcd; BYTES (default 256K) is the size of the image. The
#	velkorin package and the stand-in libftd2xx.so must be reachable
#	(TCLLIBPATH, LD_LIBRARY_PATH); scripts/demo.sh sets both up.

package require Tcl 8.6

namespace eval ::demo {
    variable here [file dirname [file normalize [info script]]]
    variable tool [file join [file dirname $here] tools spiflash spiflash.tcl]
}

# Say -- takes a line; prints it on stdout at once.
proc ::demo::Say {line} {
    puts $line
    flush stdout
}

# Step -- takes a step number and a title; prints the step header.
proc ::demo::Step {n title} {
    Say ""
    Say "== $n. $title"
}

# ParseArgs -- takes the argument list; returns a dict with dir and size.
proc ::demo::ParseArgs {argv} {
    set opts [dict create dir [file join [pwd] spiflash-demo] size 262144]
    if {[llength $argv] % 2} {
	error "usage: demo.tcl ?-dir DIR? ?-size BYTES?"
    }
    foreach {option value} $argv {
	switch -- $option {
	    -dir  {dict set opts dir [file normalize $value]}
	    -size {dict set opts size $value}
	    default {error "unknown option \"$option\": should be -dir or -size"}
	}
    }
    return $opts
}

# IdentifyWithWaveform -- takes the VCD file name; runs "spiflash.tcl id"
# in a child process whose stand-in driver records a waveform of every pin
# into the file (the driver reads D2XXSIM_VCD when the process starts).
proc ::demo::IdentifyWithWaveform {vcd} {
    variable tool
    file delete $vcd
    set ::env(D2XXSIM_VCD) $vcd
    try {
	exec [info nameofexecutable] $tool id >@ stdout 2>@ stderr
    } trap CHILDSTATUS {} {
	error "identification failed (see the message above)"
    } finally {
	unset ::env(D2XXSIM_VCD)
    }
    if {![file exists $vcd]} {
	error "the stand-in driver wrote no waveform to $vcd: is LD_LIBRARY_PATH pointing at the build's sim folder?"
    }
}

# MakeImage -- takes a size in bytes (a multiple of 4); returns a byte array
# of that size: a text header, then a reproducible pseudo-random pattern
# (so that every page really gets programmed).
proc ::demo::MakeImage {size} {
    set words {}
    set x 0x2545F491
    for {set i 0} {$i < $size / 4} {incr i} {
	set x [expr {($x * 1103515245 + 12345) & 0xFFFFFFFF}]
	lappend words $x
    }
    set body [binary format Iu* $words]
    set header [binary format a64 "velkorin spiflash demo image, $size bytes"]
    binary format a*a* $header [string range $body 64 end]
}

# SaveFile -- takes a file name and bytes; writes them.
proc ::demo::SaveFile {name data} {
    set chan [open $name wb]
    try {
	puts -nonewline $chan $data
    } finally {
	close $chan
    }
}

# Timed -- takes a session and a script; runs the script in the caller and
# returns {result host-µs model-µs}, the modeled adapter's time when the
# emulator keeps one (else empty).
proc ::demo::Timed {s script} {
    set model [velkorin::spiflash clock $s]
    set start [clock microseconds]
    set result [uplevel 1 $script]
    set host [expr {[clock microseconds] - $start}]
    if {$model ne {}} {
	set model [expr {[velkorin::spiflash clock $s] - $model}]
    }
    ::velkorin::spiflash::MeterEnd
    list $result $host $model
}

# Throughput -- takes a verb, a byte count, host and model microseconds;
# prints one summary line, with the modeled hardware time when there is one.
proc ::demo::Throughput {verb bytes host model} {
    Say [format "%-9s %d bytes (%s) %s" $verb $bytes [::velkorin::spiflash::HumanBytes $bytes] \
	    [::velkorin::spiflash::Took $bytes $host $model]]
}

# FlashSession -- takes the image and the output folder; writes, reads
# back and verifies the image through one session of the flash package.
proc ::demo::FlashSession {image dir} {
    set size [string length $image]
    set s [velkorin::spiflash open -clock 30M]
    set ::velkorin::spiflash::meterMode [expr {[catch {fconfigure stderr -mode}] ? "off" : "tty"}]
    set meter ::velkorin::spiflash::Meter
    try {
	set info [velkorin::spiflash identify $s]
	Say "flash: [dict get $info maker] [dict get $info part],\
		[::velkorin::spiflash::HumanBytes [dict get $info size]]"

	Step 3 "Write the image at 0x000000 (erases what it needs, programs page by page, verifies)"
	lassign [Timed $s {velkorin::spiflash write $s 0 $image -progress $meter}] result host model
	Say "erased [::velkorin::spiflash::HumanBytes [dict get $result erased]],\
		programmed [::velkorin::spiflash::HumanBytes [dict get $result programmed]] in 256-byte pages"
	Throughput written $size $host $model

	Step 4 "Read it back"
	lassign [Timed $s {velkorin::spiflash read $s 0 $size -progress $meter}] back host model
	SaveFile [file join $dir readback.bin] $back
	Throughput read $size $host $model
	if {$back ne $image} {
	    error "the data read back differ from the image"
	}
	Say "readback.bin is identical to image.bin"

	Step 5 "Verify"
	lassign [Timed $s {velkorin::spiflash verify $s 0 $image -progress $meter}] address host model
	if {$address >= 0} {
	    error "verify failed at [::velkorin::spiflash::Hex $address]"
	}
	Throughput verified $size $host $model
    } finally {
	velkorin::spiflash close $s
    }
}

# DecodeCommand -- takes the VCD file name and an annotation class
# (mosi-data or miso-data); returns the sigrok-cli command that decodes the
# bytes of that direction from the waveform (SPI mode 0, chip select on
# DBUS3, active low).
proc ::demo::DecodeCommand {vcd class} {
    list sigrok-cli -I vcd -i $vcd -P \
	spi:clk=d0_dbus0:mosi=d0_dbus1:miso=d0_dbus2:cs=d0_dbus3:cs_polarity=active-low:cpol=0:cpha=0 \
	-A spi=$class
}

# ShowWaveform -- takes the VCD file name; tells where it is and how to
# decode it, and shows the decoded bytes when sigrok-cli is installed.
proc ::demo::ShowWaveform {vcd} {
    Say "waveform of the identification: $vcd"
    Say "open it in a waveform viewer (e.g. gtkwave), or decode it with sigrok-cli:"
    Say "  [join [DecodeCommand $vcd mosi-data]]"
    Say "(-A spi=miso-data shows the bytes the flash sent back)"
    if {[auto_execok sigrok-cli] eq ""} {
	return
    }
    foreach {class label} {mosi-data "host to flash (MOSI)" miso-data "flash to host (MISO)"} {
	# sigrok-cli reports problems on stderr only, so exec's error on
	# stderr output is the failure test.
	if {[catch {exec {*}[DecodeCommand $vcd $class]} output]} {
	    Say "(sigrok-cli failed: [lindex [split $output \n] 0])"
	    return
	}
	set bytes [lmap line [split [string trim $output] \n] {lindex $line end}]
	Say [format "  %-21s %s" "$label:" [join $bytes]]
    }
    Say "  (0xAB wakes the flash from deep power-down; 0x9F reads its JEDEC id)"
}

# WriteFlashConfig -- takes the output folder; writes a stand-in driver
# configuration whose default flash keeps its contents in an image file
# there, and returns the configuration's path.
proc ::demo::WriteFlashConfig {dir} {
    set config [file join $dir flash.json]
    set image [file join $dir flash.img]
    SaveFile $config "{\"devices\":\[{\"type\":8,\"flags\":2,\"serial\":\"SIM00001\",\
	    \"spi\":\[{\"cs\":3,\"model\":\"flash\",\"image\":\"$image\"}\]}\]}\n"
    return $config
}

# Main -- takes the argument list; runs the demo. Returns the exit status.
proc ::demo::Main {argv} {
    variable here
    variable tool
    # The demo runs on the default device list, and only the child process
    # of step 1 records a waveform.
    unset -nocomplain ::env(D2XXSIM_CONFIG) ::env(D2XXSIM_VCD)
    try {
	set opts [ParseArgs $argv]
	set dir [dict get $opts dir]
	set size [::demo::CheckSize [dict get $opts size]]
	file mkdir $dir
	set vcd [file join $dir identify.vcd]

	Step 1 "Identify the flash (spiflash.tcl id), recording a waveform"
	IdentifyWithWaveform $vcd

	lappend ::auto_path [file dirname $tool]
	package require velkorin::spiflash

	Step 2 "Generate a [::velkorin::spiflash::HumanBytes $size] image"
	set image [MakeImage $size]
	SaveFile [file join $dir image.bin] $image
	Say "image: [file join $dir image.bin]"

	FlashSession $image $dir

	Step 6 "The waveform"
	ShowWaveform $vcd

	set config [WriteFlashConfig $dir]
	Say ""
	Say "The same with the command-line tool: every process starts a fresh"
	Say "emulator, so give its flash an image file to keep the contents:"
	foreach name {LD_LIBRARY_PATH TCLLIBPATH} {
	    if {[info exists ::env($name)]} {
		Say "  export $name=\"$::env($name)\""
	    }
	}
	Say "  export D2XXSIM_CONFIG=$config"
	Say "  tclsh $tool write [file join $dir image.bin]"
	Say "  tclsh $tool read [file join $dir copy.bin] -length $size"
	Say "  tclsh $tool verify [file join $dir image.bin]"
	Say "demo finished"
    } on error {message} {
	catch {::velkorin::spiflash::MeterEnd}
	puts stderr "demo: $message"
	return 1
    }
    return 0
}

# CheckSize -- takes the -size value; returns it as a byte count that is a
# positive multiple of 4 KiB and at most 8 MiB, or fails.
proc ::demo::CheckSize {value} {
    if {![string is entier -strict $value] || $value <= 0 || $value % 4096
	    || $value > 8388608} {
	error "bad -size value \"$value\": should be a multiple of 4096 up to 8388608"
    }
    return $value
}

exit [::demo::Main $::argv]

/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * vcd.h --
 *
 *	The waveform file (D2XXSIM_VCD): every listed channel's sixteen pins
 *	as 1-bit signals d<P>_dbus0..7 and d<P>_gpio0..7, P being the driver-list
 *	position, timescale 1 ns. Timestamps are the channels' modeled time
 *	since the emulator started; a change that a channel makes at a time
 *	already written (its clock behind another channel's) is written at the
 *	latest time, so the file stays in order. The file ends one clock period
 *	after its last change, so that a decoder sees the last transaction
 *	complete: that trailer is written when the waveform stops, and at the
 *	end of the process that opened it (see finishAtExit in emulator.cpp).
 */
#ifndef D2XXSIM_VCD_H
#define D2XXSIM_VCD_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/types.h>

namespace d2xxemu {

class Vcd {
public:
    Vcd() = default;
    ~Vcd();
    Vcd(const Vcd &) = delete;
    Vcd &operator=(const Vcd &) = delete;

    /* Takes a file name and the present low and high pin levels of every
     * channel; writes the header and the values at time 0. False with
     * *error when the file cannot be written. */
    bool open(const std::string &path, const std::vector<uint16_t> &levels, std::string *error);
    /* Writes the trailer, flushes and closes the file; does nothing when it
     * is closed already, so the trailer is written once. */
    void close();
    bool active() const { return file_ != nullptr; }
    /* True when this process opened the file (not a child forked since,
     * which must not end the parent's waveform). */
    bool ownedHere() const;

    /* Takes a channel position, its pin levels, the time in picoseconds
     * and the channel's SCK period; records the signals that changed. */
    void pins(int position, uint8_t low, uint8_t high, double timePs, double periodPs);
    /* Pushes what was written to the file. */
    void flush();

private:
    void writeHeader(const std::vector<uint16_t> &levels);
    static std::string code(size_t signal);

    std::FILE *file_ = nullptr;
    pid_t owner_ = 0; /* the process that opened file_ */
    uint64_t writtenNs_ = 0;
    uint64_t tailNs_ = 1; /* one clock period of the last change */
    std::vector<uint16_t> last_;
};

} // namespace d2xxemu

#endif

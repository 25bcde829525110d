/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * timing.h --
 *
 *	The modeled clock of the emulated hardware. Every channel keeps its own
 *	time, counted from the start of the emulator in ticks of 1/120 us: the
 *	unit in which every cost of the model is a whole number (a 60 MHz
 *	master-clock cycle is 2 ticks, a byte at 40 MB/s 3 ticks, a
 *	microframe 15000 ticks).
 *
 *	The costs, from the chips' documented behaviour:
 *	- USB: a driver call that moves data or sets something is one
 *	  transfer, a microframe (125 us) on hi-speed chips, a frame (1 ms) on
 *	  full-speed ones, or its bytes at the bus's practical rate (40 MB/s,
 *	  1 MB/s) when that is longer. A queue-status query costs a microframe
 *	  (a frame).
 *	- The engine: data bits at the SCK the divisor gives; pin, loopback,
 *	  clock and other short commands 0.1 us (six master-clock cycles).
 *	- Answers: sent at 0x87, when a packet is full (510 data bytes behind
 *	  2 status bytes hi-speed, 62 full-speed), otherwise half a latency
 *	  timer period after the first byte waiting.
 */
#ifndef D2XXSIM_TIMING_H
#define D2XXSIM_TIMING_H

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "chip.h"

namespace d2xxemu {

/* Modeled time or a duration, in ticks of 1/120 us. */
using Ticks = uint64_t;

constexpr Ticks kTicksPerUs = 120;
constexpr Ticks kTicksPerMs = 1000 * kTicksPerUs;
/* Duration of a pin, loopback, clock or other short engine command. */
constexpr Ticks kShortCommandTicks = kTicksPerUs / 10;

/* Returns whole microseconds (rounded down). */
constexpr uint64_t ticksToUs(Ticks t)
{
    return t / kTicksPerUs;
}
/* Returns picoseconds (rounded down); a tick is 25000/3 ps. */
constexpr uint64_t ticksToPs(Ticks t)
{
    return t / 3 * 25000 + t % 3 * 25000 / 3;
}
constexpr Ticks usToTicks(uint64_t us)
{
    return us * kTicksPerUs;
}
constexpr Ticks msToTicks(uint64_t ms)
{
    return ms * kTicksPerMs;
}

/* The USB side of a chip class. */
struct UsbTiming {
    Ticks frame;         /* one transfer: microframe or frame */
    Ticks perByte;       /* one byte at the practical bulk rate */
    uint32_t packetData; /* answer bytes in a full packet (status bytes taken off) */
};

/* Takes a chip row; returns its USB timing. */
const UsbTiming &usbTiming(const ChipInfo &chip);

/* Takes a chip row and a byte count; returns the time of one transfer of
 * that many bytes. */
Ticks transferTime(const ChipInfo &chip, size_t bytes);

/* Takes a chip row, the divisor and the divide-by-5 and 3-phase states;
 * returns one SCK period in ticks (0 without an MPSSE). */
Ticks sckPeriod(const ChipInfo &chip, uint16_t divisor, bool divideBy5, bool threePhase);

/* Time the host spends between driver calls on one channel, from a
 * monotonic clock; left out (always 0) when D2XXSIM_HOSTTIME is "0". */
class HostGap {
public:
    /* A driver call on the channel begins; returns the host's time since
     * the previous call returned (0 for the first). */
    Ticks enter();
    /* The call returns. */
    void leave();

    /* Reads D2XXSIM_HOSTTIME again (at reset). */
    static void readEnvironment();

private:
    bool started_ = false;
    std::chrono::steady_clock::time_point left_;
};

} // namespace d2xxemu

#endif

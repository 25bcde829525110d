/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * timing.cpp --
 *
 *	USB and clock costs of the modeled hardware, and the host's own time
 *	between driver calls.
 */
#include "timing.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace d2xxemu {

namespace {

/* Hi-speed: 125 us microframes, 512-byte packets with 2 status bytes,
 * about 40 MB/s of bulk data. Full-speed: 1 ms frames, 64-byte packets,
 * about 1 MB/s. */
const UsbTiming kHiSpeed = {usToTicks(125), kTicksPerUs / 40, 510};
const UsbTiming kFullSpeed = {msToTicks(1), kTicksPerUs, 62};

/* SCK period in ticks for each divisor step: 60 MHz / 2 (2 master cycles
 * of 2 ticks each), 12 MHz / 2 after divide-by-5, and the 12 MHz master
 * clock of full-speed chips. */
constexpr Ticks kFastStep = 4;
constexpr Ticks kSlowStep = 20;

bool hostTimeCounted = true;

} // namespace

const UsbTiming &usbTiming(const ChipInfo &chip)
{
    return chip.hiSpeed ? kHiSpeed : kFullSpeed;
}

Ticks transferTime(const ChipInfo &chip, size_t bytes)
{
    const UsbTiming &usb = usbTiming(chip);
    return std::max<Ticks>(usb.frame, static_cast<Ticks>(bytes) * usb.perByte);
}

Ticks sckPeriod(const ChipInfo &chip, uint16_t divisor, bool divideBy5, bool threePhase)
{
    if (chip.mpsseInterfaces == 0) {
        return 0;
    }
    Ticks step = chip.hiSpeed && !divideBy5 ? kFastStep : kSlowStep;
    Ticks period = step * (1 + static_cast<Ticks>(divisor));
    /* 3-phase clocking stretches every bit to three half periods. */
    return threePhase ? period * 3 / 2 : period;
}

void HostGap::readEnvironment()
{
    const char *value = std::getenv("D2XXSIM_HOSTTIME");
    hostTimeCounted = value == nullptr || std::strcmp(value, "0") != 0;
}

Ticks HostGap::enter()
{
    if (!started_ || !hostTimeCounted) {
        return 0;
    }
    auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - left_).count();
    return ns > 0 ? static_cast<Ticks>(ns) * 3 / 25 : 0;
}

void HostGap::leave()
{
    /* Without host time nothing is measured: the next enter then counts
     * no gap, and one after host time is counted again starts afresh. */
    started_ = hostTimeCounted;
    if (started_) {
        left_ = std::chrono::steady_clock::now();
    }
}

} // namespace d2xxemu

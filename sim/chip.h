/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * chip.h --
 *
 *	Parameters of the emulated bridge chips, one row per device type code:
 *	which interfaces carry an MPSSE, which optional commands the engine
 *	accepts, how many high-byte pins exist and the clock it runs from.
 */
#ifndef D2XXSIM_CHIP_H
#define D2XXSIM_CHIP_H

#include <cstdint>

namespace d2xxemu {

struct ChipInfo {
    uint32_t type;            /* device type code as the driver reports it */
    const char *name;         /* chip class, for messages */
    bool hiSpeed;             /* hi-speed part: flag bit 1, 60 MHz master clock */
    uint32_t mpsseInterfaces; /* bit n: interface n (location id low nibble) has an MPSSE */
    bool hiSpeedCommands;     /* 0x8A-0x8F, 0x96, 0x97 exist */
    bool driveZero;           /* 0x9E exists */
    uint8_t highPins;         /* mask of the high-byte pins that exist */
    uint32_t defaultId;       /* vendor id << 16 | product id */
    uint32_t txFifo;          /* bytes the chip buffers from the host */
};

/* Every interface number counts (single-channel parts). */
constexpr uint32_t kAllInterfaces = 0xFFFFu;

/* Takes a device type code; returns its row (a row without MPSSE for codes
 * the emulator does not know). */
const ChipInfo &chipInfo(uint32_t type);

/* Takes a row and a location id; returns true when that interface has an
 * MPSSE. */
bool hasMpsse(const ChipInfo &chip, uint32_t locationId);

/* Takes a row, the 16-bit divisor and the divide-by-5 and 3-phase states;
 * returns the SCK frequency in Hz that such a chip produces (0 without an
 * MPSSE). */
double sckFrequency(const ChipInfo &chip, uint16_t divisor, bool divideBy5, bool threePhase);

} // namespace d2xxemu

#endif

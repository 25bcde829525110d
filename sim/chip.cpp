/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * chip.cpp --
 *
 *	The table of emulated chip classes and the clock arithmetic that goes
 *	with it.
 */
#include "chip.h"

namespace d2xxemu {

/* Hi-speed parts run a 60 MHz master clock; full-speed ones 12 MHz. SCK is
 * half the divided master clock. */
constexpr double kHiSpeedBase = 30.0e6;
constexpr double kDivideBy5Base = 6.0e6;
constexpr double kFullSpeedBase = 6.0e6;

static const ChipInfo kChips[] = {
    /* type name          hs     mpsse           hsCmd  zero   high  id           fifo */
    {4, "2232C/D", false, 1u << 1, false, false, 0x0F, 0x04036010u, 384},
    {5, "232R", false, 0, false, false, 0x00, 0x04036001u, 256},
    {6, "2232H", true, (1u << 1) | (1u << 2), true, false, 0xFF, 0x04036010u, 4096},
    {7, "4232H", true, (1u << 1) | (1u << 2), true, false, 0x00, 0x04036011u, 2048},
    {8, "232H", true, kAllInterfaces, true, true, 0xFF, 0x04036014u, 1024},
};

/* Row for every type not in the table: a serial part without MPSSE. */
static const ChipInfo kUnknownChip = {0, "unknown", false, 0, false, false, 0x00, 0x04036001u, 256};

const ChipInfo &chipInfo(uint32_t type)
{
    for (const ChipInfo &chip : kChips) {
        if (chip.type == type) {
            return chip;
        }
    }
    return kUnknownChip;
}

bool hasMpsse(const ChipInfo &chip, uint32_t locationId)
{
    return (chip.mpsseInterfaces >> (locationId & 0xFu)) & 1u;
}

double sckFrequency(const ChipInfo &chip, uint16_t divisor, bool divideBy5, bool threePhase)
{
    if (chip.mpsseInterfaces == 0) {
        return 0.0;
    }
    double base = kFullSpeedBase;
    if (chip.hiSpeed) {
        base = divideBy5 ? kDivideBy5Base : kHiSpeedBase;
    }
    double hz = base / (1.0 + divisor);
    /* 3-phase clocking stretches every bit to three half periods. */
    return threePhase ? hz * 2.0 / 3.0 : hz;
}

} // namespace d2xxemu

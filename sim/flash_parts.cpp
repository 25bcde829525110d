/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * flash_parts.cpp --
 *
 *	The chip table of the emulated flash. Times are datasheet "typical"
 *	values; the first entry is the default part.
 */
#include "flash_parts.h"

#include <strings.h>

namespace d2xxemu {

namespace {

constexpr uint32_t kMiB = 1u << 20;

/* Page program, 4 / 32 / 64 KiB erase (µs), chip erase (ms), write status (µs). */
constexpr FlashTimes kWinbondTimes = {700, 45000, 120000, 150000, 20000, 10000};

const FlashPart kParts[] = {
    {"W25Q64FV", 0xEF4017, 8 * kMiB, true, false, false, false, kWinbondTimes},
    {"W25Q128FV", 0xEF4018, 16 * kMiB, true, false, false, false, {700, 45000, 120000, 150000, 40000, 10000}},
    {"W25Q256JV", 0xEF4019, 32 * kMiB, true, true, true, false, {700, 45000, 120000, 150000, 80000, 10000}},
    {"MX25L25635E", 0xC22019, 32 * kMiB, true, false, true, false, {600, 60000, 250000, 500000, 80000, 10000}},
    {"MX66L2G45G", 0xC2201C, 256 * kMiB, true, true, true, false, {600, 30000, 150000, 280000, 600000, 10000}},
    {"ZB25VQ64", 0x5E4017, 8 * kMiB, true, false, false, false, {700, 50000, 150000, 200000, 25000, 10000}},
    {"EN25F80", 0x1C3114, 1 * kMiB, false, false, false, false, {1500, 40000, 200000, 300000, 10000, 10000}},
    {"SST26VF064B", 0xBF2643, 8 * kMiB, true, false, false, true, {1500, 18000, 18000, 18000, 35, 1000}},
};

} // namespace

const FlashPart &defaultFlashPart()
{
    return kParts[0];
}

const FlashPart *findFlashPart(const std::string &name)
{
    for (const FlashPart &part : kParts) {
        if (strcasecmp(part.name, name.c_str()) == 0) {
            return &part;
        }
    }
    return nullptr;
}

std::string flashPartNames()
{
    std::string names;
    for (const FlashPart &part : kParts) {
        names += (names.empty() ? "" : ", ") + std::string(part.name);
    }
    return names;
}

} // namespace d2xxemu

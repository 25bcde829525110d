/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * flash_parts.h --
 *
 *	The emulated flash's chip table: for every part its JEDEC id, size,
 *	the optional command sets it obeys and its typical busy times, as the
 *	parts' datasheets give them.
 */
#ifndef D2XXSIM_FLASH_PARTS_H
#define D2XXSIM_FLASH_PARTS_H

#include <cstdint>
#include <string>

namespace d2xxemu {

/* Typical durations of the operations that make a flash busy. */
struct FlashTimes {
    uint32_t pageProgramUs;
    uint32_t erase4kUs;
    uint32_t erase32kUs;
    uint32_t erase64kUs;
    uint32_t chipEraseMs;
    uint32_t writeStatusUs;
};

/* One part of the table. */
struct FlashPart {
    const char *name;
    uint32_t jedec;
    uint32_t size;
    bool sfdp;         /* answers 0x5A with a table built from these fields */
    bool opcodes4;     /* 0x13 0x0C 0x12 0x21 0xDC take 4 address bytes */
    bool enter4;       /* 0xB7 / 0xE9 enter and leave 4-byte address mode */
    bool globalUnlock; /* 0x98 clears the block protection */
    FlashTimes times;
};

/* The part used when the configuration names none. */
const FlashPart &defaultFlashPart();

/* Takes a part name (case does not matter); returns its entry or null. */
const FlashPart *findFlashPart(const std::string &name);

/* Returns the table's part names, separated by ", ", for messages. */
std::string flashPartNames();

} // namespace d2xxemu

#endif

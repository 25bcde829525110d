/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * flash_sfdp.h --
 *
 *	The serial flash discoverable parameters (JESD216) of an emulated
 *	part, laid out as real parts do: the "SFDP" header, the parameter
 *	headers, the basic flash parameter table (JESD216B, 16 DWORDs) and,
 *	for parts with 4-byte opcodes, the 4-byte address instruction table.
 */
#ifndef D2XXSIM_FLASH_SFDP_H
#define D2XXSIM_FLASH_SFDP_H

#include <cstdint>
#include <string>
#include <vector>

#include "flash_parts.h"

namespace d2xxemu {

/* What the table describes. */
struct SfdpParams {
    uint64_t size; /* bytes */
    uint32_t pageSize;
    bool opcodes4;
    bool enter4;
    FlashTimes times;
};

/* Takes the part's parameters; returns its SFDP area. */
std::vector<uint8_t> buildSfdp(const SfdpParams &params);

/* Takes hex text as `xxd -p` prints it (whitespace anywhere); fills *bytes,
 * or returns false with the problem in *error. */
bool parseSfdpHex(const std::string &text, std::vector<uint8_t> *bytes, std::string *error);

} // namespace d2xxemu

#endif

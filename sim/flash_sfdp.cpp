/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * flash_sfdp.cpp --
 *
 *	Builds a JESD216 table from a part's parameters: header at 0x00, two
 *	parameter headers at 0x08 (or one), the basic table at 0x30 and the
 *	4-byte address instruction table after it. Fields the part has no use
 *	for hold all ones, as on real parts; times are coded in the table's
 *	units, rounded up.
 */
#include "flash_sfdp.h"

#include <cctype>

namespace d2xxemu {

namespace {

constexpr uint32_t kBasicOffset = 0x30;
constexpr uint32_t kBasicDwords = 16;
constexpr uint32_t kFourByteDwords = 2;

/* Erase types of the basic table: size exponent and opcode. */
struct EraseType {
    uint8_t sizeShift;
    uint8_t opcode;
};
constexpr EraseType kEraseTypes[3] = {{12, 0x20}, {15, 0x52}, {16, 0xD8}};

/*
 * timeCode --
 *	Takes a duration in µs and the table's units (µs each, smallest
 *	first); returns count - 1 in the low bits and the unit index above
 *	them (countBits wide), the smallest unit that holds the duration.
 */
uint32_t timeCode(uint64_t us, const uint64_t *units, int unitCount, int countBits)
{
    uint64_t maxCount = 1u << countBits;
    for (int u = 0; u < unitCount; u++) {
        uint64_t count = (us + units[u] - 1) / units[u];
        if (count == 0) count = 1;
        if (count <= maxCount || u == unitCount - 1) {
            if (count > maxCount) count = maxCount;
            return static_cast<uint32_t>((count - 1) | static_cast<uint64_t>(u) << countBits);
        }
    }
    return 0;
}

uint32_t eraseTime(uint32_t us)
{
    static const uint64_t units[] = {1000, 16000, 128000, 1000000};
    return timeCode(us, units, 4, 5);
}

void put32(std::vector<uint8_t> *out, uint32_t offset, uint32_t value)
{
    for (int i = 0; i < 4; i++) {
        (*out)[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

/* The 16 DWORDs of the basic flash parameter table. */
void basicTable(const SfdpParams &p, uint32_t dw[kBasicDwords])
{
    bool large = p.size > (16u << 20);
    uint32_t addressBytes = large && (p.opcodes4 || p.enter4) ? 1u : 0u; /* 0: 3 only, 1: 3 or 4 */
    dw[0] = 0xFF800000u | addressBytes << 17 | 0x20u << 8 | 0xE0u | 0x04u | 0x01u;
    uint64_t bits = p.size * 8;
    if (bits <= (1ull << 31)) {
        dw[1] = static_cast<uint32_t>(bits - 1);
    } else {
        uint32_t n = 0;
        while ((1ull << n) < bits) n++;
        dw[1] = 0x80000000u | n;
    }
    dw[2] = 0x00000000u; /* no 1-4-4 / 1-1-4 reads */
    dw[3] = 0x00000000u; /* no 1-1-2 / 1-2-2 reads */
    dw[4] = 0xFFFFFFEEu; /* no 2-2-2 / 4-4-4 */
    dw[5] = 0x0000FFFFu;
    dw[6] = 0x0000FFFFu;
    dw[7] = kEraseTypes[0].sizeShift | kEraseTypes[0].opcode << 8 | kEraseTypes[1].sizeShift << 16 |
            static_cast<uint32_t>(kEraseTypes[1].opcode) << 24;
    dw[8] = kEraseTypes[2].sizeShift | kEraseTypes[2].opcode << 8; /* type 4 unused: 0 */
    /* Typical erase times; the maximum is 2 * (1 + 3) = 8 times that. */
    dw[9] = 3u | eraseTime(p.times.erase4kUs) << 4 | eraseTime(p.times.erase32kUs) << 11 |
            eraseTime(p.times.erase64kUs) << 18;
    static const uint64_t pageUnits[] = {8, 64};
    static const uint64_t byteUnits[] = {1, 8};
    static const uint64_t chipUnits[] = {16000, 256000, 4000000, 64000000};
    uint32_t pageShift = 0;
    while ((1u << pageShift) < p.pageSize) pageShift++;
    dw[10] = 0x80000000u | 3u | pageShift << 4 | timeCode(p.times.pageProgramUs, pageUnits, 2, 5) << 8 |
             timeCode(30, byteUnits, 2, 4) << 14 | timeCode(3, byteUnits, 2, 4) << 19 |
             timeCode(static_cast<uint64_t>(p.times.chipEraseMs) * 1000, chipUnits, 4, 5) << 24;
    dw[11] = 0xFFFFFFFFu; /* no suspend / resume */
    dw[12] = 0xFFFFFFFFu;
    dw[13] = 0xFFFFFFF7u; /* no deep power-down; busy polled with 0x05 bit 0 */
    dw[14] = 0xFF8FFFFFu; /* no quad enable bit */
    uint32_t enter = 0, exit = 0;
    if (large && p.enter4) {
        enter = 0x01; /* 0xB7 */
        exit = 0x001; /* 0xE9 */
    }
    dw[15] = enter << 24 | exit << 14 | 0x80u;
}

/* The 2 DWORDs of the 4-byte address instruction table. */
void fourByteTable(uint32_t dw[kFourByteDwords])
{
    /* 0x13 read, 0x0C fast read, 0x12 page program; erase types 1 and 3. */
    dw[0] = 0xFE000000u | 1u << 0 | 1u << 1 | 1u << 6 | 1u << 9 | 1u << 11;
    dw[1] = 0x21u | 0xFFu << 8 | 0xDCu << 16 | 0xFFu << 24;
}

} // namespace

std::vector<uint8_t> buildSfdp(const SfdpParams &params)
{
    bool fourByte = params.opcodes4;
    uint32_t headers = fourByte ? 2 : 1;
    uint32_t fourByteOffset = kBasicOffset + 4 * kBasicDwords;
    std::vector<uint8_t> out(fourByteOffset + (fourByte ? 4 * kFourByteDwords : 0), 0xFF);
    const uint8_t header[8] = {'S', 'F', 'D', 'P', 0x06, 0x01, static_cast<uint8_t>(headers - 1), 0xFF};
    std::copy(header, header + 8, out.begin());
    /* Parameter header: id LSB, minor, major, length in DWORDs, pointer (3 bytes), id MSB. */
    const uint8_t basic[8] = {0x00, 0x06, 0x01, kBasicDwords, kBasicOffset, 0, 0, 0xFF};
    std::copy(basic, basic + 8, out.begin() + 8);
    uint32_t dw[kBasicDwords];
    basicTable(params, dw);
    for (uint32_t i = 0; i < kBasicDwords; i++) {
        put32(&out, kBasicOffset + 4 * i, dw[i]);
    }
    if (fourByte) {
        const uint8_t table[8] = {0x84, 0x00, 0x01, kFourByteDwords, static_cast<uint8_t>(fourByteOffset),
                                  0,    0,    0xFF};
        std::copy(table, table + 8, out.begin() + 16);
        uint32_t four[kFourByteDwords];
        fourByteTable(four);
        for (uint32_t i = 0; i < kFourByteDwords; i++) {
            put32(&out, fourByteOffset + 4 * i, four[i]);
        }
    }
    return out;
}

bool parseSfdpHex(const std::string &text, std::vector<uint8_t> *bytes, std::string *error)
{
    std::vector<uint8_t> out;
    int high = -1;
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (std::isspace(c)) {
            continue;
        }
        if (!std::isxdigit(c)) {
            *error = "character " + std::to_string(i) + " is not a hexadecimal digit";
            return false;
        }
        int digit = std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10;
        if (high < 0) {
            high = digit;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | digit));
            high = -1;
        }
    }
    if (high >= 0) {
        *error = "odd number of hexadecimal digits";
        return false;
    }
    if (out.empty()) {
        *error = "holds no bytes";
        return false;
    }
    *bytes = std::move(out);
    return true;
}

} // namespace d2xxemu

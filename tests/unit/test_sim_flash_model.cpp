/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * test_sim_flash_model.cpp --
 *
 *	The emulated flash's state machine driven directly, byte slot by byte
 *	slot, with the modeled time given by hand: busy periods on the clock,
 *	SFDP tables, 4-byte addressing, block protection and the sparse array.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <vector>

#include <sys/stat.h>

#include "config.h"
#include "flash_parts.h"
#include "flash_sfdp.h"
#include "flash_storage.h"
#include "spimodel.h"

using d2xxemu::FlashPart;
using d2xxemu::SpiConfig;
using d2xxemu::SpiModel;
using Bytes = std::vector<uint8_t>;

namespace {

// Modeled time is counted in picoseconds and needs 64 bits: the 20 s chip erase is 20000 * kMs =
// 2e13, while 32 bits would run out after about 4.3 ms.
constexpr uint64_t kUs = 1000000; /* picoseconds */
constexpr uint64_t kMs = 1000 * kUs;

/* The configuration the parser makes for a part, before other keys. */
SpiConfig partConfig(const char *name)
{
    SpiConfig config;
    const FlashPart *part = d2xxemu::findFlashPart(name);
    EXPECT_NE(part, nullptr) << name;
    config.part = name;
    config.size = part->size;
    config.jedec = part->jedec;
    return config;
}

/* One flash model and the modeled time of the bus that drives it. */
class Flash {
public:
    explicit Flash(const SpiConfig &config)
    {
        std::string error;
        model_ = d2xxemu::makeFlash(config, &error);
        EXPECT_TRUE(model_ != nullptr) << error;
    }

    /* Takes the bytes clocked out (then `extra` zero bytes); returns what
     * the flash shifted out in every slot, all at the current time. */
    Bytes run(const Bytes &out, size_t extra = 0)
    {
        Bytes in;
        // The model hears of time only once at() has been called. Without that it falls back to
        // counting status reads, so a test that never calls at() exercises the counted mode.
        if (timed_) model_->setTime(now_);
        model_->select();
        for (size_t i = 0; i < out.size() + extra; i++) {
            if (timed_) model_->setTime(now_);
            // The outgoing byte is fetched before the incoming one is delivered, since both cross
            // the bus in the same slot and the flash can't answer a byte it hasn't received yet.
            // The answer to a one-byte command therefore starts in slot 1, not slot 0.
            in.push_back(model_->nextOut());
            model_->receive(i < out.size() ? out[i] : 0);
        }
        if (timed_) model_->setTime(now_);
        model_->deselect(true);
        return in;
    }

    /* Takes a command and an answer length; returns the answer bytes. */
    Bytes ask(const Bytes &out, size_t count)
    {
        Bytes in = run(out, count);
        return Bytes(in.begin() + static_cast<long>(out.size()), in.end());
    }

    // Index 1 skips the opcode slot. In counted mode a call uses up one busy read, so calling this
    // changes state: some tests below call it and ignore the result, just to let an operation
    // finish.
    uint8_t status() { return run({0x05}, 1)[1]; }
    // Times are absolute and reach the model with the next run(), not here. There is no way back
    // to untimed operation for the same object.
    void at(uint64_t ps) { now_ = ps, timed_ = true; }
    uint64_t now() const { return now_; }
    SpiModel &model() { return *model_; }

private:
    std::unique_ptr<SpiModel> model_;
    uint64_t now_ = 0;
    bool timed_ = false;
};

// Builds an opcode followed by its address, most significant byte first: address(0x02, 0x100, 3)
// gives 02 00 01 00. Address bits above the requested number of bytes are dropped.
Bytes address(uint8_t op, uint64_t at, int bytes)
{
    Bytes out = {op};
    for (int i = bytes - 1; i >= 0; i--) out.push_back(static_cast<uint8_t>(at >> (8 * i)));
    return out;
}

Bytes concat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// SFDP tables are little-endian: bytes 0C 20 0F 52 give 0x520F200C. The top byte is widened to
// unsigned first, because shifting a promoted int by 24 would reach the sign bit for values of
// 0x80 and up.
uint32_t dword(const Bytes &table, size_t offset)
{
    return table[offset] | table[offset + 1] << 8 | table[offset + 2] << 16 | uint32_t(table[offset + 3]) << 24;
}

} // namespace

/* --- Busy by time ------------------------------------------------------------ */

TEST(FlashModelTime, BusyLastsThePartsTypicalTimeScaled)
{
    struct Case {
        const char *name;
        Bytes command;
        uint64_t durationPs; /* W25Q64FV, typical */
    };
    const Case cases[] = {
        {"page program", concat(address(0x02, 0x100, 3), {0x00}), 700 * kUs},
        {"4 KiB erase", address(0x20, 0x1000, 3), 45 * kMs},
        {"32 KiB erase", address(0x52, 0x8000, 3), 120 * kMs},
        {"64 KiB erase", address(0xD8, 0x10000, 3), 150 * kMs},
        {"chip erase", {0xC7}, 20000 * kMs},
        {"write status", {0x01, 0x00}, 10 * kMs},
    };
    for (double scale : {1.0, 0.25}) {
        for (const Case &c : cases) {
            SpiConfig config = partConfig("W25Q64FV");
            config.timeScale = scale;
            Flash flash(config);
            uint64_t start = 5 * kMs, end = start + static_cast<uint64_t>(c.durationPs * scale);
            flash.at(start);
            flash.run({0x06});
            flash.run(c.command);
            // 0x03 is busy (bit 0) together with the write enable latch (bit 1), which stays set
            // until the operation ends.
            EXPECT_EQ(flash.status(), 0x03) << c.name << " x" << scale;
            // One picosecond before the end the part is still busy, and at the end itself it is
            // ready, so the busy period excludes its end point.
            flash.at(end - 1);
            EXPECT_EQ(flash.run({0x9F}, 3), Bytes(4, 0x00)) << c.name << ": only the status read while busy";
            EXPECT_EQ(flash.status(), 0x03) << c.name << " x" << scale;
            flash.at(end);
            EXPECT_EQ(flash.status(), 0x00) << c.name << " x" << scale << ": done, latch cleared";
        }
    }
}

// Drives the model directly because Flash::run() keeps one time for a whole transaction, whereas
// here the clock moves between byte slots. The program starts at 0 and lasts 700 us. The slot at
// 100 us only carries the opcode, 699 us still shows 0x03, and 700 us shows 0x00, so the status is
// sampled anew for each slot.
TEST(FlashModelTime, BusyBitChangesWithinOneLongStatusRead)
{
    Flash flash(partConfig("W25Q64FV"));
    flash.at(0);
    flash.run({0x06});
    flash.run(concat(address(0x02, 0, 3), {0x00}));
    SpiModel &m = flash.model();
    m.setTime(100 * kUs);
    m.select();
    Bytes seen;
    for (uint64_t t : {100 * kUs, 699 * kUs, 700 * kUs, 800 * kUs}) {
        m.setTime(t);
        seen.push_back(m.nextOut());
        m.receive(seen.size() == 1 ? 0x05 : 0x00);
    }
    m.deselect(true);
    EXPECT_EQ(seen, (Bytes{0x00, 0x03, 0x00, 0x00}));
}

TEST(FlashModelTime, CountedBusyReadsWhenConfiguredOrBeforeAnyTime)
{
    /* "busyreads" given: the count decides even with time running. */
    SpiConfig counted = partConfig("W25Q64FV");
    counted.busyReads = 2;
    counted.busyReadsGiven = true;
    Flash a(counted);
    a.at(0);
    a.run({0x06});
    a.run(address(0x20, 0, 3));
    // One hour later, far beyond the 45 ms this erase takes by the clock, and the count still
    // holds the part busy.
    a.at(3600000 * kMs);
    EXPECT_EQ(a.status(), 0x03);
    EXPECT_EQ(a.status(), 0x03);
    EXPECT_EQ(a.status(), 0x00);
    /* No time ever given: the default single busy read, as before the clock. */
    Flash b(partConfig("W25Q64FV"));
    b.run({0x06});
    b.run(address(0x20, 0, 3));
    EXPECT_EQ(b.status(), 0x03);
    EXPECT_EQ(b.status(), 0x00);
    /* Time scale 0: done at once. */
    SpiConfig instant = partConfig("W25Q64FV");
    instant.timeScale = 0;
    Flash c(instant);
    c.at(0);
    c.run({0x06});
    c.run(address(0x20, 0, 3));
    EXPECT_EQ(c.status(), 0x00);
}

/* A stuck part: whatever starts its busy period, neither modeled time nor
 * status reads end it; counted or timed, a part without the key ends. The
 * status write keeps the latch the hung operation left (0x03, not 0x01). */
TEST(FlashModelTime, StuckPartStaysBusyForGood)
{
    struct Case {
        const char *name;
        Bytes command;
    };
    const Case cases[] = {
        {"page program", concat(address(0x02, 0x100, 3), {0x00})},
        {"4 KiB erase", address(0x20, 0x1000, 3)},
        {"chip erase", {0xC7}},
        {"write status", {0x01, 0x00}},
    };
    for (bool counted : {false, true}) {
        for (const Case &c : cases) {
            SpiConfig config = partConfig("W25Q64FV");
            config.busyReads = 1;
            config.busyReadsGiven = counted;
            config.stuckBusy = true;
            Flash flash(config);
            flash.at(0);
            EXPECT_EQ(flash.status(), 0x00) << c.name << ": not busy before anything started";
            flash.run({0x06});
            flash.run(c.command);
            /* A day of modeled time and a long status read. */
            flash.at(86400000 * kMs);
            Bytes reads = flash.ask({0x05}, 4096);
            EXPECT_EQ(reads, Bytes(4096, 0x03)) << c.name << (counted ? " counted" : " timed");
            EXPECT_EQ(flash.run({0x9F}, 3), Bytes(4, 0x00)) << c.name << ": only the status read";
            flash.run({0x04});
            EXPECT_EQ(flash.status(), 0x03) << c.name << ": write disable ignored";
        }
    }
    /* Nothing started (a program that block protection covers): not busy. */
    SpiConfig guarded = partConfig("W25Q64FV");
    guarded.stuckBusy = true;
    guarded.status = 0x1C;
    Flash flash(guarded);
    flash.at(0);
    flash.run({0x06});
    flash.run(concat(address(0x02, 0, 3), {0x00}));
    EXPECT_EQ(flash.status() & 0x01, 0x00) << "a protected program does not start";
}

/* --- SFDP ------------------------------------------------------------------------ */

TEST(FlashModelSfdp, GeneratedTableDescribesThePart)
{
    struct Case {
        const char *part;
        uint32_t densityWord;
        uint32_t addressBytes; /* DWORD 1 bits 18:17 */
        bool fourByteTable;
        uint32_t enterMethods; /* DWORD 16 bits 31:24 */
    };
    const Case cases[] = {
        {"W25Q64FV", (64u << 20) - 1, 0, false, 0},  {"ZB25VQ64", (64u << 20) - 1, 0, false, 0},
        {"W25Q256JV", (256u << 20) - 1, 1, true, 1}, {"MX25L25635E", (256u << 20) - 1, 1, false, 1},
        {"MX66L2G45G", 0x7FFFFFFFu, 1, true, 1}, /* 2 Gbit: still bits - 1 */
    };
    for (const Case &c : cases) {
        Flash flash(partConfig(c.part));
        // 0x5A takes three address bytes and one dummy byte, so the table begins in slot 5. The
        // 0x80 bytes must reach the end of the basic table, which the check on `basic` below
        // confirms.
        Bytes table = flash.ask(concat(address(0x5A, 0, 3), {0x00}), 0x80);
        ASSERT_EQ(Bytes(table.begin(), table.begin() + 4), (Bytes{'S', 'F', 'D', 'P'})) << c.part;
        EXPECT_EQ(table[5], 0x01) << c.part << ": major revision";
        EXPECT_EQ(table[6], c.fourByteTable ? 1 : 0) << c.part << ": parameter headers - 1";
        /* Basic table header: id 0xFF00, 16 DWORDs, pointer. */
        EXPECT_EQ(table[8], 0x00);
        EXPECT_EQ(table[15], 0xFF);
        ASSERT_EQ(table[11], 16);
        size_t basic = table[12] | table[13] << 8 | table[14] << 16;
        ASSERT_LE(basic + 64, table.size());
        uint32_t dw1 = dword(table, basic);
        EXPECT_EQ(dw1 & 3, 1u) << c.part << ": 4 KiB erase";
        EXPECT_EQ((dw1 >> 8) & 0xFF, 0x20u) << c.part;
        EXPECT_EQ((dw1 >> 17) & 3, c.addressBytes) << c.part;
        EXPECT_EQ(dword(table, basic + 4), c.densityWord) << c.part;
        /* Erase types 4 / 32 / 64 KiB with 0x20 / 0x52 / 0xD8. */
        EXPECT_EQ(dword(table, basic + 28), 0x520F200Cu) << c.part;
        // An erase type is a size exponent followed by its opcode: 10 D8 is 2^16 bytes with 0xD8.
        // The DWORD before it holds 0C 20 and 0F 52, for 2^12 and 2^15 bytes.
        EXPECT_EQ(dword(table, basic + 32) & 0xFFFF, 0xD810u) << c.part;
        EXPECT_EQ((dword(table, basic + 40) >> 4) & 0xF, 8u) << c.part << ": 256-byte pages";
        EXPECT_EQ(dword(table, basic + 60) >> 24, c.enterMethods) << c.part;
        if (c.fourByteTable) {
            EXPECT_EQ(table[16], 0x84) << c.part;
            EXPECT_EQ(table[19], 2) << c.part;
            size_t four = table[20] | table[21] << 8 | table[22] << 16;
            uint32_t support = dword(table, four);
            // Bits 0, 1 and 6 stand for 0x13, 0x0C and 0x12, bits 9 and 11 for erase types 1 and
            // 3. The mask leaves the other bits free to differ.
            EXPECT_EQ(support & 0x0A43, 0x0A43u) << c.part << ": 0x13 0x0C 0x12, 4 and 64 KiB erase";
            EXPECT_EQ(dword(table, four + 4) & 0x00FF00FF, 0x00DC0021u) << c.part;
        }
        /* Past the table: all ones. */
        EXPECT_EQ(flash.ask(concat(address(0x5A, 0x1000, 3), {0x00}), 2), Bytes(2, 0xFF)) << c.part;
    }
}

// An erase time is a five-bit count minus one with a two-bit unit above it, rounded up. 45 ms
// won't fit in 1 ms units, which end at 32, so it takes 16 ms units: 45 / 16 rounds up to 3,
// stored as 2. Likewise 150 ms becomes 10 units, stored as 9.
TEST(FlashModelSfdp, EraseTimesAreCodedInTheTablesUnits)
{
    Flash flash(partConfig("W25Q64FV"));
    Bytes table = flash.ask(concat(address(0x5A, 0, 3), {0x00}), 0x70);
    uint32_t dw10 = dword(table, 0x30 + 36);
    /* 45 ms: 3 x 16 ms; 120 ms: 8 x 16 ms; 150 ms: 10 x 16 ms. */
    EXPECT_EQ((dw10 >> 4) & 0x7F, (1u << 5) | 2u);
    EXPECT_EQ((dw10 >> 11) & 0x7F, (1u << 5) | 7u);
    EXPECT_EQ((dw10 >> 18) & 0x7F, (1u << 5) | 9u);
    uint32_t dw11 = dword(table, 0x30 + 40);
    EXPECT_EQ((dw11 >> 8) & 0x3F, (1u << 5) | 10u) << "0.7 ms page program: 11 x 64 us";
    EXPECT_EQ((dw11 >> 24) & 0x7F, (2u << 5) | 4u) << "20 s chip erase: 5 x 4 s";
}

TEST(FlashModelSfdp, GivenTableOrNone)
{
    SpiConfig given = partConfig("W25Q64FV");
    ASSERT_TRUE(d2xxemu::parseSfdpHex("53464450 0601\n00ff\t0001", &given.sfdpBytes, nullptr));
    given.sfdp = d2xxemu::SfdpSource::Given;
    Flash a(given);
    // Ten bytes were given and reading starts at offset 2, so eight come from the table and the
    // last two run past its end as 0xFF.
    EXPECT_EQ(a.ask(concat(address(0x5A, 2, 3), {0x00}), 10),
              (Bytes{0x44, 0x50, 0x06, 0x01, 0x00, 0xFF, 0x00, 0x01, 0xFF, 0xFF}));
    /* No SFDP: 0x5A is an unknown command, the data line stays low. */
    SpiConfig off = partConfig("W25Q64FV");
    off.sfdp = d2xxemu::SfdpSource::None;
    Flash b(off);
    EXPECT_EQ(b.ask(concat(address(0x5A, 0, 3), {0x00}), 4), Bytes(4, 0x00));
    Flash c(partConfig("EN25F80"));
    EXPECT_EQ(c.ask(concat(address(0x5A, 0, 3), {0x00}), 4), Bytes(4, 0x00));
    EXPECT_EQ(c.ask({0x9F}, 3), (Bytes{0x1C, 0x31, 0x14}));
}

TEST(FlashModelSfdp, HexTextErrors)
{
    struct Case {
        const char *text;
        const char *problem;
    };
    // The reported position counts from zero and includes spaces: in "53 46 4x" the x is character
    // 7.
    const Case cases[] = {
        {"5346445", "odd number"},
        {"53 46 4x", "character 7 is not a hexadecimal digit"},
        {"  \n", "holds no bytes"},
    };
    for (const Case &c : cases) {
        // Filled beforehand, so that a parser which cleared or partly wrote its output before
        // failing would be noticed.
        Bytes bytes = {1};
        std::string error;
        EXPECT_FALSE(d2xxemu::parseSfdpHex(c.text, &bytes, &error)) << c.text;
        EXPECT_NE(error.find(c.problem), std::string::npos) << error;
        EXPECT_EQ(bytes, Bytes{1}) << "left untouched";
    }
}

/* --- 4-byte addressing ---------------------------------------------------------- */

/* A part that is never busy: each command takes effect at once. */
SpiConfig quickConfig(const char *name)
{
    SpiConfig config = partConfig(name);
    config.busyReads = 0;
    config.busyReadsGiven = true;
    return config;
}

TEST(FlashModelAddressing, FourByteOpcodesAndMode)
{
    Flash flash(quickConfig("W25Q256JV"));
    // Its low 24 bits, 0xABCD00, name a different cell that is never written, so a 3-byte read
    // returning 0xFF shows that the upper address byte was not used.
    const uint64_t high = 0x1ABCD00; /* above 16 MiB */
    flash.run({0x06});
    flash.run(concat(address(0x12, high, 4), {0x12, 0x34}));
    EXPECT_EQ(flash.ask(address(0x13, high, 4), 3), (Bytes{0x12, 0x34, 0xFF}));
    EXPECT_EQ(flash.ask(concat(address(0x0C, high, 4), {0}), 2), (Bytes{0x12, 0x34}));
    /* 3-byte commands reach only the low 16 MiB... */
    EXPECT_EQ(flash.ask(address(0x03, high & 0xFFFFFF, 3), 1), Bytes{0xFF});
    /* ...until 0xB7, when they take 4 address bytes; 0xE9 goes back. */
    flash.run({0xB7});
    EXPECT_EQ(flash.ask(address(0x03, high, 4), 2), (Bytes{0x12, 0x34}));
    flash.run({0xE9});
    EXPECT_EQ(flash.ask(address(0x03, high & 0xFFFFFF, 3), 1), Bytes{0xFF});
    /* 4-byte erases. */
    for (uint8_t op : {0x21, 0xDC}) {
        flash.run({0x06});
        flash.run(concat(address(0x12, high, 4), {0x00}));
        flash.run({0x06});
        // high + 5 isn't aligned. The erase covers the whole unit around it, starting at 0x1ABC000
        // for the 4 KiB sector and 0x1AB0000 for the 64 KiB block, and so includes `high` itself.
        flash.run(address(op, high + 5, 4));
        EXPECT_EQ(flash.ask(address(0x13, high, 4), 1), Bytes{0xFF}) << std::hex << int(op);
    }
    /* The top of the array, and reads that wrap past it to address 0. */
    uint64_t top = (32u << 20) - 1;
    flash.run({0x06});
    flash.run(concat(address(0x12, top, 4), {0x5A}));
    flash.run({0x06});
    flash.run(concat(address(0x12, 0, 4), {0xA5}));
    EXPECT_EQ(flash.ask(address(0x13, top, 4), 2), (Bytes{0x5A, 0xA5}));
}

TEST(FlashModelAddressing, OnlyThePartsCommandSets)
{
    /* A 4-byte-mode-only part ignores the 4-byte opcodes; a 3-byte part has neither. */
    Flash mx(quickConfig("MX25L25635E"));
    mx.run({0x06});
    mx.run(concat(address(0x12, 0x1000000, 4), {0x00}));
    EXPECT_EQ(mx.status(), 0x02) << "0x12 unknown: latch still set";
    mx.run({0xB7});
    // No new 0x06 is sent: the ignored 0x12 left the latch set and 0xB7 doesn't clear it, so this
    // program is accepted.
    mx.run(concat(address(0x02, 0x1000000, 4), {0x00}));
    EXPECT_EQ(mx.ask(address(0x03, 0x1000000, 4), 1), Bytes{0x00});
    Flash w(quickConfig("W25Q64FV"));
    w.run({0xB7});
    w.run({0x06});
    // Had 0xB7 worked, the data byte would have been taken as the fourth address byte, giving
    // address 0x1000 and no data, and the cell at 0x10 would stay 0xFF.
    w.run(concat(address(0x02, 0x10, 3), {0x00}));
    EXPECT_EQ(w.ask(address(0x03, 0x10, 3), 1), Bytes{0x00}) << "0xB7 ignored: still 3 address bytes";
}

/* --- Write protection ------------------------------------------------------------ */

TEST(FlashModelProtection, BlockProtectBitsGuardTheirArea)
{
    const uint64_t size = 8u << 20;
    struct Case {
        uint8_t status;
        uint64_t first, length; /* protected range */
    };
    // Bits 4:2 hold a level n and bit 5 moves the area from the top to the bottom. Levels 1 to 6
    // guard size / 2^(7 - n): 0x08 is level 2 and guards the top 1/32, or 256 KiB. Level 7 guards
    // the whole array, whatever bit 5 says.
    const Case cases[] = {
        {0x04, size - size / 64, size / 64},
        {0x08, size - size / 32, size / 32},
        {0x18, size - size / 2, size / 2},
        {0x24, 0, size / 64},
        {0x38, 0, size / 2},
        {0x1C, 0, size},
        {0x3C, 0, size},
    };
    for (const Case &c : cases) {
        SpiConfig config = partConfig("W25Q64FV");
        config.status = c.status;
        Flash flash(config);
        EXPECT_EQ(flash.status(), c.status);
        for (uint64_t at : {c.first, c.first + c.length - 256, c.first - 4096, c.first + c.length}) {
            // For an area starting at 0, first - 4096 wraps to a huge unsigned value, and for one
            // ending at the top, first + length equals size. Both are skipped here.
            if (at >= size) continue;
            bool inside = at >= c.first && at < c.first + c.length;
            flash.run({0x06});
            flash.run(concat(address(0x02, at, 3), {0x00}));
            // Uses up the single default busy read, because a read sent while busy would be
            // ignored.
            flash.status();
            EXPECT_EQ(flash.ask(address(0x03, at, 3), 1), Bytes{uint8_t(inside ? 0xFF : 0x00)})
                << std::hex << "status " << int(c.status) << " program at " << at;
            flash.run({0x06});
            flash.run(address(0x20, at, 3));
            flash.status();
            EXPECT_EQ(flash.ask(address(0x03, at, 3), 1), Bytes{uint8_t(inside ? 0xFF : 0xFF)});
        }
        /* Chip erase is refused while any block is protected. */
        ASSERT_TRUE(flash.model().writeMemory(0x1000, Bytes{0x00}.data(), 1));
        flash.run({0x06});
        flash.run({0xC7});
        EXPECT_EQ(flash.ask(address(0x03, 0x1000, 3), 1), Bytes{0x00}) << std::hex << int(c.status);
    }
}

TEST(FlashModelProtection, WriteStatusAndGlobalUnlock)
{
    SpiConfig config = partConfig("W25Q64FV");
    config.status = 0x1C;
    Flash flash(config);
    flash.run({0x01, 0x00});
    EXPECT_EQ(flash.status(), 0x1C) << "no latch, no change";
    flash.run({0x06});
    flash.run({0x01, 0x00});
    // The new value 0x00 is in place already, with busy and latch on top; the old 0x1C is gone.
    EXPECT_EQ(flash.status(), 0x03) << "busy writing the status";
    EXPECT_EQ(flash.status(), 0x00);
    flash.run({0x06});
    flash.run({0x98});
    EXPECT_EQ(flash.status(), 0x02) << "0x98 unknown to this part";

    SpiConfig sst = partConfig("SST26VF064B");
    sst.status = 0x3C;
    Flash unlock(sst);
    unlock.run({0x98});
    EXPECT_EQ(unlock.status(), 0x3C) << "needs the latch";
    unlock.run({0x06});
    unlock.run({0x98});
    EXPECT_EQ(unlock.status(), 0x00);
    unlock.run({0x06});
    unlock.run(concat(address(0x02, 0, 3), {0x42}));
    unlock.status();
    EXPECT_EQ(unlock.ask(address(0x03, 0, 3), 1), Bytes{0x42});
}

/* --- Sparse array ---------------------------------------------------------------- */

TEST(FlashModelStorage, MemoryAndDiskGrowWithWhatIsWritten)
{
    std::string path = ::testing::TempDir() + "sim_flash_sparse.bin";
    std::remove(path.c_str());
    const uint64_t size = 256u << 20;
    {
        d2xxemu::FlashStorage storage;
        std::string error;
        ASSERT_TRUE(storage.open(size, path, &error)) << error;
        Bytes page(256, 0x00);
        storage.program(0, page.data(), page.size());
        storage.program(size - 256, page.data(), page.size());
        storage.write(0x5000000, Bytes(8192, 0x33).data(), 8192);
        // One sector at each end of the array and two for the 8 KiB write, so a sector is 4 KiB. A
        // 256-byte page still costs a whole sector.
        EXPECT_EQ(storage.sectorsHeld(), 4u);
        EXPECT_EQ(storage.at(0x5000000 + 8191), 0x33);
        EXPECT_EQ(storage.at(0x5000000 + 8192), 0xFF);
        storage.erase(0x5000000, 4096);
        EXPECT_EQ(storage.sectorsHeld(), 3u);
    }
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), size) << "the file reaches the last byte written";
    // st_blocks counts 512-byte units actually allocated, whereas st_size includes the holes. The
    // check therefore relies on a file system that supports sparse files.
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 4u << 20) << "but holds only what was written";
    /* Loaded again: the same contents, holes erased. */
    d2xxemu::FlashStorage again;
    std::string error;
    ASSERT_TRUE(again.open(size, path, &error)) << error;
    EXPECT_EQ(again.sectorsHeld(), 3u);
    struct Probe {
        uint64_t at;
        uint8_t value;
    };
    // The operating system reads a hole as zeros, yet here it must come back as erased 0xFF, while
    // the page of real zeros at address 0 must stay 0x00. The probes sit around the edges of what
    // was written.
    for (Probe p :
         {Probe{0, 0x00}, Probe{255, 0x00}, Probe{256, 0xFF}, Probe{0x5000000, 0xFF}, Probe{0x5001000, 0x33},
          Probe{0x5002000, 0xFF}, Probe{size - 257, 0xFF}, Probe{size - 1, 0x00}}) {
        EXPECT_EQ(again.at(p.at), p.value) << std::hex << p.at;
    }
    /* A whole-array erase empties the file. */
    again.erase(0, size);
    // `again` is still open, so the erase reached the file at once and didn't wait for closing.
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(again.sectorsHeld(), 0u);
    std::remove(path.c_str());
}

TEST(FlashModelStorage, PlainDumpShorterThanTheArrayLoadsAsItStands)
{
    std::string path = ::testing::TempDir() + "sim_flash_dump.bin";
    {
        FILE *f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        Bytes dump(5000, 0x11);
        std::fwrite(dump.data(), 1, dump.size(), f);
        std::fclose(f);
    }
    {
        d2xxemu::FlashStorage storage;
        std::string error;
        ASSERT_TRUE(storage.open(1u << 20, path, &error)) << error;
        EXPECT_EQ(storage.at(4999), 0x11);
        EXPECT_EQ(storage.at(5000), 0xFF);
        Bytes data = {0x01};
        storage.program(0x2000, data.data(), 1);  /* same chunk as the end of the file */
        storage.program(0x30000, data.data(), 1); /* past a gap */
    }
    d2xxemu::FlashStorage again;
    std::string error;
    ASSERT_TRUE(again.open(1u << 20, path, &error)) << error;
    struct Probe {
        uint64_t at;
        uint8_t value;
    };
    // Both programs made the file longer. The stretches this added, from 5000 to 0x1FFF and up to
    // 0x2FFFF, must load as 0xFF and not as the zeros the system fills a gap with.
    for (Probe p : {Probe{0, 0x11}, Probe{4999, 0x11}, Probe{5000, 0xFF}, Probe{0x1FFF, 0xFF}, Probe{0x2000, 0x01},
                    Probe{0x2001, 0xFF}, Probe{0x20000, 0xFF}, Probe{0x2FFFF, 0xFF}, Probe{0x30000, 0x01}}) {
        EXPECT_EQ(again.at(p.at), p.value) << std::hex << p.at;
    }
    std::remove(path.c_str());
}

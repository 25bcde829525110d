/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * test_spi_transfer.cpp --
 *
 *	Transfers, chip select and the busy poll, byte for byte on the wire:
 *	the opcode of every operation in every mode, lengths across the
 *	16-bit length field, bit chunks, size 0, chip-select framing with both
 *	polarities, failures part way and what they leave, missing entries.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "d2xxsim.h"
#include "d2xx_calls.h"
#include "infra.h"
#include "spi_master.h"
#include "spi_test_support.h"

using spitest::hex;
using spitest::makeConfig;
using spitest::pattern;
using spitest::SpiSimFixture;

/* Suite of the tests on one opened channel. */
class SpiTransferTest : public SpiSimFixture {};
using spitest::wire;

namespace {

const FT_STATUS OK = FT_OK;
using Wire = std::vector<std::string>;

// The expected trace entry for one driver write, in lower-case hex: W("110200") is "W:110200". One
// entry stands for one call, so the tests also fix how bytes are divided among writes.
std::string W(const std::string &hexBytes)
{
    return "W:" + hexBytes;
}

std::string W(const std::vector<uint8_t> &data, size_t offset, size_t length)
{
    return "W:" + hex(data.data() + offset, length);
}

// Carries the length asked for, not the length delivered: a read of 65536 bytes that yields 100 is
// still "R:65536".
std::string R(uint32_t length)
{
    return "R:" + std::to_string(length);
}

/* Which transfer a case runs. */
enum class Op { Write, Read, ReadWrite };

/* Runs one transfer of `size` units with `options`; `out` is sent, `in`
 * receives. Returns the status; `moved` the transferred count. */
FT_STATUS run(DeviceHandle h, Op op, uint32_t size, uint32_t options, const std::vector<uint8_t> &out,
              std::vector<uint8_t> &in, uint32_t *moved)
{
    switch (op) {
    case Op::Write: return SPI_Write(h, out.data(), size, moved, options);
    case Op::Read: return SPI_Read(h, in.data(), size, moved, options);
    case Op::ReadWrite: return SPI_ReadWrite(h, in.data(), out.data(), size, moved, options);
    }
    // Reached only for a value outside the enumeration; the three operations return above.
    return FT_OTHER_ERROR;
}

/* --- Opcodes in every mode ------------------------------------------------ */

struct OpcodeRow {
    const char *name;
    Op op;
    bool bits;
    // Modes 0 and 3 share one opcode and modes 1 and 2 the other, because each pair samples data
    // on the same clock edge.
    uint8_t opcode[4]; /* by mode */
};

// In each pair of rows the bit opcode is the byte opcode plus 0x02, for example 0x11 and 0x13 for
// a write in mode 0.
const OpcodeRow kOpcodeRows[] = {
    {"write bytes", Op::Write, false, {0x11, 0x10, 0x10, 0x11}},
    {"write bits", Op::Write, true, {0x13, 0x12, 0x12, 0x13}},
    {"read bytes", Op::Read, false, {0x20, 0x24, 0x24, 0x20}},
    {"read bits", Op::Read, true, {0x22, 0x26, 0x26, 0x22}},
    {"read-write bytes", Op::ReadWrite, false, {0x31, 0x34, 0x34, 0x31}},
    {"read-write bits", Op::ReadWrite, true, {0x33, 0x36, 0x36, 0x33}},
};

/* The wire of a 3-byte or 5-bit transfer of `row` with opcode `op`. */
Wire expectedShort(const OpcodeRow &row, uint8_t op)
{
    std::string o = hex(&op, 1);
    // Bit transfers put opcode, count and data byte into one write. The count is the number of
    // bits less one, so 5 bits give 04; a plain read has 0x87 in place of data.
    if (row.bits) {
        switch (row.op) {
        case Op::Write: return {W(o + "04a5")};
        case Op::Read: return {W(o + "0487"), R(1)};
        case Op::ReadWrite: return {W(o + "04a5"), R(1)};
        }
    }
    // Byte transfers send a two-byte length, less one and low byte first, so 3 bytes give 02 00.
    // The data follows in a write of its own, and only the plain read ends its header with 0x87.
    switch (row.op) {
    case Op::Write: return {W(o + "0200"), W("a55ac3")};
    case Op::Read: return {W(o + "020087"), R(3)};
    case Op::ReadWrite: return {W(o + "0200"), W("a55ac3"), R(3)};
    }
    return {};
}

class SpiOpcodeTest : public SpiSimFixture, public testing::WithParamInterface<unsigned> {};

TEST_P(SpiOpcodeTest, EveryOperationUsesTheModesOpcode)
{
    unsigned mode = GetParam();
    // The mode occupies the low two bits of the options, so it can be joined to 0x20, active-low
    // select on DBUS3, without disturbing it.
    init(makeConfig(0x20 | mode, 0x0808));
    const std::vector<uint8_t> out = {0xA5, 0x5A, 0xC3};
    for (const OpcodeRow &row : kOpcodeRows) {
        SCOPED_TRACE(row.name);
        // Every row is compared with a whole trace, so the calls of the row before have to go
        // first.
        d2xxsim::clearTrace();
        std::vector<uint8_t> in(3, 0xEE);
        // A value no row can produce, so a count that is never written does not pass by chance.
        uint32_t moved = 99;
        uint32_t size = row.bits ? 5 : 3;
        ASSERT_EQ(run(handle, row.op, size, row.bits ? SPI_XFER_SIZE_IN_BITS : 0, out, in, &moved), OK);
        EXPECT_EQ(wire(), expectedShort(row, row.opcode[mode]));
        EXPECT_EQ(moved, size);
    }
}

INSTANTIATE_TEST_SUITE_P(SpiModes, SpiOpcodeTest, testing::Values(0u, 1u, 2u, 3u), spitest::ByMode());

/* --- Lengths, pieces and bit chunks -------------------------------------- */

struct SizeCase {
    const char *name;
    Op op;
    unsigned mode;
    uint32_t size;
    bool bits;
    // A function rather than a fixed list, because the expected wire contains the bytes of the
    // pattern that the test generates.
    std::function<Wire(const std::vector<uint8_t> &out)> expected;
};

void PrintTo(const SizeCase &c, std::ostream *os)
{
    *os << c.name;
}

const SizeCase kSizeCases[] = {
    {"write 3 bytes mode 0", Op::Write, 0, 3, false,
     [](const std::vector<uint8_t> &o) {
         return Wire{W("110200"), W(o, 0, 3)};
     }},
    {"read 300 bytes mode 1", Op::Read, 1, 300, false,
     [](const std::vector<uint8_t> &) {
         // 300 less one is 299, or 0x012B, sent low byte first as 2b 01.
         return Wire{W("242b0187"), R(300)};
     }},
    {"write 65536 bytes mode 0", Op::Write, 0, 65536, false,
     [](const std::vector<uint8_t> &o) {
         // The largest single command: 65536 less one just fills the 16-bit length field with
         // ffff.
         return Wire{W("11ffff"), W(o, 0, 65536)};
     }},
    {"write 65537 bytes mode 0: two commands", Op::Write, 0, 65537, false,
     [](const std::vector<uint8_t> &o) {
         // One byte more than a command can carry. The remaining byte gets its own header, whose
         // length field is 0000 because it holds the count less one.
         return Wire{W("11ffff"), W(o, 0, 65536), W("110000"), W(o, 65536, 1)};
     }},
    {"read 65537 bytes mode 2", Op::Read, 2, 65537, false,
     [](const std::vector<uint8_t> &) {
         // Each piece is fetched before the next header goes out, so the answer of one command is
         // collected before another is started.
         return Wire{W("24ffff87"), R(65536), W("24000087"), R(1)};
     }},
    {"read-write 2*65536+5 bytes mode 3: write then read per piece", Op::ReadWrite, 3, 2 * 65536 + 5, false,
     [](const std::vector<uint8_t> &o) {
         // 131077 bytes make two full pieces and one of 5, whose data starts at offset 131072 and
         // whose length field is 04 00.
         return Wire{W("31ffff"), W(o, 0, 65536), R(65536),        W("31ffff"), W(o, 65536, 65536),
                     R(65536),    W("310400"),    W(o, 131072, 5), R(5)};
     }},
    {"read-write 4 bytes mode 3", Op::ReadWrite, 3, 4, false,
     [](const std::vector<uint8_t> &o) {
         return Wire{W("310300"), W(o, 0, 4), R(4)};
     }},
    {"write 12 bits mode 0", Op::Write, 0, 12, true,
     [](const std::vector<uint8_t> &o) {
         // 12 bits go out as a chunk of 8 (count 07) and one of 4 (count 03); each takes the next
         // byte of the buffer, even when it uses only part of it.
         return Wire{W("1307" + hex(&o[0], 1)), W("1303" + hex(&o[1], 1))};
     }},
    {"read-write 5 bits mode 2", Op::ReadWrite, 2, 5, true,
     [](const std::vector<uint8_t> &o) {
         return Wire{W("3604" + hex(&o[0], 1)), R(1)};
     }},
    {"read 20 bits mode 3", Op::Read, 3, 20, true,
     [](const std::vector<uint8_t> &) { return Wire{W("220787"), R(1), W("220787"), R(1), W("220387"), R(1)}; }},
    {"read-write 9 bits mode 1", Op::ReadWrite, 1, 9, true,
     [](const std::vector<uint8_t> &o) {
         // 9 bits leave a final chunk of a single bit, count 00, which still takes a whole byte
         // from the buffer and a whole byte of answer.
         return Wire{W("3607" + hex(&o[0], 1)), R(1), W("3600" + hex(&o[1], 1)), R(1)};
     }},
};

class SpiSizeTest : public SpiSimFixture, public testing::WithParamInterface<SizeCase> {};

TEST_P(SpiSizeTest, SendsExactCommandsAndCountsAllUnits)
{
    const SizeCase &tc = GetParam();
    init(makeConfig(0x20 | tc.mode, 0x0808));
    // For bit cases this gives more bytes than are used, as the size is then in bits: 12 bits need
    // only two bytes.
    std::vector<uint8_t> out = pattern(tc.size, 0x31), in(tc.size + 1, 0xEE);
    uint32_t moved = 99;
    ASSERT_EQ(run(handle, tc.op, tc.size, tc.bits ? SPI_XFER_SIZE_IN_BITS : 0, out, in, &moved), OK);
    Wire got = wire(), want = tc.expected(out);
    // Has to stop the test, since the loop below indexes got by the length of want.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        // Compared as a plain truth value and printed only in part, because an entry for 65536
        // bytes is over 130000 characters long.
        EXPECT_TRUE(got[i] == want[i]) << "call " << i << ": got " << got[i].substr(0, 40) << "..., want "
                                       << want[i].substr(0, 40) << "...";
    }
    EXPECT_EQ(moved, tc.size);
}

INSTANTIATE_TEST_SUITE_P(SpiCases, SpiSizeTest, testing::ValuesIn(kSizeCases), spitest::ByName());

TEST_F(SpiTransferTest, SizeZeroSendsNoDataCommandButRunsChipSelectSteps)
{
    init(makeConfig(0x20, 0x0808));
    const std::vector<uint8_t> out(4, 0x55);
    for (Op op : {Op::Write, Op::Read, Op::ReadWrite}) {
        for (uint32_t units : {0u, (uint32_t)SPI_XFER_SIZE_IN_BITS}) {
            SCOPED_TRACE(testing::Message() << "op " << (int)op << " units " << units);
            std::vector<uint8_t> in(4, 0xEE);
            uint32_t moved = 99;
            d2xxsim::clearTrace();
            ASSERT_EQ(run(handle, op, 0, units, out, in, &moved), OK);
            EXPECT_EQ(moved, 0u);
            EXPECT_TRUE(wire().empty());
            d2xxsim::clearTrace();
            ASSERT_EQ(run(handle, op, 0, units | SPI_XFER_CS_ENABLE | SPI_XFER_CS_DISABLE, out, in, &moved), OK);
            EXPECT_EQ(moved, 0u);
            // Only the two select writes appear, with no header between them. A length of zero
            // cannot be encoded, as the field holds the count less one, so the data step has to be
            // skipped altogether.
            EXPECT_EQ(wire(), (Wire{W("80000b"), W("80080b")}));
            EXPECT_EQ(in, std::vector<uint8_t>(4, 0xEE)) << "nothing read into the buffer";
        }
    }
}

/* --- Chip-select framing --------------------------------------------------- */

struct FrameCase {
    const char *name;
    // The pins word holds the idle levels in bits 8 to 15 and the directions in bits 0 to 7:
    // 0x0808 makes DBUS3 an output that idles high.
    uint32_t options, pins;
    const char *assertBytes, *releaseBytes;
};

void PrintTo(const FrameCase &c, std::ostream *os)
{
    *os << c.name;
}

// Select bytes are 0x80, levels, directions. Last row: 0x3030 gives levels and directions 0x30;
// the select adds 0x40 to both, mode 2 adds 0x01 for the high clock, and the clock and data
// outputs add 0x03 to the directions. That makes 80 71 73 asserted and 80 31 73 released.
const FrameCase kFrames[] = {
    {"active-low DBUS3 idle high", 0x20, 0x0808, "80000b", "80080b"},
    {"active-high DBUS4 idle low", 0x04, 0x0000, "801013", "800013"},
    {"active-low DBUS7 mode 3 keeps clock high", 0x33, 0x8000, "800183", "808183"},
    {"active-high DBUS6 mode 2, other outputs kept", 0x0E, 0x3030, "807173", "803173"},
};

class SpiFrameTest : public SpiSimFixture, public testing::WithParamInterface<FrameCase> {};

TEST_P(SpiFrameTest, AssertBeforeAndReleaseAfterEveryTransfer)
{
    const FrameCase &tc = GetParam();
    init(makeConfig(tc.options, tc.pins));
    std::vector<uint8_t> out = {0xDE, 0xAD}, in(2);
    for (Op kind : {Op::Write, Op::Read, Op::ReadWrite}) {
        SCOPED_TRACE((int)kind);
        d2xxsim::clearTrace();
        uint32_t moved = 0;
        ASSERT_EQ(run(handle, kind, 2, SPI_XFER_CS_ENABLE | SPI_XFER_CS_DISABLE, out, in, &moved), OK);
        Wire got = wire();
        // Guards front() and back(), and makes sure that something lies between the two select
        // writes.
        ASSERT_GE(got.size(), 3u);
        EXPECT_EQ(got.front(), W(tc.assertBytes));
        EXPECT_EQ(got.back(), W(tc.releaseBytes));
        // Select, header, data or answer, and release make four calls; a read-write has both data
        // and answer, so five.
        EXPECT_EQ(got.size(), kind == Op::ReadWrite ? 5u : 4u);
    }
}

INSTANTIATE_TEST_SUITE_P(SpiCases, SpiFrameTest, testing::ValuesIn(kFrames), spitest::ByName());

TEST_F(SpiTransferTest, ChipSelectStaysWhereTheLastCallLeftIt)
{
    init(makeConfig(0x20, 0x0808));
    std::vector<uint8_t> out = {1, 2, 3}, in(3);
    uint32_t moved = 0;
    ASSERT_EQ(run(handle, Op::Write, 1, SPI_XFER_CS_ENABLE, out, in, &moved), OK);
    EXPECT_EQ(d2xxsim::pins(0).lowValue & 0x08, 0) << "asserted after the first call";
    ASSERT_EQ(run(handle, Op::Read, 2, 0, out, in, &moved), OK);
    EXPECT_EQ(d2xxsim::pins(0).lowValue & 0x08, 0) << "still asserted";
    ASSERT_EQ(run(handle, Op::Write, 1, SPI_XFER_CS_DISABLE, out, in, &moved), OK);
    EXPECT_EQ(d2xxsim::pins(0).lowValue & 0x08, 0x08);
    // One select and one release for three transfers: a call without the flags must not touch the
    // pin, or the device would see the frame end early.
    EXPECT_EQ(wire(),
              (Wire{W("80000b"), W("110000"), W("01"), W("20010087"), R(2), W("110000"), W("01"), W("80080b")}));
}

TEST_F(SpiTransferTest, ToggleCSFollowsPolarityAndStoresCurrentPins)
{
    struct Case {
        uint32_t options;
        bool state;
        uint8_t level; /* of DBUS4 */
    };
    // The level is high when state and polarity agree: asserting an active-high select or
    // releasing an active-low one gives 0x10, the other two give 0.
    const Case cases[] = {{0x04, true, 0x10}, {0x04, false, 0x00}, {0x24, true, 0x00}, {0x24, false, 0x10}};
    for (const Case &tc : cases) {
        SCOPED_TRACE(testing::Message() << tc.options << " " << tc.state);
        // The idle level is chosen opposite to the expected one, so the pin has to move for the
        // check to pass.
        init(makeConfig(tc.options, tc.level ? 0x0000 : 0x1000));
        ASSERT_EQ(SPI_ToggleCS(handle, tc.state), OK);
        EXPECT_EQ(d2xxsim::pins(0).lowValue & 0x10, tc.level);
        EXPECT_EQ(d2xxsim::pins(0).lowDir & 0x10, 0x10);
        // The stored word has the same layout as the pins setting, levels above directions: a high
        // DBUS4 gives 0x1013. Later select changes build on it, so it must match what was sent.
        EXPECT_EQ(stored()->currentPins, (uint16_t)((tc.level << 8) | 0x13));
        EXPECT_EQ(spitest::writes(), (std::vector<std::string>{"80" + hex(&tc.level, 1) + "13"}));
    }
}

/* --- Failures part way ---------------------------------------------------- */

struct FailCase {
    const char *name;
    Op op;
    uint32_t size, options;
    const char *function; /* driver call that fails */
    int skip;             /* calls of it that pass first */
    uint32_t moved;       /* transferred count afterwards */
    size_t wireLength;    /* driver data calls made, the failing one included */
};

void PrintTo(const FailCase &c, std::ostream *os)
{
    *os << c.name;
}

// Marks a count that the call never wrote, which differs from a call that wrote 0.
const uint32_t kUntouched = 0xDEADBEEFu;
const uint32_t kFrame = SPI_XFER_CS_ENABLE | SPI_XFER_CS_DISABLE;

// A framed byte write calls FT_Write for select, header, data and release, so skip 0 to 3 picks
// the one that fails. For 65540 bytes, skip 3 hits the header of the second piece, with 65536
// bytes done. When only the release fails, the count is already complete at 4.
const FailCase kFailures[] = {
    {"assert fails", Op::Write, 4, kFrame, "FT_Write", 0, kUntouched, 1},
    {"header fails", Op::Write, 4, kFrame, "FT_Write", 1, 0, 2},
    {"data write fails", Op::Write, 4, kFrame, "FT_Write", 2, 0, 3},
    {"release fails", Op::Write, 4, kFrame, "FT_Write", 3, 4, 4},
    {"second piece header fails", Op::Write, 65540, kFrame, "FT_Write", 3, 65536, 4},
    {"second piece read fails", Op::Read, 65540, kFrame, "FT_Read", 1, 65536, 5},
    {"read-write read fails", Op::ReadWrite, 4, kFrame, "FT_Read", 0, 0, 4},
    {"third bit chunk fails", Op::Write, 20, SPI_XFER_SIZE_IN_BITS | kFrame, "FT_Write", 3, 16, 4},
    {"second bit read fails", Op::Read, 12, SPI_XFER_SIZE_IN_BITS | kFrame, "FT_Read", 1, 8, 5},
    {"read-write bit read fails", Op::ReadWrite, 12, SPI_XFER_SIZE_IN_BITS | kFrame, "FT_Read", 0, 0, 3},
};

class SpiFailureTest : public SpiSimFixture, public testing::WithParamInterface<FailCase> {};

TEST_P(SpiFailureTest, ReturnsStatusAtOnceAndLeavesChipSelectAsItWas)
{
    const FailCase &tc = GetParam();
    init(makeConfig(0x20, 0x0808));
    std::vector<uint8_t> out = pattern(tc.size), in(tc.size);
    // Armed after init(), so that skip counts the driver calls of the transfer alone.
    d2xxsim::failCall(tc.function, FT_IO_ERROR, 1, tc.skip);
    uint32_t moved = kUntouched;
    EXPECT_EQ(run(handle, tc.op, tc.size, tc.options, out, in, &moved), (FT_STATUS)FT_IO_ERROR);
    EXPECT_EQ(moved, tc.moved);
    EXPECT_EQ(wire().size(), tc.wireLength) << "nothing after the failing call";
    // Tied to the text of the case name: renaming that row changes the level expected here.
    bool neverAsserted = std::string(tc.name) == "assert fails";
    EXPECT_EQ(d2xxsim::pins(0).lowValue & 0x08, neverAsserted ? 0x08 : 0x00)
        << "an asserted select stays asserted";
}

INSTANTIATE_TEST_SUITE_P(SpiCases, SpiFailureTest, testing::ValuesIn(kFailures), spitest::ByName());

/* --- Writes the driver takes only in part ------------------------------------ */

struct ShortWriteCase {
    const char *name;
    Op op;
    uint32_t size, options;
};

void PrintTo(const ShortWriteCase &c, std::ostream *os)
{
    *os << c.name;
}

const ShortWriteCase kShortWrites[] = {
    {"write bytes", Op::Write, 4, kFrame},
    {"write of two pieces", Op::Write, 65540, kFrame},
    {"read bytes", Op::Read, 4, kFrame},
    {"read-write bytes", Op::ReadWrite, 4, kFrame},
    {"write bits", Op::Write, 12, SPI_XFER_SIZE_IN_BITS | kFrame},
    {"read bits", Op::Read, 12, SPI_XFER_SIZE_IN_BITS | kFrame},
    {"read-write bits", Op::ReadWrite, 12, SPI_XFER_SIZE_IN_BITS | kFrame},
};

class SpiShortWriteTest : public SpiSimFixture, public testing::WithParamInterface<ShortWriteCase> {};

/* Each FT_Write of the transfer (select, headers, data, release) taking
 * nothing in turn: the transfer fails with FT_IO_ERROR at that write and
 * sends nothing after it. */
TEST_P(SpiShortWriteTest, EveryShortWriteFailsTheTransferThere)
{
    const ShortWriteCase &tc = GetParam();
    init(makeConfig(0x20, 0x0808));
    std::vector<uint8_t> out = pattern(tc.size), in(tc.size);
    uint32_t moved = 0;
    ASSERT_EQ(run(handle, tc.op, tc.size, tc.options, out, in, &moved), OK);
    // A run without faults measures how many writes the transfer makes, so the table need not
    // state it: 4 bytes written take 4, 65540 bytes take 6, and 4 bytes read take 3.
    const size_t writes = spitest::calls({"FT_Write"}).size();
    for (size_t k = 0; k < writes; k++) {
        SCOPED_TRACE(testing::Message() << "write " << k + 1 << " of " << writes);
        // Each round needs the select idle again and a trace with only its own calls; otherwise
        // the count of k + 1 below would include earlier rounds.
        init(makeConfig(0x20, 0x0808));
        d2xxsim::shortWrite(0, 1, static_cast<int>(k));
        EXPECT_EQ(run(handle, tc.op, tc.size, tc.options, out, in, &moved), (FT_STATUS)FT_IO_ERROR);
        std::vector<spitest::Call> calls = spitest::calls({"FT_Write", "FT_Read"});
        ASSERT_FALSE(calls.empty());
        // The list is filtered to writes and reads, so a purge after the short write does not
        // count as sending something.
        EXPECT_EQ(calls.back().function, "FT_Write") << "nothing after the short write";
        EXPECT_EQ(spitest::calls({"FT_Write"}).size(), k + 1);
        d2xxsim::clearFaults();
    }
}

INSTANTIATE_TEST_SUITE_P(SpiCases, SpiShortWriteTest, testing::ValuesIn(kShortWrites), spitest::ByName());

TEST_F(SpiTransferTest, DataBlockTakenInPartIsAnIoError)
{
    init(makeConfig(0x20, 0x0808));
    std::vector<uint8_t> out = pattern(600);
    uint32_t moved = 0;
    // Lets the select and the header pass, then takes 515 of the 600 data bytes, which leaves the
    // announced command 85 bytes short.
    d2xxsim::shortWrite(515, 1, 2);
    EXPECT_EQ(SPI_Write(handle, out.data(), 600, &moved, kFrame), (FT_STATUS)FT_IO_ERROR);
    EXPECT_EQ(d2xxsim::pins(0).lowValue & 0x08, 0) << "select stays asserted, as after any failure";
}

/* A command the driver took only in part, and the calls after it: the
 * device layer purges the transmit buffer after the short write, so the
 * engine does not take the next call's bytes as the rest of the cut
 * command, and chip select follows the next calls without a new
 * SPI_InitChannel. */
struct CutCommandCase {
    const char *name;
    // Bytes accepted must be fewer than the command holds: "select" takes 2 of the 3 bytes of a
    // select command, "data block" 515 of 600.
    uint32_t taken, skip; /* the write cut short: bytes it takes, writes before it */
    std::function<FT_STATUS(DeviceHandle)> call;
    FT_STATUS status;
};

void PrintTo(const CutCommandCase &c, std::ostream *os)
{
    *os << c.name;
}

const CutCommandCase kCutCommands[] = {
    /* The busy poll ignores its release: the call succeeds, the release
     * left as the bare 0x80 opcode. */
    {"busy release", 1, 2,
     [](DeviceHandle h) {
         // The poll writes select, sample command and release, so skipping two writes cuts the
         // release.
         bool busy = false;
         return SPI_IsBusy(h, &busy);
     },
     FT_OK},
    {"select", 2, 0, [](DeviceHandle h) { return SPI_ToggleCS(h, true); }, FT_IO_ERROR},
    {"data block", 515, 2,
     [](DeviceHandle h) {
         std::vector<uint8_t> out = pattern(600);
         uint32_t moved = 0;
         return SPI_Write(h, out.data(), 600, &moved, kFrame);
     },
     FT_IO_ERROR},
    {"byte header", 1, 1,
     [](DeviceHandle h) {
         // The header for 16 bytes is 20 0f 00 87; with one byte taken, the opcode is left without
         // its length.
         std::vector<uint8_t> in(16);
         uint32_t moved = 0;
         return SPI_Read(h, in.data(), 16, &moved, kFrame);
     },
     FT_IO_ERROR},
};

class SpiCutCommandTest : public SpiSimFixture, public testing::WithParamInterface<CutCommandCase> {};

TEST_P(SpiCutCommandTest, NextCallsStartAtACommandBoundary)
{
    const CutCommandCase &tc = GetParam();
    init(makeConfig(0x20, 0x0808));
    d2xxsim::shortWrite(tc.taken, 1, static_cast<int>(tc.skip));
    EXPECT_EQ(tc.call(handle), tc.status);
    d2xxsim::clearFaults();
    // Starts with a release because that is the first command after the cut. Behind a bare 0x80
    // its bytes 80 08 0b would be taken as level 0x80 and direction 0x08, which the direction
    // check would catch.
    for (bool state : {false, true, false}) {
        SCOPED_TRACE(state ? "assert" : "release");
        ASSERT_EQ(SPI_ToggleCS(handle, state), OK);
        EXPECT_EQ(d2xxsim::pins(0).lowValue & 0x08, state ? 0x00 : 0x08);
        EXPECT_EQ(d2xxsim::pins(0).lowDir, 0x0B);
    }
}

INSTANTIATE_TEST_SUITE_P(SpiCases, SpiCutCommandTest, testing::ValuesIn(kCutCommands), spitest::ByName());

TEST_F(SpiTransferTest, ShortReadOfAPieceEndsTheTransferWithItsCount)
{
    init(makeConfig(0x20, 0x0808));
    std::vector<uint8_t> in(70000);
    uint32_t moved = 0;
    // The first piece asks for 65536 bytes and gets 100. That is a success with a smaller count:
    // the remaining 4464 bytes are never requested, but the release still goes out.
    d2xxsim::shortRead(100);
    ASSERT_EQ(SPI_Read(handle, in.data(), 70000, &moved, kFrame), OK);
    EXPECT_EQ(moved, 100u);
    EXPECT_EQ(wire(), (Wire{W("80000b"), W("20ffff87"), R(65536), W("80080b")}));
}

/* --- A read that says nothing about its count ---------------------------- */

/* FT_Read that succeeds without delivering anything and without writing
 * its count, as a driver may do when it times out. */
FT_STATUS SilentRead(DeviceHandle, void *, uint32_t, uint32_t *)
{
    // Leaves the count argument alone on purpose, so the caller sees whatever it put there before
    // the call.
    return FT_OK;
}

/* Puts SilentRead into the driver table for the life of the object. */
class SilentReads {
public:
    SilentReads() : saved_(varFunctionPtrLst[D2XX_Read])
    {
        // The cast hides the real signature, so SilentRead has to keep the parameters with which
        // the read entry is called.
        varFunctionPtrLst[D2XX_Read] = reinterpret_cast<D2xxFunction>(SilentRead);
    }
    // Restores the saved entry on leaving the scope, also when an assertion returns early; the
    // table is global, so later tests would otherwise read nothing.
    ~SilentReads() { varFunctionPtrLst[D2XX_Read] = saved_; }

private:
    D2xxFunction saved_;
};

TEST_F(SpiTransferTest, ReadWriteNeverCountsTheWriteAsTheRead)
{
    init(makeConfig(0x20, 0x0808));
    std::vector<uint8_t> out = pattern(4), in(4, 0xEE);
    uint32_t moved = 99;
    {
        // Swapped in for this one call only. The write half moves 4 bytes, so a count variable
        // shared by both halves and not cleared would report 4 here.
        SilentReads silent;
        EXPECT_EQ(SPI_ReadWrite(handle, in.data(), out.data(), 4, &moved, kFrame), OK);
    }
    EXPECT_EQ(moved, 0u) << "nothing was read, so no stale buffer byte counts as data";
}

/* --- Missing list entry ----------------------------------------------------- */

TEST_F(SpiTransferTest, TransfersWithoutEntrySendNothing)
{
    init(makeConfig(0x20, 0x0808));
    // Removed after init(), so the handle belongs to an open channel and only its configuration is
    // missing.
    SPI_DelChannelConfig(handle);
    std::vector<uint8_t> out(8, 0x11), in(8);
    struct Case {
        Op op;
        uint32_t options;
    };
    const Case cases[] = {
        {Op::Write, 0},     {Op::Write, kFrame},     {Op::Write, SPI_XFER_SIZE_IN_BITS},
        {Op::Read, 0},      {Op::Read, kFrame},      {Op::Read, SPI_XFER_SIZE_IN_BITS},
        {Op::ReadWrite, 0}, {Op::ReadWrite, kFrame}, {Op::ReadWrite, SPI_XFER_SIZE_IN_BITS},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(testing::Message() << (int)tc.op << " options " << tc.options);
        // Compared as a difference, since opening and initializing the channel have already made
        // driver calls.
        uint64_t calls = d2xxsim::callCount();
        uint32_t moved = 0;
        EXPECT_EQ(run(handle, tc.op, 8, tc.options, out, in, &moved), (FT_STATUS)FT_OTHER_ERROR);
        EXPECT_EQ(d2xxsim::callCount(), calls);
    }
    uint8_t byte = 0x77;
    EXPECT_EQ(SPI_Write8bits(handle, 0xFF, 8), (FT_STATUS)FT_OTHER_ERROR);
    EXPECT_EQ(SPI_Read8bits(handle, &byte, 8), (FT_STATUS)FT_OTHER_ERROR);
    EXPECT_EQ(byte, 0x77);
    EXPECT_EQ(SPI_ToggleCS(handle, true), (FT_STATUS)FT_OTHER_ERROR);
    EXPECT_EQ(SPI_ToggleCS(handle, false), (FT_STATUS)FT_OTHER_ERROR);
    EXPECT_TRUE(wire().empty());
}

TEST_F(SpiTransferTest, IsBusyWithoutEntryStillSamplesThePins)
{
    init(makeConfig(0x20, 0x0808));
    SPI_DelChannelConfig(handle);
    // Drives one input high, so that a true result proves that the pins were really sampled.
    d2xxsim::setLowInputs(0, 0x04);
    bool busy = false;
    EXPECT_EQ(SPI_IsBusy(handle, &busy), OK);
    EXPECT_TRUE(busy);
    // Without an entry the select pin is unknown, so both select writes drop out and only the
    // sample command and its one-byte answer remain.
    EXPECT_EQ(wire(), (Wire{W("8187"), R(1)}));
}

/* --- Busy poll and the one-byte operations -------------------------------- */

struct BusyCase {
    const char *name;
    uint32_t options, pins;
    uint8_t inputs;
    bool busy;
};

void PrintTo(const BusyCase &c, std::ostream *os)
{
    *os << c.name;
}

// Any high level among the low eight pins counts as busy, the driven outputs included. An
// active-high select reads high while asserted, and the mode 2 clock idles high, so these two rows
// report busy even with every input low.
const BusyCase kBusyCases[] = {
    {"all low", 0x20, 0x0808, 0x00, false},
    {"MISO high", 0x20, 0x0808, 0x04, true},
    {"an input pin high", 0x20, 0x0808, 0x40, true},
    {"active-high select is a high output", 0x00, 0x0000, 0x00, true},
    {"mode 2 clock idles high", 0x22, 0x0808, 0x00, true},
};

class SpiBusyTest : public SpiSimFixture, public testing::WithParamInterface<BusyCase> {};

TEST_P(SpiBusyTest, SamplesAllLowPinsBetweenAssertAndRelease)
{
    const BusyCase &tc = GetParam();
    init(makeConfig(tc.options, tc.pins));
    d2xxsim::setLowInputs(0, tc.inputs);
    // Starts as the opposite of the expected answer, so a flag that is never written fails the
    // test.
    bool busy = !tc.busy;
    ASSERT_EQ(SPI_IsBusy(handle, &busy), OK);
    EXPECT_EQ(busy, tc.busy);
    Wire got = wire();
    ASSERT_EQ(got.size(), 4u);
    // Only the opcode is compared, because levels and directions differ from row to row.
    EXPECT_EQ(got[0].substr(0, 4), "W:80");
    EXPECT_EQ(got[1], W("8187"));
    EXPECT_EQ(got[2], R(1));
    EXPECT_EQ(got[3].substr(0, 4), "W:80");
}

INSTANTIATE_TEST_SUITE_P(SpiCases, SpiBusyTest, testing::ValuesIn(kBusyCases), spitest::ByName());

TEST_F(SpiTransferTest, IsBusyFailuresLeaveFlagAndSelect)
{
    struct Case {
        const char *function;
        int skip;
    };
    // Skipping one write passes the select and fails the sample command; the other case fails the
    // read of its answer.
    for (const Case &tc : {Case{"FT_Write", 1}, Case{"FT_Read", 0}}) {
        SCOPED_TRACE(tc.function);
        init(makeConfig(0x20, 0x0808));
        // With an input high a completed sample would set the flag, so false afterwards shows that
        // it was left alone.
        d2xxsim::setLowInputs(0, 0x04);
        d2xxsim::failCall(tc.function, FT_IO_ERROR, 1, tc.skip);
        bool busy = false;
        EXPECT_EQ(SPI_IsBusy(handle, &busy), (FT_STATUS)FT_IO_ERROR);
        EXPECT_FALSE(busy);
        EXPECT_EQ(d2xxsim::pins(0).lowValue & 0x08, 0) << "select stays asserted";
        d2xxsim::clearFaults();
    }
}

/* The answers that never came: a one-byte answer that does not arrive is
 * FT_IO_ERROR wherever it is read, nothing is stored, and the answer
 * arriving late is purged so that the next command gets its own. */
TEST_F(SpiTransferTest, OneByteAnswerThatNeverCameIsAnIoError)
{
    init(makeConfig(0x20, 0x0808));
    d2xxsim::setLowInputs(0, 0xF0);
    bool busy = false;
    d2xxsim::shortRead(0);
    EXPECT_EQ(SPI_IsBusy(handle, &busy), (FT_STATUS)FT_IO_ERROR);
    EXPECT_FALSE(busy) << "flag untouched";
    ASSERT_EQ(SPI_IsBusy(handle, &busy), OK);
    EXPECT_TRUE(busy) << "the next sample is its own, not the late one";

    uint8_t byte = 0xEE;
    d2xxsim::shortRead(0);
    EXPECT_EQ(SPI_Read8bits(handle, &byte, 8), (FT_STATUS)FT_IO_ERROR);
    EXPECT_EQ(byte, 0xEE) << "nothing stored";
    // The last write is still the read command itself, so nothing was sent after the missing
    // answer.
    EXPECT_EQ(spitest::writes().back(), "220787");
    EXPECT_EQ(spitest::calls().back().function, "FT_Purge");
}

struct ShortBitCase {
    const char *name;
    Op op;
    int skip;       /* reads that pass first */
    uint32_t moved; /* bits of the chunks completed */
};

void PrintTo(const ShortBitCase &c, std::ostream *os)
{
    *os << c.name;
}

// 12 bits split into 8 and 4, so letting one read pass completes the first chunk and leaves a
// count of 8.
const ShortBitCase kShortBits[] = {
    {"first chunk of a read", Op::Read, 0, 0},
    {"second chunk of a read", Op::Read, 1, 8},
    {"first chunk of a read-write", Op::ReadWrite, 0, 0},
    {"second chunk of a read-write", Op::ReadWrite, 1, 8},
};

class SpiShortBitTest : public SpiSimFixture, public testing::WithParamInterface<ShortBitCase> {};

TEST_P(SpiShortBitTest, ChunkWhoseByteNeverCameFailsTheTransfer)
{
    const ShortBitCase &tc = GetParam();
    init(makeConfig(0x20, 0x0808));
    std::vector<uint8_t> out = pattern(2), in(2);
    uint32_t moved = 99;
    d2xxsim::shortRead(0, 1, tc.skip);
    EXPECT_EQ(run(handle, tc.op, 12, SPI_XFER_SIZE_IN_BITS | kFrame, out, in, &moved), (FT_STATUS)FT_IO_ERROR);
    EXPECT_EQ(moved, tc.moved);
    // The release is skipped as well: once a chunk fails, the purge is the last driver call of the
    // transfer.
    EXPECT_EQ(spitest::calls().back().function, "FT_Purge") << "nothing sent after the purge";
    EXPECT_EQ(d2xxsim::pins(0).lowValue & 0x08, 0) << "select stays asserted, as after any failure";
}

INSTANTIATE_TEST_SUITE_P(SpiCases, SpiShortBitTest, testing::ValuesIn(kShortBits), spitest::ByName());

TEST_F(SpiTransferTest, ShortByteReadKeepsItsDataAndEmptiesTheReceivePath)
{
    init(makeConfig(0x20, 0x0808));
    std::vector<uint8_t> in(8);
    uint32_t moved = 0;
    d2xxsim::shortRead(3);
    ASSERT_EQ(SPI_Read(handle, in.data(), 8, &moved, kFrame), OK);
    EXPECT_EQ(moved, 3u);
    std::vector<std::string> functions;
    for (const spitest::Call &call : spitest::calls()) {
        functions.push_back(call.function);
    }
    // The purge comes after the short read and before the release, so late bytes are dropped
    // before any new command is sent.
    EXPECT_EQ(functions, (std::vector<std::string>{"FT_Write", "FT_Write", "FT_Read", "FT_Purge", "FT_Write"}));
    uint32_t waiting = 99;
    ASSERT_EQ(D2xx_GetQueueStatus(handle, &waiting), OK);
    EXPECT_EQ(waiting, 0u) << "the five bytes that came late cannot answer the next command";
}

TEST_F(SpiTransferTest, OneByteOperationsSendOneCommand)
{
    init(makeConfig(0x21, 0x0808));
    ASSERT_EQ(SPI_Write8bits(handle, 0xC0, 2), OK);
    uint8_t byte = 0;
    ASSERT_EQ(SPI_Read8bits(handle, &byte, 3), OK);
    // Mode 1 uses opcodes 0x12 and 0x26; the counts are 2 and 3 bits less one. These calls send no
    // select, so framing is left to the caller.
    EXPECT_EQ(wire(), (Wire{W("1201c0"), W("260287"), R(1)}));

    d2xxsim::failCall("FT_Read", FT_IO_ERROR);
    byte = 0x5A;
    EXPECT_EQ(SPI_Read8bits(handle, &byte, 8), (FT_STATUS)FT_IO_ERROR);
    EXPECT_EQ(byte, 0x5A) << "a failed read stores nothing";
}

TEST_F(SpiTransferTest, BitCountOutsideOneToEightIsRefusedBeforeSending)
{
    init(makeConfig(0x20, 0x0808));
    uint8_t byte = 0;
    // Values on both sides of the range and the largest the type holds. The command carries the
    // count less one, so 0 would wrap to 0xFF if it were not refused.
    for (uint8_t bits : {(uint8_t)0, (uint8_t)9, (uint8_t)255}) {
        EXPECT_EQ(SPI_Write8bits(handle, 0xFF, bits), (FT_STATUS)FT_INVALID_PARAMETER);
        EXPECT_EQ(SPI_Read8bits(handle, &byte, bits), (FT_STATUS)FT_INVALID_PARAMETER);
    }
    EXPECT_TRUE(wire().empty());
}

} /* namespace */

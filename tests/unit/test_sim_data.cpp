/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * test_sim_data.cpp --
 *
 *	The data-shifting and TMS opcodes of the emulated MPSSE: lengths, bit
 *	order, bit-mode alignment, which opcodes answer, the chip's own
 *	loopback, and that the byte-wide fast path gives exactly what the edge
 *	model gives.
 */
#include "sim_fixture.h"

#include <algorithm>
#include <random>

using simtest::Bytes;
using simtest::concat;
using simtest::SimTest;

namespace {

/* Pins for the data tests: SCK, MOSI outputs, DBUS3 high (no select). */
Bytes pinsIdle(bool clockHigh)
{
    return {0x80, static_cast<uint8_t>(0x08 | (clockHigh ? 1 : 0)), 0x0B};
}

} // namespace

TEST_F(SimTest, ByteCommandsMoveNBytesAndReadersAnswerN)
{
    configure(R"({"devices":[{"inputs":{"low":"0x04"}}]})");
    DeviceHandle handle = openMpsse();
    write(handle, pinsIdle(false));
    struct Case {
        Bytes command;
        size_t answered;
    };
    const std::vector<Case> cases = {
        {{0x20, 0x00, 0x00}, 1},
        {{0x24, 0x02, 0x00}, 3},
        {{0x28, 0x2B, 0x01}, 300},
        {{0x20, 0xFF, 0xFF}, 65536},
        {concat({0x11, 0x02, 0x00}, {1, 2, 3}), 0},
        {concat({0x31, 0x01, 0x00}, {1, 2}), 2},
        {concat({0x3D, 0x00, 0x00}, {9}), 1},
    };
    for (const Case &c : cases) {
        Bytes answer = exchange(handle, c.command);
        EXPECT_EQ(answer.size(), c.answered) << std::hex << int(c.command[0]);
        /* No device selected: data in shows the outside level (high). */
        EXPECT_EQ(answer, Bytes(c.answered, 0xFF));
    }
}

TEST_F(SimTest, BitCommandsAlignBitsByOrder)
{
    /* With the chip's loopback, data in sees data out; a bit-mode command
     * sends the top n bits (MSB first) or the low n bits (LSB first) and
     * answers them at the bottom or the top of the byte. */
    struct Case {
        uint8_t opcode, data;
        int bits;
        uint8_t answer;
    };
    const Case cases[] = {
        {0x33, 0xA5, 8, 0xA5}, {0x33, 0xA5, 3, 0x05}, {0x33, 0xA5, 1, 0x01}, {0x33, 0x5A, 5, 0x0B},
        {0x3B, 0xA5, 8, 0xA5}, {0x3B, 0xA5, 3, 0xA0}, {0x3B, 0xA5, 1, 0x80}, {0x3B, 0x5A, 5, 0xD0},
        {0x36, 0xC3, 4, 0x0C}, {0x3E, 0xC3, 4, 0x30},
    };
    DeviceHandle handle = openMpsse();
    for (const Case &c : cases) {
        for (bool clockHigh : {false, true}) {
            write(handle, concat(pinsIdle(clockHigh), {0x84}));
            Bytes answer = exchange(handle, {c.opcode, static_cast<uint8_t>(c.bits - 1), c.data});
            EXPECT_EQ(answer, Bytes{c.answer}) << std::hex << int(c.opcode) << " " << int(c.data) << " bits "
                                               << std::dec << c.bits << " idle " << clockHigh;
        }
    }
}

TEST_F(SimTest, ReadOnlyBitCommandsFillFromTheirEnd)
{
    configure(R"({"devices":[{"inputs":{"low":"0x04"}}]})");
    DeviceHandle handle = openMpsse();
    write(handle, pinsIdle(false));
    struct Case {
        uint8_t opcode;
        int bits;
        uint8_t answer;
    };
    for (const Case &c : {Case{0x22, 5, 0x1F}, Case{0x26, 8, 0xFF}, Case{0x2A, 5, 0xF8}, Case{0x2E, 1, 0x80}}) {
        EXPECT_EQ(exchange(handle, {c.opcode, static_cast<uint8_t>(c.bits - 1), 0x87}), Bytes{c.answer})
            << std::hex << int(c.opcode);
    }
    /* A write-only bit command takes its data byte and answers nothing. */
    EXPECT_EQ(exchange(handle, {0x13, 0x07, 0x55, 0x12, 0x02, 0xFF}), Bytes{});
}

TEST_F(SimTest, ByteOrderAndLoopbackOfByteCommands)
{
    DeviceHandle handle = openMpsse();
    const Bytes data = {0x01, 0x80, 0x3C, 0xF0};
    for (uint8_t opcode : {0x31, 0x34, 0x39, 0x3C}) {
        for (bool clockHigh : {false, true}) {
            write(handle, concat(pinsIdle(clockHigh), {0x84}));
            EXPECT_EQ(exchange(handle, concat({opcode, 0x03, 0x00}, data)), data)
                << std::hex << int(opcode) << " idle " << clockHigh;
        }
    }
    /* Loopback off: nothing drives data in. */
    write(handle, {0x85});
    EXPECT_EQ(exchange(handle, concat({0x31, 0x03, 0x00}, data)), Bytes(4, 0x00));
}

TEST_F(SimTest, SameEdgeLoopbackLagsOneBit)
{
    /* Data out changing on the edge that also samples data in: the sample
     * is taken before the change, so it sees the previous bit. */
    DeviceHandle handle = openMpsse();
    write(handle, {0x80, 0x02, 0x0B, 0x84}); /* data out starts high */
    EXPECT_EQ(exchange(handle, {0x30, 0x01, 0x00, 0x00, 0xFF}), (Bytes{0x80, 0x7F}));
}

TEST_F(SimTest, DataOutPinHoldsTheLastBit)
{
    DeviceHandle handle = openMpsse();
    write(handle, pinsIdle(false));
    write(handle, {0x11, 0x00, 0x00, 0x01});
    EXPECT_EQ(d2xxsim::pins(0).lowValue & 0x02, 0x02);
    write(handle, {0x19, 0x00, 0x00, 0x01});
    EXPECT_EQ(d2xxsim::pins(0).lowValue & 0x02, 0x00);
    write(handle, {0x13, 0x01, 0x40});
    EXPECT_EQ(d2xxsim::pins(0).lowValue & 0x02, 0x02);
    EXPECT_EQ(d2xxsim::pins(0).lowValue & 0x01, 0x00) << "clock back at idle";
}

TEST_F(SimTest, TmsCommandsDriveDbus3AndAnswerWhenReading)
{
    configure(R"({"devices":[{}]})");
    DeviceHandle handle = openMpsse();
    write(handle, {0x80, 0x00, 0x0B, 0x84});
    struct Case {
        uint8_t opcode;
        Bytes answer;
    };
    const Case cases[] = {
        {0x4A, {}}, {0x4B, {}}, {0x6A, {0xE0}}, {0x6B, {0xE0}}, {0x6E, {0xE0}}, {0x6F, {0xE0}},
    };
    for (const Case &c : cases) {
        /* Three TMS bits 1, 0, 1 with data out held at bit 7 (1). */
        EXPECT_EQ(exchange(handle, {c.opcode, 0x02, 0x85}), c.answer) << std::hex << int(c.opcode);
        EXPECT_EQ(d2xxsim::pins(0).lowValue & 0x0A, 0x0A) << "DBUS3 ends at the last TMS bit";
    }
}

TEST_F(SimTest, ClockOnlyCommandsTakeTheirArguments)
{
    DeviceHandle handle = openMpsse();
    EXPECT_EQ(exchange(handle, {0x8E, 0x07, 0x8F, 0x02, 0x00, 0xAA}), (Bytes{0xFA, 0xAA}));
}

TEST_F(SimTest, FastPathMatchesTheEdgeModel)
{
    /* Every data opcode against every device model and mode, one device
     * or two selected, with and without the fast path: the answers and
     * the device memories agree. Data out and SCK are also left inputs in
     * turn (the devices sample the outside level; no edge reaches them). */
    const char *config = R"({"devices":[{"spi":[
        {"cs":3,"model":"flash","size":4096,"mode":MODE},
        {"cs":4,"model":"regs","mode":MODE},
        {"cs":5,"model":"loopback","mode":MODE}]}]})";
    std::mt19937 random(1234);
    for (int mode = 0; mode < 4; mode++) {
        std::string json = config;
        for (size_t at; (at = json.find("MODE")) != std::string::npos;) {
            json.replace(at, 4, std::to_string(mode));
        }
        Bytes script;
        size_t drivenAnswers = 0; /* answer bytes of the setups with SCK and data out driven, which come first */
        for (auto [select, directions] : {std::pair<uint8_t, uint8_t>{0x08, 0x3B},
                                          {0x10, 0x3B},
                                          {0x20, 0x3B},
                                          {0x28, 0x3B},
                                          {0x18, 0x3B},
                                          {0x08, 0x39},
                                          {0x20, 0x39},
                                          {0x08, 0x3A}}) {
            for (int op = 0x10; op <= 0x3F; op++) {
                if ((op & 0x20) && directions == 0x3B) {
                    drivenAnswers += 2 * ((op & 0x02) ? 1 : 16);
                }
                for (bool clockHigh : {false, true}) {
                    uint8_t idle = clockHigh ? 1 : 0;
                    uint8_t inactive = 0x38;
                    script = concat(script, {0x80, static_cast<uint8_t>(inactive | idle), 0x3B});
                    script = concat(script, {0x80, static_cast<uint8_t>((inactive & ~select) | idle), directions});
                    if (op & 0x02) {
                        script = concat(script, {static_cast<uint8_t>(op), 0x06});
                        if (op & 0x10) script.push_back(static_cast<uint8_t>(random()));
                    } else {
                        script = concat(script, {static_cast<uint8_t>(op), 0x0F, 0x00});
                        if (op & 0x10) {
                            Bytes data(16);
                            for (uint8_t &b : data) b = static_cast<uint8_t>(random());
                            if (select == 0x08) {
                                data[0] = 0x03;
                                data[1] = 0x00;
                                data[2] &= 0x0F;
                            } else if (select == 0x10) {
                                data[0] = (op & 0x20) ? (data[0] | 0x80) : (data[0] & 0x7F);
                            }
                            script = concat(script, data);
                        }
                    }
                    script = concat(script, {0x80, static_cast<uint8_t>(inactive | idle), 0x3B});
                }
            }
        }
        Bytes answers[2];
        Bytes memories[2];
        for (int fast = 0; fast < 2; fast++) {
            configure(json);
            d2xxsim::setFastPath(fast == 1);
            std::mt19937 fill(99);
            Bytes contents(4096);
            for (uint8_t &b : contents) b = static_cast<uint8_t>(fill());
            ASSERT_TRUE(d2xxsim::setDeviceMemory(0, 3, 0, contents));
            ASSERT_TRUE(d2xxsim::setDeviceMemory(0, 4, 0, Bytes(contents.begin(), contents.begin() + 128)));
            DeviceHandle handle = openMpsse();
            answers[fast] = exchange(handle, script);
            memories[fast] = concat(d2xxsim::deviceMemory(0, 3), d2xxsim::deviceMemory(0, 4));
        }
        EXPECT_EQ(answers[0].size(), answers[1].size()) << "mode " << mode;
        ASSERT_GE(answers[1].size(), drivenAnswers);
        size_t nonZero = std::count_if(answers[1].begin(), answers[1].begin() + drivenAnswers,
                                       [](uint8_t b) { return b != 0; });
        EXPECT_GT(nonZero, drivenAnswers / 4) << "the devices answered";
        EXPECT_TRUE(answers[0] == answers[1]) << "mode " << mode;
        EXPECT_TRUE(memories[0] == memories[1]) << "mode " << mode;
    }
}

TEST_F(SimTest, ArbitraryByteStreamsNeverHurtTheHost)
{
    std::mt19937 random(20240611);
    configure(R"({"devices":[{"spi":[{"cs":3,"size":65536},{"cs":4,"model":"regs","mode":3},
                                     {"cs":6,"model":"loopback","mode":1}]},{"type":4}]})");
    for (int round = 0; round < 200; round++) {
        int position = round % 2;
        DeviceHandle handle = openMpsse(position);
        Bytes stream(1 + random() % 300);
        for (uint8_t &b : stream) {
            /* Favour opcodes and small lengths so commands complete. */
            uint32_t r = random();
            b = (r & 0x300) == 0 ? static_cast<uint8_t>(0x80 + (r & 0x1F)) : static_cast<uint8_t>(r);
            if ((r & 0xC00) == 0) b &= 0x03;
        }
        uint32_t count = 0;
        ASSERT_EQ(FT_Write(handle, stream.data(), static_cast<uint32_t>(stream.size()), &count), FT_OK);
        uint32_t waiting = 0;
        ASSERT_EQ(FT_GetQueueStatus(handle, &waiting), FT_OK);
        EXPECT_LE(waiting, 32u << 20);
        ASSERT_EQ(FT_Close(handle), FT_OK);
    }
}

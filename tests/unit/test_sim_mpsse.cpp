/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * test_sim_mpsse.cpp --
 *
 *	The emulated MPSSE command processor outside data shifting: pins and
 *	inputs, the clock per chip type, which opcodes each chip accepts, the
 *	bad-command answer modes, commands split across writes, waits on
 *	GPIOL1 and the bound on unread answers.
 */
#include "sim_fixture.h"

#include <string>

using simtest::Bytes;
using simtest::SimTest;

// Each input byte mixes two sources: output pins give the driven value and the other pins the
// outside level. For the low byte that is (0x09 & 0x0B) | (0xE4 & 0xF4) = 0xED, for the high byte
// (0x81 & 0x0F) | (0x3C & 0xF0) = 0x31.
TEST_F(SimTest, PinCommandsSetAndReadLevels)
{
    configure(R"({"devices":[{"inputs":{"low":"0xE4","high":"0x3C"}}]})");
    DeviceHandle handle = openMpsse();
    /* Outputs read what they drive, inputs the external levels. */
    EXPECT_EQ(exchange(handle, {0x80, 0x09, 0x0B, 0x81}), Bytes{0xED});
    EXPECT_EQ(exchange(handle, {0x82, 0x81, 0x0F, 0x83, 0x87}), Bytes{0x31});
    d2xxsim::Pins p = d2xxsim::pins(0);
    EXPECT_EQ(p.lowValue, 0x09);
    EXPECT_EQ(p.lowDir, 0x0B);
    EXPECT_EQ(p.highValue, 0x81);
    EXPECT_EQ(p.highDir, 0x0F);
    d2xxsim::setLowInputs(0, 0x00);
    d2xxsim::setHighInputs(0, 0xFF);
    EXPECT_EQ(exchange(handle, {0x81, 0x83}), (Bytes{0x09, 0xF1}));
}

TEST_F(SimTest, UndrivenSelectLineRestsInactive)
{
    configure(R"({"devices":[{"spi":[{"cs":3},{"cs":5,"model":"regs","csactive":"high"}]}]})");
    DeviceHandle handle = openMpsse();
    // The level set here is the opposite of both resting levels, with DBUS5 high and DBUS3 low, so
    // an answer that followed the outside would be 0x20.
    d2xxsim::setLowInputs(0, 0x20);
    /* DBUS3 (active low) rests high, DBUS5 (active high) rests low,
     * whatever the outside levels say. */
    EXPECT_EQ(exchange(handle, {0x81}), Bytes{0x08});
}

TEST_F(SimTest, HighPinsExistPerChipType)
{
    configure(R"({"devices":[{"type":8},{"type":4},{"type":7},{"type":6}]})");
    // The answer is the written 0xA5 cut to the pins the chip has: eight on types 8 and 6, four on
    // type 4 (0xA5 & 0x0F = 0x05) and none on type 7.
    const uint8_t want[] = {0xA5, 0x05, 0x00, 0xA5};
    for (int position = 0; position < 4; position++) {
        DeviceHandle handle = openMpsse(position);
        EXPECT_EQ(exchange(handle, {0x82, 0xA5, 0xFF, 0x83}), Bytes{want[position]}) << position;
    }
}

// The clock is base / (2 * (1 + divisor)), where the base is 60 MHz after 0x8A and 12 MHz with the
// divide-by-5 on, which is the starting state. So 0x8A with divisor 3 gives 60 / 8 = 7.5 MHz.
// Three-phase clocking (0x8C) stretches each bit by half, from 30 to 20 MHz. Type 4 refuses 0x8A
// and stays at 12 MHz, and type 5 has no MPSSE, so it reports 0.
TEST_F(SimTest, ClockFollowsDivisorAndDivideBy5PerChip)
{
    struct Case {
        uint32_t type;
        Bytes commands;
        double hz;
    };
    const std::vector<Case> cases = {
        {8, {}, 6.0e6},
        {8, {0x8A, 0x86, 0x00, 0x00}, 30.0e6},
        {8, {0x8A, 0x86, 0x03, 0x00}, 7.5e6},
        {8, {0x8B, 0x86, 0x00, 0x00}, 6.0e6},
        {8, {0x8B, 0x86, 0x05, 0x00}, 1.0e6},
        {8, {0x8B, 0x86, 0x5F, 0xEA}, 6.0e6 / 60000},
        {8, {0x8A, 0x86, 0xFF, 0xFF}, 30.0e6 / 65536},
        {8, {0x86, 0xFF, 0xFF, 0x8B}, 6.0e6 / 65536},
        {6, {0x8A, 0x86, 0x01, 0x00}, 15.0e6},
        {7, {0x86, 0x02, 0x00}, 2.0e6},
        {8, {0x8A, 0x8C}, 20.0e6},
        {8, {0x8A, 0x8C, 0x8D}, 30.0e6},
        {4, {}, 6.0e6},
        {4, {0x86, 0x1D, 0x00}, 200.0e3},
        {4, {0x86, 0x05, 0x00}, 1.0e6},
        {4, {0x86, 0xFF, 0xFF}, 6.0e6 / 65536},
        {4, {0x8A, 0x86, 0x00, 0x00}, 6.0e6},
        {5, {}, 0.0},
    };
    for (const Case &c : cases) {
        // Each case gets a newly configured chip, because a divisor left from the case before
        // would shift the result, for instance in the 0x8A, 0x8C case that sends none.
        configure("{\"devices\":[{\"type\":" + std::to_string(c.type) + "}]}");
        DeviceHandle handle = openMpsse();
        write(handle, c.commands);
        EXPECT_NEAR(d2xxsim::sckHz(0), c.hz, 1e-6) << "type " << c.type << " case " << (&c - cases.data());
    }
}

TEST_F(SimTest, EachChipAcceptsItsOwnCommands)
{
    /* Opcode with its argument bytes; then whether types 4, 6, 7, 8 take it. */
    struct Case {
        Bytes command;
        bool accepted[4];
    };
    const std::vector<Case> cases = {
        {{0x80, 0, 0}, {true, true, true, true}},
        {{0x82, 0, 0}, {true, true, true, true}},
        {{0x84}, {true, true, true, true}},
        {{0x85}, {true, true, true, true}},
        {{0x86, 1, 0}, {true, true, true, true}},
        {{0x87}, {true, true, true, true}},
        {{0x8A}, {false, true, true, true}},
        {{0x8B}, {false, true, true, true}},
        {{0x8C}, {false, true, true, true}},
        {{0x8D}, {false, true, true, true}},
        {{0x8E, 3}, {false, true, true, true}},
        {{0x8F, 1, 0}, {false, true, true, true}},
        {{0x96}, {false, true, true, true}},
        {{0x97}, {false, true, true, true}},
        {{0x9E, 0x07, 0x00}, {false, false, false, true}},
        {{0xAA}, {false, false, false, false}},
        {{0xAB}, {false, false, false, false}},
        {{0x00}, {false, false, false, false}},
        {{0x0F}, {false, false, false, false}},
        {{0x40}, {false, false, false, false}},
        {{0x4C}, {false, false, false, false}},
        {{0x7F}, {false, false, false, false}},
        {{0x8E + 6}, {false, false, false, false}},
        {{0x90}, {false, false, false, false}},
        {{0x9F}, {false, false, false, false}},
        {{0xFA}, {false, false, false, false}},
        {{0xFF}, {false, false, false, false}},
    };
    configure(R"({"devices":[{"type":4},{"type":6},{"type":7},{"type":8}]})");
    DeviceHandle handles[4];
    for (int i = 0; i < 4; i++) {
        handles[i] = openMpsse(i);
    }
    for (const Case &c : cases) {
        for (int i = 0; i < 4; i++) {
            Bytes answer = exchange(handles[i], c.command);
            /* A refused opcode is answered at once; its would-be arguments
             * are then opcodes of their own, so only the first two bytes
             * count. */
            Bytes want = c.accepted[i] ? Bytes{} : Bytes{0xFA, c.command[0]};
            // Cuts long answers without padding short ones: an accepted opcode must leave the
            // answer empty, and resizing that to 2 would add zeros.
            answer.resize(std::min<size_t>(answer.size(), 2));
            EXPECT_EQ(answer, want) << "opcode " << std::hex << int(c.command[0]) << " on position " << i;
            // Mask 3 purges both directions, which drops the surplus answers as well as a command
            // that a would-be argument may have begun. Otherwise the next case's opcode could be
            // taken as an argument.
            FT_Purge(handles[i], 3);
        }
    }
}

TEST_F(SimTest, CommandsMayArriveInAnyPieces)
{
    // The low pins become 0x0B, all on outputs, the divisor 5, 0xAA is refused with FA AA, and the
    // high pins get 0x12 with direction 0x34. 0x81 then reads 0x0B, and 0x83 reads 0x12 & 0x34 =
    // 0x10.
    const Bytes stream = {0x80, 0x0B, 0x1B, 0x86, 0x05, 0x00, 0xAA, 0x82, 0x12, 0x34, 0x81, 0x83, 0x85, 0x87};
    const Bytes want = {0xFA, 0xAA, 0x0B, 0x10};
    for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(5), stream.size()}) {
        d2xxsim::reset();
        DeviceHandle handle = openMpsse();
        for (size_t at = 0; at < stream.size(); at += piece) {
            size_t n = std::min(piece, stream.size() - at);
            write(handle,
                  Bytes(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + n)));
        }
        EXPECT_EQ(readAll(handle), want) << "pieces of " << piece;
        EXPECT_DOUBLE_EQ(d2xxsim::sckHz(0), 1.0e6);
        EXPECT_EQ(d2xxsim::pins(0).highDir, 0x34);
    }
}

TEST_F(SimTest, BadCommandAnswerModes)
{
    struct Case {
        const char *json;         /* "echo" value in the configuration */
        d2xxsim::Echo mode;       /* the same mode set at run time */
        std::vector<Bytes> reads; /* what successive reads deliver */
    };
    // Split needs one read for the marker and another for the opcode; the empty third read shows
    // that nothing is left. Stray puts 00 AA 55 before the marker, so a reader has to search for
    // 0xFA.
    const std::vector<Case> cases = {
        {"true", d2xxsim::Echo::Normal, {{0xFA, 0xAB}}},
        {"\"normal\"", d2xxsim::Echo::Normal, {{0xFA, 0xAB}}},
        {"false", d2xxsim::Echo::None, {{}}},
        {"\"none\"", d2xxsim::Echo::None, {{}}},
        {"\"split\"", d2xxsim::Echo::Split, {{0xFA}, {0xAB}, {}}},
        {"\"stray\"", d2xxsim::Echo::Stray, {{0x00, 0xAA, 0x55, 0xFA, 0xAB}}},
    };
    for (const Case &c : cases) {
        for (bool atRunTime : {false, true}) {
            configure(atRunTime ? std::string(R"({"devices":[{}]})")
                                : std::string(R"({"devices":[{"echo":)") + c.json + "}]}");
            if (atRunTime) {
                d2xxsim::setEcho(0, c.mode);
            }
            EXPECT_EQ(d2xxsim::echo(0), c.mode);
            DeviceHandle handle = openMpsse();
            write(handle, {0xAB});
            for (const Bytes &want : c.reads) {
                EXPECT_EQ(readAll(handle), want) << c.json << (atRunTime ? " set at run time" : "");
            }
        }
    }
}

TEST_F(SimTest, SplitAnswerHidesTheOpcodeUntilTheMarkerWasRead)
{
    d2xxsim::setEcho(0, d2xxsim::Echo::Split);
    DeviceHandle handle = openMpsse();
    write(handle, {0xAA, 0x81});
    uint32_t waiting = 0, count = 0;
    ASSERT_EQ(FT_GetQueueStatus(handle, &waiting), FT_OK);
    // The pin answer to 0x81 queues behind the held-back opcode, so only 0xFA is counted. The next
    // read then delivers both remaining bytes.
    EXPECT_EQ(waiting, 1u);
    uint8_t buffer[8];
    ASSERT_EQ(FT_Read(handle, buffer, 8, &count), FT_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(buffer[0], 0xFA);
    ASSERT_EQ(FT_Read(handle, buffer, 8, &count), FT_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(buffer[0], 0xAA);
}

TEST_F(SimTest, InjectedAnswersQueueLikeChipAnswers)
{
    DeviceHandle handle = openMpsse();
    EXPECT_TRUE(d2xxsim::injectAnswer(0, {0xFA, 0xFA, 0xAA}));
    EXPECT_FALSE(d2xxsim::injectAnswer(3, {0x00}));
    EXPECT_EQ(exchange(handle, {0xAB}), (Bytes{0xFA, 0xFA, 0xAA, 0xFA, 0xAB}));
}

TEST_F(SimTest, LoopbackCommandsShowInSettings)
{
    DeviceHandle handle = openMpsse();
    write(handle, {0x84});
    EXPECT_TRUE(d2xxsim::settings(0).loopback);
    write(handle, {0x85});
    EXPECT_FALSE(d2xxsim::settings(0).loopback);
}

// 0x88 waits for GPIOL1 high and 0x89 for low. While the wait lasts, what is written afterwards is
// kept in order, including a separate write. Changing the input is enough to release it: no
// further write is needed before the answers appear.
TEST_F(SimTest, WaitOnGpiol1HoldsLaterCommands)
{
    struct Case {
        uint8_t opcode;
        uint8_t before, after; /* GPIOL1 (DBUS5) levels */
    };
    for (const Case &c : {Case{0x88, 0x00, 0x20}, Case{0x89, 0x20, 0x00}}) {
        d2xxsim::reset();
        DeviceHandle handle = openMpsse();
        d2xxsim::setLowInputs(0, c.before);
        EXPECT_EQ(exchange(handle, {c.opcode, 0xAA, 0x81}), Bytes{}) << std::hex << int(c.opcode);
        EXPECT_EQ(exchange(handle, {0xAB}), Bytes{});
        d2xxsim::setLowInputs(0, c.after);
        // 0x08 is DBUS3, which reads high though the outside level leaves it low.
        EXPECT_EQ(readAll(handle), (Bytes{0xFA, 0xAA, static_cast<uint8_t>(c.after | 0x08), 0xFA, 0xAB}));
        /* Already satisfied: no wait at all. */
        EXPECT_EQ(exchange(handle, {c.opcode, 0xAA}), (Bytes{0xFA, 0xAA}));
    }
}

TEST_F(SimTest, WaitIsBoundedAndEndsWithAnMpsseReset)
{
    DeviceHandle handle = openMpsse();
    write(handle, {0x88});
    Bytes flood(100000, 0xAA);
    uint32_t count = 0;
    // FT_Write() still returns FT_OK; only the count tells how much was taken, so a caller must
    // compare it with the length.
    ASSERT_EQ(FT_Write(handle, flood.data(), static_cast<uint32_t>(flood.size()), &count), FT_OK);
    EXPECT_LT(count, flood.size()) << "a stalled engine stops taking bytes";
    EXPECT_GT(count, 0u);
    // Mode 0 drops the wait and the bytes queued behind it. Had they survived, the exchange below
    // would begin with answers to the 0xAA flood.
    ASSERT_EQ(FT_SetBitMode(handle, 0, 0), FT_OK);
    ASSERT_EQ(FT_SetBitMode(handle, 0, 2), FT_OK);
    EXPECT_EQ(exchange(handle, {0xAB}), (Bytes{0xFA, 0xAB}));
}

TEST_F(SimTest, UnreadAnswersAreBounded)
{
    configure(R"({"devices":[{}]})");
    DeviceHandle handle = openMpsse();
    /* 600 reads of 64 KiB: more than the queue keeps. */
    Bytes commands;
    for (int i = 0; i < 600; i++) {
        // The length is stored minus one, so FF FF asks for 65536 bytes. 600 of these make 37.5
        // MiB, and the queue stops at 32 MiB, which is 512 of them.
        commands.insert(commands.end(), {0x20, 0xFF, 0xFF});
    }
    ::testing::internal::CaptureStderr();
    write(handle, commands);
    std::string err = ::testing::internal::GetCapturedStderr();
    uint32_t waiting = 0;
    ASSERT_EQ(FT_GetQueueStatus(handle, &waiting), FT_OK);
    EXPECT_EQ(waiting, 32u << 20);
    EXPECT_NE(err.find("receive queue full"), std::string::npos) << err;
    // Purging makes room again. The answers beyond the limit are gone for good and don't appear
    // afterwards.
    ASSERT_EQ(FT_Purge(handle, 1), FT_OK);
    EXPECT_EQ(exchange(handle, {0xAA}), (Bytes{0xFA, 0xAA}));
}

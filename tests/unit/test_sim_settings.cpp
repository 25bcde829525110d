/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * test_sim_settings.cpp --
 *
 *	What the emulated driver records per handle, and how bit mode, purge,
 *	reset and the receive queue act on the MPSSE.
 */
#include "sim_fixture.h"

using simtest::Bytes;
using simtest::SimTest;

// The counters must match the calls made here: one reset and two purges, of which the later mask
// is the one kept.
TEST_F(SimTest, SettingsAreRecordedAsGiven)
{
    DeviceHandle handle = nullptr;
    ASSERT_EQ(FT_Open(0, &handle), FT_OK);
    ASSERT_EQ(FT_ResetDevice(handle), FT_OK);
    ASSERT_EQ(FT_Purge(handle, 3), FT_OK);
    ASSERT_EQ(FT_Purge(handle, 1), FT_OK);
    ASSERT_EQ(FT_SetUSBParameters(handle, 65536, 4096), FT_OK);
    ASSERT_EQ(FT_SetChars(handle, 1, 2, 3, 4), FT_OK);
    ASSERT_EQ(FT_SetTimeouts(handle, 5000, 3000), FT_OK);
    ASSERT_EQ(FT_SetLatencyTimer(handle, 2), FT_OK);
    ASSERT_EQ(FT_SetBitMode(handle, 0x0F, 2), FT_OK);

    d2xxsim::Settings s = d2xxsim::settings(0);
    EXPECT_TRUE(s.open);
    EXPECT_EQ(s.resets, 1u);
    EXPECT_EQ(s.purges, 2u);
    EXPECT_EQ(s.lastPurgeMask, 1u);
    EXPECT_EQ(s.usbIn, 65536u);
    EXPECT_EQ(s.usbOut, 4096u);
    EXPECT_EQ(s.eventChar, 1);
    EXPECT_EQ(s.eventEnable, 2);
    EXPECT_EQ(s.errorChar, 3);
    EXPECT_EQ(s.errorEnable, 4);
    EXPECT_EQ(s.readTimeout, 5000u);
    EXPECT_EQ(s.writeTimeout, 3000u);
    EXPECT_EQ(s.latency, 2);
    EXPECT_EQ(s.bitMask, 0x0F);
    EXPECT_EQ(s.bitMode, 2);
    EXPECT_TRUE(s.mpsseEnabled);

    /* Closing keeps the record for inspection; reopening starts afresh. */
    ASSERT_EQ(FT_Close(handle), FT_OK);
    // settings() returns a copy, so it has to be fetched again to see a change.
    s = d2xxsim::settings(0);
    EXPECT_FALSE(s.open);
    EXPECT_EQ(s.latency, 2);
    ASSERT_EQ(FT_Open(0, &handle), FT_OK);
    s = d2xxsim::settings(0);
    // 16 ms is the driver's usual latency default; it replaces the 2 set before closing, and the
    // counters start from zero again.
    EXPECT_EQ(s.latency, 16);
    EXPECT_EQ(s.resets, 0u);
    EXPECT_EQ(s.usbIn, 0u);
}

TEST_F(SimTest, BytesReachTheMpsseOnlyInBitMode2)
{
    DeviceHandle handle = nullptr;
    ASSERT_EQ(FT_Open(0, &handle), FT_OK);
    EXPECT_EQ(exchange(handle, {0xAA, 0x80, 0x0B, 0x0B}), Bytes{}) << "MPSSE not on yet";
    EXPECT_EQ(d2xxsim::pins(0).lowDir, 0);
    ASSERT_EQ(FT_SetBitMode(handle, 0, 2), FT_OK);
    // The bytes sent before are dropped, not saved up: there is one FA AA here, not two.
    EXPECT_EQ(exchange(handle, {0xAA, 0x80, 0x0B, 0x0B}), (Bytes{0xFA, 0xAA}));
    EXPECT_EQ(d2xxsim::pins(0).lowDir, 0x0B);
    /* Mode 0 holds the MPSSE in reset: pins back to inputs, bytes dropped. */
    ASSERT_EQ(FT_SetBitMode(handle, 0, 0), FT_OK);
    EXPECT_FALSE(d2xxsim::settings(0).mpsseEnabled);
    EXPECT_EQ(d2xxsim::pins(0).lowDir, 0);
    EXPECT_EQ(exchange(handle, {0xAA}), Bytes{});
    /* Other bit modes are recorded but do not reach the MPSSE. */
    ASSERT_EQ(FT_SetBitMode(handle, 0xFF, 1), FT_OK);
    EXPECT_EQ(exchange(handle, {0xAA}), Bytes{});
    EXPECT_EQ(d2xxsim::settings(0).bitMode, 1);
}

TEST_F(SimTest, ResetMpsseRestoresPowerUpState)
{
    DeviceHandle handle = openMpsse();
    // Moves the clock, loopback and both pin ports away from their start values. With the
    // divide-by-5 off, divisor 5 gives 60 / (2 * 6) = 5 MHz.
    write(handle, {0x8A, 0x86, 0x05, 0x00, 0x84, 0x80, 0x09, 0x0B, 0x82, 0x55, 0xFF});
    EXPECT_TRUE(d2xxsim::settings(0).loopback);
    EXPECT_DOUBLE_EQ(d2xxsim::sckHz(0), 5.0e6);
    ASSERT_EQ(FT_SetBitMode(handle, 0, 0), FT_OK);
    ASSERT_EQ(FT_SetBitMode(handle, 0, 2), FT_OK);
    EXPECT_FALSE(d2xxsim::settings(0).loopback);
    // 6 MHz needs both clock changes undone: the divisor back to 0 and the divide-by-5 on again.
    EXPECT_DOUBLE_EQ(d2xxsim::sckHz(0), 6.0e6);
    d2xxsim::Pins p = d2xxsim::pins(0);
    EXPECT_EQ(p.lowValue | p.lowDir | p.highValue | p.highDir, 0);
}

// The last digit of locid picks the interface. Type 4 has an MPSSE on its first interface only,
// type 6 on both and type 7 on the first two of four, so type 7 runs it at 0x12 but not at 0x13.
// Types 5 and 9 have none. Without one, the written bytes bring no answer.
TEST_F(SimTest, InterfacesWithoutMpsseNeverRunIt)
{
    configure(R"({"devices":[{"type":5},{"type":4,"locid":"0x12"},{"type":7,"locid":"0x13"},
                             {"type":4,"locid":"0x11"},{"type":7,"locid":"0x12"},{"type":6,"locid":"0x12"},
                             {"type":9}]})");
    const bool runs[] = {false, false, false, true, true, true, false};
    for (int position = 0; position < 7; position++) {
        DeviceHandle handle = openMpsse(position);
        EXPECT_EQ(d2xxsim::settings(position).mpsseEnabled, runs[position]) << position;
        Bytes want = runs[position] ? Bytes{0xFA, 0xAB} : Bytes{};
        EXPECT_EQ(exchange(handle, {0xAB}), want) << position;
    }
}

TEST_F(SimTest, PurgeDropsAnswersOrThePartialCommand)
{
    DeviceHandle handle = openMpsse();
    write(handle, {0xAA, 0xAB});
    ASSERT_EQ(FT_Purge(handle, 1), FT_OK);
    EXPECT_EQ(readAll(handle), Bytes{});

    /* Half a pin command, then a transmit purge: the rest is a new command. */
    write(handle, {0x80, 0x0B});
    ASSERT_EQ(FT_Purge(handle, 2), FT_OK);
    // Had the two bytes stayed, 0xAA would complete the command as its direction byte and lowDir
    // would become 0xAA.
    EXPECT_EQ(exchange(handle, {0xAA}), (Bytes{0xFA, 0xAA}));
    EXPECT_EQ(d2xxsim::pins(0).lowDir, 0);

    /* A receive purge alone keeps the command in progress. */
    write(handle, {0x80, 0x0B});
    ASSERT_EQ(FT_Purge(handle, 1), FT_OK);
    // Supplies the missing direction byte, which takes effect only if 80 0B is still waiting.
    write(handle, {0x0B});
    EXPECT_EQ(d2xxsim::pins(0).lowDir, 0x0B);

    write(handle, {0xAA});
    ASSERT_EQ(FT_ResetDevice(handle), FT_OK);
    EXPECT_EQ(readAll(handle), Bytes{});
    // FT_ResetDevice() empties the queue too, but counts as a reset and not as a fourth purge.
    EXPECT_EQ(d2xxsim::settings(0).purges, 3u);
    EXPECT_EQ(d2xxsim::settings(0).resets, 1u);
}

TEST_F(SimTest, ReadsNeverWaitForMissingBytes)
{
    DeviceHandle handle = openMpsse();
    uint8_t buffer[16] = {0};
    // Starts at a value other than zero, so the zero checked below must come from FT_Read().
    uint32_t count = 99;
    ASSERT_EQ(FT_Read(handle, buffer, 16, &count), FT_OK);
    EXPECT_EQ(count, 0u);
    write(handle, {0xAA, 0xAB, 0x87});
    // Asks for less than the four bytes waiting (0x87 adds none), so the second answer pair is
    // split between two reads and 0xAB stays queued.
    ASSERT_EQ(FT_Read(handle, buffer, 3, &count), FT_OK);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{0xFA, 0xAA, 0xFA}));
    ASSERT_EQ(FT_Read(handle, buffer, 16, &count), FT_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(buffer[0], 0xAB);
    ASSERT_EQ(FT_Read(handle, buffer, 0, &count), FT_OK);
    EXPECT_EQ(count, 0u);
}

TEST_F(SimTest, OpeningEmptiesTheReceiveQueue)
{
    DeviceHandle handle = openMpsse();
    // This answer is not read before closing. It must not reach the next opener, who would take it
    // for a reply to its own first command.
    write(handle, {0xAA});
    ASSERT_EQ(FT_Close(handle), FT_OK);
    ASSERT_EQ(FT_Open(0, &handle), FT_OK);
    EXPECT_EQ(readAll(handle), Bytes{});
}

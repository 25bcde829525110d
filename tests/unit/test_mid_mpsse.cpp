/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * test_mid_mpsse.cpp --
 *
 *	MPSSE bring-up, clock, drain, echo poll and synchronisation of the
 *	device layer over the stand-in driver, checked on the calls and bytes
 *	the driver sees.
 */
#include <algorithm>
#include <functional>

#include "mid_test_support.h"

namespace {

using midtest::countOf;
using midtest::steps;
using midtest::writes;

/* What the driver sees of a bring-up of a type-8 channel at 1 MHz with
 * protocol 0, when the engine answers every bad command at once. */
const std::vector<std::string> kBringUp = {
    "GetDeviceInfo", "ResetDevice", "Purge", "SetUSBParameters", "SetChars", "SetTimeouts", "SetLatencyTimer",
    "SetBitMode", "SetBitMode", "Write:84",
    /* synchronisation: drain, 0xAA every cycle, 0xAB once */
    "GetQueueStatus", "Write:aa", "GetQueueStatus", "Read<2", "Write:ab", "GetQueueStatus", "Read<2",
    /* clock, loopback off, drain */
    "Write:8b", "Write:860500", "Write:85", "GetQueueStatus"};

/* ---- The bring-up sequence -------------------------------------------- */

class BringUpTest : public midtest::ChannelTest {};

// Checks the bring-up twice over: the order and arguments of the calls, then the settings the
// emulated device ends up with.
TEST_F(BringUpTest, SequenceAsTheDriverSeesIt)
{
    ASSERT_EQ(FT_InitChannel(CHANNEL_PROTOCOL_SPI, handle, 1000000, 2, 0), (FT_STATUS)FT_OK);
    EXPECT_EQ(steps(), kBringUp);

    /* The arguments of the setting calls, in call order (keys sorted). */
    EXPECT_EQ(midtest::settingCalls(),
              (std::vector<std::string>{"FT_Purge mask=3", "FT_SetUSBParameters in=65536 out=65536",
                                        "FT_SetChars error=0 errorenable=0 event=0 eventenable=0",
                                        "FT_SetTimeouts read=5000 write=5000", "FT_SetLatencyTimer latency=2",
                                        "FT_SetBitMode mask=0 mode=0", "FT_SetBitMode mask=0 mode=2"}));

    // The trace shows what was asked for, this snapshot what stuck: of the two FT_SetBitMode calls
    // the last one wins, hence mode 2.
    d2xxsim::Settings s = d2xxsim::settings(0);
    EXPECT_EQ(s.resets, 1u);
    EXPECT_EQ(s.purges, 1u);
    EXPECT_EQ(s.lastPurgeMask, 3u);
    EXPECT_EQ(s.usbIn, 65536u);
    EXPECT_EQ(s.usbOut, 65536u);
    EXPECT_EQ(s.eventChar, 0);
    EXPECT_EQ(s.eventEnable, 0);
    EXPECT_EQ(s.errorChar, 0);
    EXPECT_EQ(s.errorEnable, 0);
    EXPECT_EQ(s.readTimeout, 5000u);
    EXPECT_EQ(s.writeTimeout, 5000u);
    EXPECT_EQ(s.latency, 2);
    EXPECT_EQ(s.bitMask, 0);
    EXPECT_EQ(s.bitMode, 2);
    EXPECT_TRUE(s.mpsseEnabled);
    EXPECT_FALSE(s.loopback);
    // Follows from divisor 5 in "860500": 6 MHz / (5 + 1) = 1 MHz.
    EXPECT_DOUBLE_EQ(d2xxsim::sckHz(0), 1e6);
    EXPECT_EQ(queued(), 0u);
}

// A second bring-up must not depend on the state the first one left behind.
TEST_F(BringUpTest, CanBeRunAgainOnTheSameHandle)
{
    ASSERT_EQ(FT_InitChannel(CHANNEL_PROTOCOL_SPI, handle, 1000000, 2, 0), (FT_STATUS)FT_OK);
    /* leave an answer in the receive queue; the next bring-up purges it */
    queueBytes({0x42, 0x43});
    ASSERT_EQ(FT_InitChannel(CHANNEL_PROTOCOL_SPI, handle, 1000000, 2, 0), (FT_STATUS)FT_OK);
    // kBringUp has no read after its first GetQueueStatus, so the two stale bytes must be gone
    // before that drain; otherwise an additional read would appear.
    EXPECT_EQ(steps(), kBringUp);
    // The settings count over both runs, which shows that the second call really reset the device
    // again.
    EXPECT_EQ(d2xxsim::settings(0).resets, 2u);
}

/* ---- Each step's failure stops the sequence ------------------------------ */

struct StepFailureCase {
    const char *function; /* driver function made to fail */
    // Counts from zero: FT_Write with skip 1 is the second write, the one that sends 0xAA.
    int skip;             /* calls of it that pass first */
    FT_STATUS status;
};

void PrintTo(const StepFailureCase &c, std::ostream *os)
{
    *os << c.function << " call " << c.skip + 1 << " fails with " << c.status;
}

class StepFailureTest : public midtest::ChannelTest, public testing::WithParamInterface<StepFailureCase> {};

/* Index in kBringUp of the (skip + 1)-th call of `function`. */
size_t FailingIndex(const StepFailureCase &c)
{
    // The steps in kBringUp carry no "FT_" prefix, so its three characters are cut off.
    std::string name = std::string(c.function).substr(3);
    int seen = 0;
    for (size_t i = 0; i < kBringUp.size(); i++) {
        // Cuts the bytes or the length off the step: "Write:84" becomes "Write" and "Read<2"
        // becomes "Read". A step with neither mark is kept whole, as substr takes npos to mean the
        // rest.
        std::string step = kBringUp[i].substr(0, kBringUp[i].find_first_of(":<"));
        // The counter moves only when the name matches, since && stops early. For FT_Write with
        // skip 1, "Write:84" at index 9 raises seen to 1 and "Write:aa" at index 11 is returned.
        if (step == name && seen++ == c.skip) {
            return i;
        }
    }
    // One past the end means no such call; the caller asserts on it before using the index.
    return kBringUp.size();
}

// Finds the failing call's place in kBringUp, makes just that call fail, and expects the trace to
// be the same list cut off after it.
TEST_P(StepFailureTest, StopsWithTheStepsStatus)
{
    const StepFailureCase &c = GetParam();
    size_t index = FailingIndex(c);
    // A row that names a call the bring-up does not make stops here, before the index is used for
    // iterators into kBringUp.
    ASSERT_LT(index, kBringUp.size());

    // Fails one call only, after letting c.skip calls of the same function pass.
    d2xxsim::failCall(c.function, c.status, 1, c.skip);
    EXPECT_EQ(FT_InitChannel(CHANNEL_PROTOCOL_SPI, handle, 1000000, 2, 0), c.status);
    /* The trace runs as usual up to the failing call and ends there; a
     * failed write is followed only by the purge of the transmit buffer. */
    std::vector<std::string> got = steps();
    // steps() gives the short text and calls() the function name and status of the same trace, so
    // whatever is removed from one has to be removed from the other.
    std::vector<midtest::Call> calls = midtest::calls();
    bool write = std::string(c.function) == "FT_Write";
    if (write) {
        // Taking back() or pop_back() of an empty vector is undefined, so the test has to stop
        // here if nothing was traced.
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(got.back(), "Purge");
        EXPECT_EQ(midtest::settingCalls().back(), "FT_Purge mask=3");
        // With the cleanup purge taken off, the failing write is the last entry, as the failing
        // call is for the other functions.
        got.pop_back();
        calls.pop_back();
    }
    // The failing call is traced too, hence the + 1: the second FT_SetBitMode is at index 8 and
    // leaves nine entries.
    ASSERT_EQ(got.size(), index + 1);
    // Compares only the steps before the failing one; that one is checked by its function and
    // status below.
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + index),
              std::vector<std::string>(kBringUp.begin(), kBringUp.begin() + index));
    EXPECT_EQ(calls.back().function, c.function);
    EXPECT_EQ(calls.back().field("status"), std::to_string(c.status));
}

// The 21 rows hit each of the 21 steps of kBringUp once. A step added to that list needs a row
// here and shifts the skip counts of later calls to the same function. The status codes vary, so a
// bring-up that turned every failure into one fixed code would not pass.
INSTANTIATE_TEST_SUITE_P(
    Steps, StepFailureTest,
    testing::Values(StepFailureCase{"FT_GetDeviceInfo", 0, FT_INVALID_HANDLE},
                    StepFailureCase{"FT_ResetDevice", 0, FT_IO_ERROR},
                    StepFailureCase{"FT_Purge", 0, FT_DEVICE_NOT_FOUND},
                    StepFailureCase{"FT_SetUSBParameters", 0, FT_INVALID_PARAMETER},
                    StepFailureCase{"FT_SetChars", 0, FT_OTHER_ERROR},
                    StepFailureCase{"FT_SetTimeouts", 0, FT_IO_ERROR},
                    StepFailureCase{"FT_SetLatencyTimer", 0, FT_INVALID_ARGS},
                    StepFailureCase{"FT_SetBitMode", 0, FT_NOT_SUPPORTED},      /* reset of the bit mode */
                    StepFailureCase{"FT_SetBitMode", 1, FT_DEVICE_NOT_OPENED},  /* MPSSE on */
                    StepFailureCase{"FT_Write", 0, FT_FAILED_TO_WRITE_DEVICE},  /* loopback on */
                    StepFailureCase{"FT_GetQueueStatus", 0, FT_IO_ERROR},       /* drain before sync */
                    StepFailureCase{"FT_Write", 1, FT_IO_ERROR},                /* 0xAA */
                    StepFailureCase{"FT_GetQueueStatus", 1, FT_INVALID_HANDLE}, /* 0xAA poll */
                    StepFailureCase{"FT_Read", 0, FT_IO_ERROR},                 /* 0xAA echo */
                    StepFailureCase{"FT_Write", 2, FT_OTHER_ERROR},             /* 0xAB */
                    StepFailureCase{"FT_GetQueueStatus", 2, FT_IO_ERROR},       /* 0xAB poll */
                    StepFailureCase{"FT_Read", 1, FT_DEVICE_NOT_FOUND},         /* 0xAB echo */
                    StepFailureCase{"FT_Write", 3, FT_IO_ERROR},                /* divide-by-5 */
                    StepFailureCase{"FT_Write", 4, FT_FAILED_TO_WRITE_DEVICE},  /* divisor */
                    StepFailureCase{"FT_Write", 5, FT_IO_ERROR},                /* loopback off */
                    StepFailureCase{"FT_GetQueueStatus", 3, FT_OTHER_ERROR}));  /* final drain */

/* ---- Writes the driver takes only in part ---------------------------------- */

/* A driver whose write times out reports FT_OK with fewer bytes taken. Each
 * write of the bring-up (protocol 1 with drive-only-zero, so that every
 * writer takes part) made short in turn stops the sequence with
 * FT_IO_ERROR right there. */
TEST_F(BringUpTest, EveryShortWriteStopsTheSequenceWithAnIoError)
{
    // This complete run only serves to count the writes; the loop then repeats the bring-up once
    // for each of them.
    ASSERT_EQ(FT_InitChannel(CHANNEL_PROTOCOL_I2C, handle, 1000000, 2, 0x02), (FT_STATUS)FT_OK);
    const size_t total = countOf("FT_Write");
    // The skip list in the loop relies on this exact order, so a change in the number of writes
    // must stop the test here.
    ASSERT_EQ(total, 8u) << "84, aa, ab, 8b, divisor, 85, 0x80 pins, 0x9e";
    for (size_t k = 0; k < total; k++) {
        SCOPED_TRACE(testing::Message() << "write " << k + 1 << " short");
        for (uint32_t taken : {0u, 1u}) {
            // Counted from zero, these are 84, aa, ab, 8b and 85. The remaining ones, the divisor
            // (4), the pins (6) and 0x9e (7), have three bytes and can be cut to one.
            if (taken == 1 && (k == 0 || k == 1 || k == 2 || k == 3 || k == 5)) {
                continue; /* one-byte commands cannot be cut to one byte */
            }
            d2xxsim::clearTrace();
            // Arguments are the bytes taken, the number of writes affected and the writes let
            // through first; k passes make write k + 1 the short one.
            d2xxsim::shortWrite(taken, 1, static_cast<int>(k));
            EXPECT_EQ(FT_InitChannel(CHANNEL_PROTOCOL_I2C, handle, 1000000, 2, 0x02), (FT_STATUS)FT_IO_ERROR);
            EXPECT_EQ(countOf("FT_Write"), k + 1) << "nothing written after the short write";
            std::vector<std::string> got = steps();
            // With fewer than two entries, got.size() - 2 would wrap around to a huge index.
            ASSERT_GE(got.size(), 2u);
            EXPECT_EQ(got[got.size() - 2].substr(0, 5), "Write");
            EXPECT_EQ(got.back(), "Purge");
            EXPECT_EQ(midtest::settingCalls().back(), "FT_Purge mask=3")
                << "what the engine holds of the cut command is dropped";
            // Each pass must start with its own fault only, or the next bring-up could stop at the
            // wrong write.
            d2xxsim::clearFaults();
        }
    }
}

class WriterShortTest : public midtest::ChannelTest {};

// Calls each writer on its own, without the bring-up around it, so that none can rely on a caller
// to notice the missing bytes.
TEST_F(WriterShortTest, EveryCommandWriterReportsAShortWrite)
{
    enableMpsse();
    // Starts out true so that the check at the end proves the failing echo command cleared it.
    bool echoed = true;
    const std::vector<std::pair<const char *, std::function<FT_STATUS()>>> writers = {
        {"loopback", [&] { return Mid_SetDeviceLoopbackState(handle, 1); }},
        {"low pins", [&] { return Mid_SetGPIOLow(handle, 0x0B, 0x1B); }},
        {"clock", [&] { return Mid_SetClock(handle, 8, 1000000); }},
        {"echo command", [&] { return Mid_SendReceiveCmdFromMPSSE(handle, 0, 0xAA, &echoed); }},
    };
    for (const auto &writer : writers) {
        SCOPED_TRACE(writer.first);
        d2xxsim::clearTrace();
        d2xxsim::shortWrite(0);
        EXPECT_EQ(writer.second(), (FT_STATUS)FT_IO_ERROR);
        // The clock normally takes two writes; a count of one shows that the divisor is not sent
        // after a cut first command.
        EXPECT_EQ(countOf("FT_Write"), 1u);
        // Matters for the echo command, which would otherwise go on to poll for an answer to a
        // command the engine never got.
        EXPECT_EQ(countOf("FT_Read"), 0u);
    }
    /* The divisor write cut to one of its three bytes. */
    d2xxsim::clearTrace();
    // Lets the first write, 0x8b, pass and cuts the second to one byte. The trace holds the bytes
    // taken, so the divisor command shows up as "86" alone.
    d2xxsim::shortWrite(1, 1, 1);
    EXPECT_EQ(Mid_SetClock(handle, 8, 1000000), (FT_STATUS)FT_IO_ERROR);
    EXPECT_EQ(writes(), (std::vector<std::string>{"8b", "86"}));
    EXPECT_FALSE(echoed);
}

/* ---- Parameter checks ---------------------------------------------------- */

struct ParameterCase {
    uint32_t type;
    uint32_t clockRate;
    uint32_t latency;
    FT_STATUS status;
    // Looked at only for refused cases; accepted ones return from the test earlier.
    size_t calls; /* driver calls made when refused */
};

void PrintTo(const ParameterCase &c, std::ostream *os)
{
    *os << "type " << c.type << ", " << c.clockRate << " Hz, latency " << c.latency;
}

class ParameterTest : public midtest::ChannelTest, public testing::WithParamInterface<ParameterCase> {
protected:
    // Lets each case choose its chip type, since the parameter is already available while the
    // fixture is set up.
    uint32_t deviceType() const override { return GetParam().type; }
};

// Accepted rows sit right beside the refused ones to pin down both sides of each limit; they leave
// through the early return.
TEST_P(ParameterTest, RefusedBeforeAnyDeviceTraffic)
{
    const ParameterCase &c = GetParam();
    EXPECT_EQ(FT_InitChannel(CHANNEL_PROTOCOL_SPI, handle, c.clockRate, c.latency, 0), c.status);
    if (c.status == FT_OK) {
        EXPECT_TRUE(d2xxsim::settings(0).mpsseEnabled);
        // Latencies 0 and 255 are both legal and must arrive at the driver unchanged.
        EXPECT_EQ(d2xxsim::settings(0).latency, c.latency);
        return;
    }
    std::vector<std::string> expected;
    if (c.calls == 1) {
        expected.push_back("GetDeviceInfo"); /* the type decides the highest rate */
    }
    EXPECT_EQ(steps(), expected);
    // No reset means the refusal left the device as it was.
    EXPECT_EQ(d2xxsim::settings(0).resets, 0u);
}

// The lowest rate follows from the 6 MHz base: at 92 Hz the quotient is 65217 and the divisor
// 65216, which fits 16 bits; at 91 Hz it is 65934 and the divisor 65933, which does not. The
// highest accepted rate is 30000000 for both types, although type 4 never runs that fast.
INSTANTIATE_TEST_SUITE_P(
    Limits, ParameterTest,
    testing::Values(
        ParameterCase{8, 1000000, 256, FT_INVALID_PARAMETER, 0},
        ParameterCase{8, 1000000, 0xFFFFFFFF, FT_INVALID_PARAMETER, 0}, ParameterCase{8, 1000000, 255, FT_OK, 0},
        ParameterCase{8, 1000000, 0, FT_OK, 0}, ParameterCase{8, 0, 2, FT_INVALID_PARAMETER, 0},
        ParameterCase{8, 30000001, 2, FT_INVALID_PARAMETER, 0},
        ParameterCase{8, 0xFFFFFFFF, 2, FT_INVALID_PARAMETER, 0}, ParameterCase{8, 30000000, 2, FT_OK, 0},
        /* the 16-bit divisor cannot make slower clocks */
        ParameterCase{8, 91, 2, FT_INVALID_PARAMETER, 0}, ParameterCase{8, 92, 2, FT_OK, 0},
        /* type 4 tops out at 6 MHz: faster rates run at 6 MHz */
        ParameterCase{4, 91, 2, FT_INVALID_PARAMETER, 0}, ParameterCase{4, 92, 2, FT_OK, 0},
        ParameterCase{4, 6000000, 2, FT_OK, 0}, ParameterCase{4, 6000001, 2, FT_OK, 0},
        ParameterCase{4, 30000000, 2, FT_OK, 0}, ParameterCase{4, 30000001, 2, FT_INVALID_PARAMETER, 0}));

/* ---- The clock ----------------------------------------------------------- */

struct ClockCase {
    uint32_t type;
    uint32_t clockRate;
    // Hex of each write in order. The divisor goes low byte first: 100 Hz needs 6000000 / 100 - 1
    // = 59999 = 0xEA5F, sent as "865fea".
    std::vector<std::string> writes; /* empty: refused */
    // The rate the chip really runs at, which can be above the one asked for. The quotient is cut
    // to a whole number: 30 MHz / 7 MHz gives 4, so the divisor is 3 and the clock 7.5 MHz.
    double sckHz;                    /* 0: not checked */
};

void PrintTo(const ClockCase &c, std::ostream *os)
{
    *os << "type " << c.type << ", " << c.clockRate << " Hz";
}

class ClockTest : public midtest::ChannelTest, public testing::WithParamInterface<ClockCase> {
protected:
    uint32_t deviceType() const override { return GetParam().type; }
};

// Types 6, 7 and 8 first choose the base clock, 0x8a for rates above 6 MHz and 0x8b from 6 MHz
// down, then send the divisor. Type 4 sends the divisor alone.
TEST_P(ClockTest, SendsTheDivisor)
{
    const ClockCase &c = GetParam();
    enableMpsse();
    // An empty list of writes stands for a refusal, so no row needs a status of its own.
    FT_STATUS expected = c.writes.empty() ? FT_INVALID_PARAMETER : FT_OK;
    EXPECT_EQ(Mid_SetClock(handle, c.type, c.clockRate), expected);
    EXPECT_EQ(writes(), c.writes);
    if (c.sckHz > 0) {
        // The margin is relative, one part in a million, as rates like 6e6 / 65217 are not whole.
        // Even there one divisor step changes the rate by about 15 parts in a million, so a
        // divisor off by one is still caught.
        EXPECT_NEAR(d2xxsim::sckHz(0), c.sckHz, c.sckHz * 1e-6);
    }
}

/* Type 4 has no divide-by-5 and a 6 MHz base: the divisor for 1 MHz is 5,
 * as on a hi-speed chip with divide-by-5 on. */
INSTANTIATE_TEST_SUITE_P(
    Table, ClockTest,
    testing::Values(ClockCase{8, 30000000, {"8a", "860000"}, 30e6}, ClockCase{8, 15000001, {"8a", "860000"}, 30e6},
                    ClockCase{8, 7000000, {"8a", "860300"}, 7.5e6}, ClockCase{8, 6000001, {"8a", "860300"}, 7.5e6},
                    ClockCase{8, 6000000, {"8b", "860000"}, 6e6}, ClockCase{8, 5000000, {"8b", "860000"}, 6e6},
                    ClockCase{8, 1000000, {"8b", "860500"}, 1e6}, ClockCase{8, 100, {"8b", "865fea"}, 100},
                    ClockCase{8, 92, {"8b", "86c0fe"}, 6e6 / 65217},
                    ClockCase{6, 10000000, {"8a", "860200"}, 10e6}, ClockCase{7, 2000000, {"8b", "860200"}, 2e6},
                    ClockCase{4, 1000000, {"860500"}, 1e6}, ClockCase{4, 6000000, {"860000"}, 6e6},
                    ClockCase{4, 92, {"86c0fe"}, 6e6 / 65217},
                    /* refused: nothing is sent */
                    ClockCase{8, 91, {}, 0}, ClockCase{8, 0, {}, 0}, ClockCase{8, 30000001, {}, 0},
                    ClockCase{4, 91, {}, 0}, ClockCase{4, 0, {}, 0},
                    /* type 4 above its 6 MHz top: divisor 0, 6 MHz */
                    ClockCase{4, 6000001, {"860000"}, 6e6}, ClockCase{4, 30000000, {"860000"}, 6e6}));

class ClockSmall : public midtest::ChannelTest {};

// A divisor sent after this failure would be applied to whichever base clock was set before,
// giving a rate nobody asked for.
TEST_F(ClockSmall, FailedDivideBy5WriteSendsNoDivisor)
{
    enableMpsse();
    d2xxsim::failCall("FT_Write", FT_IO_ERROR);
    EXPECT_EQ(Mid_SetClock(handle, 8, 1000000), (FT_STATUS)FT_IO_ERROR);
    EXPECT_EQ(countOf("FT_Write"), 1u);
}

/* ---- Command writers ------------------------------------------------------ */

class WriterTest : public midtest::ChannelTest {};

TEST_F(WriterTest, LoopbackAndLowPins)
{
    enableMpsse();
    // Any non-zero state has to switch loopback on, not just 1; 7 must send the same "84".
    EXPECT_EQ(Mid_SetDeviceLoopbackState(handle, 7), (FT_STATUS)FT_OK);
    EXPECT_TRUE(d2xxsim::settings(0).loopback);
    EXPECT_EQ(Mid_SetDeviceLoopbackState(handle, 0), (FT_STATUS)FT_OK);
    EXPECT_FALSE(d2xxsim::settings(0).loopback);
    EXPECT_EQ(Mid_SetGPIOLow(handle, 0x0B, 0x1B), (FT_STATUS)FT_OK);
    // The low pins go out as 0x80, value, direction, the same order as the function's arguments.
    EXPECT_EQ(writes(), (std::vector<std::string>{"84", "85", "800b1b"}));
    EXPECT_EQ(d2xxsim::pins(0).lowDir, 0x1B);
    // Bits outside the direction mask are inputs and say nothing about the write, so they are
    // masked out.
    EXPECT_EQ(d2xxsim::pins(0).lowValue & 0x1B, 0x0B);
}

/* ---- Drain ---------------------------------------------------------------- */

class DrainTest : public midtest::ChannelTest {};

// 5000 waiting bytes split into 4096 and 904. The queue length is asked for once and counted down
// from there, hence the single GetQueueStatus.
TEST_F(DrainTest, ReadsInPiecesOfAtMost4096)
{
    queueBytes(std::vector<uint8_t>(5000, 0x3C));
    EXPECT_EQ(Mid_EmptyDeviceInputBuff(handle), (FT_STATUS)FT_OK);
    EXPECT_EQ(steps(), (std::vector<std::string>{"GetQueueStatus", "Read<4096", "Read<904"}));
    EXPECT_EQ(queued(), 0u);
}

// A read for zero bytes would be a needless driver call, so the drain has to stop after the
// status.
TEST_F(DrainTest, EmptyQueueNeedsNoRead)
{
    EXPECT_EQ(Mid_EmptyDeviceInputBuff(handle), (FT_STATUS)FT_OK);
    EXPECT_EQ(steps(), std::vector<std::string>{"GetQueueStatus"});
}

// The driver reports 3 real and 5 phantom bytes. The first read asks for 8 and gets 3, the second
// asks for the missing 5 and gets none. That empty read must end the drain with FT_OK; a loop
// waiting for the count to reach zero would never finish.
TEST_F(DrainTest, EndsWhenReportedBytesNeverArrive)
{
    enableMpsse();
    queueBytes({1, 2, 3});
    d2xxsim::setPhantomBytes(0, 5);
    EXPECT_EQ(Mid_EmptyDeviceInputBuff(handle), (FT_STATUS)FT_OK);
    EXPECT_EQ(steps(), (std::vector<std::string>{"GetQueueStatus", "Read<8", "Read<5"}));
}

// Covers both calls the drain makes: with no queue length nothing may be read, and a failing read
// must not be tried again.
TEST_F(DrainTest, DriverFailuresAreReturned)
{
    enableMpsse();
    d2xxsim::failCall("FT_GetQueueStatus", FT_IO_ERROR);
    EXPECT_EQ(Mid_EmptyDeviceInputBuff(handle), (FT_STATUS)FT_IO_ERROR);
    EXPECT_EQ(countOf("FT_Read"), 0u);

    queueBytes({1, 2});
    d2xxsim::failCall("FT_Read", FT_OTHER_ERROR);
    EXPECT_EQ(Mid_EmptyDeviceInputBuff(handle), (FT_STATUS)FT_OTHER_ERROR);
    EXPECT_EQ(countOf("FT_Read"), 1u);
}

/* ---- Echo poll: what counts as the echo ------------------------------------ */

struct EchoCase {
    const char *name;
    std::vector<uint8_t> queued; /* bytes waiting before the poll */
    // Cuts the queue into two reads at a chosen byte, which decides what the scan has seen when
    // the first read ends.
    uint32_t firstRead;          /* most bytes the first read delivers (0: all) */
    // Tells where the echo was recognised: 1 means in the first read, 2 that the first read held
    // no complete echo.
    size_t reads;                /* reads until the echo of 0xAA is seen */
};

void PrintTo(const EchoCase &c, std::ostream *os)
{
    *os << c.name;
}

class EchoScanTest : public midtest::ChannelTest, public testing::WithParamInterface<EchoCase> {};

// The echo is 0xFA directly followed by the command byte. In SplitAcrossReads the first read ends
// on 0xFA and the second starts with 0xAA, so the scan must remember the 0xFA between reads. In
// DoubleFA the second 0xFA must count as a new start, not as a mismatch that resets the scan.
TEST_P(EchoScanTest, FindsTheEchoOfTheCommand)
{
    const EchoCase &c = GetParam();
    enableMpsse();
    queueBytes(c.queued);
    if (c.firstRead > 0) {
        // Limits one read only; the bytes held back are delivered by the next one.
        d2xxsim::shortRead(c.firstRead);
    }
    bool echoed = false;
    /* echo mode 2: the command is never written, only polled for */
    EXPECT_EQ(Mid_SendReceiveCmdFromMPSSE(handle, 2, 0xAA, &echoed), (FT_STATUS)FT_OK);
    EXPECT_TRUE(echoed);
    EXPECT_EQ(countOf("FT_Write"), 0u);
    EXPECT_EQ(countOf("FT_Read"), c.reads);
    // Left in the queue, bytes such as the 0x55 0x66 of RestDropped would be read as the answer to
    // a later command.
    EXPECT_EQ(queued(), 0u) << "the bytes after the echo are dropped";
}

/* The cases that end after two reads put a non-echo into the first read:
 * a poll that took it for the echo would stop after one. */
INSTANTIATE_TEST_SUITE_P(Scan, EchoScanTest,
                         testing::Values(EchoCase{"Plain", {0xFA, 0xAA}, 0, 1},
                                         EchoCase{"DoubleFA", {0xFA, 0xFA, 0xAA}, 0, 1},
                                         EchoCase{"StrayBytesFirst", {0x12, 0x34, 0xFA, 0xAA}, 0, 1},
                                         EchoCase{"RestDropped", {0xFA, 0xAA, 0x55, 0x66}, 0, 1},
                                         EchoCase{"SplitAcrossReads", {0xFA, 0xAA}, 1, 2},
                                         EchoCase{"DoubleFASplit", {0xFA, 0xFA, 0xAA}, 2, 2},
                                         EchoCase{"CommandAloneIsNoEcho", {0xAA, 0xFA, 0xAA}, 1, 2},
                                         EchoCase{"OtherByteBetween", {0xFA, 0x55, 0xAA, 0xFA, 0xAA}, 3, 2},
                                         EchoCase{"EchoOfAnotherCommand", {0xFA, 0xAB, 0xFA, 0xAA}, 2, 2}),
                         [](const testing::TestParamInfo<EchoCase> &info) {
                             // Becomes part of the test's name, where googletest accepts only
                             // letters, digits and underscores; case names must also be unique.
                             return std::string(info.param.name);
                         });

class EchoPollTest : public midtest::ChannelTest {};

// Mode 0 is shown with an echo that arrives at once: one write, one status, one read. Mode 1 gets
// a split echo, so the poll needs a second cycle and writes the command again in it.
TEST_F(EchoPollTest, EchoModesDecideWhenTheCommandIsWritten)
{
    enableMpsse();
    bool echoed = false;
    EXPECT_EQ(Mid_SendReceiveCmdFromMPSSE(handle, 0, 0xAB, &echoed), (FT_STATUS)FT_OK);
    EXPECT_TRUE(echoed);
    EXPECT_EQ(steps(), (std::vector<std::string>{"Write:ab", "GetQueueStatus", "Read<2"}));

    d2xxsim::clearTrace();
    d2xxsim::setEcho(0, d2xxsim::Echo::Split);
    EXPECT_EQ(Mid_SendReceiveCmdFromMPSSE(handle, 1, 0xAA, &echoed), (FT_STATUS)FT_OK);
    EXPECT_TRUE(echoed);
    std::vector<std::string> s = steps();
    // Two cycles of write, status and read make six steps. The check is fatal because s[0] and
    // s[1] are used next.
    ASSERT_GE(s.size(), 6u) << "a split echo takes two cycles";
    EXPECT_EQ(s[0], "Write:aa");
    EXPECT_EQ(s[1], "GetQueueStatus");
    // Each cycle asks for the queue length once, so equal counts mean the command was written in
    // each cycle.
    EXPECT_EQ(countOf("FT_Write"), countOf("FT_GetQueueStatus")) << "one write per cycle";
}

// 4097 is the first length over the limit. The poll gives up before reading, so the bytes stay
// queued, and echoed must still be set to false.
TEST_F(EchoPollTest, MoreThan4096WaitingIsRefused)
{
    queueBytes(std::vector<uint8_t>(4097, 0xFA));
    bool echoed = true;
    EXPECT_EQ(Mid_SendReceiveCmdFromMPSSE(handle, 2, 0xAA, &echoed), (FT_STATUS)FT_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(echoed);
    EXPECT_EQ(countOf("FT_Read"), 0u);
}

struct EchoFailureCase {
    const char *function;
    uint8_t echoMode;
};

void PrintTo(const EchoFailureCase &c, std::ostream *os)
{
    *os << c.function << " fails, echo mode " << int(c.echoMode);
}

class EchoFailureTest : public midtest::ChannelTest, public testing::WithParamInterface<EchoFailureCase> {};

// Whichever call fails has to be the last one traced, apart from the purge that follows a failed
// write: no retry and no further cycle, even in mode 1, which otherwise writes again.
TEST_P(EchoFailureTest, DriverFailureIsReturnedAtOnce)
{
    enableMpsse();
    // Set to true beforehand, so a failure path that returns without clearing it is noticed.
    bool echoed = true;
    d2xxsim::failCall(GetParam().function, FT_IO_ERROR);
    EXPECT_EQ(Mid_SendReceiveCmdFromMPSSE(handle, GetParam().echoMode, 0xAA, &echoed), (FT_STATUS)FT_IO_ERROR);
    EXPECT_FALSE(echoed);
    std::vector<midtest::Call> calls = midtest::calls();
    if (std::string(GetParam().function) == "FT_Write" && !calls.empty()) {
        EXPECT_EQ(calls.back().function, "FT_Purge") << "a failed write purges the transmit buffer";
        // Removes the purge so that the last entry is the failing write, and one check serves all
        // rows.
        calls.pop_back();
    }
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().function, GetParam().function);
}

// Each of the three driver functions of the poll fails once in mode 0 and once in mode 1. Mode 2
// is left out, as it makes no write that could fail.
INSTANTIATE_TEST_SUITE_P(Calls, EchoFailureTest,
                         testing::Values(EchoFailureCase{"FT_Write", 0}, EchoFailureCase{"FT_Write", 1},
                                         EchoFailureCase{"FT_GetQueueStatus", 0},
                                         EchoFailureCase{"FT_GetQueueStatus", 1}, EchoFailureCase{"FT_Read", 0},
                                         EchoFailureCase{"FT_Read", 1}));

// The result pointer is checked before the command goes out, so a refused call leaves no echo
// behind.
TEST_F(EchoPollTest, NullEchoedIsRefused)
{
    EXPECT_EQ(Mid_SendReceiveCmdFromMPSSE(handle, 0, 0xAA, nullptr), (FT_STATUS)FT_INVALID_PARAMETER);
    EXPECT_TRUE(steps().empty());
}

/* ---- Synchronisation ------------------------------------------------------ */

class SyncTest : public midtest::ChannelTest, public testing::WithParamInterface<d2xxsim::Echo> {};

// How often 0xAA is written depends on how the echo arrives, so only the first and last write and
// the single 0xAB are fixed here, not the whole list.
TEST_P(SyncTest, EngineAnswersInStep)
{
    enableMpsse();
    d2xxsim::setEcho(0, GetParam());
    EXPECT_EQ(Mid_SyncMPSSE(handle), (FT_STATUS)FT_OK);
    std::vector<std::string> w = writes();
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.front(), "aa");
    EXPECT_EQ(w.back(), "ab");
    // Repeating 0xAB would queue further echoes, which could be mistaken for later answers.
    EXPECT_EQ(std::count(w.begin(), w.end(), "ab"), 1) << "0xAB is written once";
    EXPECT_EQ(steps().front(), "GetQueueStatus") << "the queue is drained first";
}

INSTANTIATE_TEST_SUITE_P(Echoes, SyncTest,
                         testing::Values(d2xxsim::Echo::Normal, d2xxsim::Echo::Split, d2xxsim::Echo::Stray));

class SyncSmall : public midtest::ChannelTest {};

// With no echo at all, 0xAA is written in each cycle until the limit is reached, so writes and
// cycles are equal. The sync must then fail without going on to 0xAB.
TEST_F(SyncSmall, NoEchoGivesUpAfter4097Cycles)
{
    enableMpsse();
    d2xxsim::setEcho(0, d2xxsim::Echo::None);
    EXPECT_EQ(Mid_SyncMPSSE(handle), (FT_STATUS)FT_OTHER_ERROR);
    std::vector<std::string> w = writes();
    EXPECT_EQ(w.size(), (size_t)MID_ECHO_POLL_CYCLES);
    EXPECT_EQ(std::count(w.begin(), w.end(), "aa"), (long)MID_ECHO_POLL_CYCLES) << "0xAB is never sent";
    // The additional status call is the drain that comes before the first cycle.
    EXPECT_EQ(countOf("FT_GetQueueStatus"), 1 + (size_t)MID_ECHO_POLL_CYCLES);
}

// Syncing over a queue in an unknown state could match old bytes, so not even the first 0xAA may
// be written.
TEST_F(SyncSmall, FailingDrainStopsTheSync)
{
    enableMpsse();
    d2xxsim::failCall("FT_GetQueueStatus", FT_IO_ERROR);
    EXPECT_EQ(Mid_SyncMPSSE(handle), (FT_STATUS)FT_IO_ERROR);
    EXPECT_EQ(steps(), std::vector<std::string>{"GetQueueStatus"});
}

/* ---- Protocol 0 versus 1 ------------------------------------------------- */

struct ProtocolCase {
    uint32_t type;
    ChannelProtocol protocol;
    // Only bit 0x02 makes a difference: 0xFFFFFFFF brings the 0x9e write, 0xFFFFFFFD, which has
    // every other bit set, does not.
    uint32_t options;
    std::vector<std::string> extra; /* writes after the final drain */
};

void PrintTo(const ProtocolCase &c, std::ostream *os)
{
    *os << "type " << c.type << ", protocol " << c.protocol << ", options " << c.options;
}

class ProtocolTest : public midtest::ChannelTest, public testing::WithParamInterface<ProtocolCase> {
protected:
    uint32_t deviceType() const override { return GetParam().type; }
};

// The first six writes are the same for every row, since the rate is 1 MHz and no row uses type 4;
// the row adds only what its protocol and options bring on top.
TEST_P(ProtocolTest, OnlyProtocol1SetsPinsAndDriveOnlyZero)
{
    const ProtocolCase &c = GetParam();
    ASSERT_EQ(FT_InitChannel(c.protocol, handle, 1000000, 2, c.options), (FT_STATUS)FT_OK);
    std::vector<std::string> expected = {"84", "aa", "ab", "8b", "860500", "85"};
    expected.insert(expected.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(writes(), expected);
    std::vector<std::string> s = steps();
    // Keeps the index below from wrapping around when the trace is too short.
    ASSERT_GE(s.size(), c.extra.size() + 1);
    // Counts back from the end: with two additional writes the trace has 23 steps, and index 23 -
    // 2 - 1 = 20 is the final drain.
    EXPECT_EQ(s[s.size() - c.extra.size() - 1], "GetQueueStatus") << "extras come after the final drain";
    if (!c.extra.empty()) {
        // "801313" makes the pins in 0x13 outputs and drives them all high.
        EXPECT_EQ(d2xxsim::pins(0).lowDir, 0x13);
        EXPECT_EQ(d2xxsim::pins(0).lowValue & 0x13, 0x13);
    }
}

// The 0x9e write needs three things at once: protocol 1, type 8 and option bit 0x02. Each is
// missing in some row, while the pin write depends on protocol 1 alone. Protocol 2 behaves like
// protocol 0.
INSTANTIATE_TEST_SUITE_P(
    Protocols, ProtocolTest,
    testing::Values(ProtocolCase{8, 0, 0x02, {}}, ProtocolCase{6, 0, 0x02, {}}, ProtocolCase{8, 2, 0x02, {}},
                    ProtocolCase{8, 1, 0x02, {"801313", "9e0700"}},
                    ProtocolCase{8, 1, 0xFFFFFFFF, {"801313", "9e0700"}}, ProtocolCase{8, 1, 0x00, {"801313"}},
                    ProtocolCase{8, 1, 0xFFFFFFFD, {"801313"}}, ProtocolCase{6, 1, 0x02, {"801313"}},
                    ProtocolCase{7, 1, 0x02, {"801313"}}));

class ProtocolSmall : public midtest::ChannelTest {};

// Covers the two writes that StepFailureTest cannot reach, as its bring-up uses protocol 0 and
// ends after six.
TEST_F(ProtocolSmall, Protocol1StepFailuresAreReturned)
{
    /* the seventh write is 0x80 0x13 0x13, the eighth 0x9E */
    for (int skip : {6, 7}) {
        // The count below is for one bring-up, so the writes of the previous pass have to go.
        d2xxsim::clearTrace();
        d2xxsim::failCall("FT_Write", FT_IO_ERROR, 1, skip);
        EXPECT_EQ(FT_InitChannel(CHANNEL_PROTOCOL_I2C, handle, 1000000, 2, 0x02), (FT_STATUS)FT_IO_ERROR)
            << "write " << skip;
        // The writes let through plus the failing one: failing the pin write gives 7 and leaves no
        // room for 0x9e.
        EXPECT_EQ(countOf("FT_Write"), (size_t)skip + 1);
    }
}

} /* namespace */

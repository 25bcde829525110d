/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * test_mid_gpio.cpp --
 *
 *	High-byte GPIO of the device layer over the stand-in driver: the
 *	bytes on the wire, the pin state the emulated chip ends up in, the
 *	levels read back and the read time-out.
 */
#include "mid_test_support.h"

namespace {

using midtest::countOf;
using midtest::steps;

/* A channel brought up with FT_InitChannel; the trace starts empty. */
class GpioTest : public midtest::ChannelTest {
protected:
    // A fatal failure here keeps the test body from running, so no test works on a channel that
    // was not brought up.
    void SetUp() override
    {
        midtest::ChannelTest::SetUp();
        ASSERT_EQ(FT_InitChannel(CHANNEL_PROTOCOL_SPI, handle, 1000000, 2, 0), (FT_STATUS)FT_OK);
        // Drops the bring-up calls, so that steps() and countOf() see only what the test itself
        // causes.
        d2xxsim::clearTrace();
    }
};

struct WriteCase {
    uint8_t direction;
    uint8_t value;
    // Hex of the whole write: 0x82, then the value, then the direction. Direction 0xF0 with value
    // 0x3C gives "823cf0".
    const char *wire;
};

// Casts to int because a uint8_t would be streamed as a character.
void PrintTo(const WriteCase &c, std::ostream *os)
{
    *os << "direction " << int(c.direction) << ", value " << int(c.value);
}

class GpioWriteTest : public GpioTest, public testing::WithParamInterface<WriteCase> {};

TEST_P(GpioWriteTest, SendsValueThenDirection)
{
    const WriteCase &c = GetParam();
    EXPECT_EQ(FT_WriteGPIO(handle, c.direction, c.value), (FT_STATUS)FT_OK);
    EXPECT_EQ(steps(), std::vector<std::string>{std::string("Write:") + c.wire});
    d2xxsim::Pins pins = d2xxsim::pins(0);
    EXPECT_EQ(pins.highDir, c.direction);
    // Only output pins take the written level, so both sides are masked: for 0x3C with direction
    // 0xF0 the pins must show 0x30.
    EXPECT_EQ(pins.highValue & c.direction, c.value & c.direction);
}

INSTANTIATE_TEST_SUITE_P(Bytes, GpioWriteTest,
                         testing::Values(WriteCase{0xFF, 0x0F, "820fff"},
                                         /* all inputs: the value byte is still sent */
                                         WriteCase{0x00, 0xA5, "82a500"}, WriteCase{0xF0, 0x3C, "823cf0"},
                                         WriteCase{0x01, 0x00, "820001"}));

TEST_F(GpioTest, WriteFailureIsReturned)
{
    d2xxsim::failCall("FT_Write", FT_IO_ERROR);
    EXPECT_EQ(FT_WriteGPIO(handle, 0xFF, 0x0F), (FT_STATUS)FT_IO_ERROR);
}

struct ReadCase {
    uint8_t direction; /* set with FT_WriteGPIO first */
    uint8_t value;
    uint8_t inputs; /* external levels */
    // Output bits come from value, input bits from inputs: direction 0xF0, value 0xA0 and inputs
    // 0x05 give 0xA0 | 0x05 = 0xA5.
    uint8_t read;
};

void PrintTo(const ReadCase &c, std::ostream *os)
{
    *os << "direction " << int(c.direction) << ", value " << int(c.value) << ", inputs " << int(c.inputs);
}

class GpioReadTest : public GpioTest, public testing::WithParamInterface<ReadCase> {};

TEST_P(GpioReadTest, ReadsOneByteOfLevels)
{
    const ReadCase &c = GetParam();
    ASSERT_EQ(FT_WriteGPIO(handle, c.direction, c.value), (FT_STATUS)FT_OK);
    d2xxsim::setHighInputs(0, c.inputs);
    // The preparing write must not show up in the steps compared below.
    d2xxsim::clearTrace();
    uint8_t value = 0;
    EXPECT_EQ(FT_ReadGPIO(handle, &value), (FT_STATUS)FT_OK);
    EXPECT_EQ(value, c.read);
    // Both command bytes go out in a single write, and exactly one byte is asked for.
    EXPECT_EQ(steps(), (std::vector<std::string>{"Write:8387", "Read<1"}));
    EXPECT_EQ(queued(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Levels, GpioReadTest,
                         testing::Values(ReadCase{0x00, 0x00, 0x5A, 0x5A}, ReadCase{0x00, 0xFF, 0x00, 0x00},
                                         /* outputs read back what they drive */
                                         ReadCase{0xFF, 0xC3, 0x00, 0xC3}, ReadCase{0xF0, 0xA0, 0x05, 0xA5}));

TEST_F(GpioTest, NoAnswerBeforeTheTimeOutIsAnIoError)
{
    d2xxsim::shortRead(0);
    // A marker no successful path has put there, so a stray store into the result would show.
    uint8_t value = 0x77;
    EXPECT_EQ(FT_ReadGPIO(handle, &value), (FT_STATUS)FT_IO_ERROR);
    EXPECT_EQ(value, 0x77) << "the value is left alone";
    // Left in the queue, the late byte would be taken for the answer to the second read below.
    EXPECT_EQ(queued(), 0u) << "the late answer is purged";
    EXPECT_EQ(FT_ReadGPIO(handle, &value), (FT_STATUS)FT_OK);
    EXPECT_EQ(steps().back(), "Read<1") << "the next read gets its own answer";
}

TEST_F(GpioTest, ReadFailuresAreReturned)
{
    uint8_t value = 0;
    d2xxsim::failCall("FT_Write", FT_FAILED_TO_WRITE_DEVICE);
    EXPECT_EQ(FT_ReadGPIO(handle, &value), (FT_STATUS)FT_FAILED_TO_WRITE_DEVICE);
    EXPECT_EQ(countOf("FT_Read"), 0u) << "no read after a failed write";

    d2xxsim::failCall("FT_Read", FT_IO_ERROR);
    EXPECT_EQ(FT_ReadGPIO(handle, &value), (FT_STATUS)FT_IO_ERROR);
    // The trace is not cleared in between, so this count covers both halves: none from the first,
    // one from the second.
    EXPECT_EQ(countOf("FT_Read"), 1u);
}

TEST_F(GpioTest, WritesTheDriverTakesOnlyInPartAreIoErrors)
{
    // Two of the three bytes of the GPIO write is one short; zero is a write that timed out
    // completely.
    for (uint32_t taken : {0u, 2u}) {
        SCOPED_TRACE(testing::Message() << taken << " bytes taken");
        d2xxsim::clearTrace();
        d2xxsim::shortWrite(taken);
        EXPECT_EQ(FT_WriteGPIO(handle, 0xFF, 0x0F), (FT_STATUS)FT_IO_ERROR);

        uint8_t value = 0x77;
        // The read command has only two bytes, so taking two would be a full write; it is cut to
        // one instead.
        d2xxsim::shortWrite(taken == 0 ? 0 : 1);
        EXPECT_EQ(FT_ReadGPIO(handle, &value), (FT_STATUS)FT_IO_ERROR);
        EXPECT_EQ(value, 0x77);
        EXPECT_EQ(countOf("FT_Read"), 0u) << "no read after a command that did not go out whole";
        // Keeps a fault that was not used up from reaching the next pass.
        d2xxsim::clearFaults();
    }
}

TEST_F(GpioTest, NullValueIsRefusedWithoutTraffic)
{
    EXPECT_EQ(FT_ReadGPIO(handle, nullptr), (FT_STATUS)FT_INVALID_PARAMETER);
    // The pointer check has to come before the command is written, or an answer nobody fetches
    // would be left in the queue.
    EXPECT_TRUE(steps().empty());
}

} /* namespace */

/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * test_spi_channel.cpp --
 *
 *	Channel management over the emulated driver: counting, description and
 *	open; the pin words and the 0x80 bytes written at initialisation,
 *	chip-select change and close; failure paths and what they leave behind.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "d2xxsim.h"
#include "spi_master.h"
#include "spi_test_support.h"

using spitest::makeConfig;
using spitest::SpiSimFixture;

/* Suite of the tests on one opened channel. */
class SpiChannelTest : public SpiSimFixture {};

namespace {

// Typed as FT_STATUS so comparisons with the calls' results need no cast; other status codes below
// are cast where they are used.
const FT_STATUS OK = FT_OK;

/* Writes of the trace that set the low-byte pins. */
std::vector<std::string> pinWrites()
{
    // Each write is a hex string, so its first two characters are the first command byte. A pin
    // command that sits later in a longer write is not picked up.
    std::vector<std::string> out;
    for (const std::string &w : spitest::writes()) {
        if (w.compare(0, 2, "80") == 0) {
            out.push_back(w);
        }
    }
    return out;
}

/* --- Counting, description, open ----------------------------------------- */

class SpiTwoDeviceTest : public SpiSimFixture {
protected:
    // The middle device is one the SPI layer must skip, so channel index 1 is emulated device 2.
    // The tests below depend on that gap between the two numberings.
    std::string json() const override
    {
        return "{\"devices\":[{\"type\":8,\"serial\":\"FT000001\",\"description\":\"First\"},"
               "{\"type\":5,\"serial\":\"FT000002\",\"description\":\"No engine\"},"
               "{\"type\":8,\"serial\":\"FT000003\",\"description\":\"Second\"}]}";
    }
};

TEST_F(SpiTwoDeviceTest, CountsAndDescribesOnlyEngineChannelsFromIndexZero)
{
    // Starts at a value the call must overwrite, so a count left untouched cannot pass for a
    // result.
    uint32_t count = 99;
    ASSERT_EQ(SPI_GetNumChannels(&count), OK);
    EXPECT_EQ(count, 2u);
    DeviceInfoNode info = {};
    ASSERT_EQ(SPI_GetChannelInfo(1, &info), OK);
    EXPECT_STREQ(info.description, "Second");
    EXPECT_EQ(info.deviceType, 8u);
    ASSERT_EQ(SPI_GetChannelInfo(0, &info), OK);
    EXPECT_STREQ(info.serialNumber, "FT000001");
}

TEST_F(SpiTwoDeviceTest, OpenAddsOneEntryPerChannelAndFailingOpenLeavesListAlone)
{
    // The fixture has already opened channel 0, so the list starts with one entry, and a later
    // open appends behind it.
    ASSERT_EQ(spitest::listLength(), 1);
    EXPECT_EQ(ListHead->handle, handle);
    DeviceHandle second = nullptr;
    ASSERT_EQ(SPI_OpenChannel(1, &second), OK);
    EXPECT_EQ(spitest::listLength(), 2);
    EXPECT_EQ(ListHead->next->handle, second);
    EXPECT_TRUE(d2xxsim::settings(2).open) << "index 1 is the third list entry";

    // Index 5 is past the two engine channels. The open must fail before it adds an entry, or the
    // list would hold a record with no open channel behind it.
    DeviceHandle none = nullptr;
    EXPECT_NE(SPI_OpenChannel(5, &none), OK);
    EXPECT_EQ(spitest::listLength(), 2);
}

TEST_F(SpiTwoDeviceTest, ClosingTheFirstChannelLeavesTheOtherUsable)
{
    DeviceHandle second = nullptr;
    ASSERT_EQ(SPI_OpenChannel(1, &second), OK);
    // The two channels use different select lines, DBUS3 and DBUS4, so traffic built from the
    // wrong list entry would show up in the bytes checked below.
    ChannelConfig one = makeConfig(0x20, 0x08080808), two = makeConfig(0x24, 0x10101010);
    ASSERT_EQ(SPI_InitChannel(handle, &one), OK);
    ASSERT_EQ(SPI_InitChannel(second, &two), OK);
    ASSERT_EQ(SPI_CloseChannel(handle), OK);
    ASSERT_EQ(spitest::listLength(), 1);
    EXPECT_EQ(ListHead->handle, second);
    EXPECT_FALSE(d2xxsim::settings(0).open);

    d2xxsim::clearTrace();
    uint8_t data[2] = {0x12, 0x34};
    uint32_t moved = 0;
    ASSERT_EQ(SPI_Write(second, data, 2, &moved, SPI_XFER_CS_ENABLE), OK);
    EXPECT_EQ(moved, 2u);
    // The select command is value 0x00, direction 0x13: DBUS4 goes low and joins clock and MOSI as
    // outputs. The length in 110100 is sent as count minus one, low byte first, so two bytes give
    // 01 00. No release follows because only the enable flag was passed.
    EXPECT_EQ(spitest::writes(), (std::vector<std::string>{"800013", "110100", "1234"}));
    ASSERT_EQ(SPI_CloseChannel(second), OK);
    EXPECT_EQ(ListHead, nullptr);
}

/* --- Initialisation -------------------------------------------------------- */

struct InitCase {
    const char *name;
    // In options, bits 0-1 are the SPI mode, bits 2-4 the select line counted from DBUS3, and bit
    // 5 marks it active low: 0x28 is mode 0, DBUS5, active low. In pins, the low byte is the
    // direction and the next byte the value at initialisation; the upper two bytes are direction
    // and value for close.
    uint32_t options, pins;
    const char *bytes; /* the one 0x80 command written */
    // The whole pin word after the rewrite. Its upper half, kept for close, must come through
    // unchanged, while currentPins is just the lower half.
    uint32_t pinsAfter;
    uint16_t currentPins;
};

// Found by GoogleTest through argument lookup, so a failing case prints its name instead of the
// raw bytes of the struct.
void PrintTo(const InitCase &c, std::ostream *os)
{
    *os << c.name;
}

// Initialisation forces clock, MOSI and the select line to outputs, MISO to input, and the clock
// value to the mode's idle level; the other bits stay as given. In the DBUS4 row, direction 0xE0
// becomes 0xE0 | 0x13 = 0xF3 and value 0xC1 loses the clock bit to become 0xC0. The select's value
// bit is not corrected: the first row leaves an active-low line at 0.
const InitCase kInitCases[] = {
    {"active-low DBUS3, pins 0", 0x20, 0x00000000, "80000b", 0x0000000B, 0x000B},
    {"mode 3, DBUS7, pins 0", 0x13, 0x00000000, "800183", 0x00000183, 0x0183},
    {"active-low DBUS3, select idle high", 0x20, 0xAAFF0808, "80080b", 0xAAFF080B, 0x080B},
    {"mode 2, DBUS5: MISO forced input, clock high", 0x0A, 0x00000404, "800523", 0x00000523, 0x0523},
    {"mode 1, DBUS4: clock value cleared, other pins kept", 0x05, 0x5A5AC1E0, "80c0f3", 0x5A5AC0F3, 0xC0F3},
    {"mode 0, DBUS6, high bits of options stored", 0xFFFFFFCCu, 0x00000000, "800043", 0x00000043, 0x0043},
};

class SpiInitTest : public SpiSimFixture, public testing::WithParamInterface<InitCase> {};

TEST_P(SpiInitTest, RewritesPinsWritesOnePinCommandAndStoresTheRecord)
{
    const InitCase &tc = GetParam();
    ChannelConfig config = makeConfig(tc.options, tc.pins);
    config.currentPins = 0xFFFF; /* output only: must be recomputed */
    ASSERT_EQ(SPI_InitChannel(handle, &config), OK);

    EXPECT_EQ(pinWrites(), (std::vector<std::string>{tc.bytes}));
    EXPECT_EQ(spitest::writes().back(), tc.bytes) << "the pin command comes last";
    EXPECT_EQ(config.pins, tc.pinsAfter);
    EXPECT_EQ(config.currentPins, tc.currentPins);
    // The options come back as passed, even the high bits in the last row that select neither mode
    // nor line.
    EXPECT_EQ(config.configOptions, tc.options);

    ChannelConfig *saved = stored();
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->pins, tc.pinsAfter);
    EXPECT_EQ(saved->currentPins, tc.currentPins);
    EXPECT_EQ(saved->configOptions, tc.options);
    EXPECT_EQ(saved->clockRate, 1000000u);
    EXPECT_EQ(saved->latencyTimer, 2u);

    d2xxsim::Pins pins = d2xxsim::pins(0);
    EXPECT_EQ(pins.lowDir, tc.currentPins & 0xFF);
    // Only driven pins are compared, since an input's level is not set by the command. In the mode
    // 2 row the value 0x05 has the MISO bit set, but direction 0x23 leaves just the clock bit to
    // check.
    EXPECT_EQ(pins.lowValue & pins.lowDir, (tc.currentPins >> 8) & pins.lowDir);
    EXPECT_EQ(d2xxsim::settings(0).latency, 2u);
    EXPECT_TRUE(d2xxsim::settings(0).mpsseEnabled);
}

INSTANTIATE_TEST_SUITE_P(SpiCases, SpiInitTest, testing::ValuesIn(kInitCases), spitest::ByName());

TEST_F(SpiChannelTest, InitRefusedByDeviceLayerKeepsRewrittenPinsInCallerRecord)
{
    ChannelConfig config = makeConfig(0x20, 0);
    config.clockRate = 0;
    uint64_t calls = d2xxsim::callCount();
    // The pin word is rewritten in the caller's record before the clock rate is checked, so the
    // caller sees 0x0B even though the call is refused.
    EXPECT_EQ(SPI_InitChannel(handle, &config), (FT_STATUS)FT_INVALID_PARAMETER);
    EXPECT_EQ(d2xxsim::callCount(), calls) << "no device traffic for a refused clock rate";
    EXPECT_EQ(config.pins, 0x0Bu);
    EXPECT_EQ(config.currentPins, 0x0Bu);
    EXPECT_NE(stored()->pins, 0x0Bu) << "list entry must not take the refused record";
}

TEST_F(SpiChannelTest, InitWithoutListEntryBringsDeviceUpAndReportsOtherError)
{
    // Removes the record but leaves the device open, so the bring-up can still run in full; only
    // storing the result fails, and that is what the status reports.
    SPI_DelChannelConfig(handle);
    ChannelConfig config = makeConfig(0x20, 0x0808);
    EXPECT_EQ(SPI_InitChannel(handle, &config), (FT_STATUS)FT_OTHER_ERROR);
    EXPECT_EQ(pinWrites(), (std::vector<std::string>{"80080b"}));
    EXPECT_EQ(d2xxsim::pins(0).lowDir, 0x0B);
}

TEST_F(SpiChannelTest, InitPinWriteFailureReturnsItsStatusAndStoresNothing)
{
    ChannelConfig first = makeConfig(0x00, 0);
    ASSERT_EQ(SPI_InitChannel(handle, &first), OK);
    // The pin command is the last write of an initialisation. Counting the writes of a good run
    // lets the fault pass over all but that one, without fixing the length of the bring-up here.
    int writesPerInit = (int)spitest::writes().size();
    d2xxsim::clearTrace();

    ChannelConfig config = makeConfig(0x13, 0);
    d2xxsim::failCall("FT_Write", FT_IO_ERROR, 1, writesPerInit - 1);
    EXPECT_EQ(SPI_InitChannel(handle, &config), (FT_STATUS)FT_IO_ERROR);
    EXPECT_EQ(config.pins, 0x183u);
    // The stored record is still the one from the first initialisation, although the caller's own
    // copy already holds the new pin word.
    EXPECT_EQ(stored()->configOptions, 0x00u);
    EXPECT_EQ(stored()->pins, 0x0Bu);
}

TEST_F(SpiChannelTest, InitAgainRepeatsBringUpWithTheNewRecord)
{
    init(makeConfig(0x00, 0));
    ChannelConfig config = makeConfig(0x12, 0x0000FF00);
    config.clockRate = 7000000;
    ASSERT_EQ(SPI_InitChannel(handle, &config), OK);
    EXPECT_EQ(pinWrites(), (std::vector<std::string>{"80ff83"}));
    EXPECT_EQ(stored()->clockRate, 7000000u);
    // One reset for each initialisation: the second call goes through the full bring-up again and
    // does not just update the stored record.
    EXPECT_EQ(d2xxsim::settings(0).resets, 2u);
}

/* --- Chip-select change ---------------------------------------------------- */

struct ChangeCase {
    const char *name;
    uint32_t initOptions, initPins, newOptions;
    const char *bytes;
    uint16_t currentPins;
};

void PrintTo(const ChangeCase &c, std::ostream *os)
{
    *os << c.name;
}

// A change starts from the current pins and adds to them: 0x080B with DBUS5 gives direction 0x0B |
// 0x20 = 0x2B. The old select stays an output, the new one keeps whatever value bit it had, and
// only the clock value follows the new mode.
const ChangeCase kChangeCases[] = {
    {"DBUS3 to DBUS5, old line stays output", 0x20, 0xAAFF0808, 0x28, "80082b", 0x082B},
    {"mode 0 to mode 3 on DBUS7 sets the clock", 0x00, 0x00000000, 0x13, "80018b", 0x018B},
    {"mode 2 to mode 1 clears the clock", 0x02, 0x00000000, 0x01, "80000b", 0x000B},
    {"same line, polarity only", 0x20, 0x00000808, 0x00, "80080b", 0x080B},
    {"to DBUS6 keeps its current value bit", 0x20, 0x00004000, 0x2C, "80404b", 0x404B},
};

class SpiChangeCSTest : public SpiSimFixture, public testing::WithParamInterface<ChangeCase> {};

TEST_P(SpiChangeCSTest, StoresOptionsSetsSelectOutputAndClockLevel)
{
    const ChangeCase &tc = GetParam();
    // The exact list of writes below holds only because init() leaves no bring-up traffic in the
    // trace.
    init(makeConfig(tc.initOptions, tc.initPins));
    uint32_t pinsBefore = stored()->pins;
    ASSERT_EQ(SPI_ChangeCS(handle, tc.newOptions), OK);
    EXPECT_EQ(spitest::writes(), (std::vector<std::string>{tc.bytes}));
    EXPECT_EQ(stored()->configOptions, tc.newOptions);
    EXPECT_EQ(stored()->currentPins, tc.currentPins);
    EXPECT_EQ(stored()->pins, pinsBefore) << "pin word is not touched";
}

INSTANTIATE_TEST_SUITE_P(SpiCases, SpiChangeCSTest, testing::ValuesIn(kChangeCases), spitest::ByName());

TEST_F(SpiChannelTest, ChangeCSCopiesIntoEveryEntryOfTheHandle)
{
    // Gives the same handle a second entry, so the change has to reach more than the first match.
    SPI_AddChannelConfig(handle);
    init(makeConfig(0x20, 0x0808));
    ASSERT_EQ(spitest::listLength(), 2);
    ASSERT_EQ(SPI_ChangeCS(handle, 0x28), OK);
    EXPECT_EQ(ListHead->config.configOptions, 0x28u);
    EXPECT_EQ(ListHead->config.currentPins, 0x082Bu);
    EXPECT_EQ(ListHead->config.pins, 0x080Bu) << "the copy carries the whole record";
}

TEST_F(SpiChannelTest, ChangeCSWriteFailureLeavesNewStateStored)
{
    init(makeConfig(0x20, 0x0808));
    // The new options and pins stay in the record whatever the write returns; nothing is rolled
    // back. Option 0x30 selects DBUS7, so direction 0x0B becomes 0x8B.
    d2xxsim::failCall("FT_Write", FT_IO_ERROR);
    EXPECT_EQ(SPI_ChangeCS(handle, 0x30), (FT_STATUS)FT_IO_ERROR);
    EXPECT_EQ(stored()->configOptions, 0x30u);
    EXPECT_EQ(stored()->currentPins, 0x088Bu);
}

TEST_F(SpiChannelTest, ChangeCSAndCloseWithoutEntryWriteNothing)
{
    init(makeConfig(0x20, 0x0808));
    // Without an entry there are no pins to work from, so both calls stop before any device
    // traffic, and close leaves the device open.
    SPI_DelChannelConfig(handle);
    EXPECT_EQ(SPI_ChangeCS(handle, 0x28), (FT_STATUS)FT_OTHER_ERROR);
    EXPECT_EQ(SPI_CloseChannel(handle), (FT_STATUS)FT_OTHER_ERROR);
    EXPECT_TRUE(spitest::writes().empty());
    EXPECT_TRUE(d2xxsim::settings(0).open);
}

/* --- Close ----------------------------------------------------------------- */

TEST_F(SpiChannelTest, CloseWritesFinalPinsClosesAndRemovesEntry)
{
    init(makeConfig(0x20, 0xAAFF0808));
    ASSERT_EQ(SPI_CloseChannel(handle), OK);
    // Close takes the upper half of the pin word: value 0xAA, direction 0xFF.
    EXPECT_EQ(spitest::writes(), (std::vector<std::string>{"80aaff"}));
    EXPECT_EQ(spitest::calls({"FT_Close"}).size(), 1u);
    EXPECT_FALSE(d2xxsim::settings(0).open);
    EXPECT_EQ(ListHead, nullptr);
}

TEST_F(SpiChannelTest, CloseFailuresKeepEntryAndChannel)
{
    struct Case {
        const char *function;
        const char *wroteAfter;
    };
    // The final pins go out before the driver's close, so a failing FT_Close still leaves 80aaff
    // on the wire. The entry must survive either failure, which also lets the next pass initialise
    // the same handle again.
    for (const Case &tc : {Case{"FT_Write", ""}, Case{"FT_Close", "80aaff"}}) {
        SCOPED_TRACE(tc.function);
        init(makeConfig(0x20, 0xAAFF0808));
        d2xxsim::failCall(tc.function, FT_IO_ERROR);
        EXPECT_EQ(SPI_CloseChannel(handle), (FT_STATUS)FT_IO_ERROR);
        EXPECT_EQ(spitest::listLength(), 1);
        EXPECT_TRUE(d2xxsim::settings(0).open);
        std::vector<std::string> want;
        if (*tc.wroteAfter) {
            want.push_back(tc.wroteAfter);
        }
        EXPECT_EQ(pinWrites(), want);
        // Cleared inside the loop so that no fault carries over into the next pass's init().
        d2xxsim::clearFaults();
    }
}

} /* namespace */

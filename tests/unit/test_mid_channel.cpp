/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * test_mid_channel.cpp --
 *
 *	Channel discovery, open, close and raw I/O of the device layer over
 *	the stand-in driver: which list entries are MPSSE channels, how
 *	ordinals walk the list, what the discovery calls do when the driver
 *	fails, and that raw reads and writes pass the driver's answers on.
 */
#include <cstring>

#include "mid_test_support.h"

namespace {

using midtest::configure;
using midtest::deviceList;
using midtest::entry;

/* ---- The MPSSE test ---------------------------------------------------- */

struct MpsseCase {
    uint32_t type;
    // The low four bits hold the interface number; 0x21 is interface 1.
    uint32_t locationId;
    bool mpsse;
};

// Both numbers print in decimal, so location id 0x11 shows up as 17 in a failure message.
void PrintTo(const MpsseCase &c, std::ostream *os)
{
    *os << "type " << c.type << ", location id " << c.locationId;
}

class MpsseTest : public testing::TestWithParam<MpsseCase> {};

// The check works on a node handed to it, so no emulated device list is set up. All fields other
// than these two stay zero.
TEST_P(MpsseTest, DecidesByTypeAndInterfaceNumber)
{
    DeviceInfoNode node = {};
    node.deviceType = GetParam().type;
    node.locationId = GetParam().locationId;
    EXPECT_EQ(Mid_CheckMPSSEAvailable(node), GetParam().mpsse);
}

// Masking to the low nibble gives 0x1F1 -> 1, which type 4 accepts, and 0xF -> 15, which type 6
// refuses although its low bits are set. Type 8 passes even with interface 0.
INSTANTIATE_TEST_SUITE_P(Table, MpsseTest,
                         testing::Values(
                             /* type 4: first interface only */
                             MpsseCase{4, 0x10, false}, MpsseCase{4, 0x11, true}, MpsseCase{4, 0x12, false},
                             /* types 6 and 7: first two interfaces */
                             MpsseCase{6, 0x20, false}, MpsseCase{6, 0x21, true}, MpsseCase{6, 0x22, true},
                             MpsseCase{6, 0x23, false}, MpsseCase{7, 0x30, false}, MpsseCase{7, 0x31, true},
                             MpsseCase{7, 0x32, true}, MpsseCase{7, 0x33, false}, MpsseCase{7, 0x34, false},
                             /* only the low nibble counts */
                             MpsseCase{7, 0xFFF1, true}, MpsseCase{4, 0x1F1, true}, MpsseCase{6, 0xF, false},
                             /* type 8: always */
                             MpsseCase{8, 0x0, true}, MpsseCase{8, 0x17, true},
                             /* any other type: never */
                             MpsseCase{0, 0x11, false}, MpsseCase{3, 0x11, false}, MpsseCase{5, 0x11, false},
                             MpsseCase{9, 0x11, false}, MpsseCase{0xFFFFFFFF, 0x11, false}));

/* ---- Ordinal walk ------------------------------------------------------ */

struct WalkCase {
    // Also becomes the suffix of the test name, so it must be unique and made of letters, digits
    // or underscores.
    const char *name;
    // JSON objects as built by entry(), in list order.
    std::vector<std::string> entries;
    uint32_t channels;          /* FT_GetNumChannels */
    // Ordinals count from 1 and positions from 0: positions[i] belongs to ordinal i + 1. The
    // length must equal channels, or some ordinals go untested.
    std::vector<int> positions; /* list position of ordinal 1, 2, ... */
};

void PrintTo(const WalkCase &c, std::ostream *os)
{
    *os << c.name;
}

// Gives each test the parameter's device list in a freshly reset emulator.
class WalkTest : public testing::TestWithParam<WalkCase> {
protected:
    void SetUp() override
    {
        d2xxsim::reset();
        configure(deviceList(GetParam().entries));
    }
    void TearDown() override { d2xxsim::reset(); }
};

TEST_P(WalkTest, CountsChannels)
{
    // Starts at 99 so that the Empty case, which expects 0, also proves that the output was
    // written.
    uint32_t count = 99;
    EXPECT_EQ(FT_GetNumChannels(CHANNEL_PROTOCOL_SPI, &count), (FT_STATUS)FT_OK);
    EXPECT_EQ(count, GetParam().channels);
}

TEST_P(WalkTest, OrdinalsDescribeTheirEntries)
{
    // Read straight through the driver table, so the expected entries do not depend on the channel
    // walk being tested.
    std::vector<DeviceInfoNode> listed = midtest::driverList();
    const std::vector<int> &positions = GetParam().positions;
    for (size_t i = 0; i < positions.size(); i++) {
        DeviceInfoNode info;
        // memcmp also compares padding bytes, so the node starts out as all zeros.
        memset(&info, 0, sizeof info);
        ASSERT_EQ(FT_GetChannelInfo(CHANNEL_PROTOCOL_SPI, i + 1, &info), (FT_STATUS)FT_OK) << "ordinal " << i + 1;
        EXPECT_EQ(memcmp(&info, &listed[positions[i]], sizeof info), 0)
            << "ordinal " << i + 1 << " must describe list position " << positions[i];
    }
}

// Checks both ends of the open: the emulator must show the expected position as open, and the last
// driver call must be FT_Open with that position. In MixedList, ordinal 3 has to open position 5.
TEST_P(WalkTest, OrdinalsOpenTheirListPositions)
{
    const std::vector<int> &positions = GetParam().positions;
    d2xxsim::setTraceCapture(true);
    for (size_t i = 0; i < positions.size(); i++) {
        DeviceHandle handle = nullptr;
        ASSERT_EQ(FT_OpenChannel(CHANNEL_PROTOCOL_SPI, i + 1, &handle), (FT_STATUS)FT_OK) << "ordinal " << i + 1;
        EXPECT_NE(handle, nullptr);
        EXPECT_TRUE(d2xxsim::settings(positions[i]).open) << "ordinal " << i + 1;
        std::vector<midtest::Call> calls = midtest::calls();
        ASSERT_FALSE(calls.empty());
        // The trace grows over the whole loop, so the open of this pass is its last entry.
        EXPECT_EQ(calls.back().function, "FT_Open");
        EXPECT_EQ(calls.back().field("dev"), std::to_string(positions[i]));
        // Closed before the next pass, so that one channel is open at a time.
        EXPECT_EQ(FT_CloseChannel(CHANNEL_PROTOCOL_SPI, handle), (FT_STATUS)FT_OK);
    }
}

TEST_P(WalkTest, OrdinalZeroAndBeyondTheLastAreInvalidAndLeaveOutputAlone)
{
    // Counted in channels, not list entries. Type7FourEntries has 2 channels, so ordinal 3 is
    // refused although the list still has entries at positions 2 and 3.
    const uint32_t beyond = GetParam().channels + 1;
    for (uint32_t ordinal : {0u, beyond, beyond + 5, 0xFFFFFFFFu}) {
        DeviceInfoNode info;
        // A fill pattern that makes a partial write to the output visible in the comparison below.
        memset(&info, 0xA5, sizeof info);
        DeviceInfoNode untouched = info;
        // A marker that is compared and not used as a handle; a refused open must leave it in
        // place.
        DeviceHandle handle = reinterpret_cast<DeviceHandle>(0x1234);
        EXPECT_EQ(FT_GetChannelInfo(CHANNEL_PROTOCOL_SPI, ordinal, &info), (FT_STATUS)FT_INVALID_HANDLE)
            << "ordinal " << ordinal;
        EXPECT_EQ(memcmp(&info, &untouched, sizeof info), 0) << "ordinal " << ordinal;
        EXPECT_EQ(FT_OpenChannel(CHANNEL_PROTOCOL_SPI, ordinal, &handle), (FT_STATUS)FT_INVALID_HANDLE)
            << "ordinal " << ordinal;
        EXPECT_EQ(handle, reinterpret_cast<DeviceHandle>(0x1234));
    }
    // A refused ordinal must not have opened a device on the way to its error.
    for (size_t position = 0; position < GetParam().entries.size(); position++) {
        EXPECT_FALSE(d2xxsim::settings(position).open) << "position " << position;
    }
}

// The walk through MixedList: type 5 is skipped, type 6 interface 3 is skipped, type 6 interface 1
// counts (position 2), type 4 interface 2 is skipped, type 4 interface 1 counts (4), type 7
// interface 2 counts (5), type 9 is skipped and type 8 counts (7). That makes 4 channels at
// positions 2, 4, 5 and 7.
INSTANTIATE_TEST_SUITE_P(
    Lists, WalkTest,
    testing::Values(
        WalkCase{"Empty", {}, 0, {}},
        WalkCase{"Type7FourEntries", {entry(7, 0x11), entry(7, 0x12), entry(7, 0x13), entry(7, 0x14)}, 2, {0, 1}},
        WalkCase{"Type4TwoEntries", {entry(4, 0x21), entry(4, 0x22)}, 1, {0}},
        WalkCase{"Type5ThenType8", {entry(5, 0x31), entry(8, 0x32)}, 1, {1}},
        WalkCase{"MixedList",
                 {entry(5, 0x11), entry(6, 0x23), entry(6, 0x21), entry(4, 0x12), entry(4, 0x31), entry(7, 0x42),
                  entry(9, 0x11), entry(8, 0x10)},
                 4,
                 {2, 4, 5, 7}}),
    [](const testing::TestParamInfo<WalkCase> &info) { return std::string(info.param.name); });

// All four location ids end in nibble 0. Types 4, 6 and 7 drop out for that reason, which leaves
// type 8 at list position 3 as ordinal 1.
TEST(WalkSmall, InterfaceNumberZeroNeverCountsForTypes4To7)
{
    d2xxsim::reset();
    configure(deviceList({entry(4, 0x10), entry(6, 0x20), entry(7, 0x30), entry(8, 0x40)}));
    uint32_t count = 0;
    EXPECT_EQ(FT_GetNumChannels(CHANNEL_PROTOCOL_SPI, &count), (FT_STATUS)FT_OK);
    EXPECT_EQ(count, 1u);
    DeviceInfoNode info = {};
    EXPECT_EQ(FT_GetChannelInfo(CHANNEL_PROTOCOL_SPI, 1, &info), (FT_STATUS)FT_OK);
    EXPECT_EQ(info.deviceType, 8u);
    d2xxsim::reset();
}

TEST(WalkSmall, ChannelInfoCopiesTheWholeEntry)
{
    d2xxsim::reset();
    // The type 5 entry in front is no channel, so ordinal 1 and list position 1 are the same
    // device; a walk that mistook ordinals for positions would not describe it.
    configure(R"({"devices":[{"type":5},
        {"type":6,"flags":3,"id":"0x04036010","locid":"0x2a1","serial":"SER-A","description":"Bridge A"}]})");
    std::vector<DeviceInfoNode> listed = midtest::driverList();
    ASSERT_EQ(listed.size(), 2u);
    DeviceInfoNode info;
    memset(&info, 0, sizeof info);
    ASSERT_EQ(FT_GetChannelInfo(CHANNEL_PROTOCOL_SPI, 1, &info), (FT_STATUS)FT_OK);
    // Compares with the driver's own list. The field checks that follow tie the same bytes to the
    // configured text, so a mistake shared by both lists would still show.
    EXPECT_EQ(memcmp(&info, &listed[1], sizeof info), 0);
    EXPECT_EQ(info.flags, 3u);
    EXPECT_EQ(info.deviceType, 6u);
    EXPECT_EQ(info.vendorProductId, 0x04036010u);
    EXPECT_EQ(info.locationId, 0x2a1u);
    EXPECT_STREQ(info.serialNumber, "SER-A");
    EXPECT_STREQ(info.description, "Bridge A");
    d2xxsim::reset();
}

TEST(WalkSmall, EmptyListCountsWithoutReadingTheList)
{
    d2xxsim::reset();
    configure(deviceList({}));
    // Capture starts after the set-up, so the trace holds the calls of the count alone.
    d2xxsim::setTraceCapture(true);
    uint32_t count = 99;
    EXPECT_EQ(FT_GetNumChannels(CHANNEL_PROTOCOL_SPI, &count), (FT_STATUS)FT_OK);
    EXPECT_EQ(count, 0u);
    // A count of 0 from the first driver call ends the work; there is no list to fetch.
    EXPECT_EQ(midtest::steps(), std::vector<std::string>{"CreateDeviceInfoList"});
    d2xxsim::reset();
}

/* ---- Driver failures during discovery ------------------------------------ */

struct ListFailureCase {
    // Driver function that is made to fail, by its full "FT_" name as failCall takes it.
    const char *function;
    FT_STATUS status;
};

void PrintTo(const ListFailureCase &c, std::ostream *os)
{
    *os << c.function << " fails with " << c.status;
}

class ListFailureTest : public testing::TestWithParam<ListFailureCase> {
protected:
    void SetUp() override
    {
        d2xxsim::reset();
        // Two channels, so that the final count of 2 shows discovery working in full again.
        configure(deviceList({entry(8, 0x11), entry(8, 0x12)}));
    }
    void TearDown() override { d2xxsim::reset(); }
};

// Counting, describing and opening each go through the driver's list functions, so a failure there
// must come back from all three with its status unchanged and the node and handle untouched.
TEST_P(ListFailureTest, EveryDiscoveryCallReturnsTheDriverStatus)
{
    const ListFailureCase &c = GetParam();
    uint32_t count = 99;
    d2xxsim::failCall(c.function, c.status);
    EXPECT_EQ(FT_GetNumChannels(CHANNEL_PROTOCOL_SPI, &count), c.status);

    DeviceInfoNode info;
    memset(&info, 0x5A, sizeof info);
    DeviceInfoNode untouched = info;
    // Armed again before each call, because the call before used the fault up.
    d2xxsim::failCall(c.function, c.status);
    EXPECT_EQ(FT_GetChannelInfo(CHANNEL_PROTOCOL_SPI, 1, &info), c.status);
    EXPECT_EQ(memcmp(&info, &untouched, sizeof info), 0);

    DeviceHandle handle = nullptr;
    d2xxsim::failCall(c.function, c.status);
    EXPECT_EQ(FT_OpenChannel(CHANNEL_PROTOCOL_SPI, 1, &handle), c.status);
    EXPECT_EQ(handle, nullptr);
    // The failure comes during discovery, so the device must still be closed.
    EXPECT_FALSE(d2xxsim::settings(0).open);

    /* The fault is used up: the next call works again. */
    EXPECT_EQ(FT_GetNumChannels(CHANNEL_PROTOCOL_SPI, &count), (FT_STATUS)FT_OK);
    EXPECT_EQ(count, 2u);
}

// Covers building the list and reading it, each with two different statuses, so that a fixed error
// code in place of the driver's own would fail.
INSTANTIATE_TEST_SUITE_P(Calls, ListFailureTest,
                         testing::Values(ListFailureCase{"FT_CreateDeviceInfoList", FT_IO_ERROR},
                                         ListFailureCase{"FT_CreateDeviceInfoList", FT_DEVICE_NOT_FOUND},
                                         ListFailureCase{"FT_GetDeviceInfoList", FT_OTHER_ERROR},
                                         ListFailureCase{"FT_GetDeviceInfoList", FT_INVALID_HANDLE}));

TEST(OpenSmall, OpenPassesTheDriverStatusOn)
{
    d2xxsim::reset();
    configure(deviceList({entry(8, 0x11)}));
    DeviceHandle handle = nullptr;
    // Discovery succeeds here; the failure comes from the last step, the driver's open.
    d2xxsim::failCall("FT_Open", FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(FT_OpenChannel(CHANNEL_PROTOCOL_SPI, 1, &handle), (FT_STATUS)FT_DEVICE_NOT_OPENED);
    EXPECT_FALSE(d2xxsim::settings(0).open);

    /* Opening an open channel is the driver's decision; its answer is
     * passed on unchanged. */
    ASSERT_EQ(FT_OpenChannel(CHANNEL_PROTOCOL_SPI, 1, &handle), (FT_STATUS)FT_OK);
    DeviceHandle second = nullptr;
    // Capture starts after the first open, so the last traced call belongs to the second attempt.
    d2xxsim::setTraceCapture(true);
    FT_STATUS again = FT_OpenChannel(CHANNEL_PROTOCOL_SPI, 1, &second);
    std::vector<midtest::Call> calls = midtest::calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().function, "FT_Open");
    // The test does not fix which status a second open gives. It reads the driver's answer from
    // the trace and requires the library to return the same one.
    EXPECT_EQ(std::to_string(again), calls.back().field("status"));
    d2xxsim::reset();
}

/* ---- Close, raw I/O and device type ------------------------------------ */

class RawIoTest : public midtest::ChannelTest {};
using midtest::countOf;

// A failed close leaves the device open, so the same handle must still work for a second try.
TEST_F(RawIoTest, CloseClosesAndPassesTheStatus)
{
    d2xxsim::failCall("FT_Close", FT_IO_ERROR);
    EXPECT_EQ(FT_CloseChannel(CHANNEL_PROTOCOL_SPI, handle), (FT_STATUS)FT_IO_ERROR);
    EXPECT_TRUE(d2xxsim::settings(0).open);
    EXPECT_EQ(FT_CloseChannel(CHANNEL_PROTOCOL_SPI, handle), (FT_STATUS)FT_OK);
    EXPECT_FALSE(d2xxsim::settings(0).open);
}

TEST_F(RawIoTest, WriteSendsTheBytesAndPassesTheCount)
{
    // Also empties the trace, so writes() below returns this test's bytes and not the set-up's.
    enableMpsse();
    const uint8_t bytes[3] = {0x85, 0x86, 0x00};
    uint32_t written = 0;
    EXPECT_EQ(FT_Channel_Write(CHANNEL_PROTOCOL_SPI, handle, 3, bytes, &written), (FT_STATUS)FT_OK);
    EXPECT_EQ(written, 3u);
    EXPECT_EQ(midtest::writes(), std::vector<std::string>{"858600"});

    d2xxsim::failCall("FT_Write", FT_FAILED_TO_WRITE_DEVICE);
    EXPECT_EQ(FT_Channel_Write(CHANNEL_PROTOCOL_SPI, handle, 3, bytes, &written),
              (FT_STATUS)FT_FAILED_TO_WRITE_DEVICE);
}

// A count below the requested length turns into FT_IO_ERROR, while the output still tells how many
// bytes went out. Taking 0 and 2 of 3 bytes covers nothing sent and a part sent.
TEST_F(RawIoTest, WriteTakenOnlyInPartIsAnIoErrorWithTheDriversCount)
{
    enableMpsse();
    const uint8_t bytes[3] = {0x85, 0x86, 0x00};
    for (uint32_t taken : {0u, 2u}) {
        SCOPED_TRACE(testing::Message() << taken << " bytes taken");
        uint32_t written = 99;
        d2xxsim::shortWrite(taken);
        EXPECT_EQ(FT_Channel_Write(CHANNEL_PROTOCOL_SPI, handle, 3, bytes, &written), (FT_STATUS)FT_IO_ERROR);
        EXPECT_EQ(written, taken);
    }
    // No short write is armed here. Zero bytes taken of zero asked is complete, so the check must
    // compare with the length and not treat a count of 0 as a failure.
    uint32_t written = 99;
    EXPECT_EQ(FT_Channel_Write(CHANNEL_PROTOCOL_SPI, handle, 0, bytes, &written), (FT_STATUS)FT_OK)
        << "an empty write takes all of its nothing";
    EXPECT_EQ(written, 0u);
}

TEST_F(RawIoTest, AnswersOfAWriteTakenInPartAreDropped)
{
    /* Read the low pins, send at once, loopback off: the first two get
     * through and answer, the call fails. */
    enableMpsse();
    const uint8_t bytes[3] = {0x81, 0x87, 0x85};
    uint32_t written = 0;
    // Lets 0x81 and 0x87 through and holds back 0x85, so an answer is produced although the write
    // is reported as failed.
    d2xxsim::shortWrite(2);
    EXPECT_EQ(FT_Channel_Write(CHANNEL_PROTOCOL_SPI, handle, 3, bytes, &written), (FT_STATUS)FT_IO_ERROR);
    EXPECT_EQ(written, 2u);
    // Asks the driver directly, past the library's read, whether anything is still waiting.
    EXPECT_EQ(queued(), 0u) << "the answer of the part that got through cannot reach the next call";
}

// Goes through four outcomes of a read in turn: complete, short, failed, and failed or short with
// a purge that fails too. The phases share one channel and its queue, so their order matters.
TEST_F(RawIoTest, ReadPassesAShortCountOnAndEmptiesTheReceiveBufferAfterAShortOrFailedRead)
{
    enableMpsse();
    queueBytes({0x11, 0x22, 0x33, 0x44});
    uint8_t buffer[8] = {};
    uint32_t count = 99;
    // Two of the four queued bytes are asked for and delivered. Because the read is complete, 0x33
    // and 0x44 must stay for the next one.
    ASSERT_EQ(FT_Channel_Read(CHANNEL_PROTOCOL_SPI, handle, 2, buffer, &count), (FT_STATUS)FT_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(countOf("FT_Purge"), 0u) << "a whole answer leaves the rest queued";
    EXPECT_EQ(queued(), 2u);

    d2xxsim::clearTrace();
    // The next read asks for 2 bytes and gets just 0x33. The status stays FT_OK, so the count of 1
    // is the caller's sign of a short answer; 0x44 is thrown away by the purge.
    d2xxsim::shortRead(1);
    EXPECT_EQ(FT_Channel_Read(CHANNEL_PROTOCOL_SPI, handle, 2, buffer, &count), (FT_STATUS)FT_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(buffer[0], 0x33);
    std::vector<midtest::Call> calls = midtest::calls();
    // Exactly the read and then the purge; the purge has to come second or it would discard the
    // answer itself.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].field("want"), "2");
    EXPECT_EQ(calls[1].function, "FT_Purge");
    EXPECT_EQ(calls[1].field("mask"), "1") << "only the receive buffer";
    EXPECT_EQ(queued(), 0u) << "the rest of a short answer cannot reach the next command";

    queueBytes({0x55, 0x66});
    d2xxsim::clearTrace();
    d2xxsim::failCall("FT_Read", FT_IO_ERROR);
    EXPECT_EQ(FT_Channel_Read(CHANNEL_PROTOCOL_SPI, handle, 2, buffer, &count), (FT_STATUS)FT_IO_ERROR);
    EXPECT_EQ(midtest::calls().back().function, "FT_Purge");
    EXPECT_EQ(queued(), 0u) << "an answer whose read failed cannot reach the next command";
    queueBytes({0x55});
    d2xxsim::failCall("FT_Read", FT_IO_ERROR);
    // Two faults at once: the read fails and so does the purge that follows it. The first error
    // wins.
    d2xxsim::failCall("FT_Purge", FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(FT_Channel_Read(CHANNEL_PROTOCOL_SPI, handle, 4, buffer, &count), (FT_STATUS)FT_IO_ERROR)
        << "the read's own failure is what is reported";
    d2xxsim::clearFaults(); /* the 0x55 is still queued: its purge failed */
    // Now the read itself works but delivers the single 0x55 of 4 bytes asked, so it is short and
    // triggers the purge. With no read error to report, the purge's status is returned, and the
    // count still says 1.
    d2xxsim::failCall("FT_Purge", FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(FT_Channel_Read(CHANNEL_PROTOCOL_SPI, handle, 4, buffer, &count), (FT_STATUS)FT_DEVICE_NOT_FOUND)
        << "a receive buffer that could not be emptied is reported";
    EXPECT_EQ(count, 1u);
}

// ChannelTest already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second testing::Test base.
class DeviceTypeTest : public midtest::ChannelTest, public testing::WithParamInterface<uint32_t> {
protected:
    // Called from ChannelTest::SetUp, which lists one device of this type at location id 0x11 and
    // opens ordinal 1. The type must therefore be one that counts as a channel at interface 1.
    uint32_t deviceType() const override { return GetParam(); }
};

TEST_P(DeviceTypeTest, ReportsTheOpenChannelsType)
{
    uint32_t type = 0;
    EXPECT_EQ(Mid_GetFtDeviceType(handle, &type), (FT_STATUS)FT_OK);
    EXPECT_EQ(type, GetParam());
    // The fixture starts capturing after the open, so this single entry shows that the type is
    // asked from the driver once, with no new walk of the device list.
    EXPECT_EQ(midtest::steps(), std::vector<std::string>{"GetDeviceInfo"});

    d2xxsim::failCall("FT_GetDeviceInfo", FT_INVALID_HANDLE);
    EXPECT_EQ(Mid_GetFtDeviceType(handle, &type), (FT_STATUS)FT_INVALID_HANDLE);
}

// The four types that pass the MPSSE test at interface 1; with another type the open in SetUp
// would already fail.
INSTANTIATE_TEST_SUITE_P(Types, DeviceTypeTest, testing::Values(4u, 6u, 7u, 8u));

// The handle is open and the other arguments are usable, so the null pointer is the one reason for
// refusal in each call. An unchanged call count shows that the pointers are checked before the
// driver is reached.
TEST_F(RawIoTest, NullOutputsAreRefusedWithoutDriverCalls)
{
    uint8_t byte = 0;
    uint32_t count = 0;
    uint64_t before = d2xxsim::callCount();
    EXPECT_EQ(FT_GetNumChannels(CHANNEL_PROTOCOL_SPI, nullptr), (FT_STATUS)FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_GetChannelInfo(CHANNEL_PROTOCOL_SPI, 1, nullptr), (FT_STATUS)FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_OpenChannel(CHANNEL_PROTOCOL_SPI, 1, nullptr), (FT_STATUS)FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_Channel_Read(CHANNEL_PROTOCOL_SPI, handle, 1, nullptr, &count), (FT_STATUS)FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_Channel_Read(CHANNEL_PROTOCOL_SPI, handle, 1, &byte, nullptr), (FT_STATUS)FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_Channel_Write(CHANNEL_PROTOCOL_SPI, handle, 1, nullptr, &count), (FT_STATUS)FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_Channel_Write(CHANNEL_PROTOCOL_SPI, handle, 1, &byte, nullptr), (FT_STATUS)FT_INVALID_PARAMETER);
    EXPECT_EQ(Mid_GetFtDeviceType(handle, nullptr), (FT_STATUS)FT_INVALID_PARAMETER);
    EXPECT_EQ(d2xxsim::callCount(), before);
}

} /* namespace */

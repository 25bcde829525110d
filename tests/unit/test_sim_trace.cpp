/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * test_sim_trace.cpp --
 *
 *	The driver-call trace (file and in-memory), the call counter and the
 *	injected faults: failing calls, short reads and phantom bytes.
 */
#include "sim_fixture.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

using simtest::Bytes;
using simtest::SimTest;

namespace {

// Opens the path anew on each call, so it sees only what has reached the file by then. A file that
// cannot be opened gives an empty vector, which the callers' size checks catch before they index
// it.
std::vector<std::string> fileLines(const std::string &path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

} // namespace

TEST_F(SimTest, TraceHasOneLinePerCallInTheDocumentedFormat)
{
    // Capture has to start before the first driver call: the call counter also runs without
    // capture, so a call made earlier would be counted but not traced, and the two totals compared
    // below would differ.
    d2xxsim::setTraceCapture(true);
    uint32_t count = 0, version = 0;
    DeviceHandle handle = nullptr;
    uint8_t buffer[8];
    FT_GetLibraryVersion(&version);
    FT_CreateDeviceInfoList(&count);
    DeviceInfoNode node;
    count = 1;
    FT_GetDeviceInfoList(&node, &count);
    FT_Open(0, &handle);
    FT_ResetDevice(handle);
    FT_Purge(handle, 3);
    FT_SetUSBParameters(handle, 65536, 65536);
    FT_SetChars(handle, 0, 0, 0, 0);
    FT_SetTimeouts(handle, 5000, 5000);
    FT_SetLatencyTimer(handle, 16);
    FT_SetBitMode(handle, 0, 2);
    // 0x80 takes two operand bytes and answers nothing. 0xaa is no MPSSE command, so the engine
    // answers 0xFA and the opcode: the two bytes that the status query and the read then report.
    FT_Write(handle, "\x80\x0b\x0b\xaa", 4, &count);
    FT_GetQueueStatus(handle, &count);
    FT_Read(handle, buffer, 8, &count);
    uint32_t type = 0;
    FT_GetDeviceInfo(handle, &type, nullptr, nullptr, nullptr, nullptr);
    FT_Close(handle);
    // The handle is already closed, so this call is traced with dev=-1 and status 1 (invalid
    // handle). The open of position 7 after it keeps the asked position and gets status 2 (device
    // not found). Neither line has a time.
    FT_Close(handle);
    FT_Open(7, &handle);

    // The t of a line is the clock when its call began, so a call's cost shows in the line after
    // it: the read begins at 1250 and the next call at 1250 + 5000000 = 5001250. The device
    // information costs nothing, so the close has the same time.
    const std::vector<std::string> want = {
        "FT_GetLibraryVersion status=0 version=65536",
        "FT_CreateDeviceInfoList status=0 count=1",
        "FT_GetDeviceInfoList status=0 count=1",
        /* Each call that sets something is one 125 us microframe. */
        "FT_Open dev=0 status=0 t=0",
        "FT_ResetDevice dev=0 status=0 t=125",
        "FT_Purge dev=0 status=0 t=250 mask=3",
        "FT_SetUSBParameters dev=0 status=0 t=375 in=65536 out=65536",
        "FT_SetChars dev=0 status=0 t=500 event=0 eventenable=0 error=0 errorenable=0",
        "FT_SetTimeouts dev=0 status=0 t=625 read=5000 write=5000",
        "FT_SetLatencyTimer dev=0 status=0 t=750 latency=16",
        "FT_SetBitMode dev=0 status=0 t=875 mask=0 mode=2",
        /* The write is one transfer; the query one microframe. */
        "FT_Write dev=0 status=0 t=1000 data=800b0baa",
        "FT_GetQueueStatus dev=0 status=0 t=1125 count=2",
        /* Asking 8 bytes where 2 come waits the 5 s read timeout. */
        "FT_Read dev=0 status=0 t=1250 want=8 data=faaa",
        "FT_GetDeviceInfo dev=0 status=0 t=5001250 type=8",
        "FT_Close dev=0 status=0 t=5001250",
        "FT_Close dev=-1 status=1",
        "FT_Open dev=7 status=2",
    };
    EXPECT_EQ(d2xxsim::trace(), want);
    EXPECT_EQ(d2xxsim::callCount(), want.size());

    // The trace is emptied before capture goes off; otherwise the last check would find the old
    // lines and prove nothing about the uncaptured call.
    d2xxsim::clearTrace();
    EXPECT_TRUE(d2xxsim::trace().empty());
    d2xxsim::setTraceCapture(false);
    FT_CreateDeviceInfoList(&count);
    EXPECT_TRUE(d2xxsim::trace().empty());
}

TEST_F(SimTest, TraceFileReceivesEachLineAtOnce)
{
    std::string path = ::testing::TempDir() + "sim_trace.txt";
    // The trace is appended to, so lines left by an earlier run would break the counts below.
    std::remove(path.c_str());
    setenv("D2XXSIM_TRACE", path.c_str(), 1);
    // The reset comes after setenv because it is the reset that opens the file the variable names.
    d2xxsim::reset();
    DeviceHandle handle = openMpsse();
    write(handle, {0xAB});
    /* Read while the handle is still open: every line is already there. */
    std::vector<std::string> lines = fileLines(path);
    // The open, its two bit-mode calls and the write. The three calls before the write take 125 us
    // each, hence its t=375.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "FT_Open dev=0 status=0 t=0");
    EXPECT_EQ(lines[3], "FT_Write dev=0 status=0 t=375 data=ab");
    /* A reset reopens the file for appending. */
    d2xxsim::reset();
    uint32_t count = 0;
    FT_CreateDeviceInfoList(&count);
    lines = fileLines(path);
    // The four old lines plus the list call: the reset itself adds no line, although a handle was
    // still open.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[4], "FT_CreateDeviceInfoList status=0 count=1");
}

TEST_F(SimTest, FailedCallsDoNothingAndReturnTheirStatus)
{
    DeviceHandle handle = openMpsse();
    d2xxsim::setTraceCapture(true);
    d2xxsim::failCall("FT_Write", FT_IO_ERROR);
    // 77 is a marker that no one-byte write could report, so a failed call that stored a count
    // would be noticed.
    uint32_t count = 77;
    EXPECT_EQ(FT_Write(handle, "\xaa", 1, &count), FT_IO_ERROR);
    EXPECT_EQ(count, 77u) << "outputs untouched";
    // Had the failed write reached the engine, the answer would begin with 0xFA 0xAA.
    EXPECT_EQ(exchange(handle, {0xAB}), (Bytes{0xFA, 0xAB})) << "only the first write failed";

    write(handle, {0xAA});
    d2xxsim::failCall("FT_Read", FT_OTHER_ERROR);
    uint8_t buffer[4];
    EXPECT_EQ(FT_Read(handle, buffer, 4, &count), FT_OTHER_ERROR);
    EXPECT_EQ(readAll(handle), (Bytes{0xFA, 0xAA})) << "a failed read consumes nothing";

    std::vector<std::string> lines = d2xxsim::trace();
    // Capture began after the open, so the failed write is the first line; its data is empty
    // because nothing was sent. It takes no modeled time: the next write also starts at 375 us,
    // its byte is in at 500 us and answered at 500.1 us, and 8000 us of latency wait make the
    // 8500.1 below. The failed read is called at 8562.6 + 125 = 8687.6 us, traced as 8687.
    EXPECT_EQ(lines[0], "FT_Write dev=0 status=4 t=375 data=");
    /* The answer to 0xAB waits half the 16 ms latency timer: sent at
     * 8500.1 us, read by 8562.6 us; 0xAA is written then. */
    EXPECT_NE(std::find(lines.begin(), lines.end(), "FT_Read dev=0 status=18 t=8687 want=4 data="), lines.end());

    d2xxsim::failCall("FT_Close", FT_IO_ERROR);
    EXPECT_EQ(FT_Close(handle), FT_IO_ERROR);
    EXPECT_TRUE(d2xxsim::settings(0).open) << "a failed close leaves the handle open";
    EXPECT_EQ(FT_Close(handle), FT_OK);
}

TEST_F(SimTest, FailureCountSkipAndWildcard)
{
    // skip is how many matching calls pass first, count how many then fail; -1 fails all the
    // remaining calls here and 0 none. Count 2 with skip 1 gives 0, 5, 5, 0, 0, 0, where 5 is
    // FT_INSUFFICIENT_RESOURCES.
    struct Case {
        const char *function;
        int count, skip;
        std::vector<FT_STATUS> statuses; /* of six FT_GetQueueStatus calls */
    };
    const std::vector<Case> cases = {
        {"FT_GetQueueStatus", 1, 0, {5, 0, 0, 0, 0, 0}},
        {"FT_GetQueueStatus", 2, 1, {0, 5, 5, 0, 0, 0}},
        {"FT_GetQueueStatus", -1, 4, {0, 0, 0, 0, 5, 5}},
        {"*", 3, 2, {0, 0, 5, 5, 5, 0}},
        {"FT_Read", 5, 0, {0, 0, 0, 0, 0, 0}},
        {"FT_GetQueueStatus", 0, 0, {0, 0, 0, 0, 0, 0}},
    };
    DeviceHandle handle = openMpsse();
    for (const Case &c : cases) {
        // Faults outlive a loop pass: the unlimited one and the FT_Read one, which no call here
        // uses up, would otherwise still be set in the next case.
        d2xxsim::clearFaults();
        d2xxsim::failCall(c.function, FT_INSUFFICIENT_RESOURCES, c.count, c.skip);
        std::vector<FT_STATUS> got;
        for (int i = 0; i < 6; i++) {
            uint32_t count = 0;
            got.push_back(FT_GetQueueStatus(handle, &count));
        }
        EXPECT_EQ(got, c.statuses) << c.function << " count " << c.count << " skip " << c.skip;
    }
    d2xxsim::clearFaults();
    d2xxsim::failCall("*", FT_IO_ERROR, 1);
    uint32_t count = 0;
    EXPECT_EQ(FT_CreateDeviceInfoList(&count), FT_IO_ERROR) << "list calls fail too";
    EXPECT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
}

TEST_F(SimTest, ShortReadsDeliverAtMostTheLimit)
{
    DeviceHandle handle = openMpsse();
    // Three bad opcodes give six answer bytes, exactly what the four reads below take (2 + 1 + 1 +
    // 2), so the second half starts with an empty queue.
    write(handle, {0xAA, 0xAB, 0xAA});
    // Limit 1, for two reads, after one read that passes unchanged. The limited reads still return
    // FT_OK; only their count is lower.
    d2xxsim::shortRead(1, 2, 1);
    uint8_t buffer[8];
    std::vector<uint32_t> counts;
    for (int i = 0; i < 4; i++) {
        uint32_t count = 0;
        ASSERT_EQ(FT_Read(handle, buffer, 2, &count), FT_OK);
        counts.push_back(count);
    }
    EXPECT_EQ(counts, (std::vector<uint32_t>{2, 1, 1, 2}));
    // With limit 0 the read succeeds with no bytes although two are due. The 9 in count shows that
    // the zero was really stored, and the answer stays queued for readAll.
    d2xxsim::shortRead(0, 1);
    write(handle, {0xAA});
    uint32_t count = 9;
    ASSERT_EQ(FT_Read(handle, buffer, 2, &count), FT_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(readAll(handle), (Bytes{0xFA, 0xAA}));
}

TEST_F(SimTest, PhantomBytesAreReportedButNeverDelivered)
{
    DeviceHandle handle = openMpsse();
    d2xxsim::setPhantomBytes(0, 5);
    write(handle, {0xAA});
    uint32_t waiting = 0, count = 0;
    ASSERT_EQ(FT_GetQueueStatus(handle, &waiting), FT_OK);
    // Two real answer bytes plus the five phantom ones.
    EXPECT_EQ(waiting, 7u);
    uint8_t buffer[8];
    // Asks for all seven reported bytes and gets only the real two, still with FT_OK. The phantom
    // five are not used up by the read: they are reported until the faults are cleared.
    ASSERT_EQ(FT_Read(handle, buffer, 7, &count), FT_OK);
    EXPECT_EQ(count, 2u);
    ASSERT_EQ(FT_GetQueueStatus(handle, &waiting), FT_OK);
    EXPECT_EQ(waiting, 5u);
    d2xxsim::clearFaults();
    ASSERT_EQ(FT_GetQueueStatus(handle, &waiting), FT_OK);
    EXPECT_EQ(waiting, 0u);
}

TEST_F(SimTest, CallCounterCountsEveryCallUntilReset)
{
    d2xxsim::failCall("FT_Open", FT_IO_ERROR);
    DeviceHandle handle = nullptr;
    uint32_t count = 0;
    FT_Open(0, &handle);
    FT_CreateDeviceInfoList(&count);
    // A call on a null handle counts too, as does the open that fails by injection, so the total
    // is three.
    FT_Close(nullptr);
    EXPECT_EQ(d2xxsim::callCount(), 3u);
    d2xxsim::reset();
    EXPECT_EQ(d2xxsim::callCount(), 0u);
    EXPECT_EQ(FT_Open(0, &handle), FT_OK) << "reset removes faults";
}

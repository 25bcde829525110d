/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * test_spi_list.cpp --
 *
 *	The channel-configuration list (append order, duplicate handles,
 *	missing handles, pointers into the nodes), its use by several threads
 *	at once, and the null-argument report of every SPI_ operation that
 *	tests its pointers.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "d2xxsim.h"
#include "spi_master.h"
#include "spi_test_support.h"

using spitest::clearList;
using spitest::listLength;

namespace {

// Turns a small number into a distinct non-null handle value: fakeHandle(1) is 0x1010,
// fakeHandle(7) is 0x1070. No channel was opened for such a handle, so it serves only as a list
// key or as a non-null argument.
DeviceHandle fakeHandle(uintptr_t n)
{
    return reinterpret_cast<DeviceHandle>(0x1000 + n * 0x10);
}

/* Handles of the list, head first. */
std::vector<DeviceHandle> handles()
{
    std::vector<DeviceHandle> out;
    // Walks the global list without taking a lock, so call it only while no other thread is adding
    // or deleting entries.
    for (ChannelNode *node = ListHead; node != NULL; node = node->next) {
        out.push_back(node->handle);
    }
    return out;
}

// The list is global and outlives a test, so it is emptied on both sides: before, for a known
// start, and after, so that no entry reaches the next suite.
class SpiListTest : public testing::Test {
protected:
    DeviceHandle a = fakeHandle(1), b = fakeHandle(2), c = fakeHandle(3);
    void SetUp() override { clearList(); }
    void TearDown() override { clearList(); }
};

TEST_F(SpiListTest, AddAppendsAtTheTailInCallOrder)
{
    EXPECT_EQ(ListHead, nullptr);
    for (DeviceHandle h : {a, b, c}) {
        ASSERT_EQ(SPI_AddChannelConfig(h), (FT_STATUS)FT_OK);
    }
    EXPECT_EQ(handles(), (std::vector<DeviceHandle>{a, b, c}));
    // The third node must end the list; a stale link here would send every walk past the tail.
    EXPECT_EQ(ListHead->next->next->next, nullptr);
}

TEST_F(SpiListTest, DuplicateHandleGetReturnsLaterSaveUpdatesBothDeleteRemovesEarlier)
{
    SPI_AddChannelConfig(a);
    SPI_AddChannelConfig(b);
    SPI_AddChannelConfig(a);
    // The list is now a, b, a, so these are the two nodes of the same handle. Both pointers are
    // taken before the delete below, and only second is used after it.
    ChannelNode *first = ListHead, *second = ListHead->next->next;

    ChannelConfig *got = nullptr;
    ASSERT_EQ(SPI_GetChannelConfig(a, &got), (FT_STATUS)FT_OK);
    // Comparing addresses rather than contents tells the two entries of a apart, since nothing
    // here has yet given them different values.
    EXPECT_EQ(got, &second->config);

    ChannelConfig config = spitest::makeConfig(0x2B, 0x11223344);
    // Set apart from the makeConfig() values to show that a save carries the current pin state
    // over along with the caller's settings.
    config.currentPins = 0x5566;
    ASSERT_EQ(SPI_SaveChannelConfig(a, &config), (FT_STATUS)FT_OK);
    for (ChannelNode *node : {first, second}) {
        EXPECT_EQ(node->config.configOptions, 0x2Bu);
        EXPECT_EQ(node->config.pins, 0x11223344u);
        EXPECT_EQ(node->config.currentPins, 0x5566u);
        EXPECT_EQ(node->config.clockRate, 1000000u);
    }
    // The node between the two duplicates belongs to b; it shows that the save picks entries by
    // handle and does not simply write to each node.
    EXPECT_NE(ListHead->next->config.pins, 0x11223344u) << "entry of another handle changed";

    // One delete removes one entry, the first match from the head: a, b, a becomes b, a, and the
    // node left at the tail is the same object as before.
    ASSERT_EQ(SPI_DelChannelConfig(a), (FT_STATUS)FT_OK);
    EXPECT_EQ(handles(), (std::vector<DeviceHandle>{b, a}));
    EXPECT_EQ(ListHead->next, second);
}

TEST_F(SpiListTest, DeleteUnlinksHeadMiddleAndTail)
{
    struct Case {
        int removed;
        std::vector<int> left;
    };
    // Both members are indexes into all[]: removing 1 takes out b and must leave a and c, that is
    // {0, 2}.
    const Case cases[] = {{0, {1, 2}}, {1, {0, 2}}, {2, {0, 1}}};
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.removed);
        clearList();
        DeviceHandle all[] = {a, b, c};
        for (DeviceHandle h : all) {
            SPI_AddChannelConfig(h);
        }
        ASSERT_EQ(SPI_DelChannelConfig(all[tc.removed]), (FT_STATUS)FT_OK);
        std::vector<DeviceHandle> want;
        for (int i : tc.left) {
            want.push_back(all[i]);
        }
        EXPECT_EQ(handles(), want);
        // Adding the handle again tests the link the delete rewrote. After the tail c is removed,
        // b has to be the node that the new entry hangs on, or the append would be lost.
        SPI_AddChannelConfig(all[tc.removed]);
        EXPECT_EQ(handles().back(), all[tc.removed]) << "tail link broken after delete";
    }
}

// Deleting is idempotent: a handle without an entry gives FT_OK, unlike get and save, which answer
// FT_OTHER_ERROR for it.
TEST_F(SpiListTest, DeleteOfMissingHandleOrFromEmptyListIsOkAndChangesNothing)
{
    EXPECT_EQ(SPI_DelChannelConfig(a), (FT_STATUS)FT_OK);
    EXPECT_EQ(ListHead, nullptr);
    SPI_AddChannelConfig(a);
    SPI_AddChannelConfig(b);
    EXPECT_EQ(SPI_DelChannelConfig(c), (FT_STATUS)FT_OK);
    EXPECT_EQ(handles(), (std::vector<DeviceHandle>{a, b}));
}

TEST_F(SpiListTest, MissingHandleGivesOtherErrorAndLeavesOutputUntouched)
{
    SPI_AddChannelConfig(a);
    ChannelConfig sentinel = {};
    // The output starts at a known address, so that storing anything into it on failure, even
    // null, would show.
    ChannelConfig *got = &sentinel;
    EXPECT_EQ(SPI_GetChannelConfig(b, &got), (FT_STATUS)FT_OTHER_ERROR);
    EXPECT_EQ(got, &sentinel);
    ChannelConfig config = spitest::makeConfig(1, 2);
    EXPECT_EQ(SPI_SaveChannelConfig(b, &config), (FT_STATUS)FT_OTHER_ERROR);
    // The only entry belongs to a; finding pins 2 in it would mean that a save for an unknown
    // handle fell through to some other node.
    EXPECT_NE(ListHead->config.pins, 2u);

    // The same calls on an empty list cover the walk that has no first node to look at.
    clearList();
    EXPECT_EQ(SPI_GetChannelConfig(a, &got), (FT_STATUS)FT_OTHER_ERROR);
    EXPECT_EQ(SPI_SaveChannelConfig(a, &config), (FT_STATUS)FT_OTHER_ERROR);
}

TEST_F(SpiListTest, GetHandsOutThePointerIntoTheNode)
{
    SPI_AddChannelConfig(a);
    ChannelConfig *got = nullptr;
    ASSERT_EQ(SPI_GetChannelConfig(a, &got), (FT_STATUS)FT_OK);
    // Writing through the returned pointer changes the list entry itself, with no save needed. It
    // also means the pointer is good only as long as the entry stays in the list.
    got->clockRate = 12345;
    ChannelConfig *again = nullptr;
    SPI_GetChannelConfig(a, &again);
    EXPECT_EQ(again, got);
    EXPECT_EQ(ListHead->config.clockRate, 12345u);
    /* Saving the node's own record into itself keeps it intact. */
    EXPECT_EQ(SPI_SaveChannelConfig(a, got), (FT_STATUS)FT_OK);
    EXPECT_EQ(ListHead->config.clockRate, 12345u);
}

TEST_F(SpiListTest, NullOutputPointersAreRefusedWithoutCrash)
{
    // The handle has an entry, so FT_INVALID_PARAMETER can come only from the null pointer; a
    // missing entry would give FT_OTHER_ERROR. The bit count 8 below is in range for the same
    // reason.
    SPI_AddChannelConfig(a);
    EXPECT_EQ(SPI_GetChannelConfig(a, nullptr), (FT_STATUS)FT_INVALID_PARAMETER);
    EXPECT_EQ(SPI_SaveChannelConfig(a, nullptr), (FT_STATUS)FT_INVALID_PARAMETER);
    EXPECT_EQ(SPI_IsBusy(a, nullptr), (FT_STATUS)FT_INVALID_PARAMETER);
    EXPECT_EQ(SPI_Read8bits(a, nullptr, 8), (FT_STATUS)FT_INVALID_PARAMETER);
}

/*
 * churn --
 *	Takes a thread number, a round count and a failure counter; adds,
 *	finds, saves and deletes entries of the thread's own handles (two
 *	live at a time, so that entries of several threads interleave in the
 *	list) and counts every answer that is not the thread's own.
 */
void churn(int thread, int rounds, int *failures)
{
    // Each thread owns two consecutive numbers: thread 0 has 1000 and 1001, thread 3 has 1006 and
    // 1007. No two threads share a handle, and none meets the handles 1 to 3 of the fixture.
    DeviceHandle mine[2] = {fakeHandle(1000 + 2 * thread), fakeHandle(1001 + 2 * thread)};
    for (int round = 0; round < rounds; round++) {
        for (DeviceHandle h : mine) {
            *failures += SPI_AddChannelConfig(h) != FT_OK;
        }
        for (int k = 0; k < 2; k++) {
            ChannelConfig config{};
            // Packs owner, round and slot into one value that no other save uses: thread 2, round
            // 5, slot 1 gives 0x0200000B. The fields stay apart while round is below 2 to the
            // power of 23; the caller runs 20000 rounds.
            config.clockRate = (uint32_t)(thread << 24 | round << 1 | k);
            *failures += SPI_SaveChannelConfig(mine[k], &config) != FT_OK;
        }
        for (int k = 0; k < 2; k++) {
            // A failed get leaves this null, and the || below then stops before reading through
            // it. After a good get the node can be read, because only this thread deletes its own
            // handles.
            ChannelConfig *got = nullptr;
            *failures += SPI_GetChannelConfig(mine[k], &got) != FT_OK ||
                         got->clockRate != (uint32_t)(thread << 24 | round << 1 | k);
        }
        // Each handle was added once in this round, so after a single delete the lookup has to
        // fail; finding an entry would mean that the wrong node was unlinked.
        for (DeviceHandle h : mine) {
            SPI_DelChannelConfig(h);
            ChannelConfig *got = nullptr;
            *failures += SPI_GetChannelConfig(h, &got) != FT_OTHER_ERROR;
        }
    }
}

TEST_F(SpiListTest, ThreadsUsingTheirOwnHandlesAtOnceEachFindTheirOwnEntries)
{
    /* A foreign entry stays in the list throughout, so that every walk
     * passes nodes that other threads link and unlink. */
    SPI_AddChannelConfig(a);
    const int kThreads = 4, kRounds = 20000;
    // Sized before any thread starts, so the element addresses handed out stay valid. Each thread
    // writes only its own counter, and the counters are read after the joins, so they need no
    // lock.
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back(churn, t, kRounds, &failures[t]);
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; t++) {
        EXPECT_EQ(failures[t], 0) << "thread " << t;
    }
    // The threads delete all they add, so only the foreign entry may remain; a lost or leftover
    // node would show here. The walk is sound because all threads have been joined.
    EXPECT_EQ(handles(), (std::vector<DeviceHandle>{a}));
}

TEST(SpiDisplayList, ReturnsOtherError)
{
    EXPECT_EQ(SPI_DisplayList(), (FT_STATUS)FT_OTHER_ERROR);
}

/* --- Null-argument report ------------------------------------------------ */

struct NullCase {
    const char *name;       /* case label */
    const char *function;   /* name expected in the message */
    const char *sameLineAs; /* label of a case that must report the same check, or "" */
    // Takes no arguments because each case binds its own, which lets one loop run functions of
    // different signatures.
    std::function<FT_STATUS()> call;
};

/* Splits a null-argument message "<path>:<line>:<name>(): NULL expression
 * encountered\n" of this module; false when the text has another form. */
bool parseReport(const std::string &text, std::string *line, std::string *function)
{
    // Compared literally, so moving the module or changing the form in which its path is printed
    // fails every case that parses a report.
    const std::string prefix = "TopLayer/SPI/src/spi_master.cpp:";
    const std::string suffix = "(): NULL expression encountered\n";
    // The length is tested first: it keeps prefix and suffix from overlapping and the subtractions
    // here and below from wrapping around on a short text.
    if (text.size() < prefix.size() + suffix.size() || text.compare(0, prefix.size(), prefix) != 0 ||
        text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return false;
    }
    std::string middle = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
    size_t colon = middle.find(':');
    // The line number must be one or more digits reaching right up to the colon: "412:SPI_Read"
    // passes, ":SPI_Read" and "4x:SPI_Read" do not.
    if (colon == std::string::npos || colon == 0 || middle.find_first_not_of("0123456789") != colon) {
        return false;
    }
    *line = middle.substr(0, colon);
    *function = middle.substr(colon + 1);
    // An empty name contains no forbidden character either, hence the separate test for it. Both
    // outputs are already set at this point, so they mean something only when true is returned.
    return function->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") ==
               std::string::npos &&
           !function->empty();
}

/* The message printed by `call`, with its status. */
std::string capture(const std::function<FT_STATUS()> &call, FT_STATUS *status)
{
    testing::internal::CaptureStdout();
    *status = call();
    // Text still in the stdio buffer has to reach the redirected stream before the capture ends,
    // or the message would be missing from the result.
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

class SpiNullArgumentTest : public testing::Test {
protected:
    void SetUp() override
    {
        clearList();
        d2xxsim::reset();
        // The entry has to exist before the next line, which reads through stored(); that returns
        // null when the handle is not in the list.
        SPI_AddChannelConfig(handle);
        // A copy, not a pointer, so that a later change to the entry can be seen against it.
        before = *stored();
    }
    void TearDown() override { clearList(); }
    ChannelConfig *stored()
    {
        ChannelConfig *c = nullptr;
        SPI_GetChannelConfig(handle, &c);
        return c;
    }
    DeviceHandle handle = fakeHandle(7);
    ChannelConfig before = {};
};

TEST_F(SpiNullArgumentTest, ReportsFirstNullInCheckOrderAndChangesNothing)
{
    // Static storage lets the lambdas below use buf and config without capturing them; the handle
    // is a member, so they capture the local copy h instead.
    static uint8_t buf[4];
    static ChannelConfig config;
    DeviceHandle h = handle;
    // Within a group each case makes one more argument valid, so the expected report moves on in
    // check order: handle, buffer, count. SPI_InitChannel differs: with both arguments null it
    // must report the config check, the one "init-config" reports.
    const std::vector<NullCase> cases = {
        {"count", "SPI_GetNumChannels", "", [] { return SPI_GetNumChannels(nullptr); }},
        {"info", "SPI_GetChannelInfo", "", [] { return SPI_GetChannelInfo(0, nullptr); }},
        {"open", "SPI_OpenChannel", "", [] { return SPI_OpenChannel(0, nullptr); }},
        {"init-config", "SPI_InitChannel", "", [h] { return SPI_InitChannel(h, nullptr); }},
        {"init-both", "SPI_InitChannel", "init-config", [] { return SPI_InitChannel(nullptr, nullptr); }},
        {"init-handle", "SPI_InitChannel", "", [] { return SPI_InitChannel(nullptr, &config); }},
        {"close", "SPI_CloseChannel", "", [] { return SPI_CloseChannel(nullptr); }},
        {"changecs", "SPI_ChangeCS", "", [] { return SPI_ChangeCS(nullptr, 0x20); }},
        {"read-handle", "SPI_Read", "", [] { return SPI_Read(nullptr, nullptr, 4, nullptr, 6); }},
        {"read-buffer", "SPI_Read", "", [h] { return SPI_Read(h, nullptr, 4, nullptr, 6); }},
        {"read-count", "SPI_Read", "", [h] { return SPI_Read(h, buf, 4, nullptr, 6); }},
        {"write-handle", "SPI_Write", "", [] { return SPI_Write(nullptr, nullptr, 4, nullptr, 6); }},
        {"write-buffer", "SPI_Write", "", [h] { return SPI_Write(h, nullptr, 4, nullptr, 6); }},
        {"write-count", "SPI_Write", "", [h] { return SPI_Write(h, buf, 4, nullptr, 6); }},
        {"rw-handle", "SPI_ReadWrite", "", [] { return SPI_ReadWrite(nullptr, nullptr, nullptr, 4, nullptr, 6); }},
        {"rw-in", "SPI_ReadWrite", "", [h] { return SPI_ReadWrite(h, nullptr, nullptr, 4, nullptr, 6); }},
        {"rw-out", "SPI_ReadWrite", "", [h] { return SPI_ReadWrite(h, buf, nullptr, 4, nullptr, 6); }},
        {"rw-count", "SPI_ReadWrite", "", [h] { return SPI_ReadWrite(h, buf, buf, 4, nullptr, 6); }},
    };

    std::map<std::string, std::string> lineOf;
    std::set<std::string> distinctLines;
    // The driver call count starts from zero here and is not reset in the loop, so each case must
    // leave it at zero.
    d2xxsim::reset();
    for (const NullCase &tc : cases) {
        SCOPED_TRACE(tc.name);
        // Renewed for each case, so that a change made by one call cannot hide in the next
        // comparison. Only "init-handle" passes this record.
        config = spitest::makeConfig(0x20, 0x1234);
        FT_STATUS status = FT_OK;
        std::string out = capture(tc.call, &status);
        EXPECT_EQ(status, (FT_STATUS)FT_INVALID_PARAMETER);
        std::string line, function;
        ASSERT_TRUE(parseReport(out, &line, &function)) << "printed: \"" << out << "\"";
        EXPECT_EQ(function, tc.function);
        lineOf[tc.name] = line;
        // The case referred to must stand earlier in the table, since its line is looked up among
        // those already recorded.
        if (*tc.sameLineAs) {
            EXPECT_EQ(line, lineOf[tc.sameLineAs]);
        } else {
            // Each check has to sit on a source line of its own; otherwise the line number in the
            // message could not tell which argument was null.
            EXPECT_TRUE(distinctLines.insert(line).second) << "two checks share line " << line;
        }
        /* Nothing touched: no driver call, caller's record and list as before. */
        EXPECT_EQ(d2xxsim::callCount(), 0u);
        EXPECT_EQ(config.pins, 0x1234u);
        EXPECT_EQ(config.currentPins, 0u);
        ASSERT_EQ(spitest::listLength(), 1);
        EXPECT_EQ(stored()->configOptions, before.configOptions);
        EXPECT_EQ(stored()->currentPins, before.currentPins);
    }
}

} /* namespace */

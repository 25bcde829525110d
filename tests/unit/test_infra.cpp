/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * test_infra.cpp --
 *
 *	The driver binding and the infrastructure functions. The test program
 *	links the stand-in driver, so the library's load-time constructor has
 *	bound it before main runs. The missing-driver case runs in its own
 *	process (tests/helpers/noload_probe.c).
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdint>
#include <limits>
#include <string>
#include <thread>

#include "d2xx_calls.h"
#include "d2xxsim.h"
#include "infra.h"
#include "mid.h"

namespace {

// Indexed by slot number, so the order must follow the D2XX_ slot constants. ExpectTableBound
// looks each name up in the driver and EveryEmptySlotIsNamedByItsOwnCall compares it with the
// recorded name, so a name in the wrong place fails both.
const char *const kSlotNames[D2XX_SLOT_COUNT] = {
    "FT_GetLibraryVersion",
    "FT_CreateDeviceInfoList",
    "FT_GetDeviceInfoList",
    "FT_Open",
    "FT_Close",
    "FT_ResetDevice",
    "FT_Purge",
    "FT_SetUSBParameters",
    "FT_SetChars",
    "FT_SetTimeouts",
    "FT_SetLatencyTimer",
    "FT_SetBitMode",
    "FT_GetQueueStatus",
    "FT_Read",
    "FT_Write",
    "FT_GetDeviceInfo",
};

/* Every slot holds the driver's own symbol of the slot's name. */
void ExpectTableBound()
{
    // RTLD_NOLOAD yields a handle just when the library is already in the process. Without it this
    // call could load the driver itself and hide that the binding had not.
    void *driver = dlopen("libftd2xx.so", RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_NE(driver, nullptr) << "the stand-in driver is not loaded";
    for (int slot = 0; slot < D2XX_SLOT_COUNT; slot++) {
        void *symbol = dlsym(driver, kSlotNames[slot]);
        ASSERT_NE(symbol, nullptr) << kSlotNames[slot];
        // dlsym returns an untyped pointer, so the table's function pointer is cast to the same
        // type for the comparison.
        EXPECT_EQ(reinterpret_cast<void *>(varFunctionPtrLst[slot]), symbol) << "slot " << slot;
    }
    // Gives back the reference that the dlopen above took; the binding's own reference stays.
    dlclose(driver);
}

/* A device call through the table reaches the driver. */
void ExpectDriverUsable()
{
    uint32_t count = 0;
    uint32_t version = 0;
    // The channel count goes through the library's own discovery code, the version call straight
    // through one slot. Neither needs an open device.
    EXPECT_EQ(FT_GetNumChannels(CHANNEL_PROTOCOL_SPI, &count), (FT_STATUS)FT_OK);
    EXPECT_EQ(count, 1u) << "the default list has one channel";
    EXPECT_EQ(D2xx_GetLibraryVersion(&version), (FT_STATUS)FT_OK);
}

// Resets the emulator on both sides of a test, so that ExpectDriverUsable can count on the default
// one-channel list.
class InfraTest : public testing::Test {
protected:
    void SetUp() override { d2xxsim::reset(); }
    void TearDown() override { d2xxsim::reset(); }
};

// Makes no Init_libMPSSE call itself, so the handle and the filled table must have been there
// before the test body began.
TEST_F(InfraTest, ConstructorBindsAllSixteenSlots)
{
    EXPECT_NE(hdll_d2xx, nullptr);
    EXPECT_EQ(Infra_DriverLoadError(), nullptr);
    ExpectTableBound();
    ExpectDriverUsable();
}

// Init and Cleanup have to pair up. After two inits and one cleanup the handle, the error record
// and all slots must be as they were at the start. The last line brings the total to two of each,
// so later tests find the binding unchanged.
TEST_F(InfraTest, TwoInitsAndOneCleanupLeaveTheDriverUsable)
{
    void *before = hdll_d2xx;
    Init_libMPSSE();
    Init_libMPSSE();
    EXPECT_EQ(hdll_d2xx, before) << "the loader hands back the same handle";
    Cleanup_libMPSSE();
    EXPECT_EQ(hdll_d2xx, before) << "cleanup keeps the handle";
    EXPECT_EQ(Infra_DriverLoadError(), nullptr);
    ExpectTableBound();
    ExpectDriverUsable();
    Cleanup_libMPSSE(); /* balance the second Init */
}

TEST_F(InfraTest, NullSlotAnswersNotSupported)
{
    /* A driver lacking a function leaves its slot null; calls through the
     * slot must answer instead of jumping to address 0. */
    D2xxFunction saved = varFunctionPtrLst[D2XX_CreateDeviceInfoList];
    varFunctionPtrLst[D2XX_CreateDeviceInfoList] = nullptr;
    // Starts at 7 so that the 0 expected below proves the failing call wrote its output.
    uint32_t count = 7;
    FT_STATUS status = FT_GetNumChannels(CHANNEL_PROTOCOL_SPI, &count);
    // The table is shared by the whole process, so the slot is refilled before the checks run.
    varFunctionPtrLst[D2XX_CreateDeviceInfoList] = saved;
    EXPECT_EQ(status, (FT_STATUS)FT_NOT_SUPPORTED);
    EXPECT_EQ(count, 0u);
}

/* Every typed call, made with harmless arguments: a null handle, or a
 * first list entry and a one-byte buffer. Indexed by slot. */
FT_STATUS CallSlot(int slot)
{
    // One variable serves as the output of many calls, because callers look at nothing but the
    // returned status.
    uint32_t value = 0;
    uint8_t byte = 0;
    DeviceInfoNode node{};
    DeviceHandle handle = nullptr;
    char text[64];
    switch (slot) {
    case D2XX_GetLibraryVersion: return D2xx_GetLibraryVersion(&value);
    case D2XX_CreateDeviceInfoList: return D2xx_CreateDeviceInfoList(&value);
    // The node has room for one entry, so the count is set to 1 before the call.
    case D2XX_GetDeviceInfoList: value = 1; return D2xx_GetDeviceInfoList(&node, &value);
    case D2XX_Open: return D2xx_Open(0, &handle);
    case D2XX_Close: return D2xx_Close(handle);
    case D2XX_ResetDevice: return D2xx_ResetDevice(handle);
    case D2XX_Purge: return D2xx_Purge(handle, 3);
    case D2XX_SetUSBParameters: return D2xx_SetUSBParameters(handle, 64, 64);
    case D2XX_SetChars: return D2xx_SetChars(handle, 0, 0, 0, 0);
    case D2XX_SetTimeouts: return D2xx_SetTimeouts(handle, 1, 1);
    case D2XX_SetLatencyTimer: return D2xx_SetLatencyTimer(handle, 2);
    case D2XX_SetBitMode: return D2xx_SetBitMode(handle, 0, 0);
    case D2XX_GetQueueStatus: return D2xx_GetQueueStatus(handle, &value);
    case D2XX_Read: return D2xx_Read(handle, &byte, 1, &value);
    case D2XX_Write: return D2xx_Write(handle, &byte, 1, &value);
    case D2XX_GetDeviceInfo: return D2xx_GetDeviceInfo(handle, &value, &value, text, text, nullptr);
    // Differs from FT_NOT_SUPPORTED on purpose: a slot added to the table without a case here
    // makes the loop over all slots fail.
    default: return FT_OTHER_ERROR;
    }
}

/* Empties one slot for the life of the object. */
class EmptySlot {
public:
    // The old pointer is saved in the initialiser list, before the body clears the slot.
    explicit EmptySlot(int slot) : slot_(slot), saved_(varFunctionPtrLst[slot])
    {
        varFunctionPtrLst[slot] = nullptr;
    }
    // Runs on every way out of the scope, including an early return from a failed ASSERT, so later
    // tests get a full table.
    ~EmptySlot() { varFunctionPtrLst[slot_] = saved_; }
    // A copy would put the pointer back at the end of its own life, while the first object still
    // needs the slot empty.
    EmptySlot(const EmptySlot &) = delete;
    EmptySlot &operator=(const EmptySlot &) = delete;

private:
    int slot_;
    D2xxFunction saved_;
};

/* The missing function's name as the record gives it ("" for none). */
std::string Missing()
{
    // A std::string must not be built from a null pointer, so "no name" becomes the empty string.
    const char *name = Infra_MissingFunction();
    return name ? name : "";
}

// The record outlives a single test, so it is forgotten before and after each one; otherwise the
// first name noted would still be there in the next test.
class InfraMissingTest : public InfraTest {
protected:
    void SetUp() override
    {
        InfraTest::SetUp();
        Infra_ForgetNotSupported();
    }
    void TearDown() override
    {
        Infra_ForgetNotSupported();
        InfraTest::TearDown();
    }
};

TEST_F(InfraMissingTest, EveryEmptySlotIsNamedByItsOwnCall)
{
    for (int slot = 0; slot < D2XX_SLOT_COUNT; slot++) {
        // The record keeps its first source. Without this line the pass for slot 1 would still
        // read "FT_GetLibraryVersion" from slot 0.
        Infra_ForgetNotSupported();
        // Lives for one pass of the loop, so just one slot is empty at a time.
        EmptySlot empty(slot);
        EXPECT_EQ(CallSlot(slot), (FT_STATUS)FT_NOT_SUPPORTED) << kSlotNames[slot];
        EXPECT_EQ(Missing(), kSlotNames[slot]) << "slot " << slot;
    }
}

// Counting channels first builds the list and then reads it. The default list is not empty, so the
// call gets past the filled first slot and meets the empty second one.
TEST_F(InfraMissingTest, LibraryCallNamesTheSlotItMet)
{
    EmptySlot empty(D2XX_GetDeviceInfoList);
    uint32_t count = 7;
    EXPECT_EQ(FT_GetNumChannels(CHANNEL_PROTOCOL_SPI, &count), (FT_STATUS)FT_NOT_SUPPORTED);
    EXPECT_EQ(Missing(), "FT_GetDeviceInfoList");
}

TEST_F(InfraMissingTest, DriversOwnNotSupportedIsNotNamed)
{
    uint32_t count = 0;
    // The slot stays filled and the driver itself gives this status. The caller sees the same
    // number as for an empty slot, but no function is missing, so no name may be recorded.
    d2xxsim::failCall("FT_CreateDeviceInfoList", FT_NOT_SUPPORTED);
    EXPECT_EQ(D2xx_CreateDeviceInfoList(&count), (FT_STATUS)FT_NOT_SUPPORTED);
    EXPECT_EQ(Missing(), "");
}

TEST_F(InfraMissingTest, OtherStatusesAndSuccessNoteNothing)
{
    uint32_t count = 0;
    // The fault serves one call: the first call below fails and the second succeeds.
    d2xxsim::failCall("FT_CreateDeviceInfoList", FT_IO_ERROR);
    EXPECT_EQ(D2xx_CreateDeviceInfoList(&count), (FT_STATUS)FT_IO_ERROR);
    EXPECT_EQ(D2xx_CreateDeviceInfoList(&count), (FT_STATUS)FT_OK);
    {
        // The inner scope refills the slot before the good call that follows, which must not wipe
        // the recorded name.
        EmptySlot empty(D2XX_Close);
        EXPECT_EQ(CallSlot(D2XX_Close), (FT_STATUS)FT_NOT_SUPPORTED);
    }
    EXPECT_EQ(D2xx_CreateDeviceInfoList(&count), (FT_STATUS)FT_OK);
    EXPECT_EQ(Missing(), "FT_Close") << "a later good call keeps the source";
}

/* The library returns its first failing status, so the first source is
 * kept: a clean-up call after the failure does not replace it. */
TEST_F(InfraMissingTest, TheFirstSourceIsKeptUntilForgotten)
{
    uint32_t count = 0;
    {
        EmptySlot empty(D2XX_SetLatencyTimer);
        EXPECT_EQ(CallSlot(D2XX_SetLatencyTimer), (FT_STATUS)FT_NOT_SUPPORTED);
    }
    // This second FT_NOT_SUPPORTED comes from the driver, after the empty slot was noted, and must
    // not change the record.
    d2xxsim::failCall("FT_CreateDeviceInfoList", FT_NOT_SUPPORTED);
    EXPECT_EQ(D2xx_CreateDeviceInfoList(&count), (FT_STATUS)FT_NOT_SUPPORTED);
    EXPECT_EQ(Missing(), "FT_SetLatencyTimer");

    // The same two sources now come in the opposite order. The driver's answer is first and has no
    // name, so the empty slot met afterwards must not supply one: the record has to remember that
    // a source was noted, not just a name.
    Infra_ForgetNotSupported();
    EXPECT_EQ(Missing(), "");
    d2xxsim::failCall("FT_CreateDeviceInfoList", FT_NOT_SUPPORTED);
    EXPECT_EQ(D2xx_CreateDeviceInfoList(&count), (FT_STATUS)FT_NOT_SUPPORTED);
    {
        EmptySlot empty(D2XX_SetLatencyTimer);
        EXPECT_EQ(CallSlot(D2XX_SetLatencyTimer), (FT_STATUS)FT_NOT_SUPPORTED);
    }
    EXPECT_EQ(Missing(), "") << "the driver's own answer came first";
}

TEST_F(InfraMissingTest, EachThreadHasItsOwnRecord)
{
    std::string there;
    {
        EmptySlot empty(D2XX_Purge);
        // Both the failing call and the reading of its record happen on the new thread.
        std::thread other([&there] {
            EXPECT_EQ(CallSlot(D2XX_Purge), (FT_STATUS)FT_NOT_SUPPORTED);
            there = Missing();
        });
        // Joining inside the scope keeps the slot empty until the thread is done, and makes its
        // result ready to read below.
        other.join();
    }
    EXPECT_EQ(there, "FT_Purge");
    EXPECT_EQ(Missing(), "") << "another thread's missing function";
}

struct TestFunctionCase {
    int32_t value;
    int32_t stored;
};

// GoogleTest finds this by the parameter's namespace and uses it in failure messages instead of
// dumping raw bytes.
void PrintTo(const TestFunctionCase &c, std::ostream *os)
{
    *os << "value " << c.value;
}

class InfraTestFunction : public testing::TestWithParam<TestFunctionCase> {};

TEST_P(InfraTestFunction, StoresValuePlusHundred)
{
    // A start value that no case expects, so a call that stores nothing is noticed.
    int32_t out = 12345;
    EXPECT_EQ(Infra_TestFunction(GetParam().value, &out), (FT_STATUS)FT_OK);
    EXPECT_EQ(out, GetParam().stored);
}

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

// In the last case 2147483647 + 100 wraps round 2^32 to -2147483549, which is kMin + 99. The
// expected values are written so that they do not overflow themselves.
INSTANTIATE_TEST_SUITE_P(Values, InfraTestFunction,
                         testing::Values(TestFunctionCase{5, 105}, TestFunctionCase{-100, 0},
                                         TestFunctionCase{0, 100}, TestFunctionCase{kMin, kMin + 100},
                                         /* wraps at the top instead of overflowing */
                                         TestFunctionCase{kMax, kMin + 99}));

TEST(InfraSmall, TestFunctionRefusesNullOut)
{
    EXPECT_EQ(Infra_TestFunction(5, nullptr), (FT_STATUS)FT_INVALID_PARAMETER);
}

TEST(InfraSmall, DelayReturnsOtherError)
{
    EXPECT_EQ(Infra_Delay(), (FT_STATUS)FT_OTHER_ERROR);
}

} /* namespace */

/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * test_sim_devices.cpp --
 *
 *	The emulated device list: built-in default, JSON lists, refused
 *	configurations, open and close by position with the opened flag, and
 *	the per-device queries.
 */
#include "sim_fixture.h"

#include <cstdio>
#include <cstring>
#include <fstream>

#include <unistd.h>

using simtest::SimTest;

namespace {

/* Takes nothing; returns the present device list as the driver gives it. */
std::vector<DeviceInfoNode> deviceList()
{
    // The first call builds the list and gives its size. In the second call count is the room in
    // nodes on the way in and the number written on the way out, so the final resize drops
    // unfilled nodes. EXPECT is used because ASSERT macros cannot return from a function with a
    // result.
    uint32_t count = 0;
    EXPECT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    std::vector<DeviceInfoNode> nodes(count);
    EXPECT_EQ(FT_GetDeviceInfoList(nodes.data(), &count), FT_OK);
    nodes.resize(count);
    return nodes;
}

/* Expected fields of one list entry. */
struct Entry {
    // Filled by position in the tests below, so the order of these members matters: swapping two
    // of the numbers would still compile.
    uint32_t flags, type, id, locid;
    const char *serial, *description;
};

// Compares every field by EXPECT, so one run reports all mismatches of an entry. The driver handle
// is left out, since it depends on whether the entry is open; tests that care check it themselves.
void expectEntry(const DeviceInfoNode &node, const Entry &want)
{
    EXPECT_EQ(node.flags, want.flags);
    EXPECT_EQ(node.deviceType, want.type);
    EXPECT_EQ(node.vendorProductId, want.id);
    EXPECT_EQ(node.locationId, want.locid);
    EXPECT_STREQ(node.serialNumber, want.serial);
    EXPECT_STREQ(node.description, want.description);
}

std::string writeTempFile(const std::string &name, const std::string &text)
{
    std::string path = ::testing::TempDir() + name;
    // The stream is a temporary that dies at the end of this statement, which flushes and closes
    // the file before the path is handed to a reader. Text from an earlier run is overwritten.
    std::ofstream(path) << text;
    return path;
}

} // namespace

// Makes no configure() call, so it sees the list the fixture starts with.
TEST_F(SimTest, DefaultListIsOneHiSpeedType8Channel)
{
    std::vector<DeviceInfoNode> nodes = deviceList();
    ASSERT_EQ(nodes.size(), 1u);
    expectEntry(nodes[0], {2, 8, 0x04036014u, 0x11, "SIM00001", "Velkorin emulated MPSSE"});
    EXPECT_EQ(nodes[0].driverHandle, nullptr);
    // 8u << 20 is 8388608 bytes. The memory can be queried by list position and select line
    // without opening the device.
    EXPECT_EQ(d2xxsim::deviceMemory(0, 3).size(), 8u << 20);
}

// Entries mix given and missing keys, and write numbers both as JSON integers and as hex strings.
// Decimal 67330064 is 0x04036010, and locid 34 is 0x22.
TEST_F(SimTest, JsonListGivesEveryFieldOrItsDefault)
{
    configure(R"({"devices":[
        {"type":7,"locid":"0x21","serial":"QUAD1","description":"Quad A"},
        {"type":7,"locid":34,"id":"0x04036011"},
        {"type":4,"flags":"0x0","id":67330064},
        {"type":5,"flags":3},
        {}]})");
    std::vector<DeviceInfoNode> nodes = deviceList();
    ASSERT_EQ(nodes.size(), 5u);
    // Without an "id" key the id follows the type: 7 gives 0x04036011 here, 5 and 8 give other ids
    // below.
    expectEntry(nodes[0], {2, 7, 0x04036011u, 0x21, "QUAD1", "Quad A"});
    expectEntry(nodes[1], {2, 7, 0x04036011u, 34, "SIM00002", "Velkorin emulated MPSSE"});
    // An explicit flags value of zero must stay zero and not be taken for a missing key, which
    // would give 2. Default serial and location come from the position, not from how many entries
    // lacked them: position 2 gives SIM00003 and 0x31.
    expectEntry(nodes[2], {0, 4, 67330064u, 0x31, "SIM00003", "Velkorin emulated MPSSE"});
    expectEntry(nodes[3], {3, 5, 0x04036001u, 0x41, "SIM00004", "Velkorin emulated MPSSE"});
    expectEntry(nodes[4], {2, 8, 0x04036014u, 0x51, "SIM00005", "Velkorin emulated MPSSE"});
    /* No "spi" key: no devices on the bus. */
    EXPECT_TRUE(d2xxsim::deviceMemory(4, 3).empty());
}

TEST_F(SimTest, TypeCodesAtTheEdgesAndKeysRepeatedAcrossObjectsAreAccepted)
{
    /* The same key in sibling objects is no duplicate; 0 and 31 bound the
     * type codes; a non-ASCII serial is no NUL. */
    configure(R"({"devices":[{"type":0,"serial":"A","spi":[{"cs":3},{"cs":4}]},
        {"type":"0x1f","serial":"\u00e9t\u00e9"}]})");
    std::vector<DeviceInfoNode> nodes = deviceList();
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].deviceType, 0u);
    EXPECT_EQ(nodes[1].deviceType, 31u);
    EXPECT_STREQ(nodes[1].serialNumber, "\xc3\xa9t\xc3\xa9");
    // An spi entry with only "cs" becomes a flash of the default size.
    EXPECT_EQ(d2xxsim::deviceMemory(0, 4).size(), 8u << 20);
}

TEST_F(SimTest, AnImageFileIsOneChipThatOneEntryOpensAtATime)
{
    /* Two list entries on one image stand for one chip: while either is
     * open the other lists as opened and is refused as a device opened
     * elsewhere; once closed, the other opens and sees what was written. */
    std::string path = ::testing::TempDir() + "sim_devices_shared.bin";
    // A file left by an earlier run would break the first step, which expects the erased value FF
    // FF at 0x100.
    std::remove(path.c_str());
    std::string flash = R"({"spi":[{"size":65536,"image":")" + path + "\"}]}";
    configure(R"({"devices":[)" + flash + "," + flash + R"(,{"serial":"OTHER"}]})");
    // Fetches the list anew on each call, so the flag is the current one and not a copy taken
    // before an open or close. at() throws on a missing position instead of reading past the end.
    auto opened = [](size_t position) { return (deviceList().at(position).flags & FT_FLAGS_OPENED) != 0; };
    struct Step {
        int open;               /* entry opened, and closed at the step's end */
        simtest::Bytes written; /* put at 0x100 while open */
        simtest::Bytes seen;    /* found at 0x100 once open */
    };
    // Each step depends on the one before. Entry 0 finds FF FF and writes CA FE; entry 1 finds CA
    // FE and replaces only the first byte with 12; entry 0 then finds 12 FE, so it has not kept
    // its own older copy. The empty write of the last step must succeed too.
    const Step steps[] = {
        {0, {0xCA, 0xFE}, {0xFF, 0xFF}},
        {1, {0x12}, {0xCA, 0xFE}},
        {0, {}, {0x12, 0xFE}},
    };
    // The check of the bytes seen comes before the write, and the refusal is tried while the
    // handle is still open; the close at the end frees the chip for the next step.
    for (const Step &step : steps) {
        int other = 1 - step.open;
        DeviceHandle handle = nullptr, refused = nullptr;
        ASSERT_EQ(FT_Open(step.open, &handle), FT_OK) << step.open;
        EXPECT_EQ(d2xxsim::deviceMemory(step.open, 3, 0x100, 2), step.seen) << "loaded afresh at the open";
        ASSERT_TRUE(d2xxsim::setDeviceMemory(step.open, 3, 0x100, step.written));
        EXPECT_TRUE(opened(0));
        EXPECT_TRUE(opened(1));
        EXPECT_FALSE(opened(2)) << "an entry without the image is not held";
        EXPECT_EQ(FT_Open(other, &refused), FT_DEVICE_NOT_OPENED);
        EXPECT_EQ(refused, nullptr);
        EXPECT_EQ(FT_Close(handle), FT_OK);
        EXPECT_FALSE(opened(0));
        EXPECT_FALSE(opened(1));
    }
    /* A new list lets go of the old one's hold. */
    DeviceHandle handle = nullptr;
    // Left open on purpose, so that configure() meets a held image.
    ASSERT_EQ(FT_Open(0, &handle), FT_OK);
    configure(R"({"devices":[)" + flash + "]}");
    EXPECT_FALSE(opened(0));
    // The handle from the first open is simply overwritten: configure() has already made it
    // invalid, so there is nothing to close. Success here shows that the hold itself is gone, not
    // just the flag.
    EXPECT_EQ(FT_Open(0, &handle), FT_OK);
    EXPECT_EQ(FT_Close(handle), FT_OK);
    std::remove(path.c_str());
}

TEST_F(SimTest, AnImageThatCannotBeLoadedAtTheOpenRefusesItAndKeepsTheArray)
{
    /* The file grew past the flash after the list was built: the open is
     * refused with the reason on stderr, the array is kept as it was and
     * the entry not held; once the file is good again it opens. */
    std::string path = ::testing::TempDir() + "sim_devices_grown.bin";
    // Starts from no file, so the array begins as a new image and not with bytes of an earlier
    // run.
    std::remove(path.c_str());
    configure(R"({"devices":[{"spi":[{"size":4096,"image":")" + path + R"("}]}]})");
    // Written while the entry is closed. The marker serves twice: it shows that the refused open
    // left the array alone, and that the later good open finds the byte in the file.
    ASSERT_TRUE(d2xxsim::setDeviceMemory(0, 3, 0, {0x5A}));
    // One byte over the size of 4096, the smallest excess. truncate() fails on a missing file, so
    // this also shows that the image exists by now.
    ASSERT_EQ(truncate(path.c_str(), 4097), 0);
    DeviceHandle handle = nullptr;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(FT_Open(0, &handle), FT_DEVICE_NOT_OPENED);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("devices[0]: image \"" + path + "\" holds 4097 bytes, more than the flash size 4096"),
              std::string::npos)
        << err;
    EXPECT_EQ(d2xxsim::deviceMemory(0, 3, 0, 1), simtest::Bytes{0x5A});
    // A refused open must not leave the opened bit set, or the entry would look held with no
    // handle to close.
    EXPECT_EQ(deviceList().at(0).flags & FT_FLAGS_OPENED, 0u);
    // Cuts off only the added byte; the first 4096 bytes, marker included, are unchanged.
    ASSERT_EQ(truncate(path.c_str(), 4096), 0);
    ASSERT_EQ(FT_Open(0, &handle), FT_OK);
    EXPECT_EQ(d2xxsim::deviceMemory(0, 3, 0, 1), simtest::Bytes{0x5A});
    EXPECT_EQ(FT_Close(handle), FT_OK);
    std::remove(path.c_str());
}

TEST_F(SimTest, EmptyConfigurationsListNothing)
{
    // The "devices" key may be missing altogether. That means an empty list and not the built-in
    // default device.
    for (const char *text : {"{}", R"({"devices":[]})"}) {
        configure(text);
        EXPECT_TRUE(deviceList().empty()) << text;
        // A real node is passed with room for none, so the call is judged on the empty list and
        // not on a null pointer.
        DeviceInfoNode none;
        uint32_t count = 0;
        EXPECT_EQ(FT_GetDeviceInfoList(&none, &count), FT_OK);
        EXPECT_EQ(count, 0u);
    }
}

// Refusal must be all or nothing: a fault found late, such as in the second entry or in a nested
// object, may not leave a half-built list behind.
TEST_F(SimTest, BadConfigurationIsRefusedWithReasonAndListKept)
{
    struct Case {
        const char *json;
        const char *reason;
    };
    // Reasons are matched as substrings, so each names the path to the fault and only as much
    // wording as matters. Several values sit just past a limit: type 32, a 16-character serial
    // against 15, cs 2 and 8 around 3 to 7, and 0x80000001, which is 2147483649. 0xFFFFFFFF must
    // be reported as 4294967295, not wrapped to -1.
    const Case cases[] = {
        {R"({"devices":[)", "parse error"},
        {R"([1,2])", "top level: expected an object"},
        {R"({"device":[]})", "unknown key \"device\""},
        {R"({"devices":{}})", "devices: expected an array"},
        {R"({"devices":[{"tpye":8}]})", "devices[0]: unknown key \"tpye\""},
        {R"({"devices":[{"type":-1}]})", "devices[0].type: must not be negative"},
        {R"({"devices":[{"type":"eight"}]})", "devices[0].type: expected a number"},
        {R"({"devices":[{"type":1.5}]})", "devices[0].type: expected an unsigned integer"},
        {R"({"devices":[{"type":32}]})", "devices[0].type: expected a device type code 0 to 31, got 32"},
        {R"({"devices":[{},{"type":"0xFFFFFFFF"}]})",
         "devices[1].type: expected a device type code 0 to 31, got 4294967295"},
        {R"({"devices":[{"serial":"AB\u0000CD"}]})",
         "devices[0].serial: holds a NUL character (\\u0000) at byte 2"},
        {R"({"devices":[{"description":"\u0000"}]})", "devices[0].description: holds a NUL character"},
        {R"({"devices":[{"spi":[{"image":"x.bin\u0000/etc"}]}]})", "devices[0].spi[0].image: holds a NUL"},
        {R"({"devices":[{"spi":[{"part":"W25Q64FV\u0000"}]}]})", "devices[0].spi[0].part: holds a NUL"},
        {R"({"devices":[{"ty\u0000pe":8}]})", "devices[0]: unknown key \"ty\\u0000pe\""},
        {R"({"devices":[],"devices":[{}]})", "top level: duplicate key \"devices\""},
        {R"({"devices":[{"type":8,"serial":"A","type":7}]})", "devices[0]: duplicate key \"type\""},
        {R"({"devices":[{"type":8},{"inputs":{"low":1,"low":1}}]})", "devices[1].inputs: duplicate key \"low\""},
        {R"({"devices":[{"spi":[{"cs":3},{"cs":4,"model":"regs","cs":5}]}]})",
         "devices[0].spi[1]: duplicate key \"cs\""},
        {R"({"devices":[{"locid":"0x1FFFFFFFF"}]})", "devices[0].locid: value 8589934591 is above"},
        {R"({"devices":[{"serial":"SIXTEEN_CHARS_XX"}]})", "devices[0].serial: longer than 15 bytes"},
        {R"({"devices":[{"description":5}]})", "devices[0].description: expected a string"},
        {R"({"devices":[{"echo":"loud"}]})", "devices[0].echo: expected true, false"},
        {R"({"devices":[{"inputs":{"low":256}}]})", "devices[0].inputs.low: value 256"},
        {R"({"devices":[{"inputs":{"mid":1}}]})", "devices[0].inputs: unknown key \"mid\""},
        {R"({"devices":[{"spi":{}}]})", "devices[0].spi: expected an array"},
        {R"({"devices":[{"spi":[{"cs":2}]}]})", "devices[0].spi[0].cs: expected 3 to 7, got 2"},
        {R"({"devices":[{"spi":[{"cs":8}]}]})", "devices[0].spi[0].cs: value 8 is above"},
        {R"({"devices":[{"spi":[{"cs":4},{"cs":4,"model":"regs"}]}]})", "devices[0].spi[1].cs: line 4 already"},
        {R"({"devices":[{"spi":[{"model":"eeprom"}]}]})", "unknown model \"eeprom\""},
        {R"({"devices":[{"spi":[{"mode":4}]}]})", "devices[0].spi[0].mode"},
        {R"({"devices":[{"spi":[{"csactive":"middle"}]}]})", "expected \"low\" or \"high\""},
        {R"({"devices":[{"spi":[{"model":"regs","size":5}]}]})", "devices[0].spi[0]: unknown key \"size\""},
        {R"({"devices":[{"spi":[{"size":0}]}]})", "size: must be at least 1"},
        {R"({"devices":[{"spi":[{"size":"0x80000001"}]}]})", "size: value 2147483649 is above"},
        {R"({"devices":[{"spi":[{"jedec":"XYZ"}]}]})", "jedec: expected a number"},
        {R"({"devices":[{"spi":[{"busyhigh":1}]}]})", "busyhigh: expected true or false"},
        {R"({"devices":[{"spi":[{"image":"/nonexistent-dir/x.bin"}]}]})",
         "image \"/nonexistent-dir/x.bin\" cannot be opened"},
    };
    // Two entries with their own serials cannot be mistaken for the one-device default or for the
    // list of a refused case.
    configure(R"({"devices":[{"serial":"KEEP"},{"serial":"KEEP2"}]})");
    for (const Case &c : cases) {
        std::string error;
        // Calls the simulator directly, because failure is the expected result and the message is
        // needed.
        EXPECT_FALSE(d2xxsim::configure(c.json, &error)) << c.json;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.json << " gave: " << error;
        std::vector<DeviceInfoNode> nodes = deviceList();
        // ASSERT stops here on a wrong count, since the next line indexes the list.
        ASSERT_EQ(nodes.size(), 2u) << c.json;
        EXPECT_STREQ(nodes[0].serialNumber, "KEEP");
    }
}

TEST_F(SimTest, HugeOrDeepConfigurationsGiveShortMessages)
{
    /* 100,000 levels of nesting, and a 4 MB value quoted by several checks:
     * each is refused with a message that stays short and names the problem. */
    std::string deep = "{\"devices\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    // 4194304 characters, so a message that quoted the value whole could not pass the length check
    // below.
    std::string big(4u << 20, 'x');
    struct Case {
        std::string json;
        const char *reason;
    };
    // The value is placed where different checks quote it: as a number, as a key, inside an array
    // and in a string that never ends. The expected texts stop after a few x's, as the rest may be
    // cut.
    const Case cases[] = {
        {deep, "top level: nested deeper than 32 levels"},
        {"{\"devices\":[{\"type\":\"" + big + "\"}]}", "devices[0].type: expected a number, got \"xxx"},
        {"{\"devices\":[{\"" + big + "\":1}]}", "devices[0]: unknown key \"xxx"},
        {"{\"devices\":[{\"serial\":[\"" + big + "\"]}]}", "devices[0].serial: expected a string, got [\"xxx"},
        {"{\"devices\":[{\"type\":\"" + big, "parse error"},
    };
    configure(R"({"devices":[{"serial":"KEEP"}]})");
    for (const Case &c : cases) {
        std::string error;
        EXPECT_FALSE(d2xxsim::configure(c.json, &error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error.substr(0, 200);
        // Bounds the message whatever the input size. The failure output is cut to 200 characters
        // as well, so a failing test does not print megabytes.
        EXPECT_LT(error.size(), 300u) << error.substr(0, 200);
        EXPECT_STREQ(deviceList().at(0).serialNumber, "KEEP");
    }
    /* The same through the environment, at start-up. */
    std::string path = ::testing::TempDir() + "deep.json";
    writeTempFile("deep.json", deep);
    setenv("D2XXSIM_CONFIG", path.c_str(), 1);
    ::testing::internal::CaptureStderr();
    // reset() reads the file named by D2XXSIM_CONFIG again, so the variable has to be set first
    // and stderr captured around the call.
    d2xxsim::reset();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("nested deeper than 32 levels"), std::string::npos) << err;
    // Unlike a refused configure(), a bad file at start-up leaves an empty list: neither KEEP nor
    // the default device is there.
    EXPECT_EQ(deviceList().size(), 0u);
}

TEST_F(SimTest, ConfigFileFromEnvironment)
{
    struct Case {
        const char *name;
        const char *text; /* null: no such file */
        size_t count;
        const char *message; /* expected on stderr, "" for none */
    };
    const Case cases[] = {
        {"good.json", R"({"devices":[{"type":6},{"type":6,"locid":"0x12"}]})", 2, ""},
        {"broken.json", R"({"devices":[{"type":6},]})", 0, "parse error"},
        {"wrong.json", R"({"devices":[{"type":"x"}]})", 0, "devices[0].type: expected a number"},
        {"missing.json", nullptr, 0, "cannot be read"},
    };
    for (const Case &c : cases) {
        std::string path = ::testing::TempDir() + c.name;
        // Makes the missing.json case truly missing, even if something by that name was left in
        // the directory.
        std::remove(path.c_str());
        if (c.text != nullptr) {
            writeTempFile(c.name, c.text);
        }
        setenv("D2XXSIM_CONFIG", path.c_str(), 1);
        ::testing::internal::CaptureStderr();
        d2xxsim::reset();
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(deviceList().size(), c.count) << c.name;
        // The empty message needs its own exact check, because find("") succeeds on any text and
        // would let an unwanted warning pass.
        if (*c.message == '\0') {
            EXPECT_EQ(err, "") << c.name;
        } else {
            // The message must name the file as well as the reason.
            EXPECT_NE(err.find(path), std::string::npos) << err;
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
        }
    }
}

// The opened state is bit 0 of the flags and is added to the configured value: 2 becomes 3 while
// open and returns to 2 after the close. The entry that was not opened keeps its flags.
TEST_F(SimTest, OpenedFlagFollowsOpenAndClose)
{
    configure(R"({"devices":[{"type":8},{"type":6,"flags":2}]})");
    DeviceHandle handle = nullptr;
    ASSERT_EQ(FT_Open(1, &handle), FT_OK);
    ASSERT_NE(handle, nullptr);
    std::vector<DeviceInfoNode> nodes = deviceList();
    EXPECT_EQ(nodes[0].flags, 2u);
    EXPECT_EQ(nodes[1].flags, 3u);
    // The list shows the very handle that FT_Open gave, and null again once it is closed.
    EXPECT_EQ(nodes[1].driverHandle, handle);
    EXPECT_TRUE(d2xxsim::settings(1).open);

    ASSERT_EQ(FT_Close(handle), FT_OK);
    nodes = deviceList();
    EXPECT_EQ(nodes[1].flags, 2u);
    EXPECT_EQ(nodes[1].driverHandle, nullptr);
    EXPECT_FALSE(d2xxsim::settings(1).open);
}

TEST_F(SimTest, OpenRefusals)
{
    // Flags 3 on the second entry already include the opened bit, so it counts as held although
    // nothing here opened it.
    configure(R"({"devices":[{"type":8},{"type":8,"flags":3}]})");
    DeviceHandle first = nullptr, second = nullptr;
    ASSERT_EQ(FT_Open(0, &first), FT_OK);
    EXPECT_EQ(FT_Open(0, &second), FT_DEVICE_NOT_OPENED) << "already open here";
    EXPECT_EQ(FT_Open(1, &second), FT_DEVICE_NOT_OPENED) << "held by another process";
    // Positions run from 0 to 1, so 2 is the first one past the end.
    EXPECT_EQ(FT_Open(2, &second), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(FT_Open(-1, &second), FT_DEVICE_NOT_FOUND);
    // Position 0 is open at this point, yet the answer is the parameter error: the null output is
    // reported ahead of the device's state.
    EXPECT_EQ(FT_Open(0, nullptr), FT_INVALID_PARAMETER);
    // None of the refused opens may have stored a handle.
    EXPECT_EQ(second, nullptr);
}

TEST_F(SimTest, StaleAndForeignHandlesAreInvalid)
{
    DeviceHandle handle = nullptr;
    ASSERT_EQ(FT_Open(0, &handle), FT_OK);
    ASSERT_EQ(FT_Close(handle), FT_OK);
    uint32_t count = 0;
    int local = 0;
    // A closed handle, null, and the address of a local that FT_Open never gave. The casts give
    // the list a single element type. The other arguments are valid, so the handle alone can cause
    // the refusal.
    for (DeviceHandle bad : {handle, static_cast<DeviceHandle>(nullptr), static_cast<DeviceHandle>(&local)}) {
        EXPECT_EQ(FT_Close(bad), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_Write(bad, "x", 1, &count), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_GetQueueStatus(bad, &count), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_SetBitMode(bad, 0, 2), FT_INVALID_HANDLE);
    }
    /* Reopening gives a fresh handle; the old one stays invalid. */
    DeviceHandle again = nullptr;
    ASSERT_EQ(FT_Open(0, &again), FT_OK);
    // If the value were reused, the stale handle would silently work on the new opening.
    EXPECT_NE(again, handle);
    EXPECT_EQ(FT_Close(handle), FT_INVALID_HANDLE);
    EXPECT_EQ(FT_Close(again), FT_OK);
}

// Handles end with the list they came from, through configure() and reset() alike. The flags of 2
// show that the new entry does not inherit the opened bit.
TEST_F(SimTest, ReconfiguringClosesEveryHandle)
{
    DeviceHandle handle = nullptr;
    ASSERT_EQ(FT_Open(0, &handle), FT_OK);
    configure(R"({"devices":[{}]})");
    EXPECT_EQ(FT_Close(handle), FT_INVALID_HANDLE);
    EXPECT_EQ(deviceList()[0].flags, 2u);
    ASSERT_EQ(FT_Open(0, &handle), FT_OK);
    d2xxsim::reset();
    EXPECT_EQ(FT_Close(handle), FT_INVALID_HANDLE);
}

// Both devices are set up alike, so the second is the control: whatever the power cycle resets on
// the first must be unchanged there.
TEST_F(SimTest, PowerCycleRestoresOneDeviceInPlace)
{
    configure(R"({"devices":[{"type":8,"spi":[{"cs":3,"model":"regs"}]},
                             {"type":8,"spi":[{"cs":3,"model":"regs"}]}]})");
    DeviceHandle first = openMpsse(0);
    DeviceHandle second = openMpsse(1);
    // Distinct non-zero marks, since cleared registers read 0 and a mix-up of the two devices
    // would show.
    ASSERT_TRUE(d2xxsim::setDeviceMemory(0, 3, 0, {0x5A}));
    ASSERT_TRUE(d2xxsim::setDeviceMemory(1, 3, 0, {0xA5}));
    // Gives the cycle something to undo: 0x80 sets the low pins to 0x08 with directions 0x0B, and
    // 0x84 turns the loopback on. The next line adds an outside level on bit 5.
    write(first, {0x80, 0x08, 0x0b, 0x84});
    d2xxsim::setLowInputs(0, 0x20);

    ASSERT_TRUE(d2xxsim::powerCycle(0));
    EXPECT_EQ(FT_Close(first), FT_INVALID_HANDLE);
    EXPECT_EQ(d2xxsim::deviceMemory(0, 3, 0, 1), simtest::Bytes{0x00});
    EXPECT_FALSE(d2xxsim::settings(0).open);
    EXPECT_FALSE(d2xxsim::settings(0).loopback);
    d2xxsim::Pins pins = d2xxsim::pins(0);
    // The OR is zero only if both the values and the directions are zero.
    EXPECT_EQ(pins.lowValue | pins.lowDir, 0);
    first = openMpsse(0);
    // 0x81 reads the low pins. Bit 3 is the active-low select at rest; bit 5, set by
    // setLowInputs() before the cycle, must be gone, or the answer would be 0x28.
    EXPECT_EQ(exchange(first, {0x81}), simtest::Bytes{0x08}); /* the idle select line only */

    EXPECT_EQ(d2xxsim::deviceMemory(1, 3, 0, 1), simtest::Bytes{0xA5});
    EXPECT_TRUE(d2xxsim::settings(1).open);
    // The second handle still closes normally, so the cycle ended only the first device's handle.
    EXPECT_EQ(FT_Close(second), FT_OK);
    EXPECT_EQ(FT_Close(first), FT_OK);
    // Positions outside the list return false.
    EXPECT_FALSE(d2xxsim::powerCycle(2));
    EXPECT_FALSE(d2xxsim::powerCycle(-1));
}

TEST_F(SimTest, DeviceInfoOfAnOpenHandle)
{
    configure(R"({"devices":[{"type":6,"id":"0x04036010","serial":"DUAL0001","description":"Dual channel A"}]})");
    DeviceHandle handle = nullptr;
    ASSERT_EQ(FT_Open(0, &handle), FT_OK);
    uint32_t type = 0, id = 0;
    char serial[300], description[300];
    ASSERT_EQ(FT_GetDeviceInfo(handle, &type, &id, serial, description, nullptr), FT_OK);
    EXPECT_EQ(type, 6u);
    EXPECT_EQ(id, 0x04036010u);
    EXPECT_STREQ(serial, "DUAL0001");
    EXPECT_STREQ(description, "Dual channel A");
    // Outputs the caller does not want may be null; here only the type is asked for.
    EXPECT_EQ(FT_GetDeviceInfo(handle, &type, nullptr, nullptr, nullptr, nullptr), FT_OK);
}

TEST_F(SimTest, NullOutputsAreRefused)
{
    DeviceHandle handle = nullptr;
    ASSERT_EQ(FT_Open(0, &handle), FT_OK);
    // Room for one node, so the null node pointer below is refused when there is something to
    // write. The default list holds one device.
    uint32_t count = 1;
    EXPECT_EQ(FT_GetLibraryVersion(nullptr), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_CreateDeviceInfoList(nullptr), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_GetDeviceInfoList(nullptr, nullptr), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_GetDeviceInfoList(nullptr, &count), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_GetQueueStatus(handle, nullptr), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_Read(handle, nullptr, 4, &count), FT_INVALID_PARAMETER);
    // count merely serves as a valid 4-byte buffer here, which leaves the null result pointer as
    // the only thing wrong.
    EXPECT_EQ(FT_Read(handle, &count, 4, nullptr), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_Write(handle, nullptr, 4, &count), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_Write(handle, "abcd", 4, nullptr), FT_INVALID_PARAMETER);
    uint32_t version = 0;
    EXPECT_EQ(FT_GetLibraryVersion(&version), FT_OK);
    EXPECT_NE(version, 0u);
}

TEST_F(SimTest, ListCountLimitsWhatIsWritten)
{
    configure(R"({"devices":[{"serial":"A"},{"serial":"B"},{"serial":"C"}]})");
    DeviceInfoNode nodes[3];
    // A known fill shows which nodes the call writes; zeroed memory could look like an empty
    // entry.
    std::memset(nodes, 0x5A, sizeof nodes);
    // Room for two of the three entries, although the array itself could hold them all. The call
    // must obey the count and report 2, not the full list size.
    uint32_t count = 2;
    ASSERT_EQ(FT_GetDeviceInfoList(nodes, &count), FT_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_STREQ(nodes[1].serialNumber, "B");
    // Had the third entry been written, this byte would be the letter C, 0x43.
    EXPECT_EQ(static_cast<unsigned char>(nodes[2].serialNumber[0]), 0x5Au) << "third entry untouched";
}

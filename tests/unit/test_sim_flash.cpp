/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * test_sim_flash.cpp --
 *
 *	The emulated 25-series flash through the driver: identification,
 *	read, program, erase, the status register with its counted busy
 *	reads, busy driving data in high, the image file that keeps the
 *	array, the parts of the chip table, the flash keys and SPI modes 0
 *	and 3.
 */
#include "sim_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iterator>

using simtest::Bytes;
using simtest::RawSpi;
using simtest::SimTest;

namespace {

// Each opcode is the first byte of a selection. Read, fast read, program, sector erase and block
// erase carry three address bytes after it. The two chip erases are sent alone.
constexpr uint8_t kRead = 0x03, kFastRead = 0x0B, kStatus = 0x05, kWriteEnable = 0x06, kWriteDisable = 0x04,
                  kProgram = 0x02, kSector = 0x20, kBlock = 0xD8, kChip = 0xC7, kChip60 = 0x60, kJedec = 0x9F,
                  kDeviceId = 0xAB;

/* The flash side of the tests: a channel with one flash on DBUS3. */
class FlashTest : public SimTest {
protected:
    // flashKeys is spliced into the flash object as raw JSON after a comma, so it must be complete
    // members without a leading or trailing comma. For example, "busyreads":0 with mode 3 ends the
    // object as "mode":3,"busyreads":0. A test may call this again to continue with another
    // configuration.
    void start(const std::string &flashKeys = "", int mode = 0)
    {
        std::string json = R"({"devices":[{"spi":[{"cs":3,"model":"flash","mode":)" + std::to_string(mode) +
                           (flashKeys.empty() ? "" : "," + flashKeys) + "}]}]}";
        configure(json);
        handle_ = openMpsse();
        // The master gets the same mode and select pin as the configured flash.
        spi_.reset(new RawSpi(handle_, mode, 3));
    }

    // The address goes out as three bytes, highest first, so 0x1234 is sent as 00 12 34. Bits
    // above 24 are dropped, which limits this helper to the first 16 MiB.
    Bytes read(uint32_t address, size_t count, uint8_t command = kRead)
    {
        Bytes out = {command, static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 8),
                     static_cast<uint8_t>(address)};
        // Fast read needs one dummy byte between the address and the data; without it the returned
        // bytes would not line up with the address.
        if (command == kFastRead) out.push_back(0);
        return spi_->writeThenRead(out, count);
    }

    // The byte received while the opcode goes out is not the status, hence index 1. Each call
    // clocks one status byte and so uses up one of the configured busy reads.
    uint8_t status() { return spi_->transfer({kStatus, 0})[1]; }

    void command(const Bytes &bytes) { spi_->writeOnly(bytes); }

    // The write enable goes out by itself first, because a program without the latch is ignored.
    // Nothing here waits for the busy state to end, so tests that access the flash straight
    // afterwards configure busyreads 0.
    void program(uint32_t address, const Bytes &data)
    {
        command({kWriteEnable});
        Bytes out = {kProgram, static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 8),
                     static_cast<uint8_t>(address)};
        RawSpi::append(&out, data);
        command(out);
    }

    // This suits only the opcodes that take an address, which may lie anywhere in the range to be
    // erased. It does not wait for the end of the erase either.
    void erase(uint8_t op, uint32_t address)
    {
        command({kWriteEnable});
        command({op, static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 8),
                 static_cast<uint8_t>(address)});
    }

    DeviceHandle handle_ = nullptr;
    std::unique_ptr<RawSpi> spi_;
};

// A file that cannot be opened yields an empty vector, so callers check the size before indexing.
Bytes fileBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

TEST_F(FlashTest, IdentifiesItself)
{
    struct Case {
        const char *keys;
        Bytes jedec;
        uint8_t deviceId;
    };
    // Without a deviceid key the one-byte ID is one less than the last JEDEC byte: 0x17 gives 0x16
    // and 0x18 gives 0x17. The last case sets it explicitly, and also shows that a 0x prefix is
    // accepted.
    const Case cases[] = {
        {"", {0xEF, 0x40, 0x17}, 0x16},
        {R"("jedec":"C22018")", {0xC2, 0x20, 0x18}, 0x17},
        {R"("jedec":"0x1F8501","deviceid":"0x44")", {0x1F, 0x85, 0x01}, 0x44},
    };
    for (const Case &c : cases) {
        start(c.keys);
        EXPECT_EQ(spi_->writeThenRead({kJedec}, 3), c.jedec) << c.keys;
        EXPECT_EQ(spi_->writeThenRead({kDeviceId, 0, 0, 0}, 1), Bytes{c.deviceId}) << c.keys;
    }
}

TEST_F(FlashTest, ProgramsReadsAndErasesInEveryMode)
{
    for (int mode = 0; mode < 4; mode++) {
        start(R"("size":131072,"busyreads":0)", mode);
        program(0x1234, {0xDE, 0xAD, 0xBE, 0xEF});
        // The read starts one byte early and ends one byte late, so a shifted address or a stray
        // write to a neighbour shows up.
        EXPECT_EQ(read(0x1233, 6), (Bytes{0xFF, 0xDE, 0xAD, 0xBE, 0xEF, 0xFF})) << "mode " << mode;
        EXPECT_EQ(read(0x1234, 2, kFastRead), (Bytes{0xDE, 0xAD})) << "mode " << mode;
        // 0x1FFF is the last byte of the sector 0x1000 to 0x1FFF, so the erase must round down to
        // reach the data at 0x1234.
        erase(kSector, 0x1FFF);
        EXPECT_EQ(read(0x1234, 4), Bytes(4, 0xFF)) << "mode " << mode;
    }
}

TEST_F(FlashTest, ProgrammingOnlyClearsBitsAndWrapsInItsPage)
{
    start(R"("busyreads":0)");
    program(0x100, {0xF0});
    program(0x100, {0x3C});
    // Without an erase in between, the second program can only clear bits: 0xF0 AND 0x3C is 0x30.
    EXPECT_EQ(d2xxsim::deviceMemory(0, 3, 0x100, 1), Bytes{0x30});
    /* 32 bytes from 0x2F0: the second half lands at the start of the page. */
    Bytes data(32);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i);
    // Bytes 0 to 15 fill 0x2F0 to 0x2FF. Bytes 16 to 31 wrap to 0x200 to 0x20F, and the next page
    // at 0x300 must stay erased.
    program(0x2F0, data);
    EXPECT_EQ(d2xxsim::deviceMemory(0, 3, 0x2F0, 16), Bytes(data.begin(), data.begin() + 16));
    EXPECT_EQ(d2xxsim::deviceMemory(0, 3, 0x200, 16), Bytes(data.begin() + 16, data.end()));
    EXPECT_EQ(d2xxsim::deviceMemory(0, 3, 0x300, 1), Bytes{0xFF});
    /* More than a page: only the last 256 bytes count. */
    Bytes big(300, 0x00);
    big[299] = 0x5A;
    program(0x400, big);
    // Byte 299 wraps to offset 299 - 256 = 43, where byte 43, a zero, was sent earlier. Reading
    // 0x5A shows that the later byte replaces the earlier one before programming; combining both
    // would leave 0x00.
    EXPECT_EQ(d2xxsim::deviceMemory(0, 3, 0x400 + 43, 1), Bytes{0x5A});
}

TEST_F(FlashTest, EraseCoversItsAlignedRange)
{
    struct Case {
        uint8_t op;
        uint32_t address;
        uint32_t first, length; /* erased range */
    };
    // The address is deliberately unaligned: 0x012345 rounds down to 0x012000 for a 4 KiB sector
    // and to 0x010000 for a 64 KiB block. The chip erases cover all 0x40000 bytes, the configured
    // size of 262144.
    const Case cases[] = {
        {kSector, 0x012345, 0x012000, 0x1000},
        {kBlock, 0x012345, 0x010000, 0x10000},
        {kChip, 0, 0, 0x40000},
        {kChip60, 0, 0, 0x40000},
    };
    for (const Case &c : cases) {
        start(R"("size":262144,"busyreads":0)");
        // The array starts as all zeros, so that erased bytes differ from untouched ones.
        ASSERT_TRUE(d2xxsim::setDeviceMemory(0, 3, 0, Bytes(0x40000, 0x00)));
        if (c.op == kSector || c.op == kBlock) {
            erase(c.op, c.address);
        } else {
            command({kWriteEnable});
            command({c.op});
        }
        Bytes memory = d2xxsim::deviceMemory(0, 3);
        for (uint32_t at : {c.first, c.first + c.length - 1}) {
            EXPECT_EQ(memory[at], 0xFF) << std::hex << int(c.op) << " at " << at;
        }
        // The neighbours on both sides must keep their zeros. A chip erase has no neighbours, so
        // both checks are skipped for it.
        if (c.first > 0) {
            EXPECT_EQ(memory[c.first - 1], 0x00);
        }
        if (c.first + c.length < memory.size()) {
            EXPECT_EQ(memory[c.first + c.length], 0x00);
        }
    }
}

TEST_F(FlashTest, WritesNeedTheEnableLatch)
{
    start(R"("busyreads":0)");
    EXPECT_EQ(status(), 0x00);
    command({kProgram, 0, 0, 0, 0x00});
    command({kWriteEnable});
    EXPECT_EQ(status(), 0x02);
    command({kWriteDisable});
    EXPECT_EQ(status(), 0x00);
    command({kSector, 0, 0, 0});
    command({kProgram, 0, 0, 0, 0x00});
    EXPECT_EQ(d2xxsim::deviceMemory(0, 3, 0, 1), Bytes{0xFF}) << "nothing happened without the latch";
    /* A program with no data byte, or an erase with extra bytes, is void. */
    command({kWriteEnable});
    command({kProgram, 0, 0, 0});
    // A void command leaves the latch set and starts no busy period, so the status is 0x02 and the
    // next attempt needs no new write enable.
    EXPECT_EQ(status(), 0x02);
    command({kSector, 0, 0, 0, 0});
    EXPECT_EQ(status(), 0x02);
}

TEST_F(FlashTest, BusyLastsTheConfiguredStatusReads)
{
    start(R"("busyreads":3)");
    program(0, {0x12});
    // This is the first of the three busy reads. 0x03 is the busy bit 0x01 together with the latch
    // bit 0x02, which stays set until the operation ends.
    EXPECT_EQ(status(), 0x03);
    /* Commands other than the status read are ignored while busy. */
    EXPECT_EQ(spi_->writeThenRead({kJedec}, 3), Bytes(3, 0x00));
    // If this were obeyed while busy, the latch bit would be gone and the reads below would show
    // 0x01 instead of 0x03.
    command({kWriteDisable});
    /* Status bytes clocked in one selection count one by one. */
    EXPECT_EQ(spi_->transfer({kStatus, 0, 0, 0}), (Bytes{0x00, 0x03, 0x03, 0x00}));
    EXPECT_EQ(status(), 0x00);
    EXPECT_EQ(d2xxsim::deviceMemory(0, 3, 0, 1), Bytes{0x12});
}

/* A stuck part through the driver: busy through any number of status
 * reads, until its entry is built again. */
TEST_F(FlashTest, StuckBusyLastsUntilTheDeviceIsBuiltAgain)
{
    const std::string keys = R"("stuckbusy":true)";
    start(keys);
    EXPECT_EQ(status(), 0x00);
    program(0, {0x12});
    Bytes reads = spi_->transfer(Bytes(1 + 4096, kStatus));
    EXPECT_EQ(Bytes(reads.begin() + 1, reads.end()), Bytes(4096, 0x03));
    command({kWriteDisable});
    EXPECT_EQ(status(), 0x03) << "commands ignored while stuck";
    /* The entry built again from its configuration: idle. */
    ASSERT_TRUE(d2xxsim::powerCycle(0));
    handle_ = openMpsse();
    spi_.reset(new RawSpi(handle_, 0, 3));
    EXPECT_EQ(status(), 0x00);
    program(0, {0x34});
    EXPECT_EQ(status(), 0x03) << "stuck again once a program starts";
    start(keys);
    EXPECT_EQ(status(), 0x00) << "a new list starts idle";
}

TEST_F(FlashTest, BusyFlashCanHoldDataInHigh)
{
    start(R"("busyreads":2,"busyhigh":true)");
    // No status read may come between this and the pin reads, since it would use up one of the two
    // busy polls.
    program(0, {0x00});
    /* Pin reads while selected see data in high, and each counts as a poll. */
    Bytes poll = spi_->pins(true);
    // 0x81 is the MPSSE command that reads the low pin byte, and mask 0x04 below picks DBUS2, data
    // in. With two busy reads, the first two samples are high and the third is low.
    RawSpi::append(&poll, {0x81, 0x81, 0x81});
    RawSpi::append(&poll, spi_->pins(false));
    Bytes levels = spi_->command(poll);
    ASSERT_EQ(levels.size(), 3u);
    EXPECT_EQ(levels[0] & 0x04, 0x04);
    EXPECT_EQ(levels[1] & 0x04, 0x04);
    EXPECT_EQ(levels[2] & 0x04, 0x00);
    EXPECT_EQ(status(), 0x00);
}

TEST_F(FlashTest, SelectReleasedMidByteVoidsTheCommand)
{
    start(R"("busyreads":0)");
    command({kWriteEnable});
    Bytes script = spi_->pins(true);
    // MPSSE lengths are sent as the count minus one, low byte first: 0x03 0x00 clocks four bytes,
    // the opcode and the address.
    RawSpi::append(&script, {spi_->mode().write, 0x03, 0x00, kProgram, 0, 0, 0});
    // For the bit command, 0x03 likewise means four bits, so the select is released halfway
    // through the first data byte. The array stays erased and the latch stays set.
    RawSpi::append(&script, {spi_->mode().writeBits, 0x03, 0x00});
    RawSpi::append(&script, spi_->pins(false));
    spi_->command(script);
    EXPECT_EQ(d2xxsim::deviceMemory(0, 3, 0, 1), Bytes{0xFF});
    EXPECT_EQ(status(), 0x02);
}

TEST_F(FlashTest, ImageFileIsLoadedAndWrittenThrough)
{
    std::string path = ::testing::TempDir() + "sim_flash_image.bin";
    std::remove(path.c_str());
    {
        // The inner scope closes the stream, so the contents are on disk before the simulator
        // loads them.
        std::ofstream out(path, std::ios::binary);
        Bytes start(8192, 0x11);
        out.write(reinterpret_cast<const char *>(start.data()), static_cast<std::streamsize>(start.size()));
    }
    start(R"("size":16384,"busyreads":0,"image":")" + path + "\"");
    EXPECT_EQ(d2xxsim::deviceMemory(0, 3).size(), 16384u);
    EXPECT_EQ(read(8190, 4), (Bytes{0x11, 0x11, 0xFF, 0xFF})) << "past the file's end: erased";
    // Both values only clear bits of the 0x11 already there, so they read back exactly as written.
    program(0x10, {0x01, 0x10});
    erase(kSector, 0x1000);
    /* The file holds every change while the channel is still open. */
    Bytes file = fileBytes(path);
    ASSERT_GE(file.size(), 8192u);
    EXPECT_EQ(file[0x10], 0x01);
    EXPECT_EQ(file[0x11], 0x10);
    EXPECT_EQ(file[0x0FFF], 0x11);
    EXPECT_EQ(file[0x1000], 0xFF);

    /* A file larger than the flash is refused. */
    std::string error;
    // The image holds at least 8192 bytes by now, twice the size given here.
    EXPECT_FALSE(d2xxsim::configure(R"({"devices":[{"spi":[{"size":4096,"image":")" + path + "\"}]}]}", &error));
    EXPECT_NE(error.find("more than the flash size 4096"), std::string::npos) << error;

    /* A new file starts empty: the whole flash is erased. */
    std::string fresh = ::testing::TempDir() + "sim_flash_fresh.bin";
    std::remove(fresh.c_str());
    start(R"("size":4096,"image":")" + fresh + "\"");
    EXPECT_EQ(d2xxsim::deviceMemory(0, 3), Bytes(4096, 0xFF));
}

TEST_F(FlashTest, ImageShorterThanTheFlashNeverWraps)
{
    std::string path = ::testing::TempDir() + "sim_flash_short.bin";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        // If addresses wrapped at the file length, 0x2000 would fall on 8192 - 5000 = 3192, inside
        // the 0x11 area.
        Bytes start(5000, 0x11);
        out.write(reinterpret_cast<const char *>(start.data()), static_cast<std::streamsize>(start.size()));
    }
    /* No size: the part's (8 MiB), whatever the file's length. */
    start(R"("busyreads":0,"image":")" + path + "\"");
    ASSERT_EQ(d2xxsim::deviceMemory(0, 3).size(), 8u << 20);
    program(0x2000, {0x42});
    EXPECT_EQ(read(0x2000, 1), Bytes{0x42});
    EXPECT_EQ(read(0x2000 % 5000, 1), Bytes{0x11}) << "no wrap inside the file";
    /* Read again from the file: the same. */
    start(R"("busyreads":0,"image":")" + path + "\"");
    EXPECT_EQ(read(4998, 4), (Bytes{0x11, 0x11, 0xFF, 0xFF}));
    // Bytes 5000 to 8191 were never programmed. They must come back as 0xFF after the reload, not
    // as the zeros of a gap in the file.
    EXPECT_EQ(read(0x1FFF, 2), (Bytes{0xFF, 0x42}));
    std::remove(path.c_str());
}

TEST_F(FlashTest, ImagePathIsRelativeToTheConfigurationFile)
{
    /* The shipped example, copied to a folder of its own. */
    std::string source = __FILE__;
    source = source.substr(0, source.rfind('/')) + "/../../examples/flash-image.json";
    std::string folder = ::testing::TempDir() + "sim_flash_example";
    // The folder is emptied first, because an image left by an earlier run would be loaded in
    // place of an erased flash.
    ASSERT_EQ(std::system(("rm -rf '" + folder + "' && mkdir -p '" + folder + "'").c_str()), 0);
    {
        std::ifstream in(source, std::ios::binary);
        ASSERT_TRUE(in.good()) << source;
        std::ofstream out(folder + "/flash-image.json", std::ios::binary);
        out << in.rdbuf();
    }
    // The variable must be set before the reset, after which the configuration is taken from this
    // file.
    setenv("D2XXSIM_CONFIG", (folder + "/flash-image.json").c_str(), 1);
    d2xxsim::reset();
    ASSERT_EQ(d2xxsim::deviceMemory(0, 3).size(), 8u << 20);
    handle_ = openMpsse();
    spi_.reset(new RawSpi(handle_, 0, 3));
    EXPECT_EQ(spi_->writeThenRead({kJedec}, 3), (Bytes{0xEF, 0x40, 0x17}));
    program(0x10000, {0xC0, 0xDE});
    FT_Close(handle_);
    /* As a second process would: the list read again from the file. */
    d2xxsim::reset();
    EXPECT_EQ(d2xxsim::deviceMemory(0, 3, 0x10000, 3), (Bytes{0xC0, 0xDE, 0xFF}));
    EXPECT_GE(fileBytes(folder + "/flash-image.bin").size(), 0x10002u) << "the image lies beside the file";
    // Left set, the variable would point later tests in this process at a folder that is about to
    // be deleted.
    unsetenv("D2XXSIM_CONFIG");
    std::system(("rm -rf '" + folder + "'").c_str());
}

TEST_F(FlashTest, PartsOfTheChipTable)
{
    struct Case {
        const char *part;
        Bytes jedec;
        size_t size;
    };
    const Case cases[] = {
        {"W25Q64FV", {0xEF, 0x40, 0x17}, 8u << 20},     {"w25q256jv", {0xEF, 0x40, 0x19}, 32u << 20},
        {"MX66L2G45G", {0xC2, 0x20, 0x1C}, 256u << 20}, {"ZB25VQ64", {0x5E, 0x40, 0x17}, 8u << 20},
        {"EN25F80", {0x1C, 0x31, 0x14}, 1u << 20},      {"SST26VF064B", {0xBF, 0x26, 0x43}, 8u << 20},
    };
    for (const Case &c : cases) {
        start(std::string(R"("busyreads":0,"part":")") + c.part + "\"");
        EXPECT_EQ(spi_->writeThenRead({kJedec}, 3), c.jedec) << c.part;
        // The last byte must exist and the one after it must not, which pins the size without
        // copying the whole array.
        EXPECT_EQ(d2xxsim::deviceMemory(0, 3, static_cast<uint32_t>(c.size - 1), 1), Bytes{0xFF}) << c.part;
        EXPECT_TRUE(d2xxsim::deviceMemory(0, 3, static_cast<uint32_t>(c.size), 1).empty()) << c.part;
    }
    /* The 256 MiB part through the bus, at its top, with a 4-byte opcode. */
    start(R"("busyreads":0,"part":"MX66L2G45G")");
    command({kWriteEnable});
    // 0x0FFFFFFE is 256 MiB minus 2, so the two data bytes are the last of the array. The
    // three-byte helpers cannot reach it, so the opcode and address are written out.
    command({0x12, 0x0F, 0xFF, 0xFF, 0xFE, 0xAB, 0xCD});
    EXPECT_EQ(spi_->writeThenRead({0x13, 0x0F, 0xFF, 0xFF, 0xFE}, 2), (Bytes{0xAB, 0xCD}));
    /* "size" and "jedec" override the part's. */
    start(R"("part":"EN25F80","size":65536,"jedec":"EF4010")");
    EXPECT_EQ(spi_->writeThenRead({kJedec}, 3), (Bytes{0xEF, 0x40, 0x10}));
    EXPECT_EQ(d2xxsim::deviceMemory(0, 3).size(), 65536u);
}

TEST_F(FlashTest, FlashKeysAreChecked)
{
    struct Case {
        const char *keys;
        const char *reason;
    };
    const Case cases[] = {
        {R"("part":"W25Q999")", "unknown part \"W25Q999\": should be one of W25Q64FV, "},
        {R"("sfdp":"5346 445")", "sfdp: not an SFDP table in hex: odd number of hexadecimal digits"},
        {R"("sfdp":7)", "sfdp: expected a string"},
        {R"("timescale":-1)", "timescale: expected 0 to 1000000"},
        {R"("timescale":"1")", "timescale: expected a number"},
        {R"("status":256)", "status: value 256 is above"},
        {R"("stuckbusy":1)", "stuckbusy: expected true or false"},
    };
    for (const Case &c : cases) {
        std::string error;
        EXPECT_FALSE(d2xxsim::configure(std::string(R"({"devices":[{"spi":[{)") + c.keys + "}]}]}", &error))
            << c.keys;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
    for (const char *keys : {R"("sfdp":false)", R"("sfdp":"53464450 0601 00ff")",
                             R"("timescale":0.001,"status":"0x1C")", R"("stuckbusy":false,"busyreads":5)"}) {
        std::string error;
        EXPECT_TRUE(d2xxsim::configure(std::string(R"({"devices":[{"spi":[{)") + keys + "}]}]}", &error)) << error;
    }
}

TEST_F(FlashTest, AnswersInModesZeroAndThreeAlike)
{
    // All four pairings are tried, unlike in start(), which gives both sides the same mode. Modes
    // 0 and 3 both sample on the rising clock edge, so a mixed pair still works.
    for (int device : {0, 3}) {
        for (int master : {0, 3}) {
            std::string json = R"({"devices":[{"spi":[{"cs":3,"model":"flash","busyreads":0,"mode":)" +
                               std::to_string(device) + "}]}]}";
            configure(json);
            handle_ = openMpsse();
            spi_.reset(new RawSpi(handle_, master, 3));
            program(0x40, {0x96});
            EXPECT_EQ(read(0x40, 2), (Bytes{0x96, 0xFF})) << device << " / " << master;
            EXPECT_EQ(spi_->writeThenRead({kJedec}, 3), (Bytes{0xEF, 0x40, 0x17})) << device << " / " << master;
            FT_Close(handle_);
        }
    }
}

TEST_F(FlashTest, DefaultFlashHoldsEightMebibytesErased)
{
    start();
    Bytes memory = d2xxsim::deviceMemory(0, 3);
    ASSERT_EQ(memory.size(), 8u << 20);
    EXPECT_EQ(std::count(memory.begin(), memory.end(), 0xFF), static_cast<long>(memory.size()));
    // The read starts at the last byte, 0x7FFFFF, and runs one byte past the end, which must still
    // return 0xFF.
    EXPECT_EQ(read((8u << 20) - 1, 2), Bytes(2, 0xFF));
}

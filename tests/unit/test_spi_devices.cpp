/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * test_spi_devices.cpp --
 *
 *	Data correctness of the SPI_ transfers against the emulated devices on
 *	the bus: the loopback wire and the register file in all four modes
 *	(a device of another mode must see corrupted data, one of the same
 *	mode must not), chip select choosing the device, and the 25-series
 *	flash identified, programmed, read back and erased through SPI_ calls.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "d2xxsim.h"
#include "spi_master.h"
#include "spi_test_support.h"

using spitest::makeConfig;
using spitest::pattern;
using spitest::SpiSimFixture;

namespace {

const FT_STATUS OK = FT_OK;
const uint32_t kFrame = SPI_XFER_CS_ENABLE | SPI_XFER_CS_DISABLE;

/* JSON of one device with one SPI device of `model` on DBUS3, active low. */
std::string busWith(const std::string &model, unsigned mode, const std::string &extra = "")
{
    return spitest::oneDevice("[{\"cs\":3,\"model\":\"" + model + "\",\"mode\":" + std::to_string(mode) +
                              ",\"csactive\":\"low\"" + extra + "}]");
}

/* Master options for mode `mode`, select on DBUS3 active low, idle high. */
ChannelConfig masterFor(unsigned mode)
{
    return makeConfig(SPI_CFG_CS_ACTIVELOW | mode, 0x0808);
}

/* Fixture whose bus carries one device; the master mode and the device
 * mode are set per test before SetUp through `deviceJson`. */
class SpiBusTest : public SpiSimFixture {
protected:
    std::string deviceJson = spitest::oneDevice();
    std::string json() const override { return deviceJson; }

    void start(const std::string &bus, unsigned masterMode)
    {
        deviceJson = bus;
        SpiSimFixture::SetUp();
        if (!HasFatalFailure()) {
            init(masterFor(masterMode));
        }
    }
    void SetUp() override {}

    /* One framed write of `bytes`. */
    void command(const std::vector<uint8_t> &bytes)
    {
        uint32_t moved = 0;
        ASSERT_EQ(SPI_Write(handle, bytes.data(), (uint32_t)bytes.size(), &moved, kFrame), OK);
        ASSERT_EQ(moved, bytes.size());
    }

    /* A framed command followed by a read of `length` bytes in the same frame. */
    std::vector<uint8_t> query(const std::vector<uint8_t> &bytes, uint32_t length)
    {
        std::vector<uint8_t> in(length, 0xEE);
        uint32_t moved = 0;
        EXPECT_EQ(SPI_Write(handle, bytes.data(), (uint32_t)bytes.size(), &moved, SPI_XFER_CS_ENABLE), OK);
        EXPECT_EQ(SPI_Read(handle, in.data(), length, &moved, SPI_XFER_CS_DISABLE), OK);
        EXPECT_EQ(moved, length);
        return in;
    }
};

/* --- Loopback --------------------------------------------------------------- */

class SpiLoopbackTest : public SpiBusTest, public testing::WithParamInterface<unsigned> {};

TEST_P(SpiLoopbackTest, FullDuplexBytesAndBitsComeBackWhileSelected)
{
    unsigned mode = GetParam();
    start(busWith("loopback", mode), mode);
    std::vector<uint8_t> out = pattern(70000, 0x5A), in(70000, 0xEE);
    uint32_t moved = 0;
    ASSERT_EQ(SPI_ReadWrite(handle, in.data(), out.data(), 70000, &moved, kFrame), OK);
    EXPECT_EQ(moved, 70000u);
    EXPECT_TRUE(in == out) << "first bytes back: " << spitest::hex(in.data(), 8);

    /* 12 bits: a full byte, then the top four bits of the second byte,
     * returned in the low four bits of the answer. */
    std::vector<uint8_t> bitsOut = {0xC5, 0xA7}, bitsIn(2, 0xEE);
    ASSERT_EQ(SPI_ReadWrite(handle, bitsIn.data(), bitsOut.data(), 12, &moved, SPI_XFER_SIZE_IN_BITS | kFrame),
              OK);
    EXPECT_EQ(moved, 12u);
    EXPECT_EQ(bitsIn[0], 0xC5);
    EXPECT_EQ(bitsIn[1] & 0x0F, 0x0A);
}

TEST_P(SpiLoopbackTest, NothingComesBackWithoutChipSelect)
{
    unsigned mode = GetParam();
    start(busWith("loopback", mode), mode);
    std::vector<uint8_t> out = pattern(16, 0x11), in(16, 0xEE);
    uint32_t moved = 0;
    ASSERT_EQ(SPI_ReadWrite(handle, in.data(), out.data(), 16, &moved, 0), OK);
    EXPECT_EQ(in, std::vector<uint8_t>(16, 0x00));
}

INSTANTIATE_TEST_SUITE_P(SpiModes, SpiLoopbackTest, testing::Values(0u, 1u, 2u, 3u), spitest::ByMode());

/* --- Register file, matched and mismatched modes ---------------------------- */

struct ModePair {
    unsigned master, device;
};

void PrintTo(const ModePair &p, std::ostream *os)
{
    *os << "master mode " << p.master << ", device mode " << p.device;
}

std::vector<ModePair> allPairs()
{
    std::vector<ModePair> out;
    for (unsigned m = 0; m < 4; m++) {
        for (unsigned d = 0; d < 4; d++) {
            out.push_back({m, d});
        }
    }
    return out;
}

class SpiRegsTest : public SpiBusTest, public testing::WithParamInterface<ModePair> {};

TEST_P(SpiRegsTest, WriteAndReadBackSurviveOnlyInTheDevicesMode)
{
    const ModePair p = GetParam();
    start(busWith("regs", p.device), p.master);
    const uint8_t address = 0x10;
    const std::vector<uint8_t> data = {0x5A, 0xC3, 0x01, 0x80, 0x96, 0x3C, 0xF0, 0x0F};
    std::vector<uint8_t> frame = {address};
    frame.insert(frame.end(), data.begin(), data.end());
    command(frame);
    std::vector<uint8_t> back = query({(uint8_t)(0x80 | address)}, (uint32_t)data.size());

    std::vector<uint8_t> memory = d2xxsim::deviceMemory(0, 3);
    ASSERT_GE(memory.size(), address + data.size());
    std::vector<uint8_t> stored(memory.begin() + address, memory.begin() + address + data.size());
    if (p.master == p.device) {
        EXPECT_EQ(stored, data);
        EXPECT_EQ(back, data);
    } else {
        EXPECT_TRUE(stored != data || back != data)
            << "mode " << p.master << " master against mode " << p.device << " device moved data intact";
    }
}

INSTANTIATE_TEST_SUITE_P(SpiPairs, SpiRegsTest, testing::ValuesIn(allPairs()),
                         [](const testing::TestParamInfo<ModePair> &info) {
                             return "master" + std::to_string(info.param.master) + "_device" +
                                    std::to_string(info.param.device);
                         });

class SpiRegsBitsTest : public SpiBusTest, public testing::WithParamInterface<unsigned> {};

TEST_P(SpiRegsBitsTest, BitUnitWritesAndReadsReachTheRegisters)
{
    unsigned mode = GetParam();
    start(busWith("regs", mode), mode);
    /* Address 0x21 and two data bytes as 24 bits in three chunks. */
    const std::vector<uint8_t> frame = {0x21, 0xB4, 0x69};
    uint32_t moved = 0;
    ASSERT_EQ(SPI_Write(handle, frame.data(), 24, &moved, SPI_XFER_SIZE_IN_BITS | kFrame), OK);
    EXPECT_EQ(moved, 24u);
    std::vector<uint8_t> memory = d2xxsim::deviceMemory(0, 3);
    ASSERT_GE(memory.size(), 0x23u);
    EXPECT_EQ(memory[0x21], 0xB4);
    EXPECT_EQ(memory[0x22], 0x69);

    /* Read them back as 8 + 4 bits: the 4-bit answer holds the top nibble
     * of register 0x22 in its low bits. */
    const uint8_t read = 0x80 | 0x21;
    std::vector<uint8_t> in(2, 0xEE);
    ASSERT_EQ(SPI_Write(handle, &read, 8, &moved, SPI_XFER_SIZE_IN_BITS | SPI_XFER_CS_ENABLE), OK);
    ASSERT_EQ(SPI_Read(handle, in.data(), 12, &moved, SPI_XFER_SIZE_IN_BITS | SPI_XFER_CS_DISABLE), OK);
    EXPECT_EQ(moved, 12u);
    EXPECT_EQ(in[0], 0xB4);
    EXPECT_EQ(in[1] & 0x0F, 0x06);
}

INSTANTIATE_TEST_SUITE_P(SpiModes, SpiRegsBitsTest, testing::Values(0u, 1u, 2u, 3u), spitest::ByMode());

/* --- Chip select picks the device ------------------------------------------ */

TEST_F(SpiBusTest, ChangeCSMovesTransfersToTheOtherDevice)
{
    start(spitest::oneDevice("[{\"cs\":3,\"model\":\"regs\",\"mode\":0,\"csactive\":\"low\"},"
                             "{\"cs\":5,\"model\":\"loopback\",\"mode\":0,\"csactive\":\"high\"}]"),
          0);
    command({0x05, 0xAB});
    ASSERT_EQ(SPI_ChangeCS(handle, SPI_CFG_CS_DBUS5), OK);
    std::vector<uint8_t> out = {0x12, 0x34, 0x56}, in(3);
    uint32_t moved = 0;
    ASSERT_EQ(SPI_ReadWrite(handle, in.data(), out.data(), 3, &moved, kFrame), OK);
    EXPECT_EQ(in, out) << "the loopback on DBUS5 answers";
    std::vector<uint8_t> memory = d2xxsim::deviceMemory(0, 3);
    ASSERT_GE(memory.size(), 7u);
    EXPECT_EQ(memory[5], 0xAB);
    EXPECT_NE(memory[6], 0x12) << "the register file on DBUS3 stayed deselected";
    EXPECT_EQ(d2xxsim::pins(0).lowValue & 0x08, 0x08);
}

/* --- Flash ------------------------------------------------------------------ */

class SpiFlashTest : public SpiBusTest, public testing::WithParamInterface<unsigned> {
protected:
    /* Polls the status register until write-in-progress clears. */
    void waitReady()
    {
        for (int i = 0; i < 1000; i++) {
            if ((query({0x05}, 1)[0] & 0x01) == 0) {
                return;
            }
        }
        FAIL() << "flash stayed busy";
    }
    static std::vector<uint8_t> withAddress(uint8_t op, uint32_t address)
    {
        return {op, (uint8_t)(address >> 16), (uint8_t)(address >> 8), (uint8_t)address};
    }
};

TEST_P(SpiFlashTest, IdentifyProgramReadBackAndErase)
{
    unsigned mode = GetParam();
    start(busWith("flash", mode, ",\"size\":1048576"), mode);
    EXPECT_EQ(query({0x9F}, 3), (std::vector<uint8_t>{0xEF, 0x40, 0x17}));

    const uint32_t address = 0x012300;
    std::vector<uint8_t> page = pattern(256, 0x42);
    command({0x06});
    EXPECT_EQ(query({0x05}, 1)[0] & 0x02, 0x02) << "write enable latch set";
    std::vector<uint8_t> program = withAddress(0x02, address);
    program.insert(program.end(), page.begin(), page.end());
    command(program);
    waitReady();

    EXPECT_EQ(query(withAddress(0x03, address), 256), page);
    std::vector<uint8_t> fast = withAddress(0x0B, address);
    fast.push_back(0x00);
    EXPECT_EQ(query(fast, 256), page);
    std::vector<uint8_t> memory = d2xxsim::deviceMemory(0, 3);
    ASSERT_EQ(memory.size(), 1048576u);
    EXPECT_TRUE(std::equal(page.begin(), page.end(), memory.begin() + address));

    command({0x06});
    command(withAddress(0x20, address));
    waitReady();
    EXPECT_EQ(query(withAddress(0x03, address), 256), std::vector<uint8_t>(256, 0xFF));
}

TEST_P(SpiFlashTest, OneReadCallReturnsMoreThanOneCommandsWorth)
{
    unsigned mode = GetParam();
    start(busWith("flash", mode, ",\"size\":1048576"), mode);
    std::vector<uint8_t> image = pattern(200000, 0x07);
    ASSERT_TRUE(d2xxsim::setDeviceMemory(0, 3, 4096, image));
    EXPECT_TRUE(query(withAddress(0x03, 4096), 200000) == image);
}

INSTANTIATE_TEST_SUITE_P(SpiModes, SpiFlashTest, testing::Values(0u, 1u, 2u, 3u), spitest::ByMode());

} /* namespace */

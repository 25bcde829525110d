/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * test_sim_bus.cpp --
 *
 *	The emulated SPI bus: devices in all four modes against the master's
 *	clocking in all four modes (a match must work, a mismatch must corrupt,
 *	except that a flash set for mode 0 or 3 answers in both),
 *	chip-select polarity, devices that are not selected, and bit-unit
 *	transfers through the edge model.
 */
#include "sim_fixture.h"

using simtest::Bytes;
using simtest::RawSpi;
using simtest::SimTest;

namespace {

/* A flash on DBUS3 and a register device on DBUS4, both in `mode`. */
std::string twoDevices(int mode, const char *csactive = "low")
{
    std::string m = std::to_string(mode);
    return std::string(R"({"devices":[{"spi":[{"cs":3,"model":"flash","mode":)") + m + R"(,"csactive":")" +
           csactive + R"("},{"cs":4,"model":"regs","mode":)" + m + R"(,"csactive":")" + csactive + R"("}]}]})";
}

Bytes tail(const Bytes &bytes, size_t from)
{
    return from <= bytes.size() ? Bytes(bytes.begin() + static_cast<long>(from), bytes.end()) : Bytes{};
}

const Bytes kPattern = {0xA5, 0x3C, 0x81, 0x7E};
const Bytes kJedec = {0xEF, 0x40, 0x17};

} // namespace

TEST_F(SimTest, DevicesAnswerOnlyInTheirOwnMode)
{
    for (int device = 0; device < 4; device++) {
        for (int master = 0; master < 4; master++) {
            configure(twoDevices(device));
            DeviceHandle handle = openMpsse();
            RawSpi flash(handle, master, 3), regs(handle, master, 4);
            Bytes jedec = tail(flash.transfer({0x9F, 0, 0, 0}), 1);
            regs.transfer({0x05, kPattern[0], kPattern[1], kPattern[2], kPattern[3]});
            Bytes stored = d2xxsim::deviceMemory(0, 4, 5, 4);
            Bytes readBack = tail(regs.transfer({0x85, 0, 0, 0, 0}), 1);
            /* A 25-series flash frames by the clock's idle level at select:
             * set for mode 0 or 3, it answers in both. */
            bool flashFits = device == master || (device % 3 == 0 && master % 3 == 0);
            EXPECT_EQ(jedec == kJedec, flashFits) << "device mode " << device << ", master mode " << master;
            if (device == master) {
                EXPECT_EQ(stored, kPattern) << "mode " << master;
                EXPECT_EQ(readBack, kPattern) << "mode " << master;
            } else {
                EXPECT_TRUE(stored != kPattern || readBack != kPattern)
                    << "device mode " << device << ", master mode " << master;
            }
            FT_Close(handle);
        }
    }
}

TEST_F(SimTest, WriteAndReadOpcodesOfEachMode)
{
    for (int mode = 0; mode < 4; mode++) {
        configure(twoDevices(mode));
        DeviceHandle handle = openMpsse();
        RawSpi regs(handle, mode, 4), flash(handle, mode, 3);
        regs.writeOnly({0x10, 0x11, 0x22, 0x33});
        EXPECT_EQ(d2xxsim::deviceMemory(0, 4, 0x10, 3), (Bytes{0x11, 0x22, 0x33})) << "mode " << mode;
        EXPECT_EQ(regs.writeThenRead({0x90}, 3), (Bytes{0x11, 0x22, 0x33})) << "mode " << mode;
        EXPECT_EQ(flash.writeThenRead({0x9F}, 3), kJedec) << "mode " << mode;
        FT_Close(handle);
    }
}

TEST_F(SimTest, SelectPolarityPerDevice)
{
    for (const char *csactive : {"low", "high"}) {
        bool high = std::string(csactive) == "high";
        configure(twoDevices(0, csactive));
        DeviceHandle handle = openMpsse();
        RawSpi right(handle, 0, 4, high), wrong(handle, 0, 4, !high);
        right.transfer({0x00, 0x42});
        EXPECT_EQ(d2xxsim::deviceMemory(0, 4, 0, 1), Bytes{0x42}) << csactive;
        /* Driving the line to the other level leaves the device idle, and
         * nobody drives data in. */
        EXPECT_EQ(wrong.transfer({0x00, 0x99}), Bytes(2, 0x00)) << csactive;
        EXPECT_EQ(d2xxsim::deviceMemory(0, 4, 0, 1), Bytes{0x42}) << csactive;
        FT_Close(handle);
    }
}

TEST_F(SimTest, OnlyTheSelectedDeviceListens)
{
    configure(twoDevices(0));
    DeviceHandle handle = openMpsse();
    RawSpi flash(handle, 0, 3), regs(handle, 0, 4);
    EXPECT_EQ(tail(flash.transfer({0x9F, 0, 0, 0}), 1), kJedec);
    /* While the flash was addressed, the registers kept still. */
    EXPECT_EQ(d2xxsim::deviceMemory(0, 4, 0, 4), Bytes(4, 0x00));
    /* With no select driven at all (lines undriven), data in reads 0. */
    Bytes script = {0x80, 0x00, 0x03, 0x31, 0x02, 0x00, 0x9F, 0x00, 0x00};
    EXPECT_EQ(regs.command(script), Bytes(3, 0x00));
}

TEST_F(SimTest, BitUnitTransfersFrameBytesAcrossCommands)
{
    for (int mode = 0; mode < 4; mode++) {
        configure(twoDevices(mode));
        DeviceHandle handle = openMpsse();
        RawSpi flash(handle, mode, 3);
        const simtest::SpiMode &m = flash.mode();
        /* 0x9F as 4 + 4 bits, then 5 + 3 + 8 + 8 bits read. */
        Bytes script = flash.pins(true);
        RawSpi::append(&script, {m.writeBits, 0x03, 0x90, m.writeBits, 0x03, 0xF0});
        RawSpi::append(&script, {m.readBits, 0x04, m.readBits, 0x02, m.readBits, 0x07, m.readBits, 0x07, 0x87});
        RawSpi::append(&script, flash.pins(false));
        EXPECT_EQ(flash.command(script), (Bytes{0xEF >> 3, 0xEF & 7, 0x40, 0x17})) << "mode " << mode;
        FT_Close(handle);
    }
}

TEST_F(SimTest, LoopbackDeviceIsAWireWhileSelected)
{
    for (int mode = 0; mode < 4; mode++) {
        configure(R"({"devices":[{"spi":[{"cs":6,"model":"loopback","mode":)" + std::to_string(mode) + "}]}]}");
        DeviceHandle handle = openMpsse();
        RawSpi wire(handle, mode, 6);
        EXPECT_EQ(wire.transfer(kPattern), kPattern) << "mode " << mode;
        Bytes idle = {0x80, static_cast<uint8_t>(0x40 | wire.mode().idle), 0x43, wire.mode().readWrite, 0x03,
                      0x00};
        RawSpi::append(&idle, kPattern);
        EXPECT_EQ(wire.command(idle), Bytes(4, 0x00)) << "not selected";
        FT_Close(handle);
    }
}

TEST_F(SimTest, RegisterAddressesIncrementAndWrap)
{
    configure(twoDevices(1));
    DeviceHandle handle = openMpsse();
    RawSpi regs(handle, 1, 4);
    regs.transfer({0x7E, 1, 2, 3, 4});
    EXPECT_EQ(d2xxsim::deviceMemory(0, 4, 126, 2), (Bytes{1, 2}));
    EXPECT_EQ(d2xxsim::deviceMemory(0, 4, 0, 2), (Bytes{3, 4}));
    EXPECT_EQ(tail(regs.transfer({0xFF, 0, 0, 0}), 1), (Bytes{2, 3, 4}));
    EXPECT_TRUE(d2xxsim::setDeviceMemory(0, 4, 120, Bytes(8, 0x77)));
    EXPECT_FALSE(d2xxsim::setDeviceMemory(0, 4, 121, Bytes(8, 0x77)));
    EXPECT_EQ(d2xxsim::deviceMemory(0, 4).size(), 128u);
    EXPECT_TRUE(d2xxsim::deviceMemory(0, 5).empty());
    EXPECT_TRUE(d2xxsim::deviceMemory(0, 4, 100, 29).empty());
}

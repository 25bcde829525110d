/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * sim_fixture.h --
 *
 *	Shared fixture of the emulator tests: every test starts from the
 *	built-in device list with no environment overrides and with the host's
 *	own time left out of the modeled clock (so that modeled times are
 *	exact), and talks to the emulated chip through the driver functions.
 */
#ifndef VELKORIN_SIM_FIXTURE_H
#define VELKORIN_SIM_FIXTURE_H

#ifndef D2XX_DRIVER_SIDE
#define D2XX_DRIVER_SIDE
#endif
#include "d2xx.h"
#include "d2xxsim.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace simtest {

using Bytes = std::vector<uint8_t>;

/* Takes two byte strings; returns them one after the other. */
inline Bytes concat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class SimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        unsetenv("D2XXSIM_CONFIG");
        unsetenv("D2XXSIM_TRACE");
        unsetenv("D2XXSIM_VCD");
        setenv("D2XXSIM_HOSTTIME", "0", 1);
        d2xxsim::reset();
    }

    void TearDown() override
    {
        unsetenv("D2XXSIM_CONFIG");
        unsetenv("D2XXSIM_TRACE");
        unsetenv("D2XXSIM_VCD");
        unsetenv("D2XXSIM_HOSTTIME");
        d2xxsim::reset();
    }

    /* Takes JSON text; replaces the device list, failing the test on error. */
    static void configure(const std::string &json)
    {
        std::string error;
        ASSERT_TRUE(d2xxsim::configure(json, &error)) << error;
    }

    /* Takes a list position; opens it and switches its MPSSE on. */
    static DeviceHandle openMpsse(int position = 0)
    {
        DeviceHandle handle = nullptr;
        EXPECT_EQ(FT_Open(position, &handle), FT_OK);
        EXPECT_EQ(FT_SetBitMode(handle, 0, 0), FT_OK);
        EXPECT_EQ(FT_SetBitMode(handle, 0, 2), FT_OK);
        return handle;
    }

    /* Takes a handle and bytes; writes them, expecting all to be taken. */
    static void write(DeviceHandle handle, const Bytes &bytes)
    {
        uint32_t count = 0;
        ASSERT_EQ(FT_Write(handle, bytes.data(), static_cast<uint32_t>(bytes.size()), &count), FT_OK);
        ASSERT_EQ(count, bytes.size());
    }

    /* Takes a handle; returns every byte that is waiting. */
    static Bytes readAll(DeviceHandle handle)
    {
        uint32_t waiting = 0;
        EXPECT_EQ(FT_GetQueueStatus(handle, &waiting), FT_OK);
        Bytes bytes(waiting);
        uint32_t count = 0;
        EXPECT_EQ(FT_Read(handle, bytes.data(), waiting, &count), FT_OK);
        bytes.resize(count);
        return bytes;
    }

    /* Takes a handle and command bytes; writes them and returns the answer. */
    static Bytes exchange(DeviceHandle handle, const Bytes &bytes)
    {
        write(handle, bytes);
        return readAll(handle);
    }
};

/* The SPI master side in raw MPSSE bytes: the clock's idle level and the
 * data opcodes of each SPI mode (modes 0 and 3 change data out on the
 * falling edge and sample on the rising one, modes 1 and 2 the reverse). */
struct SpiMode {
    uint8_t idle;
    uint8_t write, read, readWrite;
    uint8_t writeBits, readBits, readWriteBits;
};

inline const SpiMode &spiMode(int mode)
{
    static const SpiMode modes[4] = {
        {0, 0x11, 0x20, 0x31, 0x13, 0x22, 0x33},
        {0, 0x10, 0x24, 0x34, 0x12, 0x26, 0x36},
        {1, 0x10, 0x24, 0x34, 0x12, 0x26, 0x36},
        {1, 0x11, 0x20, 0x31, 0x13, 0x22, 0x33},
    };
    return modes[mode & 3];
}

/* Builds and runs SPI transactions on one select line of an open channel,
 * with nothing but MPSSE commands. */
class RawSpi {
public:
    RawSpi(DeviceHandle handle, int mode, int cs = 3, bool activeHigh = false)
        : handle_(handle), mode_(spiMode(mode)), mask_(static_cast<uint8_t>(1u << cs)), activeHigh_(activeHigh)
    {
        command(pins(false));
    }

    /* Takes whether the line is to be active; returns the 0x80 command. */
    Bytes pins(bool active) const
    {
        bool high = active == activeHigh_;
        return {0x80, static_cast<uint8_t>(mode_.idle | (high ? mask_ : 0)), static_cast<uint8_t>(0x03 | mask_)};
    }

    /* Takes bytes; clocks them out full duplex in one selection; returns
     * the bytes that came in. */
    Bytes transfer(const Bytes &out) const
    {
        Bytes script = pins(true);
        append(&script, {mode_.readWrite, lengthLow(out.size()), lengthHigh(out.size())});
        append(&script, out);
        append(&script, pins(false));
        return command(script);
    }

    /* Takes a command and a count; in one selection writes the command with
     * the write opcode and reads count bytes with the read opcode. */
    Bytes writeThenRead(const Bytes &out, size_t count) const
    {
        Bytes script = pins(true);
        append(&script, {mode_.write, lengthLow(out.size()), lengthHigh(out.size())});
        append(&script, out);
        append(&script, {mode_.read, lengthLow(count), lengthHigh(count), 0x87});
        append(&script, pins(false));
        return command(script);
    }

    /* Takes bytes; writes them with the write opcode in one selection. */
    void writeOnly(const Bytes &out) const
    {
        Bytes script = pins(true);
        append(&script, {mode_.write, lengthLow(out.size()), lengthHigh(out.size())});
        append(&script, out);
        append(&script, pins(false));
        command(script);
    }

    /* Takes raw MPSSE bytes; writes them and returns every answer. */
    Bytes command(const Bytes &bytes) const
    {
        uint32_t count = 0;
        EXPECT_EQ(FT_Write(handle_, bytes.data(), static_cast<uint32_t>(bytes.size()), &count), FT_OK);
        uint32_t waiting = 0;
        EXPECT_EQ(FT_GetQueueStatus(handle_, &waiting), FT_OK);
        Bytes in(waiting);
        EXPECT_EQ(FT_Read(handle_, in.data(), waiting, &count), FT_OK);
        in.resize(count);
        return in;
    }

    const SpiMode &mode() const { return mode_; }

    static void append(Bytes *to, const Bytes &more) { to->insert(to->end(), more.begin(), more.end()); }
    static uint8_t lengthLow(size_t n) { return static_cast<uint8_t>((n - 1) & 0xFF); }
    static uint8_t lengthHigh(size_t n) { return static_cast<uint8_t>(((n - 1) >> 8) & 0xFF); }

private:
    DeviceHandle handle_;
    const SpiMode &mode_;
    uint8_t mask_;
    bool activeHigh_;
};

} // namespace simtest

#endif

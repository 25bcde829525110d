/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * baseline.h --
 *
 *	The benchmarks' reference: a channel of the stand-in driver, opened and
 *	initialised through the SPI library, whose transfers hand the same
 *	MPSSE command bytes as the SPI library sends straight to the driver's
 *	FT_Write and FT_Read (chip select asserted with 0x80 first, byte data in
 *	pieces of at most 65536 bytes, one command per bit chunk). That is the
 *	least any stack can cost over this driver. bench_spi and the benchbase
 *	Tcl extension both use it.
 */
#ifndef VELKORIN_BENCH_BASELINE_H
#define VELKORIN_BENCH_BASELINE_H

#include <cstdint>
#include <string>
#include <vector>

#include "d2xx.h"
#include "spi_master.h"

namespace bench {

enum class Op { Read, Write, ReadWrite };

/* Largest transfer the buffers hold, in bytes. */
constexpr uint32_t kMaxSize = 16u << 20;

/* Mode 0, chip select on DBUS3, active low and idle high, 30 MHz. */
constexpr uint32_t kClockRate = 30000000u;
constexpr uint8_t kLatencyTimer = 1;
constexpr uint32_t kConfigOptions = SPI_CFG_MODE0 | SPI_CFG_CS_DBUS3 | SPI_CFG_CS_ACTIVELOW;
constexpr uint32_t kInitialPins = 0x0808u;

/* One opened, initialised channel with its buffers. */
struct Channel {
    DeviceHandle handle = nullptr;
    ChannelConfig config{};
    std::vector<uint8_t> in, out;
    uint8_t assertedValue = 0, direction = 0;
};

/* Device list with loopback wires on DBUS3 of `count` hi-speed type-8
 * channels, serials BENCH001, BENCH002, ... */
std::string loopbackConfig(int count);

/* Takes a channel index (0-based, as the SPI library counts) and a channel;
 * opens and initialises it with the configuration above, sizes and fills
 * its buffers. Returns true, or false with the reason in *error. */
bool openChannel(uint32_t index, Channel *channel, std::string *error);

/* Take a channel, an operation and a size in bytes or bits; run the
 * transfer with the driver's own calls over the channel's buffers. Return
 * true when every call succeeded and moved what it was asked. */
bool baseBytes(Channel &channel, Op op, uint32_t size);
bool baseBits(Channel &channel, Op op, uint32_t size);

/* As baseBytes, but the data read lands in `in` (room for `size` bytes)
 * instead of the channel's own buffer. */
bool baseBytesInto(Channel &channel, Op op, uint32_t size, uint8_t *in);

/* Takes an operation; returns "read", "write" or "readwrite". */
const char *opName(Op op);

} /* namespace bench */

#endif

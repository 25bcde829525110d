/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * baseline.cpp --
 *
 *	The reference transfers of the benchmarks: the SPI library's command
 *	bytes handed straight to the stand-in driver.
 */
#define D2XX_DRIVER_SIDE 1

#include "baseline.h"

#include <algorithm>
#include <cstdio>

namespace bench {

namespace {

/* Mode-0 opcodes, as the SPI library sends them. */
const uint8_t kOpWriteBytes = 0x11, kOpReadBytes = 0x20, kOpExchangeBytes = 0x31;
const uint8_t kOpWriteBits = 0x13, kOpReadBits = 0x22, kOpExchangeBits = 0x33;
const uint8_t kSetLowPins = 0x80, kSendImmediate = 0x87;
const uint8_t kCsPin = 0x08;

/*
 * driverWrite / driverRead --
 *	Take a channel, a buffer and a length; move it with the driver's
 *	FT_Write or FT_Read. Return true when the driver moved it all with
 *	FT_OK.
 */
bool driverWrite(Channel &channel, const uint8_t *bytes, uint32_t length)
{
    uint32_t count = 0;
    return FT_Write(channel.handle, bytes, length, &count) == FT_OK && count == length;
}

bool driverRead(Channel &channel, uint8_t *bytes, uint32_t length)
{
    uint32_t count = 0;
    return FT_Read(channel.handle, bytes, length, &count) == FT_OK && count == length;
}

/*
 * assertCs --
 *	Takes a channel; writes the 0x80 command that asserts its chip select.
 *	Returns true on success.
 */
bool assertCs(Channel &channel)
{
    const uint8_t command[3] = {kSetLowPins, channel.assertedValue, channel.direction};
    return driverWrite(channel, command, sizeof command);
}

/*
 * bytePiece --
 *	Takes a channel, an operation, an offset, a length of 1-65536 bytes and
 *	the receive buffer; writes the data command of that piece (with 0x87
 *	for a read), then the data block for a write, then reads the answer
 *	for a read. Returns true on success.
 */
bool bytePiece(Channel &channel, Op op, uint32_t offset, uint32_t length, uint8_t *in)
{
    uint32_t field = length - 1;
    uint8_t opcode = op == Op::Read ? kOpReadBytes : op == Op::Write ? kOpWriteBytes : kOpExchangeBytes;
    const uint8_t header[4] = {opcode, (uint8_t)(field & 0xFF), (uint8_t)(field >> 8), kSendImmediate};
    if (!driverWrite(channel, header, op == Op::Read ? 4 : 3)) {
        return false;
    }
    if (op != Op::Read && !driverWrite(channel, channel.out.data() + offset, length)) {
        return false;
    }
    return op == Op::Write || driverRead(channel, in + offset, length);
}

/*
 * bitChunk --
 *	Takes a channel, an operation, the chunk's byte index and its bit count
 *	(1-8); writes its bit command and, for the reading operations, reads its
 *	one answer byte. Returns true on success.
 */
bool bitChunk(Channel &channel, Op op, uint32_t index, uint8_t bits)
{
    uint8_t opcode = op == Op::Read ? kOpReadBits : op == Op::Write ? kOpWriteBits : kOpExchangeBits;
    uint8_t last = op == Op::Read ? kSendImmediate : channel.out[index];
    const uint8_t command[3] = {opcode, (uint8_t)(bits - 1), last};
    if (!driverWrite(channel, command, sizeof command)) {
        return false;
    }
    return op == Op::Write || driverRead(channel, &channel.in[index], 1);
}

} /* namespace */

std::string loopbackConfig(int count)
{
    std::string devices;
    for (int i = 1; i <= count; i++) {
        char serial[16];
        snprintf(serial, sizeof serial, "BENCH%03d", i);
        devices += std::string(i > 1 ? "," : "") + "{\"type\":8,\"flags\":2,\"serial\":\"" + serial +
                   "\",\"spi\":[{\"cs\":3,\"model\":\"loopback\"}]}";
    }
    return "{\"devices\":[" + devices + "]}";
}

bool openChannel(uint32_t index, Channel *channel, std::string *error)
{
    if (SPI_OpenChannel(index, &channel->handle) != FT_OK) {
        *error = "cannot open channel " + std::to_string(index);
        return false;
    }
    channel->config.clockRate = kClockRate;
    channel->config.latencyTimer = kLatencyTimer;
    channel->config.configOptions = kConfigOptions;
    channel->config.pins = kInitialPins;
    ChannelConfig config = channel->config;
    if (SPI_InitChannel(channel->handle, &config) != FT_OK) {
        *error = "cannot initialise channel " + std::to_string(index);
        return false;
    }
    channel->direction = (uint8_t)(config.currentPins & 0xFF);
    channel->assertedValue = (uint8_t)((config.currentPins >> 8) & ~kCsPin);
    channel->in.assign(kMaxSize, 0);
    channel->out.resize(kMaxSize);
    for (uint32_t i = 0; i < kMaxSize; i++) {
        channel->out[i] = (uint8_t)(i * 131u + 7u);
    }
    return true;
}

bool baseBytes(Channel &channel, Op op, uint32_t size)
{
    return baseBytesInto(channel, op, size, channel.in.data());
}

bool baseBytesInto(Channel &channel, Op op, uint32_t size, uint8_t *in)
{
    if (!assertCs(channel)) {
        return false;
    }
    for (uint32_t done = 0; done < size;) {
        uint32_t length = std::min(size - done, SPI_MAX_BYTES_PER_COMMAND);
        if (!bytePiece(channel, op, done, length, in)) {
            return false;
        }
        done += length;
    }
    return true;
}

bool baseBits(Channel &channel, Op op, uint32_t size)
{
    if (!assertCs(channel)) {
        return false;
    }
    for (uint32_t done = 0; done < size;) {
        uint8_t bits = (uint8_t)std::min(size - done, 8u);
        if (!bitChunk(channel, op, done / 8, bits)) {
            return false;
        }
        done += bits;
    }
    return true;
}

const char *opName(Op op)
{
    return op == Op::Read ? "read" : op == Op::Write ? "write" : "readwrite";
}

} /* namespace bench */

/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * spi_commands.cpp --
 *
 *	MPSSE command builders shared by the SPI transfers and the batch: the
 *	opcode table, the chip-select pin state and the byte layouts of the
 *	pin, shift and clock commands.
 */
#include "spi_commands.h"

#include "spi_master.h"

namespace {

/* Data opcode per operation (row) and SPI mode 0-3 (column), MSB first.
 * Modes 0 and 3 change data out on the falling edge and sample on the
 * rising edge; modes 1 and 2 the other way round. */
const uint8_t kOpcodes[OP_COUNT][4] = {
    {0x11, 0x10, 0x10, 0x11}, /* write, byte units */
    {0x13, 0x12, 0x12, 0x13}, /* write, up to 8 bits */
    {0x20, 0x24, 0x24, 0x20}, /* read, byte units */
    {0x22, 0x26, 0x26, 0x22}, /* read, up to 8 bits */
    {0x31, 0x34, 0x34, 0x31}, /* read-write, byte units */
    {0x33, 0x36, 0x36, 0x33}, /* read-write, up to 8 bits */
};

} /* namespace */

/*
 * Spi_Opcode --
 *	Takes an operation and a ConfigOptions word; returns the data opcode.
 */
uint8_t Spi_Opcode(SpiOperation op, uint32_t configOptions)
{
    return kOpcodes[op][configOptions & SPI_CFG_MODE_MASK];
}

/*
 * Spi_CsMask --
 *	Takes a ConfigOptions word; returns the mask of its chip-select pin.
 */
uint8_t Spi_CsMask(uint32_t configOptions)
{
    unsigned index = (configOptions & SPI_CFG_CS_MASK) >> 2;
    return (uint8_t)((SPI_PIN_CS_BASE << index) & 0xFFu);
}

/*
 * Spi_ClockIdlesHigh --
 *	Takes a ConfigOptions word; true for modes 2 and 3.
 */
bool Spi_ClockIdlesHigh(uint32_t configOptions)
{
    return (configOptions & SPI_CFG_MODE_MASK) >= 2;
}

/*
 * Spi_WithClockIdle --
 *	Takes a pin state and ConfigOptions; returns the state with the
 *	clock's value bit (bit 8) at the mode's idle level.
 */
uint16_t Spi_WithClockIdle(uint16_t pinState, uint32_t configOptions)
{
    uint16_t clockValue = (uint16_t)SPI_PIN_SCK << 8;
    return Spi_ClockIdlesHigh(configOptions) ? (uint16_t)(pinState | clockValue)
                                             : (uint16_t)(pinState & ~clockValue);
}

/*
 * Spi_CsPinState --
 *	Takes a pin state, ConfigOptions and whether chip select is to be
 *	asserted; returns the state with the chip-select pin an output, high
 *	when `asserted` differs from the active-low bit, else low.
 */
uint16_t Spi_CsPinState(uint16_t pinState, uint32_t configOptions, bool asserted)
{
    uint8_t mask = Spi_CsMask(configOptions);
    bool activeLow = (configOptions & SPI_CFG_CS_ACTIVELOW) != 0;
    uint8_t direction = (uint8_t)((pinState & 0xFF) | mask);
    uint8_t value = (uint8_t)(pinState >> 8);
    value = asserted != activeLow ? (uint8_t)(value | mask) : (uint8_t)(value & ~mask);
    return (uint16_t)((value << 8) | direction);
}

/*
 * Spi_BuildPins --
 *	Takes a buffer, a value and a direction byte, and whether the high
 *	byte is meant; writes 0x80 (0x82), value, direction. Returns 3.
 */
size_t Spi_BuildPins(uint8_t *out, uint8_t value, uint8_t direction, bool high)
{
    out[0] = high ? SPI_CMD_SET_HIGH : SPI_CMD_SET_LOW;
    out[1] = value;
    out[2] = direction;
    return SPI_PIN_COMMAND_SIZE;
}

/*
 * Spi_BuildPinState --
 *	Takes a buffer and a low-byte pin state; writes its 0x80 command.
 */
size_t Spi_BuildPinState(uint8_t *out, uint16_t pinState)
{
    return Spi_BuildPins(out, (uint8_t)(pinState >> 8), (uint8_t)(pinState & 0xFF));
}

/*
 * Spi_BuildShiftHeader --
 *	Takes a buffer, an opcode and a byte count of 1-65536; writes the
 *	opcode and count - 1, low byte first. Returns 3.
 */
size_t Spi_BuildShiftHeader(uint8_t *out, uint8_t opcode, uint32_t count)
{
    uint32_t field = count - 1;
    out[0] = opcode;
    out[1] = (uint8_t)(field & 0xFF);
    out[2] = (uint8_t)((field >> 8) & 0xFF);
    return SPI_SHIFT_HEADER_SIZE;
}

/*
 * Spi_BuildBitShift --
 *	Takes a buffer, an opcode and a bit count of 1-8; writes the opcode
 *	and bits - 1. Returns 2.
 */
size_t Spi_BuildBitShift(uint8_t *out, uint8_t opcode, uint8_t bits)
{
    out[0] = opcode;
    out[1] = (uint8_t)(bits - 1);
    return SPI_BIT_SHIFT_SIZE;
}

/*
 * Spi_BuildClocks --
 *	Takes a buffer and a clock count of at least 1; writes one idle-clock
 *	command for as many of them as it can carry (whole bytes of clocks
 *	with 0x8F, the last 1-7 with 0x8E) and stores that number in *given.
 *	Returns the bytes written.
 */
size_t Spi_BuildClocks(uint8_t *out, uint32_t clocks, uint32_t *given)
{
    if (clocks < 8) {
        out[0] = SPI_CMD_CLOCK_BITS;
        out[1] = (uint8_t)(clocks - 1);
        *given = clocks;
        return 2;
    }
    uint32_t bytes = clocks / 8;
    if (bytes > 65536u) {
        bytes = 65536u;
    }
    uint32_t field = bytes - 1;
    out[0] = SPI_CMD_CLOCK_BYTES;
    out[1] = (uint8_t)(field & 0xFF);
    out[2] = (uint8_t)(field >> 8);
    *given = bytes * 8;
    return 3;
}

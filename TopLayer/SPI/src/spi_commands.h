/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * spi_commands.h --
 *
 *	MPSSE command builders of the SPI master library: the data opcodes by
 *	operation and SPI mode, the chip-select pin and its levels, and the
 *	byte layouts of a pin command, a byte shift, a bit shift and the idle
 *	clocks. The transfer functions and the batch build every command they
 *	send through these, so that one command is laid out in one place.
 *	Builders write into a caller's buffer and return the bytes written.
 *	Internal to the library; nothing here is exported.
 */
#ifndef VELKORIN_SPI_COMMANDS_H
#define VELKORIN_SPI_COMMANDS_H

#include <stddef.h>
#include <stdint.h>

/* MPSSE commands used by the SPI library besides the data opcodes. */
enum SpiCommand : uint8_t {
    SPI_CMD_SET_LOW = 0x80,  /* value, direction of DBUS0-7 */
    SPI_CMD_GET_LOW = 0x81,  /* answers one byte */
    SPI_CMD_SET_HIGH = 0x82, /* value, direction of the high byte */
    SPI_CMD_GET_HIGH = 0x83, /* answers one byte */
    SPI_CMD_SEND_IMMEDIATE = 0x87,
    SPI_CMD_WAIT_L1_HIGH = 0x88, /* wait until GPIOL1 is high */
    SPI_CMD_WAIT_L1_LOW = 0x89,  /* wait until GPIOL1 is low */
    SPI_CMD_CLOCK_BITS = 0x8E,   /* n: n + 1 clocks, no data */
    SPI_CMD_CLOCK_BYTES = 0x8F,  /* lo, hi: 8 * (n + 1) clocks, no data */
};

/* Data operations, the rows of the opcode table. */
enum SpiOperation {
    OP_WRITE_BYTES = 0,
    OP_WRITE_BITS,
    OP_READ_BYTES,
    OP_READ_BITS,
    OP_READWRITE_BYTES,
    OP_READWRITE_BITS,
    OP_COUNT
};

/* Pin bits of the low byte used by SPI, and GPIOL1, the pin the wait
 * commands watch. */
enum SpiPin : uint8_t {
    SPI_PIN_SCK = 0x01,
    SPI_PIN_MOSI = 0x02,
    SPI_PIN_MISO = 0x04,
    SPI_PIN_CS_BASE = 0x08,
    SPI_PIN_GPIOL1 = 0x20,
};

/* Longest bytes of the builders below. */
#define SPI_PIN_COMMAND_SIZE 3u
#define SPI_SHIFT_HEADER_SIZE 3u
#define SPI_BIT_SHIFT_SIZE 2u
/* Most clocks one 0x8F command gives. */
#define SPI_MAX_CLOCKS_PER_COMMAND (8u * 65536u)

/* The data opcode of an operation in the mode of a ConfigOptions word. */
uint8_t Spi_Opcode(SpiOperation op, uint32_t configOptions);

/* The low-byte mask of the chip-select pin of a ConfigOptions word (0 for
 * the line indices 5-7, which fall outside the byte). */
uint8_t Spi_CsMask(uint32_t configOptions);

/* True for modes 2 and 3, whose clock idles high. */
bool Spi_ClockIdlesHigh(uint32_t configOptions);

/* A pin state (bits 0-7 direction, 8-15 value) with the clock's value at
 * the mode's idle level. */
uint16_t Spi_WithClockIdle(uint16_t pinState, uint32_t configOptions);

/* A pin state with the chip-select pin an output, driven to the level
 * that asserts (`asserted` true) or releases it under the polarity of the
 * ConfigOptions word. */
uint16_t Spi_CsPinState(uint16_t pinState, uint32_t configOptions, bool asserted);

/* 0x80 (or 0x82 with `high`), value, direction: 3 bytes. */
size_t Spi_BuildPins(uint8_t *out, uint8_t value, uint8_t direction, bool high = false);
/* 0x80 with the value and direction of a pin state: 3 bytes. */
size_t Spi_BuildPinState(uint8_t *out, uint16_t pinState);
/* Byte shift header: opcode, count - 1 low, high (count 1-65536): 3 bytes. */
size_t Spi_BuildShiftHeader(uint8_t *out, uint8_t opcode, uint32_t count);
/* Bit shift: opcode, bits - 1 (bits 1-8): 2 bytes. A sending opcode is
 * followed by its data byte, which the caller appends. */
size_t Spi_BuildBitShift(uint8_t *out, uint8_t opcode, uint8_t bits);
/* Idle clocks without data, 1 to SPI_MAX_CLOCKS_PER_COMMAND: 0x8F for whole
 * bytes of clocks when there are at least 8, else 0x8E; returns the bytes
 * written (2 or 3) and stores the clocks given in *given. */
size_t Spi_BuildClocks(uint8_t *out, uint32_t clocks, uint32_t *given);

#endif /* VELKORIN_SPI_COMMANDS_H */

/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * mid_gpio.cpp --
 *
 *	High-byte GPIO: the eight high-byte pins of a channel in MPSSE mode,
 *	set with 0x82 and read with 0x83 followed by send-immediate (0x87).
 *	Bit i of a direction or level byte stands for high-byte pin i.
 */
#include "d2xx_calls.h"
#include "mid.h"

#define MPSSE_SET_HIGH 0x82u
#define MPSSE_GET_HIGH 0x83u
#define MPSSE_SEND_IMMEDIATE 0x87u

/*
 * FT_WriteGPIO --
 *	Takes a handle, the directions (1 = output) and the levels; sends
 *	0x82, value, direction with one FT_Write and returns its status,
 *	FT_IO_ERROR when the driver took fewer than the three bytes.
 */
extern "C" VELKORIN_API FT_STATUS FT_WriteGPIO(DeviceHandle handle, uint8_t direction, uint8_t value)
{
    const uint8_t command[3] = {MPSSE_SET_HIGH, value, direction};
    uint32_t written = 0;
    return D2xx_WriteAll(handle, command, sizeof command, &written);
}

/*
 * FT_ReadGPIO --
 *	Takes a handle and the value out; sends 0x83 0x87 and reads the one
 *	answer byte, the pin levels. Returns FT_OK with the value set,
 *	FT_IO_ERROR when the command was not taken whole or no byte arrived
 *	before the read time-out (the receive buffer is purged then, so a late
 *	answer cannot reach the next command), or the failing driver status.
 */
extern "C" VELKORIN_API FT_STATUS FT_ReadGPIO(DeviceHandle handle, uint8_t *value)
{
    const uint8_t command[2] = {MPSSE_GET_HIGH, MPSSE_SEND_IMMEDIATE};
    uint32_t written = 0;
    uint32_t delivered = 0;
    uint8_t levels = 0;

    if (value == nullptr) {
        return FT_INVALID_PARAMETER;
    }
    FT_STATUS status = D2xx_WriteAll(handle, command, sizeof command, &written);
    if (status != FT_OK) {
        return status;
    }
    status = Mid_ReadAnswer(handle, 1, &levels, &delivered);
    if (status != FT_OK) {
        return status;
    }
    if (delivered != 1) {
        return FT_IO_ERROR;
    }
    *value = levels;
    return FT_OK;
}

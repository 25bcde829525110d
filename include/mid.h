/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * mid.h --
 *
 *	MPSSE device layer: channel discovery, open, close and raw I/O; the
 *	engine bring-up, synchronisation and clock; the high-byte GPIO pins.
 *	Channels are numbered from 1 (ordinals), in driver-list order.
 */
#ifndef VELKORIN_MID_H
#define VELKORIN_MID_H

#include <stdbool.h>
#include <stdint.h>

#include "d2xx.h"
#include "velkorin_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Selector passed first to every channel-level operation. */
typedef uint32_t ChannelProtocol;
#define CHANNEL_PROTOCOL_SPI 0u
#define CHANNEL_PROTOCOL_I2C 1u

/* Size of the scratch buffers of the drain and the echo poll. */
#define MID_SCRATCH_SIZE 4096u
/* Echo-poll cycles before a synchronisation command gives up. */
#define MID_ECHO_POLL_CYCLES 4097u

/* Channel discovery, open and raw I/O. */
VELKORIN_API bool Mid_CheckMPSSEAvailable(DeviceInfoNode entry);
VELKORIN_API FT_STATUS FT_GetNumChannels(ChannelProtocol protocol, uint32_t *count);
VELKORIN_API FT_STATUS FT_GetChannelInfo(ChannelProtocol protocol, uint32_t ordinal, DeviceInfoNode *info);
VELKORIN_API FT_STATUS FT_OpenChannel(ChannelProtocol protocol, uint32_t ordinal, DeviceHandle *handle);
VELKORIN_API FT_STATUS FT_CloseChannel(ChannelProtocol protocol, DeviceHandle handle);
VELKORIN_API FT_STATUS FT_Channel_Read(ChannelProtocol protocol, DeviceHandle handle, uint32_t length,
                                       uint8_t *buffer, uint32_t *count);
VELKORIN_API FT_STATUS FT_Channel_Write(ChannelProtocol protocol, DeviceHandle handle, uint32_t length,
                                        const uint8_t *buffer, uint32_t *count);
VELKORIN_API FT_STATUS Mid_GetFtDeviceType(DeviceHandle handle, uint32_t *deviceType);

/* MPSSE bring-up and clock. */
VELKORIN_API FT_STATUS FT_InitChannel(ChannelProtocol protocol, DeviceHandle handle, uint32_t clockRate,
                                      uint32_t latencyTimer, uint32_t options);
VELKORIN_API FT_STATUS Mid_ResetDevice(DeviceHandle handle);
VELKORIN_API FT_STATUS Mid_PurgeDevice(DeviceHandle handle);
VELKORIN_API FT_STATUS Mid_SetUSBParameters(DeviceHandle handle, uint32_t inSize, uint32_t outSize);
VELKORIN_API FT_STATUS Mid_SetDeviceSpecialChar(DeviceHandle handle, uint8_t eventChar, uint8_t eventEnable,
                                                uint8_t errorChar, uint8_t errorEnable);
VELKORIN_API FT_STATUS Mid_SetDeviceTimeOut(DeviceHandle handle, uint32_t readMs, uint32_t writeMs);
VELKORIN_API FT_STATUS Mid_SetLatencyTimer(DeviceHandle handle, uint8_t latency);
VELKORIN_API FT_STATUS Mid_ResetMPSSE(DeviceHandle handle);
VELKORIN_API FT_STATUS Mid_EnableMPSSEIn(DeviceHandle handle);
VELKORIN_API FT_STATUS Mid_SetDeviceLoopbackState(DeviceHandle handle, uint8_t state);
VELKORIN_API FT_STATUS Mid_SetGPIOLow(DeviceHandle handle, uint8_t value, uint8_t direction);
VELKORIN_API FT_STATUS Mid_SetClock(DeviceHandle handle, uint32_t deviceType, uint32_t clockRate);
VELKORIN_API FT_STATUS Mid_EmptyDeviceInputBuff(DeviceHandle handle);
VELKORIN_API FT_STATUS Mid_SendReceiveCmdFromMPSSE(DeviceHandle handle, uint8_t echoMode, uint8_t command,
                                                   bool *echoed);
VELKORIN_API FT_STATUS Mid_SyncMPSSE(DeviceHandle handle);

/* High-byte GPIO. */
VELKORIN_API FT_STATUS FT_WriteGPIO(DeviceHandle handle, uint8_t direction, uint8_t value);
VELKORIN_API FT_STATUS FT_ReadGPIO(DeviceHandle handle, uint8_t *value);

/* Inside the device layer only (not exported): a read of an answer that
 * purges the receive buffer when the answer comes back short. */
FT_STATUS Mid_ReadAnswer(DeviceHandle handle, uint32_t length, uint8_t *buffer, uint32_t *count);

#ifdef __cplusplus
}
#endif

#endif /* VELKORIN_MID_H */

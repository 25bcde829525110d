/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * spi_master.h --
 *
 *	SPI master library: channel management, the process-wide list of
 *	channel configurations, chip select and transfers. Channels are
 *	counted from 0 here.
 */
#ifndef VELKORIN_SPI_MASTER_H
#define VELKORIN_SPI_MASTER_H

#include <stdbool.h>
#include <stdint.h>

#include "d2xx.h"
#include "velkorin_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ConfigOptions bits. */
#define SPI_CFG_MODE_MASK 0x03u
#define SPI_CFG_MODE0 0x00u
#define SPI_CFG_MODE1 0x01u
#define SPI_CFG_MODE2 0x02u
#define SPI_CFG_MODE3 0x03u
#define SPI_CFG_CS_MASK 0x1Cu
#define SPI_CFG_CS_DBUS3 0x00u
#define SPI_CFG_CS_DBUS4 0x04u
#define SPI_CFG_CS_DBUS5 0x08u
#define SPI_CFG_CS_DBUS6 0x0Cu
#define SPI_CFG_CS_DBUS7 0x10u
#define SPI_CFG_CS_ACTIVELOW 0x20u

/* TransferOptions bits. */
#define SPI_XFER_SIZE_IN_BITS 0x01u
#define SPI_XFER_CS_ENABLE 0x02u
#define SPI_XFER_CS_DISABLE 0x04u

/* Largest byte count one data command can carry (16-bit length n - 1). */
#define SPI_MAX_BYTES_PER_COMMAND 65536u
/* Sleep before every chip-select release, in microseconds. */
#define SPI_CS_RELEASE_SLEEP_US 2000u

/*
 * Configuration of one SPI channel. pins: bits 0-7 initial direction,
 * 8-15 initial value, 16-23 final direction, 24-31 final value of
 * DBUS0-DBUS7. currentPins: the low-byte state last written, bits 0-7
 * direction, 8-15 value.
 */
typedef struct ChannelConfig {
    uint32_t clockRate;
    uint8_t latencyTimer;
    uint32_t configOptions;
    uint32_t pins;
    uint16_t currentPins;
} ChannelConfig;

/* One entry of the channel-configuration list. */
typedef struct ChannelNode {
    DeviceHandle handle;
    ChannelConfig config;
    struct ChannelNode *next;
} ChannelNode;

/* Head of the process-wide channel-configuration list. */
extern ChannelNode *ListHead;

/* Channel management. */
VELKORIN_API FT_STATUS SPI_GetNumChannels(uint32_t *count);
VELKORIN_API FT_STATUS SPI_GetChannelInfo(uint32_t index, DeviceInfoNode *info);
VELKORIN_API FT_STATUS SPI_OpenChannel(uint32_t index, DeviceHandle *handle);
VELKORIN_API FT_STATUS SPI_InitChannel(DeviceHandle handle, ChannelConfig *config);
VELKORIN_API FT_STATUS SPI_CloseChannel(DeviceHandle handle);
VELKORIN_API FT_STATUS SPI_ChangeCS(DeviceHandle handle, uint32_t configOptions);

/* The channel-configuration list. */
VELKORIN_API FT_STATUS SPI_AddChannelConfig(DeviceHandle handle);
VELKORIN_API FT_STATUS SPI_DelChannelConfig(DeviceHandle handle);
VELKORIN_API FT_STATUS SPI_SaveChannelConfig(DeviceHandle handle, ChannelConfig *config);
VELKORIN_API FT_STATUS SPI_GetChannelConfig(DeviceHandle handle, ChannelConfig **config);
VELKORIN_API FT_STATUS SPI_DisplayList(void);

/* Transfers, chip select and busy poll. */
VELKORIN_API FT_STATUS SPI_Read(DeviceHandle handle, uint8_t *buffer, uint32_t size, uint32_t *transferred,
                                uint32_t options);
VELKORIN_API FT_STATUS SPI_Write(DeviceHandle handle, const uint8_t *buffer, uint32_t size, uint32_t *transferred,
                                 uint32_t options);
VELKORIN_API FT_STATUS SPI_ReadWrite(DeviceHandle handle, uint8_t *inBuffer, const uint8_t *outBuffer,
                                     uint32_t size, uint32_t *transferred, uint32_t options);
VELKORIN_API FT_STATUS SPI_ToggleCS(DeviceHandle handle, bool state);
VELKORIN_API FT_STATUS SPI_IsBusy(DeviceHandle handle, bool *busy);
VELKORIN_API FT_STATUS SPI_Write8bits(DeviceHandle handle, uint8_t data, uint8_t bits);
VELKORIN_API FT_STATUS SPI_Read8bits(DeviceHandle handle, uint8_t *data, uint8_t bits);

#ifdef __cplusplus
}
#endif

#endif /* VELKORIN_SPI_MASTER_H */

/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * d2xx.h --
 *
 *	Declarations of the USB bridge driver library (libftd2xx.so) as this
 *	project uses it: status codes, the device-list record and the sixteen
 *	driver functions. The device layer binds the functions at run time by
 *	name; the stand-in driver in sim/ implements them. C-compatible.
 */
#ifndef VELKORIN_D2XX_H
#define VELKORIN_D2XX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status of every driver and library operation; 0 is success. */
typedef uint32_t FT_STATUS;

enum {
    FT_OK = 0,
    FT_INVALID_HANDLE = 1,
    FT_DEVICE_NOT_FOUND = 2,
    FT_DEVICE_NOT_OPENED = 3,
    FT_IO_ERROR = 4,
    FT_INSUFFICIENT_RESOURCES = 5,
    FT_INVALID_PARAMETER = 6,
    FT_INVALID_BAUD_RATE = 7,
    FT_DEVICE_NOT_OPENED_FOR_ERASE = 8,
    FT_DEVICE_NOT_OPENED_FOR_WRITE = 9,
    FT_FAILED_TO_WRITE_DEVICE = 10,
    FT_EEPROM_READ_FAILED = 11,
    FT_EEPROM_WRITE_FAILED = 12,
    FT_EEPROM_ERASE_FAILED = 13,
    FT_EEPROM_NOT_PRESENT = 14,
    FT_EEPROM_NOT_PROGRAMMED = 15,
    FT_INVALID_ARGS = 16,
    FT_NOT_SUPPORTED = 17,
    FT_OTHER_ERROR = 18
};

/* Opaque handle of an opened channel, made by FT_Open. */
typedef void *DeviceHandle;

/* Device-list flag bits. */
#define FT_FLAGS_OPENED 0x1u
#define FT_FLAGS_HISPEED 0x2u

/*
 * One entry of the driver's device list, exactly as FT_GetDeviceInfoList
 * writes it: 100 bytes on i386, 104 on x86-64 (8-byte handle, aligned).
 */
typedef struct DeviceInfoNode {
    uint32_t flags;            /* bit 0 opened, bit 1 hi-speed */
    uint32_t deviceType;       /* device type code */
    uint32_t vendorProductId;  /* vendor id << 16 | product id */
    uint32_t locationId;       /* low nibble: interface number from 1 */
    char serialNumber[16];     /* NUL-terminated */
    char description[64];      /* NUL-terminated */
    DeviceHandle driverHandle; /* driver's handle; never read */
} DeviceInfoNode;

#ifdef __cplusplus
#define VELKORIN_STATIC_ASSERT static_assert
#else
#define VELKORIN_STATIC_ASSERT _Static_assert
#endif
VELKORIN_STATIC_ASSERT(sizeof(uint32_t) * 4 + 16 + 64 == 96, "fixed part of DeviceInfoNode");
#if defined(__i386__)
VELKORIN_STATIC_ASSERT(sizeof(DeviceInfoNode) == 100, "DeviceInfoNode is 100 bytes on i386");
#elif defined(__x86_64__)
VELKORIN_STATIC_ASSERT(sizeof(DeviceInfoNode) == 104, "DeviceInfoNode is 104 bytes on x86-64");
#endif

/* The sixteen driver functions, in the order of the binding table. */
typedef FT_STATUS (*FT_GetLibraryVersion_t)(uint32_t *version);
typedef FT_STATUS (*FT_CreateDeviceInfoList_t)(uint32_t *count);
typedef FT_STATUS (*FT_GetDeviceInfoList_t)(DeviceInfoNode *list, uint32_t *count);
typedef FT_STATUS (*FT_Open_t)(int position, DeviceHandle *handle);
typedef FT_STATUS (*FT_Close_t)(DeviceHandle handle);
typedef FT_STATUS (*FT_ResetDevice_t)(DeviceHandle handle);
typedef FT_STATUS (*FT_Purge_t)(DeviceHandle handle, uint32_t mask);
typedef FT_STATUS (*FT_SetUSBParameters_t)(DeviceHandle handle, uint32_t inSize, uint32_t outSize);
typedef FT_STATUS (*FT_SetChars_t)(DeviceHandle handle, uint8_t eventChar, uint8_t eventEnable, uint8_t errorChar,
                                   uint8_t errorEnable);
typedef FT_STATUS (*FT_SetTimeouts_t)(DeviceHandle handle, uint32_t readMs, uint32_t writeMs);
typedef FT_STATUS (*FT_SetLatencyTimer_t)(DeviceHandle handle, uint8_t latency);
typedef FT_STATUS (*FT_SetBitMode_t)(DeviceHandle handle, uint8_t mask, uint8_t mode);
typedef FT_STATUS (*FT_GetQueueStatus_t)(DeviceHandle handle, uint32_t *count);
typedef FT_STATUS (*FT_Read_t)(DeviceHandle handle, void *buffer, uint32_t length, uint32_t *count);
typedef FT_STATUS (*FT_Write_t)(DeviceHandle handle, const void *buffer, uint32_t length, uint32_t *count);
typedef FT_STATUS (*FT_GetDeviceInfo_t)(DeviceHandle handle, uint32_t *deviceType, uint32_t *id,
                                        char *serialNumber, char *description, void *reserved);

/*
 * Driver-side declarations, seen only by code that implements the driver
 * (the stand-in in sim/). The package never calls these names directly: it
 * goes through the table that the loader fills.
 */
#ifdef D2XX_DRIVER_SIDE
FT_STATUS FT_GetLibraryVersion(uint32_t *version);
FT_STATUS FT_CreateDeviceInfoList(uint32_t *count);
FT_STATUS FT_GetDeviceInfoList(DeviceInfoNode *list, uint32_t *count);
FT_STATUS FT_Open(int position, DeviceHandle *handle);
FT_STATUS FT_Close(DeviceHandle handle);
FT_STATUS FT_ResetDevice(DeviceHandle handle);
FT_STATUS FT_Purge(DeviceHandle handle, uint32_t mask);
FT_STATUS FT_SetUSBParameters(DeviceHandle handle, uint32_t inSize, uint32_t outSize);
FT_STATUS FT_SetChars(DeviceHandle handle, uint8_t eventChar, uint8_t eventEnable, uint8_t errorChar,
                      uint8_t errorEnable);
FT_STATUS FT_SetTimeouts(DeviceHandle handle, uint32_t readMs, uint32_t writeMs);
FT_STATUS FT_SetLatencyTimer(DeviceHandle handle, uint8_t latency);
FT_STATUS FT_SetBitMode(DeviceHandle handle, uint8_t mask, uint8_t mode);
FT_STATUS FT_GetQueueStatus(DeviceHandle handle, uint32_t *count);
FT_STATUS FT_Read(DeviceHandle handle, void *buffer, uint32_t length, uint32_t *count);
FT_STATUS FT_Write(DeviceHandle handle, const void *buffer, uint32_t length, uint32_t *count);
FT_STATUS FT_GetDeviceInfo(DeviceHandle handle, uint32_t *deviceType, uint32_t *id, char *serialNumber,
                           char *description, void *reserved);
#endif /* D2XX_DRIVER_SIDE */

#ifdef __cplusplus
}
#endif

#endif /* VELKORIN_D2XX_H */

/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * d2xx_calls.h --
 *
 *	Typed calls through the driver function table. A slot the driver did
 *	not provide (or a driver that could not be loaded) answers
 *	FT_NOT_SUPPORTED instead of jumping to address 0. Every
 *	FT_NOT_SUPPORTED is noted with its source (the missing slot, or the
 *	driver's own answer), so that the error can name a missing function.
 */
#ifndef VELKORIN_D2XX_CALLS_H
#define VELKORIN_D2XX_CALLS_H

#include "infra.h"

/* The slot's function; an atomic load, since another thread may be binding
 * the table again (Infra_Lock). */
#define D2XX_SLOT(slot, type) ((type)__atomic_load_n(&varFunctionPtrLst[(slot)], __ATOMIC_ACQUIRE))

/*
 * D2xx_Missing --
 *	Takes the slot the driver lacks; notes it and returns FT_NOT_SUPPORTED.
 */
static inline FT_STATUS D2xx_Missing(int slot)
{
    Infra_NoteNotSupported(slot);
    return (FT_STATUS)FT_NOT_SUPPORTED;
}

/*
 * D2xx_Answered --
 *	Takes the driver's status; notes an FT_NOT_SUPPORTED as the driver's
 *	own and returns the status.
 */
static inline FT_STATUS D2xx_Answered(FT_STATUS status)
{
    if (status == FT_NOT_SUPPORTED) {
        Infra_NoteNotSupported(D2XX_SLOT_COUNT);
    }
    return status;
}

static inline FT_STATUS D2xx_GetLibraryVersion(uint32_t *version)
{
    FT_GetLibraryVersion_t fn = D2XX_SLOT(D2XX_GetLibraryVersion, FT_GetLibraryVersion_t);
    return fn ? D2xx_Answered(fn(version)) : D2xx_Missing(D2XX_GetLibraryVersion);
}

static inline FT_STATUS D2xx_CreateDeviceInfoList(uint32_t *count)
{
    FT_CreateDeviceInfoList_t fn = D2XX_SLOT(D2XX_CreateDeviceInfoList, FT_CreateDeviceInfoList_t);
    return fn ? D2xx_Answered(fn(count)) : D2xx_Missing(D2XX_CreateDeviceInfoList);
}

static inline FT_STATUS D2xx_GetDeviceInfoList(DeviceInfoNode *list, uint32_t *count)
{
    FT_GetDeviceInfoList_t fn = D2XX_SLOT(D2XX_GetDeviceInfoList, FT_GetDeviceInfoList_t);
    return fn ? D2xx_Answered(fn(list, count)) : D2xx_Missing(D2XX_GetDeviceInfoList);
}

static inline FT_STATUS D2xx_Open(int position, DeviceHandle *handle)
{
    FT_Open_t fn = D2XX_SLOT(D2XX_Open, FT_Open_t);
    return fn ? D2xx_Answered(fn(position, handle)) : D2xx_Missing(D2XX_Open);
}

static inline FT_STATUS D2xx_Close(DeviceHandle handle)
{
    FT_Close_t fn = D2XX_SLOT(D2XX_Close, FT_Close_t);
    return fn ? D2xx_Answered(fn(handle)) : D2xx_Missing(D2XX_Close);
}

static inline FT_STATUS D2xx_ResetDevice(DeviceHandle handle)
{
    FT_ResetDevice_t fn = D2XX_SLOT(D2XX_ResetDevice, FT_ResetDevice_t);
    return fn ? D2xx_Answered(fn(handle)) : D2xx_Missing(D2XX_ResetDevice);
}

static inline FT_STATUS D2xx_Purge(DeviceHandle handle, uint32_t mask)
{
    FT_Purge_t fn = D2XX_SLOT(D2XX_Purge, FT_Purge_t);
    return fn ? D2xx_Answered(fn(handle, mask)) : D2xx_Missing(D2XX_Purge);
}

static inline FT_STATUS D2xx_SetUSBParameters(DeviceHandle handle, uint32_t inSize, uint32_t outSize)
{
    FT_SetUSBParameters_t fn = D2XX_SLOT(D2XX_SetUSBParameters, FT_SetUSBParameters_t);
    return fn ? D2xx_Answered(fn(handle, inSize, outSize)) : D2xx_Missing(D2XX_SetUSBParameters);
}

static inline FT_STATUS D2xx_SetChars(DeviceHandle handle, uint8_t eventChar, uint8_t eventEnable,
                                      uint8_t errorChar, uint8_t errorEnable)
{
    FT_SetChars_t fn = D2XX_SLOT(D2XX_SetChars, FT_SetChars_t);
    return fn ? D2xx_Answered(fn(handle, eventChar, eventEnable, errorChar, errorEnable))
              : D2xx_Missing(D2XX_SetChars);
}

static inline FT_STATUS D2xx_SetTimeouts(DeviceHandle handle, uint32_t readMs, uint32_t writeMs)
{
    FT_SetTimeouts_t fn = D2XX_SLOT(D2XX_SetTimeouts, FT_SetTimeouts_t);
    return fn ? D2xx_Answered(fn(handle, readMs, writeMs)) : D2xx_Missing(D2XX_SetTimeouts);
}

static inline FT_STATUS D2xx_SetLatencyTimer(DeviceHandle handle, uint8_t latency)
{
    FT_SetLatencyTimer_t fn = D2XX_SLOT(D2XX_SetLatencyTimer, FT_SetLatencyTimer_t);
    return fn ? D2xx_Answered(fn(handle, latency)) : D2xx_Missing(D2XX_SetLatencyTimer);
}

static inline FT_STATUS D2xx_SetBitMode(DeviceHandle handle, uint8_t mask, uint8_t mode)
{
    FT_SetBitMode_t fn = D2XX_SLOT(D2XX_SetBitMode, FT_SetBitMode_t);
    return fn ? D2xx_Answered(fn(handle, mask, mode)) : D2xx_Missing(D2XX_SetBitMode);
}

static inline FT_STATUS D2xx_GetQueueStatus(DeviceHandle handle, uint32_t *count)
{
    FT_GetQueueStatus_t fn = D2XX_SLOT(D2XX_GetQueueStatus, FT_GetQueueStatus_t);
    return fn ? D2xx_Answered(fn(handle, count)) : D2xx_Missing(D2XX_GetQueueStatus);
}

static inline FT_STATUS D2xx_Read(DeviceHandle handle, void *buffer, uint32_t length, uint32_t *count)
{
    FT_Read_t fn = D2XX_SLOT(D2XX_Read, FT_Read_t);
    return fn ? D2xx_Answered(fn(handle, buffer, length, count)) : D2xx_Missing(D2XX_Read);
}

static inline FT_STATUS D2xx_Write(DeviceHandle handle, const void *buffer, uint32_t length, uint32_t *count)
{
    FT_Write_t fn = D2XX_SLOT(D2XX_Write, FT_Write_t);
    return fn ? D2xx_Answered(fn(handle, buffer, length, count)) : D2xx_Missing(D2XX_Write);
}

/* FT_Purge mask of both buffers. */
#define D2XX_PURGE_RX_TX 3u

/*
 * D2xx_WriteAll --
 *	FT_Write that must take every byte: a driver whose write times out
 *	reports FT_OK with fewer bytes written, and a command cut short would
 *	leave the engine out of step, taking the next command's bytes as the
 *	rest of this one. When the write fails or falls short both buffers
 *	are purged: the transmit buffer, which drops what the engine holds of
 *	an unfinished command, so that the next write starts at a command
 *	boundary, and the receive buffer, which drops the answers of the part
 *	that got through (the call fails, so nobody reads them, and the next
 *	call would take them for its own). Sets
 *	*count to what the driver took (0 when it says nothing) and returns
 *	the driver's failing status, or FT_IO_ERROR for a short count, else
 *	FT_OK; the purge's own status is not looked at.
 */
static inline FT_STATUS D2xx_WriteAll(DeviceHandle handle, const void *buffer, uint32_t length, uint32_t *count)
{
    *count = 0;
    FT_STATUS status = D2xx_Write(handle, buffer, length, count);
    if (status == FT_OK && *count != length) {
        status = FT_IO_ERROR;
    }
    if (status != FT_OK) {
        D2xx_Purge(handle, D2XX_PURGE_RX_TX);
        Infra_DbgPrintStatus(status);
    }
    return status;
}

static inline FT_STATUS D2xx_GetDeviceInfo(DeviceHandle handle, uint32_t *deviceType, uint32_t *id,
                                           char *serialNumber, char *description, void *reserved)
{
    FT_GetDeviceInfo_t fn = D2XX_SLOT(D2XX_GetDeviceInfo, FT_GetDeviceInfo_t);
    return fn ? D2xx_Answered(fn(handle, deviceType, id, serialNumber, description, reserved))
              : D2xx_Missing(D2XX_GetDeviceInfo);
}

#endif /* VELKORIN_D2XX_CALLS_H */

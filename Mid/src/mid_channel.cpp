/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * mid_channel.cpp --
 *
 *	Channel discovery, open, close and raw I/O. The driver lists every USB
 *	interface it sees; the entries that have an MPSSE are the channels,
 *	numbered from 1 in list order (ordinals). Every discovery call reads a
 *	fresh snapshot of the driver's list and releases it before returning.
 */
#include <stdlib.h>
#include <string.h>

#include "d2xx_calls.h"
#include "mid.h"

/* Size of the text buffers FT_GetDeviceInfo fills and the layer discards. */
#define MID_DEVICE_TEXT_SIZE 300
/* FT_Purge mask of the receive buffer alone. */
#define MID_PURGE_RX 1u

/* A snapshot of the driver's device list. */
struct DeviceList {
    DeviceInfoNode *entries; /* heap array; null when the list is empty */
    uint32_t count;          /* entries filled by the driver */
};

/*
 * Mid_CheckMPSSEAvailable --
 *	Takes one device-list entry; returns true when it is an MPSSE channel,
 *	judged by its device type and the interface number in the low four
 *	bits of its location id.
 */
extern "C" VELKORIN_API bool Mid_CheckMPSSEAvailable(DeviceInfoNode entry)
{
    uint32_t interfaceNumber = entry.locationId & 0xFu;

    switch (entry.deviceType) {
    case 4: return interfaceNumber == 1;
    case 6:
    case 7: return interfaceNumber == 1 || interfaceNumber == 2;
    case 8: return true;
    default: return false;
    }
}

/*
 * ReleaseDeviceList --
 *	Takes a snapshot; frees its array and empties it.
 */
static void ReleaseDeviceList(DeviceList *list)
{
    free(list->entries);
    list->entries = nullptr;
    list->count = 0;
}

/*
 * TakeDeviceList --
 *	Takes the number of entries the caller needs at least, whether list
 *	call failures go to Infra_DbgPrintStatus, and the snapshot to fill.
 *	Builds the driver's list, refuses a list shorter than minEntries with
 *	FT_INVALID_HANDLE, allocates the array (FT_INSUFFICIENT_RESOURCES when
 *	that fails) and reads the entries. On success the caller owns the
 *	array; on failure nothing is left allocated. An empty list succeeds
 *	with no array.
 */
static FT_STATUS TakeDeviceList(uint32_t minEntries, bool reportFailures, DeviceList *list)
{
    uint32_t listed = 0;

    list->entries = nullptr;
    list->count = 0;
    FT_STATUS status = D2xx_CreateDeviceInfoList(&listed);
    if (status != FT_OK) {
        if (reportFailures) {
            Infra_DbgPrintStatus(status);
        }
        return status;
    }
    if (minEntries > listed) {
        return FT_INVALID_HANDLE;
    }
    if (listed == 0) {
        return FT_OK;
    }
    /* calloc also guards the size multiplication against overflow. */
    list->entries = static_cast<DeviceInfoNode *>(calloc(listed, sizeof(DeviceInfoNode)));
    if (list->entries == nullptr) {
        return FT_INSUFFICIENT_RESOURCES;
    }
    uint32_t filled = listed;
    status = D2xx_GetDeviceInfoList(list->entries, &filled);
    if (status != FT_OK) {
        ReleaseDeviceList(list);
        if (reportFailures) {
            Infra_DbgPrintStatus(status);
        }
        return status;
    }
    /* The driver may update the count; never walk past the array. */
    list->count = filled < listed ? filled : listed;
    return FT_OK;
}

/*
 * FindChannel --
 *	Takes a snapshot and an ordinal; returns true and the entry's list
 *	position when the ordinal-th MPSSE channel (from 1) is in the list.
 *	Ordinal 0 never matches.
 */
static bool FindChannel(const DeviceList *list, uint32_t ordinal, uint32_t *position)
{
    uint32_t channels = 0;

    for (uint32_t i = 0; i < list->count; i++) {
        if (Mid_CheckMPSSEAvailable(list->entries[i])) {
            channels++;
            if (channels == ordinal) {
                *position = i;
                return true;
            }
        }
    }
    return false;
}

/*
 * CountChannels --
 *	Takes a snapshot; returns the number of its MPSSE channels.
 */
static uint32_t CountChannels(const DeviceList *list)
{
    uint32_t channels = 0;

    for (uint32_t i = 0; i < list->count; i++) {
        if (Mid_CheckMPSSEAvailable(list->entries[i])) {
            channels++;
        }
    }
    return channels;
}

/*
 * FT_GetNumChannels --
 *	Takes the protocol (not looked at) and the count out; sets the count
 *	to the number of MPSSE channels in the driver's list. The count is
 *	meaningful only with FT_OK.
 */
extern "C" VELKORIN_API FT_STATUS FT_GetNumChannels(ChannelProtocol protocol, uint32_t *count)
{
    DeviceList list;

    (void)protocol;
    if (count == nullptr) {
        return FT_INVALID_PARAMETER;
    }
    *count = 0;
    FT_STATUS status = TakeDeviceList(0, false, &list);
    if (status == FT_OK) {
        *count = CountChannels(&list);
    }
    ReleaseDeviceList(&list);
    return status;
}

/*
 * FT_GetChannelInfo --
 *	Takes the protocol (not looked at), an ordinal from 1 and the record
 *	out; copies that channel's list entry into the record. An ordinal of 0
 *	or beyond the last channel gives FT_INVALID_HANDLE and leaves the
 *	record untouched.
 */
extern "C" VELKORIN_API FT_STATUS FT_GetChannelInfo(ChannelProtocol protocol, uint32_t ordinal,
                                                    DeviceInfoNode *info)
{
    DeviceList list;
    uint32_t position = 0;

    (void)protocol;
    if (info == nullptr) {
        return FT_INVALID_PARAMETER;
    }
    FT_STATUS status = TakeDeviceList(ordinal, true, &list);
    if (status != FT_OK) {
        return status;
    }
    if (FindChannel(&list, ordinal, &position)) {
        memcpy(info, &list.entries[position], sizeof *info);
    } else {
        status = FT_INVALID_HANDLE;
    }
    ReleaseDeviceList(&list);
    return status;
}

/*
 * FT_OpenChannel --
 *	Takes the protocol (not looked at), an ordinal from 1 and the handle
 *	out; opens that channel's list position with FT_Open, which writes the
 *	handle. The result is FT_Open's status, or FT_INVALID_HANDLE when the
 *	ordinal names no channel.
 */
extern "C" VELKORIN_API FT_STATUS FT_OpenChannel(ChannelProtocol protocol, uint32_t ordinal, DeviceHandle *handle)
{
    DeviceList list;
    uint32_t position = 0;

    (void)protocol;
    if (handle == nullptr) {
        return FT_INVALID_PARAMETER;
    }
    FT_STATUS status = TakeDeviceList(ordinal, true, &list);
    if (status != FT_OK) {
        return status;
    }
    if (FindChannel(&list, ordinal, &position)) {
        status = D2xx_Open(static_cast<int>(position), handle);
    } else {
        status = FT_INVALID_HANDLE;
    }
    ReleaseDeviceList(&list);
    return status;
}

/*
 * FT_CloseChannel --
 *	Takes the protocol (not looked at) and a handle; closes it with
 *	FT_Close and returns its status.
 */
extern "C" VELKORIN_API FT_STATUS FT_CloseChannel(ChannelProtocol protocol, DeviceHandle handle)
{
    (void)protocol;
    return D2xx_Close(handle);
}

/*
 * Mid_ReadAnswer --
 *	Takes a handle, a length, the buffer and the count out; reads up to
 *	length bytes with FT_Read. When the read fails, or succeeds but
 *	delivers fewer bytes than asked (the read time-out ran out), the answer
 *	or its rest may still be queued or still come and would be taken for
 *	the answer to the next command, so the receive buffer is purged.
 *	Returns the read's failing status, else the purge's failing status,
 *	else FT_OK; the count is the driver's (0 when it says nothing).
 */
FT_STATUS Mid_ReadAnswer(DeviceHandle handle, uint32_t length, uint8_t *buffer, uint32_t *count)
{
    *count = 0;
    FT_STATUS status = D2xx_Read(handle, buffer, length, count);
    if (status != FT_OK) {
        D2xx_Purge(handle, MID_PURGE_RX);
    } else if (*count < length) {
        status = D2xx_Purge(handle, MID_PURGE_RX);
    }
    if (status != FT_OK) {
        Infra_DbgPrintStatus(status);
    }
    return status;
}

/*
 * FT_Channel_Read --
 *	Takes the protocol (not looked at), a handle, a length, the buffer and
 *	the count out; reads up to length bytes with Mid_ReadAnswer. The count
 *	is the driver's: a short count is the caller's to judge, and the
 *	receive buffer is empty after it.
 */
extern "C" VELKORIN_API FT_STATUS FT_Channel_Read(ChannelProtocol protocol, DeviceHandle handle, uint32_t length,
                                                  uint8_t *buffer, uint32_t *count)
{
    (void)protocol;
    if (count == nullptr || (buffer == nullptr && length > 0)) {
        return FT_INVALID_PARAMETER;
    }
    return Mid_ReadAnswer(handle, length, buffer, count);
}

/*
 * FT_Channel_Write --
 *	Takes the protocol (not looked at), a handle, a length, the bytes and
 *	the count out; sends them with FT_Write. The count is the driver's; the
 *	status is the driver's, or FT_IO_ERROR when it took fewer bytes than
 *	given.
 */
extern "C" VELKORIN_API FT_STATUS FT_Channel_Write(ChannelProtocol protocol, DeviceHandle handle, uint32_t length,
                                                   const uint8_t *buffer, uint32_t *count)
{
    (void)protocol;
    if (count == nullptr || (buffer == nullptr && length > 0)) {
        return FT_INVALID_PARAMETER;
    }
    return D2xx_WriteAll(handle, buffer, length, count);
}

/*
 * Mid_GetFtDeviceType --
 *	Takes a handle and the device type out; asks FT_GetDeviceInfo, whose
 *	id and text answers are discarded, and returns its status.
 */
extern "C" VELKORIN_API FT_STATUS Mid_GetFtDeviceType(DeviceHandle handle, uint32_t *deviceType)
{
    uint32_t id = 0;
    char serialNumber[MID_DEVICE_TEXT_SIZE];
    char description[MID_DEVICE_TEXT_SIZE];

    if (deviceType == nullptr) {
        return FT_INVALID_PARAMETER;
    }
    return D2xx_GetDeviceInfo(handle, deviceType, &id, serialNumber, description, nullptr);
}

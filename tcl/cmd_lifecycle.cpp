/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * cmd_lifecycle.cpp --
 *
 *	Enumeration and channel lifecycle commands: getNumChannels,
 *	getChannelInfo, openChannel, initChannel and closeChannel.
 */
#include <stdio.h>
#include <string.h>

#include "tcl_layer.h"

namespace {

/*
 * ParseChannelIndex --
 *	Takes the interpreter and the words of getChannelInfo or openChannel
 *	(argument count already checked); stores the channel index, 0 when it
 *	is omitted, and returns TCL_OK, or TCL_ERROR with Tcl's integer
 *	message. The index goes to the library unchanged, negative or not.
 */
int ParseChannelIndex(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], uint32_t *indexPtr)
{
    int index = 0;
    if (objc == 2 && Tcl_GetIntFromObj(interp, objv[1], &index) != TCL_OK) {
        return TCL_ERROR;
    }
    *indexPtr = static_cast<uint32_t>(index);
    return TCL_OK;
}

/* Length of a text field that should end with a zero byte, bounded by the
 * field's size so that an unterminated field cannot be overrun. */
template <size_t N>
int FieldLength(const char (&field)[N])
{
    return static_cast<int>(strnlen(field, N));
}

/*
 * DeviceInfoToDict --
 *	Takes the interpreter and a filled DeviceInfoNode; stores a new
 *	dictionary of its eight reported fields, in their fixed order, in
 *	*dictPtr. Returns TCL_OK, or TCL_ERROR with Tcl's message, having
 *	released the dictionary made so far.
 */
int DeviceInfoToDict(Tcl_Interp *interp, const DeviceInfoNode &node, Tcl_Obj **dictPtr)
{
    Tcl_Obj *dict = Tcl_NewDictObj();
    if (PutDictEntry(interp, dict, "opened", Tcl_NewIntObj((node.flags & FT_FLAGS_OPENED) ? 1 : 0)) != TCL_OK ||
        PutDictEntry(interp, dict, "hispeed", Tcl_NewIntObj((node.flags & FT_FLAGS_HISPEED) ? 1 : 0)) != TCL_OK ||
        PutDictEntry(interp, dict, "type", Tcl_NewIntObj(static_cast<int>(node.deviceType))) != TCL_OK ||
        PutDictEntry(interp, dict, "idvendor", Tcl_NewLongObj((node.vendorProductId >> 16) & 0xFFFF)) != TCL_OK ||
        PutDictEntry(interp, dict, "idproduct", Tcl_NewLongObj(node.vendorProductId & 0xFFFF)) != TCL_OK ||
        PutDictEntry(interp, dict, "locid", Tcl_NewIntObj(static_cast<int>(node.locationId))) != TCL_OK ||
        PutDictEntry(interp, dict, "serialnumber",
                     Tcl_NewStringObj(node.serialNumber, FieldLength(node.serialNumber))) != TCL_OK ||
        PutDictEntry(interp, dict, "description",
                     Tcl_NewStringObj(node.description, FieldLength(node.description))) != TCL_OK) {
        Tcl_DecrRefCount(dict);
        return TCL_ERROR;
    }
    *dictPtr = dict;
    return TCL_OK;
}

/*
 * MakeChannelRecord --
 *	Takes an opened device handle; returns a new record holding it with
 *	the configuration and transfer options every new handle starts from,
 *	owned by the calling thread.
 */
ChannelRecord *MakeChannelRecord(DeviceHandle handle)
{
    ChannelRecord *record = reinterpret_cast<ChannelRecord *>(Tcl_Alloc(sizeof(ChannelRecord)));
    memset(record, 0, sizeof(ChannelRecord));
    record->handle = handle;
    record->initialized = false;
    record->config.clockRate = VELKORIN_DEFAULT_CLOCKRATE;
    record->config.latencyTimer = VELKORIN_DEFAULT_LATENCY;
    record->config.configOptions = VELKORIN_DEFAULT_CONFIG_OPTIONS;
    record->config.pins = VELKORIN_DEFAULT_PINS;
    record->xferOptions = VELKORIN_DEFAULT_XFER_OPTIONS;
    record->owner = Tcl_GetCurrentThread();
    return record;
}

/*
 * AddHandle --
 *	Takes the state and an opened device handle; gives the handle the next
 *	name "velkorin<n>", enters a new record for it in the handle table and
 *	returns the name as a new object. A name still in use (only possible
 *	after the 32-bit counter wrapped) ends the process.
 */
Tcl_Obj *AddHandle(InterpState *state, DeviceHandle handle)
{
    uint32_t number = state->nextHandleNumber++;
    char name[32];
    snprintf(name, sizeof name, "velkorin%u", static_cast<unsigned>(number));
    int isNew;
    Tcl_HashEntry *entry = Tcl_CreateHashEntry(&state->handleTable, name, &isNew);
    if (!isNew) {
        Tcl_Panic("failed to create velkorin channel handle entry, \"%s\"\n", name);
    }
    Tcl_SetHashValue(entry, MakeChannelRecord(handle));
    return Tcl_NewStringObj(name, -1);
}

/*
 * RemoveHandle --
 *	Takes the state and a handle name; frees the name's record and removes
 *	its entry, when there is one.
 */
void RemoveHandle(InterpState *state, const char *name)
{
    Tcl_HashEntry *entry = Tcl_FindHashEntry(&state->handleTable, name);
    if (entry != NULL) {
        FreeChannelRecord(static_cast<ChannelRecord *>(Tcl_GetHashValue(entry)));
        Tcl_DeleteHashEntry(entry);
    }
}

} /* namespace */

/*
 * GetNumChannelsObjCmd --
 *	getNumChannels: takes no argument; returns the number of MPSSE channels
 *	the library counts. Changes nothing.
 */
int GetNumChannelsObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    (void)clientData;
    if (CheckCommandArgs(interp, CMD_GET_NUM_CHANNELS, objc, objv) != TCL_OK) {
        return TCL_ERROR;
    }
    uint32_t count = 0;
    if (CheckFtStatus(interp, SPI_GetNumChannels(&count)) != TCL_OK) {
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, Tcl_NewLongObj(static_cast<long>(count)));
    return TCL_OK;
}

/*
 * GetChannelInfoObjCmd --
 *	getChannelInfo ?channel?: takes a channel index (default 0); returns
 *	the dictionary describing that channel. Changes nothing.
 */
int GetChannelInfoObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    (void)clientData;
    uint32_t index;
    if (CheckCommandArgs(interp, CMD_GET_CHANNEL_INFO, objc, objv) != TCL_OK ||
        ParseChannelIndex(interp, objc, objv, &index) != TCL_OK) {
        return TCL_ERROR;
    }
    DeviceInfoNode node;
    memset(&node, 0, sizeof node);
    Tcl_Obj *dict;
    if (CheckFtStatus(interp, SPI_GetChannelInfo(index, &node)) != TCL_OK ||
        DeviceInfoToDict(interp, node, &dict) != TCL_OK) {
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, dict);
    return TCL_OK;
}

/*
 * OpenChannelObjCmd --
 *	openChannel ?channel?: takes a channel index (default 0); opens the
 *	channel and returns its new handle name. Adds a record to the handle
 *	table and advances the handle counter, only when the open succeeded.
 */
int OpenChannelObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    InterpState *state = static_cast<InterpState *>(clientData);
    uint32_t index;
    if (CheckCommandArgs(interp, CMD_OPEN_CHANNEL, objc, objv) != TCL_OK ||
        ParseChannelIndex(interp, objc, objv, &index) != TCL_OK) {
        return TCL_ERROR;
    }
    DeviceHandle handle = NULL;
    if (CheckFtStatus(interp, SPI_OpenChannel(index, &handle)) != TCL_OK) {
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, AddHandle(state, handle));
    return TCL_OK;
}

/*
 * InitChannelObjCmd --
 *	initChannel channelHandle: brings the channel up with the record's
 *	configuration, which the library adjusts in place; marks the record
 *	initialised on success. Returns an empty result.
 */
int InitChannelObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    ChannelRecord *record;
    if (BeginChannelCommand(clientData, interp, CMD_INIT_CHANNEL, objc, objv, &record) != TCL_OK ||
        CheckFtStatus(interp, SPI_InitChannel(record->handle, &record->config)) != TCL_OK) {
        return TCL_ERROR;
    }
    record->initialized = true;
    Tcl_ResetResult(interp);
    return TCL_OK;
}

/*
 * CloseChannelObjCmd --
 *	closeChannel channelHandle: closes the channel and, once the library
 *	has closed it, forgets the handle and frees its record. Returns an
 *	empty result. A failed close keeps the handle usable.
 */
int CloseChannelObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    ChannelRecord *record;
    if (BeginChannelCommand(clientData, interp, CMD_CLOSE_CHANNEL, objc, objv, &record) != TCL_OK ||
        CheckFtStatus(interp, SPI_CloseChannel(record->handle)) != TCL_OK) {
        return TCL_ERROR;
    }
    RemoveHandle(static_cast<InterpState *>(clientData), Tcl_GetString(objv[1]));
    Tcl_ResetResult(interp);
    return TCL_OK;
}

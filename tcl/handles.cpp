/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * handles.cpp --
 *
 *	Channel handles and error results: finding the ChannelRecord of a
 *	handle name, the not-initialised error, the FT_STATUS table and its
 *	errors, the shared first steps of every command, and two dictionary
 *	helpers that the command groups share.
 */
#include "infra.h"
#include "tcl_layer.h"

namespace {

/* Message and errorCode word of one FT_STATUS value. */
struct FtStatusRow {
    const char *message;
    const char *name;
};

/* Indexed by the status value; row 0 is never an error. */
const FtStatusRow FtStatusTable[] = {
    {"Ok", "FT_OK"},
    {"invalid handle", "FT_INVALID_HANDLE"},
    {"device not found", "FT_DEVICE_NOT_FOUND"},
    {"device not opened", "FT_DEVICE_NOT_OPENED"},
    {"I/O error", "FT_IO_ERROR"},
    {"insufficient resources", "FT_INSUFFICIENT_RESOURCES"},
    {"invalid parameter", "FT_INVALID_PARAMETER"},
    {"invalid baud rate", "FT_INVALID_BAUD_RATE"},
    {"device not opened for erase", "FT_DEVICE_NOT_OPENED_FOR_ERASE"},
    {"device not opened for writing", "FT_DEVICE_NOT_OPENED_FOR_WRITE"},
    {"failed to write to device", "FT_FAILED_TO_WRITE_DEVICE"},
    {"failed to read from device", "FT_EEPROM_READ_FAILED"},
    {"EEPROM write failed", "FT_EEPROM_WRITE_FAILED"},
    {"EEPROM erase failed", "FT_EEPROM_ERASE_FAILED"},
    {"EEPROM not present", "FT_EEPROM_NOT_PRESENT"},
    {"EEPROM not programmed", "FT_EEPROM_NOT_PROGRAMMED"},
    {"invalid arguments", "FT_INVALID_ARGS"},
    {"not supported", "FT_NOT_SUPPORTED"},
    {"other error", "FT_OTHER_ERROR"},
};

constexpr FT_STATUS FtStatusCount = sizeof(FtStatusTable) / sizeof(FtStatusTable[0]);
static_assert(FtStatusCount == 19, "one row per status 0 to 18");

const char UninitializedMessage[] = "channel must be initialized first";

/*
 * SetWrongThreadError --
 *	Takes the interpreter and a handle name; sets the result and errorCode
 *	of a handle used by a thread other than the one that opened it.
 */
void SetWrongThreadError(Tcl_Interp *interp, const char *name)
{
    Tcl_Obj *message = Tcl_ObjPrintf("channel handle \"%s\" belongs to another thread", name);
    Tcl_SetObjResult(interp, message);
    Tcl_SetErrorCode(interp, "VELKORIN", "WRONGTHREAD", Tcl_GetString(message), NULL);
}

} /* namespace */

/*
 * GetChannelRecordFromObj --
 *	Takes the interpreter, its state and a handle name object; stores the
 *	handle's ChannelRecord in *recordPtr and returns TCL_OK, or returns
 *	TCL_ERROR with "unknown channel handle" in the result when the name
 *	is not an open handle (compared exactly), or with the wrong-thread
 *	error when the calling thread is not the one that opened it: the
 *	library's per-channel state belongs to that thread. Changes nothing
 *	else.
 */
int GetChannelRecordFromObj(Tcl_Interp *interp, InterpState *state, Tcl_Obj *nameObj, ChannelRecord **recordPtr)
{
    const char *name = Tcl_GetString(nameObj);
    Tcl_HashEntry *entry = Tcl_FindHashEntry(&state->handleTable, name);
    if (entry == NULL) {
        Tcl_SetObjResult(interp, Tcl_ObjPrintf("unknown channel handle, \"%s\"", name));
        return TCL_ERROR;
    }
    ChannelRecord *record = static_cast<ChannelRecord *>(Tcl_GetHashValue(entry));
    if (record->owner != Tcl_GetCurrentThread()) {
        SetWrongThreadError(interp, name);
        return TCL_ERROR;
    }
    *recordPtr = record;
    return TCL_OK;
}

/*
 * SetUninitializedError --
 *	Takes the interpreter; sets the result and errorCode of a command
 *	refused because its channel has not been initialised. The caller
 *	returns TCL_ERROR.
 */
void SetUninitializedError(Tcl_Interp *interp)
{
    Tcl_SetObjResult(interp, Tcl_NewStringObj(UninitializedMessage, -1));
    Tcl_SetErrorCode(interp, "VELKORIN", "UNINITIALIZED", UninitializedMessage, NULL);
}

/*
 * CheckFtStatus --
 *	Takes the interpreter and a library status. Status 0: returns TCL_OK
 *	and leaves the result alone. Status 1 to 18: returns TCL_ERROR with
 *	the table's message as result and errorCode VELKORIN <name> <message>.
 *	FT_NOT_SUPPORTED that came from a function the driver lacks names it
 *	after the table's message ("not supported: the driver has no
 *	FT_SetLatencyTimer"); one the driver answered itself stays "not
 *	supported". Any larger status: TCL_ERROR with the unknown-status
 *	message and no errorCode of this layer.
 */
int CheckFtStatus(Tcl_Interp *interp, FT_STATUS status)
{
    if (status == FT_OK) {
        return TCL_OK;
    }
    Tcl_ResetResult(interp);
    if (status >= FtStatusCount) {
        Tcl_AppendPrintfToObj(Tcl_GetObjResult(interp), "unknown FT_STATUS value, \"%d\"",
                              static_cast<int>(status));
        return TCL_ERROR;
    }
    const FtStatusRow &row = FtStatusTable[status];
    Tcl_Obj *message = Tcl_NewStringObj(row.message, -1);
    const char *missing = status == FT_NOT_SUPPORTED ? Infra_MissingFunction() : NULL;
    if (missing != NULL) {
        Tcl_AppendPrintfToObj(message, ": the driver has no %s", missing);
    }
    Tcl_SetObjResult(interp, message);
    Tcl_SetErrorCode(interp, "VELKORIN", row.name, Tcl_GetString(message), NULL);
    return TCL_ERROR;
}

/*
 * FreeChannelRecord --
 *	Takes a record made by openChannel and releases its storage.
 */
void FreeChannelRecord(ChannelRecord *record)
{
    Tcl_Free(reinterpret_cast<char *>(record));
}

/*
 * CheckCommandArgs --
 *	The first step of every command: takes the interpreter, the command's
 *	id and its words; forgets the thread's FT_NOT_SUPPORTED source, so
 *	that a missing driver function met by an earlier command is not named
 *	in this one's error. Returns TCL_OK when the number of argument words
 *	fits the command's table row, else TCL_ERROR with Tcl's
 *	wrong-number-of-arguments message built from the row's usage words.
 */
int CheckCommandArgs(Tcl_Interp *interp, CommandId id, int objc, Tcl_Obj *const objv[])
{
    Infra_ForgetNotSupported();
    const CommandRow &row = CommandTable[id];
    int args = objc - 1;
    if (args < row.minArgs || args > row.maxArgs) {
        Tcl_WrongNumArgs(interp, 1, objv, row.usage);
        return TCL_ERROR;
    }
    return TCL_OK;
}

/*
 * BeginChannelCommand --
 *	The first steps of every command that takes a channel handle: checks
 *	the argument count, finds the record of objv[1] and, when the command
 *	needs it, refuses a channel that has not been initialised. Takes the
 *	command's client data (the InterpState), the interpreter, the id and
 *	the words; stores the record and returns TCL_OK, or TCL_ERROR with the
 *	error set. Changes nothing.
 */
int BeginChannelCommand(ClientData clientData, Tcl_Interp *interp, CommandId id, int objc, Tcl_Obj *const objv[],
                        ChannelRecord **recordPtr)
{
    InterpState *state = static_cast<InterpState *>(clientData);
    ChannelRecord *record;
    if (CheckCommandArgs(interp, id, objc, objv) != TCL_OK ||
        GetChannelRecordFromObj(interp, state, objv[1], &record) != TCL_OK) {
        return TCL_ERROR;
    }
    if (CommandTable[id].needs == NEEDS_INITIALIZED && !record->initialized) {
        SetUninitializedError(interp);
        return TCL_ERROR;
    }
    *recordPtr = record;
    return TCL_OK;
}

/*
 * LookupDictKey --
 *	Takes the interpreter, a value to read as a dictionary and a key;
 *	stores the key's value (or null when the key is missing) in *valuePtr.
 *	Returns TCL_ERROR with Tcl's message when the value is no dictionary.
 *	The key object made for the look-up is released on every path.
 */
int LookupDictKey(Tcl_Interp *interp, Tcl_Obj *dictObj, const char *key, Tcl_Obj **valuePtr)
{
    Tcl_Obj *keyObj = Tcl_NewStringObj(key, -1);
    Tcl_IncrRefCount(keyObj);
    int code = Tcl_DictObjGet(interp, dictObj, keyObj, valuePtr);
    Tcl_DecrRefCount(keyObj);
    return code;
}

/*
 * PutDictEntry --
 *	Takes the interpreter, an unshared dictionary, a key and a new value;
 *	puts the entry and returns TCL_OK, or TCL_ERROR with Tcl's message.
 *	A value that could not be put is released.
 */
int PutDictEntry(Tcl_Interp *interp, Tcl_Obj *dictObj, const char *key, Tcl_Obj *valueObj)
{
    Tcl_Obj *keyObj = Tcl_NewStringObj(key, -1);
    Tcl_IncrRefCount(keyObj);
    Tcl_IncrRefCount(valueObj);
    int code = Tcl_DictObjPut(interp, dictObj, keyObj, valueObj);
    Tcl_DecrRefCount(valueObj);
    Tcl_DecrRefCount(keyObj);
    return code;
}

/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * tcl_layer.h --
 *
 *	Internal declarations of the Tcl command layer: the per-interpreter
 *	state, the per-handle channel record, the command table that drives
 *	registration, export, the ensemble map and the usage texts, the shared
 *	steps every command begins with, and the value helpers shared by the
 *	command groups. Nothing here leaves the package library.
 */
#ifndef VELKORIN_TCL_LAYER_H
#define VELKORIN_TCL_LAYER_H

#include <stdint.h>
#include <tcl.h>

#include "d2xx.h"
#include "spi_master.h"

/* Associated-data key of the InterpState and the name of the namespace
 * and ensemble. */
#define VELKORIN_ASSOC_KEY "velkorin"
#define VELKORIN_NAMESPACE "::velkorin"

/* The second package in the library and its one command. */
#define VELKORIN_BATCH_PACKAGE "velkorin::batch"
#define VELKORIN_BATCH_VERSION "1.0"
#define VELKORIN_BATCH_COMMAND "::velkorin::batch"

/* Values a ChannelRecord holds when openChannel makes it. */
#define VELKORIN_DEFAULT_CLOCKRATE 1000000u
#define VELKORIN_DEFAULT_LATENCY 2u
#define VELKORIN_DEFAULT_CONFIG_OPTIONS (SPI_CFG_MODE0 | SPI_CFG_CS_DBUS3 | SPI_CFG_CS_ACTIVELOW)
#define VELKORIN_DEFAULT_PINS 0u
#define VELKORIN_DEFAULT_XFER_OPTIONS (SPI_XFER_CS_ENABLE | SPI_XFER_CS_DISABLE)

/* What this layer keeps for one open channel handle. */
struct ChannelRecord {
    DeviceHandle handle;  /* the channel SPI_OpenChannel opened */
    bool initialized;     /* set once initChannel has succeeded */
    ChannelConfig config; /* handed to SPI_InitChannel, shown by getChannelConfig */
    uint32_t xferOptions; /* TransferOptions the transfer commands start from */
    Tcl_ThreadId owner;   /* thread that opened it: the only one that may use it */
};

/* What this layer keeps for one interpreter that loaded the package. */
struct InterpState {
    Tcl_HashTable handleTable; /* handle name -> ChannelRecord *, owns the records */
    uint32_t nextHandleNumber; /* number of the next handle name; only grows */
};

/* The fourteen commands, in registration order; indexes CommandTable. */
enum CommandId {
    CMD_GET_NUM_CHANNELS,
    CMD_GET_CHANNEL_INFO,
    CMD_OPEN_CHANNEL,
    CMD_INIT_CHANNEL,
    CMD_GET_CHANNEL_CONFIG,
    CMD_SET_CHANNEL_CONFIG,
    CMD_CLOSE_CHANNEL,
    CMD_READ_CHANNEL,
    CMD_WRITE_CHANNEL,
    CMD_READ_WRITE_CHANNEL,
    CMD_IS_BUSY,
    CMD_CHANGE_CS,
    CMD_WRITE_GPIO,
    CMD_READ_GPIO,
    CMD_COUNT
};

/* What a command needs before it parses its own arguments. */
enum CommandNeeds {
    NEEDS_NOTHING,    /* no handle argument */
    NEEDS_HANDLE,     /* first argument names an open channel */
    NEEDS_INITIALIZED /* ... that initChannel has brought up */
};

/* One row of the command table. */
struct CommandRow {
    CommandId id;
    const char *shortName; /* export pattern and ensemble subcommand */
    const char *fullName;  /* command name and ensemble target */
    Tcl_ObjCmdProc *proc;
    const char *usage; /* usage words for Tcl_WrongNumArgs */
    int minArgs;       /* argument words after the command word */
    int maxArgs;
    CommandNeeds needs;
};

extern const CommandRow CommandTable[CMD_COUNT];

/* Command procedures (cmd_*.cpp). Client data: the InterpState. */
int GetNumChannelsObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int GetChannelInfoObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int OpenChannelObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int InitChannelObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int CloseChannelObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int GetChannelConfigObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int SetChannelConfigObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int ReadChannelObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int WriteChannelObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int ReadWriteChannelObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int IsBusyObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int ChangeCSObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int WriteGPIOObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int ReadGPIOObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);

/* The command of the package velkorin::batch (cmd_batch.cpp). Client
 * data: the InterpState of the package velkorin. */
int BatchObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);

/* Handles and error results (handles.cpp). */
int GetChannelRecordFromObj(Tcl_Interp *interp, InterpState *state, Tcl_Obj *nameObj, ChannelRecord **recordPtr);
void SetUninitializedError(Tcl_Interp *interp);
int CheckFtStatus(Tcl_Interp *interp, FT_STATUS status);
void FreeChannelRecord(ChannelRecord *record);

/* The shared first steps of every command (handles.cpp). */
int CheckCommandArgs(Tcl_Interp *interp, CommandId id, int objc, Tcl_Obj *const objv[]);
int BeginChannelCommand(ClientData clientData, Tcl_Interp *interp, CommandId id, int objc, Tcl_Obj *const objv[],
                        ChannelRecord **recordPtr);

/* Dictionary helpers (handles.cpp). */
int LookupDictKey(Tcl_Interp *interp, Tcl_Obj *dictObj, const char *key, Tcl_Obj **valuePtr);
int PutDictEntry(Tcl_Interp *interp, Tcl_Obj *dictObj, const char *key, Tcl_Obj *valueObj);

/* Pin maps (cmd_config.cpp). */
int PinDirectionsToDict(Tcl_Interp *interp, uint8_t pins, Tcl_Obj **dictPtr);
int PinValuesToDict(Tcl_Interp *interp, uint8_t pins, Tcl_Obj **dictPtr);
int DictToPinDirections(Tcl_Interp *interp, Tcl_Obj *dictObj, uint8_t *pinsPtr);
int DictToPinValues(Tcl_Interp *interp, Tcl_Obj *dictObj, uint8_t *pinsPtr);

/* Transfer options (cmd_transfer.cpp). */
int ParseTransferOptions(Tcl_Interp *interp, Tcl_Obj *dictObj, uint32_t *optionsPtr);
int CheckOutputBits(Tcl_Interp *interp, uint32_t options, int length, int nbits);

#endif /* VELKORIN_TCL_LAYER_H */

/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * cmd_gpio.cpp --
 *
 *	Chip-select, busy and GPIO commands on an initialised channel:
 *	changeCS, isBusy, writeGPIO and readGPIO. Each makes one library call.
 */
#include "mid.h"
#include "tcl_layer.h"

/*
 * ChangeCSObjCmd --
 *	changeCS channelHandle: applies the record's stored mode, chip-select
 *	line and polarity to the open channel. Returns an empty result;
 *	changes no record.
 */
int ChangeCSObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    ChannelRecord *record;
    if (BeginChannelCommand(clientData, interp, CMD_CHANGE_CS, objc, objv, &record) != TCL_OK ||
        CheckFtStatus(interp, SPI_ChangeCS(record->handle, record->config.configOptions)) != TCL_OK) {
        return TCL_ERROR;
    }
    Tcl_ResetResult(interp);
    return TCL_OK;
}

/*
 * IsBusyObjCmd --
 *	isBusy channelHandle: returns 1 when the library reports the channel
 *	busy, else 0.
 */
int IsBusyObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    ChannelRecord *record;
    bool busy = false;
    if (BeginChannelCommand(clientData, interp, CMD_IS_BUSY, objc, objv, &record) != TCL_OK ||
        CheckFtStatus(interp, SPI_IsBusy(record->handle, &busy)) != TCL_OK) {
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, Tcl_NewIntObj(busy ? 1 : 0));
    return TCL_OK;
}

/*
 * WriteGPIOObjCmd --
 *	writeGPIO channelHandle direction value: sets all eight high-byte pins
 *	from a direction map and a value map; pins a map does not name become
 *	inputs or are written 0. Both maps are read completely, direction
 *	first, before anything is written. Returns an empty result.
 */
int WriteGPIOObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    ChannelRecord *record;
    uint8_t direction = 0;
    uint8_t value = 0;
    if (BeginChannelCommand(clientData, interp, CMD_WRITE_GPIO, objc, objv, &record) != TCL_OK ||
        DictToPinDirections(interp, objv[2], &direction) != TCL_OK ||
        DictToPinValues(interp, objv[3], &value) != TCL_OK ||
        CheckFtStatus(interp, FT_WriteGPIO(record->handle, direction, value)) != TCL_OK) {
        return TCL_ERROR;
    }
    Tcl_ResetResult(interp);
    return TCL_OK;
}

/*
 * ReadGPIOObjCmd --
 *	readGPIO channelHandle: returns the levels of the eight high-byte pins
 *	as a value map.
 */
int ReadGPIOObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    ChannelRecord *record;
    uint8_t value = 0;
    Tcl_Obj *map;
    if (BeginChannelCommand(clientData, interp, CMD_READ_GPIO, objc, objv, &record) != TCL_OK ||
        CheckFtStatus(interp, FT_ReadGPIO(record->handle, &value)) != TCL_OK ||
        PinValuesToDict(interp, value, &map) != TCL_OK) {
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, map);
    return TCL_OK;
}

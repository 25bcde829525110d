/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * cmd_config.cpp --
 *
 *	Channel configuration commands, getChannelConfig and setChannelConfig,
 *	which show and change the configuration stored in a ChannelRecord
 *	without touching the device, and the four pin-map helpers that convert
 *	between a pin byte and a dictionary keyed "0" to "7".
 */
#include <string.h>

#include "tcl_layer.h"

namespace {

constexpr long MaxClockRate = 30000000;
constexpr int MaxLatencyTimer = 255;
constexpr int MaxMode = 3;

/* Chip-select line names, indexed by the line field (options & 0x1C) >> 2. */
const char *const CsLineNames[] = {"DBUS3", "DBUS4", "DBUS5", "DBUS6", "DBUS7"};
constexpr uint32_t CsLineCount = sizeof(CsLineNames) / sizeof(CsLineNames[0]);
constexpr int CsLineShift = 2;

/* Byte positions of the four pin bytes in ChannelConfig.pins. */
enum PinByte { INIT_DIR = 0, INIT_VALUE = 1, CLOSE_DIR = 2, CLOSE_VALUE = 3 };

/* The dictionary key of pin i: the one-character string "0" to "7". */
struct PinKey {
    char text[2];
    explicit PinKey(int pin) : text{static_cast<char>('0' + pin), '\0'} {}
};

/* Byte `which` of a pin word. */
uint8_t GetPinByte(uint32_t pins, PinByte which)
{
    return static_cast<uint8_t>(pins >> (8 * which));
}

/* The pin word with byte `which` replaced by `value`. */
uint32_t SetPinByte(uint32_t pins, PinByte which, uint8_t value)
{
    int shift = 8 * which;
    return (pins & ~(0xFFu << shift)) | (static_cast<uint32_t>(value) << shift);
}

/* Takes a pin-map value; stores 1 for "out", 0 for "in" and returns
 * TCL_OK, or TCL_ERROR with the direction message. */
int ReadDirectionBit(Tcl_Interp *interp, Tcl_Obj *valueObj, int *bitPtr)
{
    const char *word = Tcl_GetString(valueObj);
    if (strcmp(word, "out") == 0) {
        *bitPtr = 1;
    } else if (strcmp(word, "in") == 0) {
        *bitPtr = 0;
    } else {
        Tcl_SetObjResult(interp, Tcl_ObjPrintf("bad direction value, \"%s\": should be \"in\" or \"out\"", word));
        return TCL_ERROR;
    }
    return TCL_OK;
}

/* Takes a pin-map value; stores 1 for a true boolean, 0 for a false one,
 * or returns TCL_ERROR with Tcl's boolean message. */
int ReadValueBit(Tcl_Interp *interp, Tcl_Obj *valueObj, int *bitPtr)
{
    return Tcl_GetBooleanFromObj(interp, valueObj, bitPtr);
}

typedef int PinBitReader(Tcl_Interp *interp, Tcl_Obj *valueObj, int *bitPtr);

/*
 * ApplyPinMap --
 *	Takes the interpreter, a pin map, the caller's byte and the reader of
 *	one pin's value; applies every pin the map names to a copy of the byte
 *	and stores the copy only when all eight look-ups passed. Returns
 *	TCL_OK or TCL_ERROR with the message of the first failure.
 */
int ApplyPinMap(Tcl_Interp *interp, Tcl_Obj *dictObj, uint8_t *pinsPtr, PinBitReader *readBit)
{
    uint8_t pins = *pinsPtr;
    for (int pin = 0; pin < 8; pin++) {
        Tcl_Obj *valueObj;
        int bit;
        if (LookupDictKey(interp, dictObj, PinKey(pin).text, &valueObj) != TCL_OK) {
            return TCL_ERROR;
        }
        if (valueObj == NULL) {
            continue;
        }
        if (readBit(interp, valueObj, &bit) != TCL_OK) {
            return TCL_ERROR;
        }
        pins = static_cast<uint8_t>(bit ? (pins | (1u << pin)) : (pins & ~(1u << pin)));
    }
    *pinsPtr = pins;
    return TCL_OK;
}

typedef Tcl_Obj *PinWordMaker(int bit);

Tcl_Obj *DirectionWord(int bit)
{
    return Tcl_NewStringObj(bit ? "out" : "in", -1);
}

Tcl_Obj *ValueWord(int bit)
{
    return Tcl_NewIntObj(bit);
}

/*
 * BuildPinMap --
 *	Takes the interpreter, a pin byte and the maker of one pin's value;
 *	stores a new dictionary with all eight pins in ascending order in
 *	*dictPtr. Returns TCL_OK, or TCL_ERROR having released the dictionary.
 */
int BuildPinMap(Tcl_Interp *interp, uint8_t pins, PinWordMaker *makeWord, Tcl_Obj **dictPtr)
{
    Tcl_Obj *dict = Tcl_NewDictObj();
    for (int pin = 0; pin < 8; pin++) {
        if (PutDictEntry(interp, dict, PinKey(pin).text, makeWord((pins >> pin) & 1)) != TCL_OK) {
            Tcl_DecrRefCount(dict);
            return TCL_ERROR;
        }
    }
    *dictPtr = dict;
    return TCL_OK;
}

/* The name of the chip-select line field of an options word. */
const char *CsLineName(uint32_t configOptions)
{
    uint32_t index = (configOptions & SPI_CFG_CS_MASK) >> CsLineShift;
    return index < CsLineCount ? CsLineNames[index] : "unknown";
}

/*
 * PutPinMapEntry --
 *	Takes the interpreter, the configuration dictionary being built, a key,
 *	the record's pin word and which byte of it to show; puts the byte's
 *	direction or value map under the key. Returns TCL_OK or TCL_ERROR.
 */
int PutPinMapEntry(Tcl_Interp *interp, Tcl_Obj *dict, const char *key, uint32_t pins, PinByte which)
{
    bool isDirection = (which == INIT_DIR || which == CLOSE_DIR);
    Tcl_Obj *map;
    int code = isDirection ? PinDirectionsToDict(interp, GetPinByte(pins, which), &map)
                           : PinValuesToDict(interp, GetPinByte(pins, which), &map);
    return code == TCL_OK ? PutDictEntry(interp, dict, key, map) : TCL_ERROR;
}

/*
 * RecordToConfigDict --
 *	Takes the interpreter and a record; stores in *dictPtr a new dictionary
 *	of its twelve configuration keys, in their fixed order. Returns TCL_OK,
 *	or TCL_ERROR having released the dictionary.
 */
int RecordToConfigDict(Tcl_Interp *interp, const ChannelRecord &record, Tcl_Obj **dictPtr)
{
    const ChannelConfig &config = record.config;
    uint32_t options = config.configOptions;
    uint32_t xfer = record.xferOptions;
    Tcl_Obj *dict = Tcl_NewDictObj();
    if (PutDictEntry(interp, dict, "clockrate", Tcl_NewLongObj(static_cast<long>(config.clockRate))) != TCL_OK ||
        PutDictEntry(interp, dict, "latencytimer", Tcl_NewIntObj(config.latencyTimer)) != TCL_OK ||
        PutDictEntry(interp, dict, "mode", Tcl_NewIntObj(static_cast<int>(options & SPI_CFG_MODE_MASK))) !=
            TCL_OK ||
        PutDictEntry(interp, dict, "csline", Tcl_NewStringObj(CsLineName(options), -1)) != TCL_OK ||
        PutDictEntry(interp, dict, "csactive",
                     Tcl_NewStringObj((options & SPI_CFG_CS_ACTIVELOW) ? "low" : "high", -1)) != TCL_OK ||
        PutPinMapEntry(interp, dict, "initpindir", config.pins, INIT_DIR) != TCL_OK ||
        PutPinMapEntry(interp, dict, "initpinvalue", config.pins, INIT_VALUE) != TCL_OK ||
        PutPinMapEntry(interp, dict, "closepindir", config.pins, CLOSE_DIR) != TCL_OK ||
        PutPinMapEntry(interp, dict, "closepinvalue", config.pins, CLOSE_VALUE) != TCL_OK ||
        PutDictEntry(interp, dict, "xferunits",
                     Tcl_NewStringObj((xfer & SPI_XFER_SIZE_IN_BITS) ? "bits" : "bytes", -1)) != TCL_OK ||
        PutDictEntry(interp, dict, "csenable", Tcl_NewIntObj((xfer & SPI_XFER_CS_ENABLE) ? 1 : 0)) != TCL_OK ||
        PutDictEntry(interp, dict, "csdisable", Tcl_NewIntObj((xfer & SPI_XFER_CS_DISABLE) ? 1 : 0)) != TCL_OK) {
        Tcl_DecrRefCount(dict);
        return TCL_ERROR;
    }
    *dictPtr = dict;
    return TCL_OK;
}

/* Appliers of one configuration key: each takes the interpreter, the key's
 * value and the working copy of the record; validates the value and
 * changes the copy, or returns TCL_ERROR with the message. */

int ApplyClockRate(Tcl_Interp *interp, Tcl_Obj *valueObj, ChannelRecord *work)
{
    long rate;
    if (Tcl_GetLongFromObj(interp, valueObj, &rate) != TCL_OK) {
        return TCL_ERROR;
    }
    if (rate < 0 || rate > MaxClockRate) {
        Tcl_SetObjResult(interp,
                         Tcl_ObjPrintf("bad clockrate value, %ld: should be between 0 and 30000000", rate));
        return TCL_ERROR;
    }
    work->config.clockRate = static_cast<uint32_t>(rate);
    return TCL_OK;
}

int ApplyLatencyTimer(Tcl_Interp *interp, Tcl_Obj *valueObj, ChannelRecord *work)
{
    int latency;
    if (Tcl_GetIntFromObj(interp, valueObj, &latency) != TCL_OK) {
        return TCL_ERROR;
    }
    if (latency < 0 || latency > MaxLatencyTimer) {
        Tcl_SetObjResult(interp,
                         Tcl_ObjPrintf("bad latency timer value, %d: should be between 0 and 255", latency));
        return TCL_ERROR;
    }
    work->config.latencyTimer = static_cast<uint8_t>(latency);
    return TCL_OK;
}

int ApplyMode(Tcl_Interp *interp, Tcl_Obj *valueObj, ChannelRecord *work)
{
    int mode;
    if (Tcl_GetIntFromObj(interp, valueObj, &mode) != TCL_OK) {
        return TCL_ERROR;
    }
    if (mode < 0 || mode > MaxMode) {
        Tcl_SetObjResult(interp, Tcl_ObjPrintf("bad mode value, %d: should be between 0 and 3", mode));
        return TCL_ERROR;
    }
    uint32_t &options = work->config.configOptions;
    options = (options & ~SPI_CFG_MODE_MASK) | static_cast<uint32_t>(mode);
    return TCL_OK;
}

int ApplyCsLine(Tcl_Interp *interp, Tcl_Obj *valueObj, ChannelRecord *work)
{
    const char *name = Tcl_GetString(valueObj);
    for (uint32_t index = 0; index < CsLineCount; index++) {
        if (strcmp(name, CsLineNames[index]) == 0) {
            uint32_t &options = work->config.configOptions;
            options = (options & ~SPI_CFG_CS_MASK) | (index << CsLineShift);
            return TCL_OK;
        }
    }
    Tcl_SetObjResult(
        interp, Tcl_ObjPrintf("bad csline value, %s: should be one of DBUS3, DBUS4, DBUS5, DBUS6, DBUS7", name));
    return TCL_ERROR;
}

int ApplyCsActive(Tcl_Interp *interp, Tcl_Obj *valueObj, ChannelRecord *work)
{
    const char *word = Tcl_GetString(valueObj);
    uint32_t &options = work->config.configOptions;
    if (strcmp(word, "high") == 0) {
        options &= ~SPI_CFG_CS_ACTIVELOW;
    } else if (strcmp(word, "low") == 0) {
        options |= SPI_CFG_CS_ACTIVELOW;
    } else {
        Tcl_SetObjResult(interp, Tcl_ObjPrintf("bad csactive value, %s: should be high or low", word));
        return TCL_ERROR;
    }
    return TCL_OK;
}

/* Applies a direction or value map to byte `which` of the copy's pins. */
int ApplyPinByte(Tcl_Interp *interp, Tcl_Obj *valueObj, ChannelRecord *work, PinByte which)
{
    uint8_t pins = GetPinByte(work->config.pins, which);
    bool isDirection = (which == INIT_DIR || which == CLOSE_DIR);
    int code =
        isDirection ? DictToPinDirections(interp, valueObj, &pins) : DictToPinValues(interp, valueObj, &pins);
    if (code == TCL_OK) {
        work->config.pins = SetPinByte(work->config.pins, which, pins);
    }
    return code;
}

int ApplyInitPinDir(Tcl_Interp *interp, Tcl_Obj *valueObj, ChannelRecord *work)
{
    return ApplyPinByte(interp, valueObj, work, INIT_DIR);
}

int ApplyInitPinValue(Tcl_Interp *interp, Tcl_Obj *valueObj, ChannelRecord *work)
{
    return ApplyPinByte(interp, valueObj, work, INIT_VALUE);
}

int ApplyClosePinDir(Tcl_Interp *interp, Tcl_Obj *valueObj, ChannelRecord *work)
{
    return ApplyPinByte(interp, valueObj, work, CLOSE_DIR);
}

int ApplyClosePinValue(Tcl_Interp *interp, Tcl_Obj *valueObj, ChannelRecord *work)
{
    return ApplyPinByte(interp, valueObj, work, CLOSE_VALUE);
}

/* The record keys of the configuration dictionary, in the order in which
 * setChannelConfig reads them; the three transfer-option keys follow,
 * read by ParseTransferOptions. */
struct ConfigKey {
    const char *key;
    int (*apply)(Tcl_Interp *interp, Tcl_Obj *valueObj, ChannelRecord *work);
};

const ConfigKey ConfigKeys[] = {
    {"clockrate", ApplyClockRate},
    {"latencytimer", ApplyLatencyTimer},
    {"mode", ApplyMode},
    {"csline", ApplyCsLine},
    {"csactive", ApplyCsActive},
    {"initpindir", ApplyInitPinDir},
    {"initpinvalue", ApplyInitPinValue},
    {"closepindir", ApplyClosePinDir},
    {"closepinvalue", ApplyClosePinValue},
};

/*
 * ApplyConfigDict --
 *	Takes the interpreter, a configuration dictionary and a working copy of
 *	a record; applies every key present, in table order, stopping at the
 *	first that fails. Returns TCL_OK or TCL_ERROR with its message.
 */
int ApplyConfigDict(Tcl_Interp *interp, Tcl_Obj *dictObj, ChannelRecord *work)
{
    for (const ConfigKey &entry : ConfigKeys) {
        Tcl_Obj *valueObj;
        if (LookupDictKey(interp, dictObj, entry.key, &valueObj) != TCL_OK) {
            return TCL_ERROR;
        }
        if (valueObj != NULL && entry.apply(interp, valueObj, work) != TCL_OK) {
            return TCL_ERROR;
        }
    }
    return ParseTransferOptions(interp, dictObj, &work->xferOptions);
}

} /* namespace */

/*
 * PinDirectionsToDict --
 *	Takes the interpreter and a pin byte; stores in *dictPtr a new map of
 *	the eight pins, "out" for a set bit and "in" for a clear one.
 */
int PinDirectionsToDict(Tcl_Interp *interp, uint8_t pins, Tcl_Obj **dictPtr)
{
    return BuildPinMap(interp, pins, DirectionWord, dictPtr);
}

/*
 * PinValuesToDict --
 *	Takes the interpreter and a pin byte; stores in *dictPtr a new map of
 *	the eight pins, 1 for a set bit and 0 for a clear one.
 */
int PinValuesToDict(Tcl_Interp *interp, uint8_t pins, Tcl_Obj **dictPtr)
{
    return BuildPinMap(interp, pins, ValueWord, dictPtr);
}

/*
 * DictToPinDirections --
 *	Takes the interpreter, a direction map and the caller's byte; sets the
 *	bit of every pin named "out" and clears that of every pin named "in".
 *	The byte is changed only when the whole map is valid.
 */
int DictToPinDirections(Tcl_Interp *interp, Tcl_Obj *dictObj, uint8_t *pinsPtr)
{
    return ApplyPinMap(interp, dictObj, pinsPtr, ReadDirectionBit);
}

/*
 * DictToPinValues --
 *	Takes the interpreter, a value map and the caller's byte; sets the bit
 *	of every pin with a true boolean and clears that of every pin with a
 *	false one. The byte is changed only when the whole map is valid.
 */
int DictToPinValues(Tcl_Interp *interp, Tcl_Obj *dictObj, uint8_t *pinsPtr)
{
    return ApplyPinMap(interp, dictObj, pinsPtr, ReadValueBit);
}

/*
 * GetChannelConfigObjCmd --
 *	getChannelConfig channelHandle: returns the channel's configuration
 *	dictionary, all twelve keys. Initialised or not; changes nothing.
 */
int GetChannelConfigObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    ChannelRecord *record;
    Tcl_Obj *dict;
    if (BeginChannelCommand(clientData, interp, CMD_GET_CHANNEL_CONFIG, objc, objv, &record) != TCL_OK ||
        RecordToConfigDict(interp, *record, &dict) != TCL_OK) {
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, dict);
    return TCL_OK;
}

/*
 * SetChannelConfigObjCmd --
 *	setChannelConfig channelHandle configuration: merges the dictionary
 *	into the record's configuration and transfer options. Either every key
 *	present is valid and all take effect, or the record stays exactly as
 *	it was. Returns an empty result; calls no library function.
 */
int SetChannelConfigObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    ChannelRecord *record;
    if (BeginChannelCommand(clientData, interp, CMD_SET_CHANNEL_CONFIG, objc, objv, &record) != TCL_OK) {
        return TCL_ERROR;
    }
    ChannelRecord work = *record;
    if (ApplyConfigDict(interp, objv[2], &work) != TCL_OK) {
        return TCL_ERROR;
    }
    *record = work;
    Tcl_ResetResult(interp);
    return TCL_OK;
}

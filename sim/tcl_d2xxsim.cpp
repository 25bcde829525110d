/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * tcl_d2xxsim.cpp --
 *
 *	The Tcl package d2xxsim 1.0: the emulator's control interface for
 *	tcltest scripts. It links the stand-in driver, so it works on the same
 *	emulator instance that the velkorin package reaches through
 *	dlopen("libftd2xx.so"). POS is a driver-list position (from 0), CS a
 *	select line (3..7).
 *
 *	d2xxsim configure JSON          replace the device list (closes handles)
 *	d2xxsim reset                   back to the start-up state
 *	d2xxsim trace start|stop|clear|get
 *	                                in-memory trace; get gives a list of lines
 *	d2xxsim calls                   driver calls since the last reset
 *	d2xxsim fail FUNC STATUS ?COUNT? ?SKIP?
 *	                                FUNC ("FT_Write" or "*") returns STATUS (a
 *	                                number or a name such as FT_IO_ERROR) for
 *	                                COUNT calls (default 1, negative: always)
 *	                                after SKIP calls (default 0)
 *	d2xxsim shortread MAX ?COUNT? ?SKIP?
 *	                                FT_Read delivers at most MAX bytes
 *	d2xxsim shortwrite MAX ?COUNT? ?SKIP?
 *	                                FT_Write takes at most MAX bytes
 *	d2xxsim clearfaults             remove failures, short reads and
 *	                                writes, phantoms
 *	d2xxsim echo POS ?normal|none|split|stray?
 *	                                bad-command answer mode (no mode: query)
 *	d2xxsim phantom POS N           queue status reports N bytes never read
 *	d2xxsim inject POS BYTES        queue BYTES as if the chip had answered
 *	d2xxsim settings POS            dict of what the driver was told
 *	d2xxsim sck POS                 SCK frequency in Hz
 *	d2xxsim pins POS                dict lowvalue lowdir highvalue highdir
 *	d2xxsim inputs POS low|high BYTE ?-at US?
 *	                                external levels of input pins, now or
 *	                                at modeled time US (microseconds)
 *	d2xxsim clock ?POS?             modeled time of a channel in
 *	                                microseconds (default position 0)
 *	d2xxsim memory POS CS ?OFFSET LENGTH?
 *	                                device memory as a byte array
 *	d2xxsim setmemory POS CS OFFSET BYTES
 *	d2xxsim devices                 number of list entries
 *	d2xxsim vcd FILE                write the waveform to FILE ("" stops)
 *	d2xxsim fastpath BOOLEAN        allow the byte-wide bus fast path
 */
#include <tcl.h>

#include <cstring>
#include <string>
#include <vector>

#include "d2xxsim.h"

namespace {

/* A subcommand procedure: interp, objc, objv as given to the command. */
typedef int (*SubProc)(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);

/* Function names accepted by "fail": the driver's sixteen and "*" for any. */
const char *const kFunctionNames[] = {
    "*",
    "FT_Close",
    "FT_CreateDeviceInfoList",
    "FT_GetDeviceInfo",
    "FT_GetDeviceInfoList",
    "FT_GetLibraryVersion",
    "FT_GetQueueStatus",
    "FT_Open",
    "FT_Purge",
    "FT_Read",
    "FT_ResetDevice",
    "FT_SetBitMode",
    "FT_SetChars",
    "FT_SetLatencyTimer",
    "FT_SetTimeouts",
    "FT_SetUSBParameters",
    "FT_Write",
    nullptr,
};

/* Largest time "inputs -at" takes, in microseconds (about 285 years). */
constexpr long long kMaxMicroseconds = 1ll << 53;

/* Status names accepted by "fail", by value. */
const char *const kStatusNames[] = {
    "FT_OK",
    "FT_INVALID_HANDLE",
    "FT_DEVICE_NOT_FOUND",
    "FT_DEVICE_NOT_OPENED",
    "FT_IO_ERROR",
    "FT_INSUFFICIENT_RESOURCES",
    "FT_INVALID_PARAMETER",
    "FT_INVALID_BAUD_RATE",
    "FT_DEVICE_NOT_OPENED_FOR_ERASE",
    "FT_DEVICE_NOT_OPENED_FOR_WRITE",
    "FT_FAILED_TO_WRITE_DEVICE",
    "FT_EEPROM_READ_FAILED",
    "FT_EEPROM_WRITE_FAILED",
    "FT_EEPROM_ERASE_FAILED",
    "FT_EEPROM_NOT_PRESENT",
    "FT_EEPROM_NOT_PROGRAMMED",
    "FT_INVALID_ARGS",
    "FT_NOT_SUPPORTED",
    "FT_OTHER_ERROR",
    nullptr,
};

/*
 * errorf --
 *	Takes an interpreter and a message; sets it as the result; returns
 *	TCL_ERROR.
 */
int errorf(Tcl_Interp *interp, const std::string &message)
{
    Tcl_SetObjResult(interp, Tcl_NewStringObj(message.c_str(), -1));
    return TCL_ERROR;
}

/*
 * getPosition --
 *	Takes a word; stores the list position it names; fails for a word that
 *	is not an integer or names no entry.
 */
int getPosition(Tcl_Interp *interp, Tcl_Obj *word, int *position)
{
    if (Tcl_GetIntFromObj(interp, word, position) != TCL_OK) {
        return TCL_ERROR;
    }
    int count = d2xxsim::deviceCount();
    if (*position < 0 || *position >= count) {
        return errorf(interp, "no device at position " + std::to_string(*position) + ": the list has " +
                                  std::to_string(count) + " entries");
    }
    return TCL_OK;
}

/*
 * checkArgs --
 *	Takes the command's words, the word count it wants and the usage text
 *	of its arguments (null: none); returns TCL_OK for that count, else
 *	TCL_ERROR with the wrong-number-of-arguments message.
 */
int checkArgs(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], int expected, const char *usage)
{
    if (objc != expected) {
        Tcl_WrongNumArgs(interp, 2, objv, usage);
        return TCL_ERROR;
    }
    return TCL_OK;
}

/*
 * getPositionArgs --
 *	Takes the command's words, the word count it wants and the usage text;
 *	checks the count as checkArgs does and stores the list position named
 *	by the word after the subcommand.
 */
int getPositionArgs(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], int expected, const char *usage,
                    int *position)
{
    if (checkArgs(interp, objc, objv, expected, usage) != TCL_OK) {
        return TCL_ERROR;
    }
    return getPosition(interp, objv[2], position);
}

/*
 * getRangedInt --
 *	Takes a word, a range and a name for messages; stores the integer.
 */
int getRangedInt(Tcl_Interp *interp, Tcl_Obj *word, long long low, long long high, const char *what,
                 long long *value)
{
    Tcl_WideInt wide;
    if (Tcl_GetWideIntFromObj(interp, word, &wide) != TCL_OK) {
        return TCL_ERROR;
    }
    if (wide < low || wide > high) {
        return errorf(interp, std::string("bad ") + what + " \"" + Tcl_GetString(word) + "\": must be " +
                                  std::to_string(low) + " to " + std::to_string(high));
    }
    *value = wide;
    return TCL_OK;
}

/*
 * getStatus --
 *	Takes a word holding a status number or name; stores the status.
 */
int getStatus(Tcl_Interp *interp, Tcl_Obj *word, FT_STATUS *status)
{
    Tcl_WideInt wide;
    if (Tcl_GetWideIntFromObj(nullptr, word, &wide) == TCL_OK) {
        if (wide < 0 || wide > 0xFFFFFFFFll) {
            return errorf(interp,
                          std::string("bad status \"") + Tcl_GetString(word) + "\": must be 0 to 4294967295");
        }
        *status = static_cast<FT_STATUS>(wide);
        return TCL_OK;
    }
    int index;
    if (Tcl_GetIndexFromObj(interp, word, kStatusNames, "status", TCL_EXACT, &index) != TCL_OK) {
        return TCL_ERROR;
    }
    *status = static_cast<FT_STATUS>(index);
    return TCL_OK;
}

/*
 * getCountSkip --
 *	Takes the optional COUNT and SKIP words at objv[first..]; stores them
 *	(defaults 1 and 0).
 */
int getCountSkip(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], int first, int *count, int *skip)
{
    *count = 1;
    *skip = 0;
    if (objc > first && Tcl_GetIntFromObj(interp, objv[first], count) != TCL_OK) {
        return TCL_ERROR;
    }
    if (objc > first + 1) {
        long long value;
        if (getRangedInt(interp, objv[first + 1], 0, INT32_MAX, "skip", &value) != TCL_OK) {
            return TCL_ERROR;
        }
        *skip = static_cast<int>(value);
    }
    return TCL_OK;
}

Tcl_Obj *newBytes(const std::vector<uint8_t> &bytes)
{
    return Tcl_NewByteArrayObj(bytes.empty() ? nullptr : bytes.data(), static_cast<int>(bytes.size()));
}

/*
 * dictPut --
 *	Takes a dictionary, a key and an integer; adds the entry.
 */
void dictPut(Tcl_Obj *dict, const char *key, Tcl_WideInt value)
{
    Tcl_DictObjPut(nullptr, dict, Tcl_NewStringObj(key, -1), Tcl_NewWideIntObj(value));
}

int ConfigureCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (checkArgs(interp, objc, objv, 3, "json") != TCL_OK) {
        return TCL_ERROR;
    }
    std::string error;
    if (!d2xxsim::configure(Tcl_GetString(objv[2]), &error)) {
        return errorf(interp, "bad configuration: " + error);
    }
    return TCL_OK;
}

int ResetCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (checkArgs(interp, objc, objv, 2, nullptr) != TCL_OK) {
        return TCL_ERROR;
    }
    d2xxsim::reset();
    return TCL_OK;
}

int TraceCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    static const char *const actions[] = {"start", "stop", "clear", "get", nullptr};
    enum { START, STOP, CLEAR, GET };
    int action;
    if (checkArgs(interp, objc, objv, 3, "start|stop|clear|get") != TCL_OK) {
        return TCL_ERROR;
    }
    if (Tcl_GetIndexFromObj(interp, objv[2], actions, "action", 0, &action) != TCL_OK) {
        return TCL_ERROR;
    }
    switch (action) {
    case START: d2xxsim::setTraceCapture(true); break;
    case STOP: d2xxsim::setTraceCapture(false); break;
    case CLEAR: d2xxsim::clearTrace(); break;
    case GET: {
        Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
        for (const std::string &line : d2xxsim::trace()) {
            Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj(line.c_str(), static_cast<int>(line.size())));
        }
        Tcl_SetObjResult(interp, list);
        break;
    }
    }
    return TCL_OK;
}

int CallsCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (checkArgs(interp, objc, objv, 2, nullptr) != TCL_OK) {
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(d2xxsim::callCount())));
    return TCL_OK;
}

int FailCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc < 4 || objc > 6) {
        Tcl_WrongNumArgs(interp, 2, objv, "function status ?count? ?skip?");
        return TCL_ERROR;
    }
    FT_STATUS status;
    int function, count, skip;
    /* A name no driver call has would make a rule that never fires. */
    if (Tcl_GetIndexFromObj(interp, objv[2], kFunctionNames, "function", TCL_EXACT, &function) != TCL_OK ||
        getStatus(interp, objv[3], &status) != TCL_OK ||
        getCountSkip(interp, objc, objv, 4, &count, &skip) != TCL_OK) {
        return TCL_ERROR;
    }
    d2xxsim::failCall(kFunctionNames[function], status, count, skip);
    return TCL_OK;
}

/*
 * shortRule --
 *	Takes the words of shortread or shortwrite and the control function
 *	that adds the rule; checks MAX ?COUNT? ?SKIP? and adds it.
 */
int shortRule(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], void (*add)(uint32_t, int, int))
{
    if (objc < 3 || objc > 5) {
        Tcl_WrongNumArgs(interp, 2, objv, "max ?count? ?skip?");
        return TCL_ERROR;
    }
    long long max;
    int count, skip;
    if (getRangedInt(interp, objv[2], 0, 0xFFFFFFFFll, "byte count", &max) != TCL_OK ||
        getCountSkip(interp, objc, objv, 3, &count, &skip) != TCL_OK) {
        return TCL_ERROR;
    }
    add(static_cast<uint32_t>(max), count, skip);
    return TCL_OK;
}

int ShortReadCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    return shortRule(interp, objc, objv, d2xxsim::shortRead);
}

int ShortWriteCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    return shortRule(interp, objc, objv, d2xxsim::shortWrite);
}

int ClearFaultsCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (checkArgs(interp, objc, objv, 2, nullptr) != TCL_OK) {
        return TCL_ERROR;
    }
    d2xxsim::clearFaults();
    return TCL_OK;
}

int EchoCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    static const char *const modes[] = {"normal", "none", "split", "stray", nullptr};
    static const d2xxsim::Echo values[] = {d2xxsim::Echo::Normal, d2xxsim::Echo::None, d2xxsim::Echo::Split,
                                           d2xxsim::Echo::Stray};
    int position, mode;
    if (objc < 3 || objc > 4) {
        Tcl_WrongNumArgs(interp, 2, objv, "position ?normal|none|split|stray?");
        return TCL_ERROR;
    }
    if (getPosition(interp, objv[2], &position) != TCL_OK) {
        return TCL_ERROR;
    }
    if (objc == 3) {
        int current = static_cast<int>(d2xxsim::echo(position));
        Tcl_SetObjResult(interp, Tcl_NewStringObj(modes[current], -1));
        return TCL_OK;
    }
    if (Tcl_GetIndexFromObj(interp, objv[3], modes, "mode", 0, &mode) != TCL_OK) {
        return TCL_ERROR;
    }
    d2xxsim::setEcho(position, values[mode]);
    return TCL_OK;
}

int PhantomCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    int position;
    long long count;
    if (getPositionArgs(interp, objc, objv, 4, "position count", &position) != TCL_OK ||
        getRangedInt(interp, objv[3], 0, 0xFFFFFFFFll, "byte count", &count) != TCL_OK) {
        return TCL_ERROR;
    }
    d2xxsim::setPhantomBytes(position, static_cast<uint32_t>(count));
    return TCL_OK;
}

int InjectCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    int position, length;
    if (getPositionArgs(interp, objc, objv, 4, "position bytes", &position) != TCL_OK) {
        return TCL_ERROR;
    }
    unsigned char *bytes = Tcl_GetByteArrayFromObj(objv[3], &length);
    d2xxsim::injectAnswer(position, std::vector<uint8_t>(bytes, bytes + length));
    return TCL_OK;
}

int SettingsCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    int position;
    if (getPositionArgs(interp, objc, objv, 3, "position", &position) != TCL_OK) {
        return TCL_ERROR;
    }
    d2xxsim::Settings s = d2xxsim::settings(position);
    Tcl_Obj *dict = Tcl_NewDictObj();
    dictPut(dict, "open", s.open);
    dictPut(dict, "usbin", s.usbIn);
    dictPut(dict, "usbout", s.usbOut);
    dictPut(dict, "eventchar", s.eventChar);
    dictPut(dict, "eventenable", s.eventEnable);
    dictPut(dict, "errorchar", s.errorChar);
    dictPut(dict, "errorenable", s.errorEnable);
    dictPut(dict, "readtimeout", s.readTimeout);
    dictPut(dict, "writetimeout", s.writeTimeout);
    dictPut(dict, "latency", s.latency);
    dictPut(dict, "bitmask", s.bitMask);
    dictPut(dict, "bitmode", s.bitMode);
    dictPut(dict, "resets", s.resets);
    dictPut(dict, "purges", s.purges);
    dictPut(dict, "lastpurgemask", s.lastPurgeMask);
    dictPut(dict, "mpsse", s.mpsseEnabled);
    dictPut(dict, "loopback", s.loopback);
    Tcl_SetObjResult(interp, dict);
    return TCL_OK;
}

int SckCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    int position;
    if (getPositionArgs(interp, objc, objv, 3, "position", &position) != TCL_OK) {
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, Tcl_NewDoubleObj(d2xxsim::sckHz(position)));
    return TCL_OK;
}

int PinsCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    int position;
    if (getPositionArgs(interp, objc, objv, 3, "position", &position) != TCL_OK) {
        return TCL_ERROR;
    }
    d2xxsim::Pins p = d2xxsim::pins(position);
    Tcl_Obj *dict = Tcl_NewDictObj();
    dictPut(dict, "lowvalue", p.lowValue);
    dictPut(dict, "lowdir", p.lowDir);
    dictPut(dict, "highvalue", p.highValue);
    dictPut(dict, "highdir", p.highDir);
    Tcl_SetObjResult(interp, dict);
    return TCL_OK;
}

int InputsCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    static const char *const bytes[] = {"low", "high", nullptr};
    static const char *const options[] = {"-at", nullptr};
    int position, which, option;
    long long levels, at = -1;
    if (objc != 5 && objc != 7) {
        Tcl_WrongNumArgs(interp, 2, objv, "position low|high byte ?-at us?");
        return TCL_ERROR;
    }
    if (getPosition(interp, objv[2], &position) != TCL_OK ||
        Tcl_GetIndexFromObj(interp, objv[3], bytes, "pin byte", 0, &which) != TCL_OK ||
        getRangedInt(interp, objv[4], 0, 255, "levels", &levels) != TCL_OK) {
        return TCL_ERROR;
    }
    if (objc == 7 && (Tcl_GetIndexFromObj(interp, objv[5], options, "option", 0, &option) != TCL_OK ||
                      getRangedInt(interp, objv[6], 0, kMaxMicroseconds, "time", &at) != TCL_OK)) {
        return TCL_ERROR;
    }
    if (at >= 0) {
        d2xxsim::setInputsAt(position, which == 1, static_cast<uint8_t>(levels), static_cast<uint64_t>(at));
    } else if (which == 0) {
        d2xxsim::setLowInputs(position, static_cast<uint8_t>(levels));
    } else {
        d2xxsim::setHighInputs(position, static_cast<uint8_t>(levels));
    }
    return TCL_OK;
}

int ClockCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    int position = 0;
    if (objc > 3) {
        Tcl_WrongNumArgs(interp, 2, objv, "?position?");
        return TCL_ERROR;
    }
    if (objc == 3) {
        if (getPosition(interp, objv[2], &position) != TCL_OK) {
            return TCL_ERROR;
        }
    } else if (d2xxsim::deviceCount() == 0) {
        return errorf(interp, "no device at position 0: the list has 0 entries");
    }
    Tcl_SetObjResult(interp, Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(d2xxsim::clockMicroseconds(position))));
    return TCL_OK;
}

int MemoryCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    int position;
    long long cs, offset = 0, length = -1;
    if (objc != 4 && objc != 6) {
        Tcl_WrongNumArgs(interp, 2, objv, "position cs ?offset length?");
        return TCL_ERROR;
    }
    if (getPosition(interp, objv[2], &position) != TCL_OK ||
        getRangedInt(interp, objv[3], 3, 7, "select line", &cs) != TCL_OK) {
        return TCL_ERROR;
    }
    if (objc == 4) {
        Tcl_SetObjResult(interp, newBytes(d2xxsim::deviceMemory(position, static_cast<int>(cs))));
        return TCL_OK;
    }
    if (getRangedInt(interp, objv[4], 0, 0xFFFFFFFFll, "offset", &offset) != TCL_OK ||
        getRangedInt(interp, objv[5], 0, 0x7FFFFFFFll, "length", &length) != TCL_OK) {
        return TCL_ERROR;
    }
    std::vector<uint8_t> bytes = d2xxsim::deviceMemory(
        position, static_cast<int>(cs), static_cast<uint32_t>(offset), static_cast<uint32_t>(length));
    if (bytes.size() != static_cast<size_t>(length)) {
        return errorf(interp, "range " + std::to_string(offset) + " +" + std::to_string(length) +
                                  " is outside the memory of the device on line " + std::to_string(cs));
    }
    Tcl_SetObjResult(interp, newBytes(bytes));
    return TCL_OK;
}

int SetMemoryCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    int position, length;
    long long cs, offset;
    if (getPositionArgs(interp, objc, objv, 6, "position cs offset bytes", &position) != TCL_OK ||
        getRangedInt(interp, objv[3], 3, 7, "select line", &cs) != TCL_OK ||
        getRangedInt(interp, objv[4], 0, 0xFFFFFFFFll, "offset", &offset) != TCL_OK) {
        return TCL_ERROR;
    }
    unsigned char *bytes = Tcl_GetByteArrayFromObj(objv[5], &length);
    if (!d2xxsim::setDeviceMemory(position, static_cast<int>(cs), static_cast<uint32_t>(offset),
                                  std::vector<uint8_t>(bytes, bytes + length))) {
        return errorf(interp, "cannot write " + std::to_string(length) + " bytes at " + std::to_string(offset) +
                                  " into the memory of the device on line " + std::to_string(cs));
    }
    return TCL_OK;
}

int DevicesCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (checkArgs(interp, objc, objv, 2, nullptr) != TCL_OK) {
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, Tcl_NewIntObj(d2xxsim::deviceCount()));
    return TCL_OK;
}

int VcdCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (checkArgs(interp, objc, objv, 3, "file") != TCL_OK) {
        return TCL_ERROR;
    }
    std::string error;
    if (!d2xxsim::setVcd(Tcl_GetString(objv[2]), &error)) {
        return errorf(interp, std::string("cannot write waveform \"") + Tcl_GetString(objv[2]) + "\": " + error);
    }
    return TCL_OK;
}

int FastPathCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    int on;
    if (checkArgs(interp, objc, objv, 3, "boolean") != TCL_OK) {
        return TCL_ERROR;
    }
    if (Tcl_GetBooleanFromObj(interp, objv[2], &on) != TCL_OK) {
        return TCL_ERROR;
    }
    d2xxsim::setFastPath(on != 0);
    return TCL_OK;
}

/* Subcommand names and procedures, in the same order. */
const char *const kSubNames[] = {"calls",      "clearfaults", "clock",  "configure", "devices",  "echo",
                                 "fail",       "fastpath",    "inject", "inputs",    "memory",   "phantom",
                                 "pins",       "reset",       "sck",    "setmemory", "settings", "shortread",
                                 "shortwrite", "trace",       "vcd",    nullptr};
const SubProc kSubProcs[] = {CallsCmd,      ClearFaultsCmd, ClockCmd,  ConfigureCmd, DevicesCmd,  EchoCmd,
                             FailCmd,       FastPathCmd,    InjectCmd, InputsCmd,    MemoryCmd,   PhantomCmd,
                             PinsCmd,       ResetCmd,       SckCmd,    SetMemoryCmd, SettingsCmd, ShortReadCmd,
                             ShortWriteCmd, TraceCmd,       VcdCmd};

/*
 * D2xxsimObjCmd --
 *	The d2xxsim command: dispatches on its first word.
 */
int D2xxsimObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    int index;
    if (objc < 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "subcommand ?arg ...?");
        return TCL_ERROR;
    }
    if (Tcl_GetIndexFromObj(interp, objv[1], kSubNames, "subcommand", 0, &index) != TCL_OK) {
        return TCL_ERROR;
    }
    return kSubProcs[index](interp, objc, objv);
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int D2xxsim_Init(Tcl_Interp *interp)
{
    if (Tcl_InitStubs(interp, "8.6", 0) == nullptr) {
        return TCL_ERROR;
    }
    Tcl_CreateObjCommand(interp, "::d2xxsim", D2xxsimObjCmd, nullptr, nullptr);
    return Tcl_PkgProvideEx(interp, "d2xxsim", "1.0", nullptr);
}

__attribute__((visibility("default"))) int D2xxsim_Unload(Tcl_Interp *interp, int flags)
{
    (void)flags;
    Tcl_DeleteCommand(interp, "::d2xxsim");
    return TCL_OK;
}

} /* extern "C" */

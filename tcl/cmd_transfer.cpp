/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * cmd_transfer.cpp --
 *
 *	SPI transfer commands: readChannel, writeChannel and readWriteChannel,
 *	the transfer-options reader shared with setChannelConfig, and the
 *	bit-count check of the two sending commands. Data are not copied here:
 *	outdata bytes go to the library in place and the receive buffer is the
 *	storage of the result byte array.
 */
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "tcl_layer.h"

namespace {

/* Arguments of one transfer command once they have all been checked. */
struct TransferRequest {
    uint32_t options; /* copy of xferOptions with the command's options applied */
    uint32_t size;    /* in bits in bit mode, else in bytes */
};

bool InBits(uint32_t options)
{
    return (options & SPI_XFER_SIZE_IN_BITS) != 0;
}

/* Bytes that hold `bits` bits. */
uint32_t BytesForBits(uint32_t bits)
{
    return bits / 8 + (bits % 8 != 0 ? 1 : 0);
}

/*
 * GetCount --
 *	Takes the interpreter, an integer argument and its name ("size" or
 *	"nbits"); stores its value and returns TCL_OK, or TCL_ERROR with Tcl's
 *	integer message, or with "bad <name> value" when the word is negative
 *	or above 2147483647. The word is judged as written, not as the 32 bits
 *	Tcl_GetIntFromObj keeps of it: -2147483649 would otherwise become a
 *	read of 2147483647 bits.
 */
int GetCount(Tcl_Interp *interp, Tcl_Obj *obj, const char *what, int *countPtr)
{
    int count;
    Tcl_WideInt word;
    if (Tcl_GetIntFromObj(interp, obj, &count) != TCL_OK || Tcl_GetWideIntFromObj(interp, obj, &word) != TCL_OK) {
        return TCL_ERROR;
    }
    if (word < 0 || word > INT_MAX) {
        char message[128];
        snprintf(message, sizeof message, "bad %s value, %lld: should be %s", what, static_cast<long long>(word),
                 word < 0 ? "a non-negative integer" : "at most 2147483647");
        Tcl_SetObjResult(interp, Tcl_NewStringObj(message, -1));
        return TCL_ERROR;
    }
    *countPtr = count;
    return TCL_OK;
}

/*
 * ApplyCommandOptions --
 *	Takes the interpreter, the record, the command's words and the index
 *	of its optional xferoptions word; stores the record's xferOptions with
 *	that dictionary applied, when given. The record is not changed.
 */
int ApplyCommandOptions(Tcl_Interp *interp, const ChannelRecord *record, int objc, Tcl_Obj *const objv[],
                        int optionsIndex, uint32_t *optionsPtr)
{
    *optionsPtr = record->xferOptions;
    if (objc > optionsIndex) {
        return ParseTransferOptions(interp, objv[optionsIndex], optionsPtr);
    }
    return TCL_OK;
}

/*
 * NewReceiveBuffer --
 *	Takes the interpreter and a byte count; stores a new byte array of
 *	that length whose storage is the receive buffer. Returns TCL_ERROR
 *	with a message, instead of letting Tcl end the process, when that much
 *	memory cannot be had.
 */
int NewReceiveBuffer(Tcl_Interp *interp, uint32_t length, Tcl_Obj **bufferPtr)
{
    if (length > static_cast<uint32_t>(INT_MAX) - 64) {
        Tcl_SetObjResult(interp, Tcl_ObjPrintf("cannot receive %u bytes at once", static_cast<unsigned>(length)));
        return TCL_ERROR;
    }
    char *probe = Tcl_AttemptAlloc(length + 64);
    if (probe == NULL) {
        Tcl_SetObjResult(interp,
                         Tcl_ObjPrintf("not enough memory to receive %u bytes", static_cast<unsigned>(length)));
        return TCL_ERROR;
    }
    Tcl_Free(probe);
    Tcl_Obj *buffer = Tcl_NewByteArrayObj(NULL, 0);
    Tcl_SetByteArrayLength(buffer, static_cast<int>(length));
    *bufferPtr = buffer;
    return TCL_OK;
}

/*
 * TrimReceived --
 *	Takes a receive buffer of `length` bytes, the options and the count
 *	the library transferred; shortens the buffer to the data received and,
 *	in bit mode, moves the bits of a partial last byte to its top.
 */
void TrimReceived(Tcl_Obj *buffer, uint32_t length, uint32_t options, uint32_t transferred)
{
    unsigned char *bytes = Tcl_GetByteArrayFromObj(buffer, NULL);
    uint32_t kept;
    if (InBits(options)) {
        uint64_t capacity = 8ull * length;
        uint32_t bits = transferred < capacity ? transferred : static_cast<uint32_t>(capacity);
        uint32_t partial = bits % 8;
        if (partial != 0) {
            bytes[bits / 8] = static_cast<unsigned char>(bytes[bits / 8] << (8 - partial));
        }
        kept = BytesForBits(bits);
    } else {
        kept = transferred < length ? transferred : length;
    }
    Tcl_SetByteArrayLength(buffer, static_cast<int>(kept));
}

/*
 * FinishReceive --
 *	Takes the interpreter, a receive buffer of `length` bytes, the
 *	options, the library's status and the count it transferred; on
 *	success shortens the buffer to what was received and makes it the
 *	result, else frees it and reports the status. Returns TCL_OK or
 *	TCL_ERROR.
 */
int FinishReceive(Tcl_Interp *interp, Tcl_Obj *buffer, uint32_t length, uint32_t options, FT_STATUS status,
                  uint32_t transferred)
{
    if (status != FT_OK) {
        Tcl_DecrRefCount(buffer);
        return CheckFtStatus(interp, status);
    }
    TrimReceived(buffer, length, options, transferred);
    Tcl_SetObjResult(interp, buffer);
    return TCL_OK;
}

/*
 * PrepareSend --
 *	Steps shared by writeChannel and readWriteChannel once the record has
 *	been found: applies the optional xferoptions, reads the optional
 *	nbits (default: every bit of outdata) and checks it against the length
 *	of outdata. Stores the options and the size, which is nbits in bit mode
 *	and the byte length of outdata otherwise. outdata is only measured
 *	here, after every other argument has been converted, so its byte array
 *	cannot be shimmered away by a shared argument object.
 */
int PrepareSend(Tcl_Interp *interp, const ChannelRecord *record, int objc, Tcl_Obj *const objv[],
                TransferRequest *request)
{
    int nbits = 0;
    bool nbitsGiven = (objc > 4);
    if (ApplyCommandOptions(interp, record, objc, objv, 3, &request->options) != TCL_OK ||
        (nbitsGiven && GetCount(interp, objv[4], "nbits", &nbits) != TCL_OK)) {
        return TCL_ERROR;
    }
    int length;
    Tcl_GetByteArrayFromObj(objv[2], &length);
    if (!InBits(request->options)) {
        request->size = static_cast<uint32_t>(length);
        return TCL_OK;
    }
    if (!nbitsGiven) {
        if (length > INT_MAX / 8) {
            Tcl_SetObjResult(
                interp, Tcl_ObjPrintf("output data is %d bytes long, too long to be counted in bits", length));
            return TCL_ERROR;
        }
        nbits = 8 * length;
    }
    if (CheckOutputBits(interp, request->options, length, nbits) != TCL_OK) {
        return TCL_ERROR;
    }
    request->size = static_cast<uint32_t>(nbits);
    return TCL_OK;
}

/* The bytes of outdata, fetched right before they are handed on. */
const uint8_t *OutputBytes(Tcl_Obj *outdata)
{
    return Tcl_GetByteArrayFromObj(outdata, NULL);
}

} /* namespace */

/*
 * ParseTransferOptions --
 *	Takes the interpreter, a transfer options dictionary and the caller's
 *	options word; applies the keys xferunits, csenable and csdisable when
 *	present (other keys are ignored) and stores the word only when all
 *	three look-ups passed. Returns TCL_OK or TCL_ERROR with the message.
 */
int ParseTransferOptions(Tcl_Interp *interp, Tcl_Obj *dictObj, uint32_t *optionsPtr)
{
    uint32_t options = *optionsPtr;
    Tcl_Obj *valueObj;

    if (LookupDictKey(interp, dictObj, "xferunits", &valueObj) != TCL_OK) {
        return TCL_ERROR;
    }
    if (valueObj != NULL) {
        const char *units = Tcl_GetString(valueObj);
        if (strcmp(units, "bits") == 0) {
            options |= SPI_XFER_SIZE_IN_BITS;
        } else if (strcmp(units, "bytes") == 0) {
            options &= ~SPI_XFER_SIZE_IN_BITS;
        } else {
            Tcl_SetObjResult(
                interp, Tcl_ObjPrintf(
                            "unknown \"xferunits\" option value, \"%s\": should be \"bits\" or \"bytes\"", units));
            return TCL_ERROR;
        }
    }

    static const struct {
        const char *key;
        uint32_t bit;
    } flagKeys[] = {{"csenable", SPI_XFER_CS_ENABLE}, {"csdisable", SPI_XFER_CS_DISABLE}};
    for (const auto &flag : flagKeys) {
        int on;
        if (LookupDictKey(interp, dictObj, flag.key, &valueObj) != TCL_OK) {
            return TCL_ERROR;
        }
        if (valueObj == NULL) {
            continue;
        }
        if (Tcl_GetBooleanFromObj(interp, valueObj, &on) != TCL_OK) {
            return TCL_ERROR;
        }
        options = on ? (options | flag.bit) : (options & ~flag.bit);
    }
    *optionsPtr = options;
    return TCL_OK;
}

/*
 * CheckOutputBits --
 *	Takes the interpreter, the options, the byte length of outdata and the
 *	bit count to send; in bit mode returns TCL_ERROR with a message when
 *	those bits need more bytes than outdata has. Otherwise TCL_OK.
 */
int CheckOutputBits(Tcl_Interp *interp, uint32_t options, int length, int nbits)
{
    if (!InBits(options)) {
        return TCL_OK;
    }
    if (BytesForBits(static_cast<uint32_t>(nbits)) > static_cast<uint32_t>(length)) {
        Tcl_SetObjResult(
            interp, Tcl_ObjPrintf("output data is %d bytes long, however %d bits were requested to be written",
                                  length, nbits));
        return TCL_ERROR;
    }
    return TCL_OK;
}

/*
 * ReadChannelObjCmd --
 *	readChannel channelHandle size ?xferoptions?: clocks in size bytes (or
 *	bits in bit mode) and returns them as a byte array, shortened to what
 *	was received. Changes no record.
 */
int ReadChannelObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    ChannelRecord *record;
    int size;
    uint32_t options;
    if (BeginChannelCommand(clientData, interp, CMD_READ_CHANNEL, objc, objv, &record) != TCL_OK ||
        GetCount(interp, objv[2], "size", &size) != TCL_OK ||
        ApplyCommandOptions(interp, record, objc, objv, 3, &options) != TCL_OK) {
        return TCL_ERROR;
    }
    uint32_t length = InBits(options) ? BytesForBits(static_cast<uint32_t>(size)) : static_cast<uint32_t>(size);
    Tcl_Obj *buffer;
    if (NewReceiveBuffer(interp, length, &buffer) != TCL_OK) {
        return TCL_ERROR;
    }
    uint32_t transferred = 0;
    FT_STATUS status = SPI_Read(record->handle, Tcl_GetByteArrayFromObj(buffer, NULL), static_cast<uint32_t>(size),
                                &transferred, options);
    return FinishReceive(interp, buffer, length, options, status, transferred);
}

/*
 * WriteChannelObjCmd --
 *	writeChannel channelHandle outdata ?xferoptions? ?nbits?: clocks out
 *	the bytes of outdata, or nbits of them in bit mode; returns the count
 *	transferred in the unit of the size. Changes no record.
 */
int WriteChannelObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    ChannelRecord *record;
    TransferRequest request;
    if (BeginChannelCommand(clientData, interp, CMD_WRITE_CHANNEL, objc, objv, &record) != TCL_OK ||
        PrepareSend(interp, record, objc, objv, &request) != TCL_OK) {
        return TCL_ERROR;
    }
    uint32_t transferred = 0;
    if (CheckFtStatus(interp, SPI_Write(record->handle, OutputBytes(objv[2]), request.size, &transferred,
                                        request.options)) != TCL_OK) {
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(transferred)));
    return TCL_OK;
}

/*
 * ReadWriteChannelObjCmd --
 *	readWriteChannel channelHandle outdata ?xferoptions? ?nbits?: clocks
 *	out outdata (nbits of it in bit mode) while clocking in as many bits;
 *	returns the data received, never longer than outdata. Changes no
 *	record.
 */
int ReadWriteChannelObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    ChannelRecord *record;
    TransferRequest request;
    if (BeginChannelCommand(clientData, interp, CMD_READ_WRITE_CHANNEL, objc, objv, &record) != TCL_OK ||
        PrepareSend(interp, record, objc, objv, &request) != TCL_OK) {
        return TCL_ERROR;
    }
    int outLength;
    Tcl_GetByteArrayFromObj(objv[2], &outLength);
    uint32_t length = static_cast<uint32_t>(outLength);
    Tcl_Obj *buffer;
    if (NewReceiveBuffer(interp, length, &buffer) != TCL_OK) {
        return TCL_ERROR;
    }
    uint32_t transferred = 0;
    FT_STATUS status = SPI_ReadWrite(record->handle, Tcl_GetByteArrayFromObj(buffer, NULL), OutputBytes(objv[2]),
                                     request.size, &transferred, request.options);
    return FinishReceive(interp, buffer, length, request.options, status, transferred);
}

/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * cmd_batch.cpp --
 *
 *	The command of the package velkorin::batch:
 *	::velkorin::batch handle opList ?-timeout ms?. It turns the op list
 *	into the SPI library's op array, with every word checked before the
 *	library sees it, runs SPI_Batch and gives back a dictionary from tag
 *	to answer in op order. Data to send are handed on in place; answers
 *	land in byte arrays made for them.
 */
#include <limits.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "infra.h"
#include "spi_batch.h"
#include "tcl_layer.h"

namespace {

/* The op words, in the order the error message lists them. */
enum OpName {
    OPN_SELECT,
    OPN_RELEASE,
    OPN_WRITE,
    OPN_WRITEBITS,
    OPN_READ,
    OPN_READBITS,
    OPN_XFER,
    OPN_XFERBITS,
    OPN_GPIO,
    OPN_GPIOREAD,
    OPN_DELAY,
    OPN_POLL,
    OPN_WAITPIN,
    OPN_COUNT
};

/* One row of the op table: the library kind, whether sizes count bits,
 * the number of words after the op word (the last two, when optional,
 * are "-timeout ms"), the word that holds the tag (0: none) and the usage
 * shown for a wrong number of words. */
struct OpSyntax {
    const char *name;
    uint32_t kind;
    bool bits;
    int words;
    bool timeoutOption;
    int tagWord;
    const char *usage;
};

const OpSyntax kOps[OPN_COUNT] = {
    {"select", SPI_BATCH_SELECT, false, 0, false, 0, "select"},
    {"release", SPI_BATCH_RELEASE, false, 0, false, 0, "release"},
    {"write", SPI_BATCH_WRITE, false, 1, false, 0, "write data"},
    {"writebits", SPI_BATCH_WRITE, true, 2, false, 0, "writebits data nbits"},
    {"read", SPI_BATCH_READ, false, 2, false, 2, "read n tag"},
    {"readbits", SPI_BATCH_READ, true, 2, false, 2, "readbits nbits tag"},
    {"xfer", SPI_BATCH_XFER, false, 2, false, 2, "xfer data tag"},
    {"xferbits", SPI_BATCH_XFER, true, 3, false, 3, "xferbits data nbits tag"},
    {"gpio", SPI_BATCH_GPIO, false, 2, false, 0, "gpio pinmap values"},
    {"gpioread", SPI_BATCH_GPIOREAD, false, 1, false, 1, "gpioread tag"},
    {"delay", SPI_BATCH_DELAY, false, 1, false, 0, "delay us"},
    {"poll", SPI_BATCH_POLL, false, 4, true, 4, "poll opcode mask value tag ?-timeout ms?"},
    {"waitpin", SPI_BATCH_WAITPIN, false, 1, true, 0, "waitpin high|low ?-timeout ms?"},
};

/* Tcl_GetIndexFromObjStruct walks the names of the op table. */
static_assert(offsetof(OpSyntax, name) == 0, "op names come first");

/* What this layer keeps per op beside the library's record. */
struct OpWords {
    OpName name;
    Tcl_Obj *data;   /* write, writebits, xfer, xferbits: the bytes to send */
    Tcl_Obj *tag;    /* ops with a result */
    Tcl_Obj *buffer; /* read and xfer: the byte array receiving the answer */
    uint8_t answer;  /* gpioread, poll: the answer byte */
};

/* Everything one batch call holds; releases the receive buffers. */
struct BatchCall {
    std::vector<SPI_BatchOp> ops;
    std::vector<OpWords> words;
    ~BatchCall()
    {
        for (OpWords &w : words) {
            if (w.buffer != NULL) {
                Tcl_DecrRefCount(w.buffer);
            }
        }
    }
};

const char kUsage[] = "handle opList ?-timeout ms?";

/*
 * SetBatchOptions --
 *	Takes the interpreter, with its error result and errorCode set, the
 *	op index where the batch stopped and the answers gathered so far (a
 *	new dictionary); adds -opindex and -results to the error's return
 *	options. Returns TCL_ERROR.
 */
int SetBatchOptions(Tcl_Interp *interp, int index, Tcl_Obj *results)
{
    Tcl_Obj *current = Tcl_GetReturnOptions(interp, TCL_ERROR);
    Tcl_IncrRefCount(current);
    Tcl_Obj *errorCode = NULL;
    LookupDictKey(interp, current, "-errorcode", &errorCode);
    Tcl_Obj *options = Tcl_NewDictObj();
    Tcl_IncrRefCount(options);
    PutDictEntry(interp, options, "-code", Tcl_NewIntObj(TCL_ERROR));
    PutDictEntry(interp, options, "-level", Tcl_NewIntObj(0));
    if (errorCode != NULL) {
        PutDictEntry(interp, options, "-errorcode", errorCode);
    }
    PutDictEntry(interp, options, "-opindex", Tcl_NewIntObj(index));
    PutDictEntry(interp, options, "-results", results);
    int code = Tcl_SetReturnOptions(interp, options);
    Tcl_DecrRefCount(options);
    Tcl_DecrRefCount(current);
    return code;
}

/*
 * SetOpError --
 *	Takes the interpreter, an op index and a message; makes the result
 *	"op <index>: <message>", the errorCode VELKORIN BADOP <result> and the
 *	return option -opindex. Returns TCL_ERROR.
 */
int SetOpError(Tcl_Interp *interp, int index, const char *message)
{
    Tcl_Obj *text = Tcl_ObjPrintf("op %d: %s", index, message);
    Tcl_IncrRefCount(text);
    Tcl_SetObjResult(interp, text);
    Tcl_SetErrorCode(interp, "VELKORIN", "BADOP", Tcl_GetString(text), NULL);
    Tcl_DecrRefCount(text);
    return SetBatchOptions(interp, index, Tcl_NewDictObj());
}

/*
 * OpErrorFromResult --
 *	Takes the interpreter, holding the message of a failed Tcl call, and
 *	an op index; turns that message into the op's error. Returns
 *	TCL_ERROR.
 */
int OpErrorFromResult(Tcl_Interp *interp, int index)
{
    Tcl_Obj *message = Tcl_GetObjResult(interp);
    Tcl_IncrRefCount(message);
    int code = SetOpError(interp, index, Tcl_GetString(message));
    Tcl_DecrRefCount(message);
    return code;
}

/*
 * GetRanged --
 *	Takes the interpreter, an integer word, its name and its range; stores
 *	the value, or returns TCL_ERROR with Tcl's message or "bad <name>
 *	value <v>: should be <lo> to <hi>".
 */
int GetRanged(Tcl_Interp *interp, Tcl_Obj *obj, const char *what, Tcl_WideInt lo, Tcl_WideInt hi,
              Tcl_WideInt *valuePtr)
{
    Tcl_WideInt value;
    if (Tcl_GetWideIntFromObj(interp, obj, &value) != TCL_OK) {
        return TCL_ERROR;
    }
    if (value < lo || value > hi) {
        /* snprintf, not Tcl_ObjPrintf: Tcl's own formatter reads 64-bit
         * arguments wrongly on 32-bit x86. */
        char message[160];
        snprintf(message, sizeof message, "bad %s value %lld: should be %lld to %lld", what, (long long)value,
                 (long long)lo, (long long)hi);
        Tcl_SetObjResult(interp, Tcl_NewStringObj(message, -1));
        return TCL_ERROR;
    }
    *valuePtr = value;
    return TCL_OK;
}

/*
 * GetTimeout --
 *	Takes the interpreter and the words "-timeout ms"; stores the ms (1 to
 *	2147483647) or returns TCL_ERROR with the message.
 */
int GetTimeout(Tcl_Interp *interp, Tcl_Obj *const words[], uint32_t *msPtr)
{
    static const char *const options[] = {"-timeout", NULL};
    int which;
    Tcl_WideInt ms;
    if (Tcl_GetIndexFromObj(interp, words[0], options, "option", TCL_EXACT, &which) != TCL_OK ||
        GetRanged(interp, words[1], "timeout", 1, INT_MAX, &ms) != TCL_OK) {
        return TCL_ERROR;
    }
    *msPtr = (uint32_t)ms;
    return TCL_OK;
}

/*
 * GetByte --
 *	Takes the interpreter, a word and its name; stores an integer 0-255.
 */
int GetByte(Tcl_Interp *interp, Tcl_Obj *obj, const char *what, uint8_t *bytePtr)
{
    Tcl_WideInt value;
    if (GetRanged(interp, obj, what, 0, 255, &value) != TCL_OK) {
        return TCL_ERROR;
    }
    *bytePtr = (uint8_t)value;
    return TCL_OK;
}

/*
 * CheckPinKeys --
 *	Takes the interpreter and a pin map; returns TCL_OK when every key
 *	names a pin "0" to "7", else TCL_ERROR with "unknown pin" and the key
 *	(writeGPIO passes other keys over; in a batch they are a mistake).
 */
int CheckPinKeys(Tcl_Interp *interp, Tcl_Obj *map)
{
    Tcl_DictSearch search;
    Tcl_Obj *key;
    int done;
    if (Tcl_DictObjFirst(interp, map, &search, &key, NULL, &done) != TCL_OK) {
        return TCL_ERROR;
    }
    for (; !done; Tcl_DictObjNext(&search, &key, NULL, &done)) {
        const char *text = Tcl_GetString(key);
        if (!(text[0] >= '0' && text[0] <= '7' && text[1] == '\0')) {
            Tcl_SetObjResult(interp, Tcl_ObjPrintf("unknown pin \"%s\": should be 0 to 7", text));
            Tcl_DictObjDone(&search);
            return TCL_ERROR;
        }
    }
    return TCL_OK;
}

/*
 * ParseOpWords --
 *	Takes the interpreter, an op's words after the op word, its syntax and
 *	the records to fill; reads every word but the data to send (which is
 *	fetched last, see FetchData). Returns TCL_OK or TCL_ERROR with Tcl's
 *	message or the value message.
 */
int ParseOpWords(Tcl_Interp *interp, Tcl_Obj *const w[], int n, const OpSyntax &syntax, SPI_BatchOp *op,
                 OpWords *words)
{
    Tcl_WideInt value;
    if (syntax.timeoutOption && n == syntax.words + 2 &&
        GetTimeout(interp, w + syntax.words, &op->timeoutMs) != TCL_OK) {
        return TCL_ERROR;
    }
    if (syntax.tagWord > 0) {
        words->tag = w[syntax.tagWord - 1];
    }
    switch (words->name) {
    case OPN_WRITE:
    case OPN_XFER: words->data = w[0]; return TCL_OK;
    case OPN_WRITEBITS:
    case OPN_XFERBITS:
        words->data = w[0];
        if (GetRanged(interp, w[1], "nbits", 1, SPI_BATCH_MAX_SIZE, &value) != TCL_OK) {
            return TCL_ERROR;
        }
        op->size = (uint32_t)value;
        return TCL_OK;
    case OPN_READ:
    case OPN_READBITS:
        if (GetRanged(interp, w[0], syntax.bits ? "nbits" : "size", 1, SPI_BATCH_MAX_SIZE, &value) != TCL_OK) {
            return TCL_ERROR;
        }
        op->size = (uint32_t)value;
        return TCL_OK;
    case OPN_GPIO:
        return CheckPinKeys(interp, w[0]) == TCL_OK && CheckPinKeys(interp, w[1]) == TCL_OK &&
                       DictToPinDirections(interp, w[0], &op->direction) == TCL_OK &&
                       DictToPinValues(interp, w[1], &op->level) == TCL_OK
                   ? TCL_OK
                   : TCL_ERROR;
    case OPN_DELAY:
        if (GetRanged(interp, w[0], "delay", 0, SPI_BATCH_MAX_DELAY_US, &value) != TCL_OK) {
            return TCL_ERROR;
        }
        op->size = (uint32_t)value;
        return TCL_OK;
    case OPN_POLL:
        return GetByte(interp, w[0], "opcode", &op->opcode) == TCL_OK &&
                       GetByte(interp, w[1], "mask", &op->mask) == TCL_OK &&
                       GetByte(interp, w[2], "value", &op->value) == TCL_OK
                   ? TCL_OK
                   : TCL_ERROR;
    case OPN_WAITPIN: {
        static const char *const levels[] = {"high", "low", NULL};
        int level;
        if (Tcl_GetIndexFromObj(interp, w[0], levels, "level", TCL_EXACT, &level) != TCL_OK) {
            return TCL_ERROR;
        }
        op->flags |= level == 0 ? SPI_BATCH_HIGH : 0;
        return TCL_OK;
    }
    default: return TCL_OK;
    }
}

/*
 * ParseOp --
 *	Takes the interpreter, an op (a list), its index, the tag table and
 *	the records to fill; checks the op word, the number of words, every
 *	argument and the tag's uniqueness. Returns TCL_OK or the op's error.
 */
int ParseOp(Tcl_Interp *interp, Tcl_Obj *opObj, int index, Tcl_HashTable *tags, SPI_BatchOp *op, OpWords *words)
{
    int n;
    Tcl_Obj **w;
    if (Tcl_ListObjGetElements(interp, opObj, &n, &w) != TCL_OK) {
        return OpErrorFromResult(interp, index);
    }
    if (n == 0) {
        return SetOpError(interp, index, "empty op");
    }
    int name;
    if (Tcl_GetIndexFromObjStruct(interp, w[0], kOps, sizeof(OpSyntax), "op", TCL_EXACT, &name) != TCL_OK) {
        return OpErrorFromResult(interp, index);
    }
    const OpSyntax &syntax = kOps[name];
    int args = n - 1;
    if (args != syntax.words && !(syntax.timeoutOption && args == syntax.words + 2)) {
        Tcl_Obj *message = Tcl_ObjPrintf("wrong # args: should be \"%s\"", syntax.usage);
        Tcl_IncrRefCount(message);
        int code = SetOpError(interp, index, Tcl_GetString(message));
        Tcl_DecrRefCount(message);
        return code;
    }
    words->name = (OpName)name;
    op->kind = syntax.kind;
    op->flags = syntax.bits ? SPI_BATCH_BITS : 0;
    if (ParseOpWords(interp, w + 1, args, syntax, op, words) != TCL_OK) {
        return OpErrorFromResult(interp, index);
    }
    if (words->tag != NULL) {
        int isNew;
        Tcl_HashEntry *entry = Tcl_CreateHashEntry(tags, Tcl_GetString(words->tag), &isNew);
        if (!isNew) {
            Tcl_Obj *message = Tcl_ObjPrintf("duplicate tag \"%s\", first used by op %d",
                                             Tcl_GetString(words->tag), (int)(intptr_t)Tcl_GetHashValue(entry));
            Tcl_IncrRefCount(message);
            int code = SetOpError(interp, index, Tcl_GetString(message));
            Tcl_DecrRefCount(message);
            return code;
        }
        Tcl_SetHashValue(entry, (ClientData)(intptr_t)index);
    }
    return TCL_OK;
}

/*
 * ParseOps --
 *	Takes the interpreter, the op list and the call; parses every op.
 */
int ParseOps(Tcl_Interp *interp, Tcl_Obj *listObj, BatchCall *call)
{
    int n;
    Tcl_Obj **items;
    if (Tcl_ListObjGetElements(interp, listObj, &n, &items) != TCL_OK) {
        return TCL_ERROR;
    }
    call->ops.assign((size_t)n, SPI_BatchOp());
    call->words.assign((size_t)n, OpWords());
    Tcl_HashTable tags;
    Tcl_InitHashTable(&tags, TCL_STRING_KEYS);
    int code = TCL_OK;
    for (int i = 0; i < n && code == TCL_OK; i++) {
        code = ParseOp(interp, items[i], i, &tags, &call->ops[i], &call->words[i]);
    }
    Tcl_DeleteHashTable(&tags);
    return code;
}

/*
 * FetchData --
 *	Takes the interpreter and the call; fetches the bytes of every op
 *	that sends, once all other words have been read (so no later
 *	conversion can shimmer a byte array away), sets byte-unit sizes and
 *	checks that bit-unit data hold their bits.
 */
int FetchData(Tcl_Interp *interp, BatchCall *call)
{
    for (size_t i = 0; i < call->ops.size(); i++) {
        OpWords &w = call->words[i];
        SPI_BatchOp &op = call->ops[i];
        if (w.data == NULL) {
            continue;
        }
        int length;
        op.out = Tcl_GetByteArrayFromObj(w.data, &length);
        if (!(op.flags & SPI_BATCH_BITS)) {
            op.size = (uint32_t)length;
        } else if (CheckOutputBits(interp, SPI_XFER_SIZE_IN_BITS, length, (int)op.size) != TCL_OK) {
            return OpErrorFromResult(interp, (int)i);
        }
    }
    return TCL_OK;
}

/* Largest answer a byte array can hold: Tcl ends the process rather than
 * make a value whose storage (the bytes and the array's small header) would
 * pass INT_MAX bytes. */
constexpr uint32_t kLargestAnswer = INT_MAX - 64;

/*
 * MakeBuffers --
 *	Takes the interpreter and the call; gives every read and xfer op a
 *	byte array of its answer's length and points the one-byte answers at
 *	their slots. Returns TCL_ERROR with a message, instead of letting Tcl
 *	end the process, when an answer is larger than a Tcl value or the
 *	memory cannot be had.
 */
int MakeBuffers(Tcl_Interp *interp, BatchCall *call)
{
    for (size_t i = 0; i < call->ops.size(); i++) {
        SPI_BatchOp &op = call->ops[i];
        OpWords &w = call->words[i];
        if (op.kind == SPI_BATCH_GPIOREAD || op.kind == SPI_BATCH_POLL) {
            op.in = &w.answer;
            continue;
        }
        if (op.kind != SPI_BATCH_READ && op.kind != SPI_BATCH_XFER) {
            continue;
        }
        uint32_t length = (op.flags & SPI_BATCH_BITS) ? op.size / 8 + (op.size % 8 != 0) : op.size;
        if (length > kLargestAnswer) {
            Tcl_Obj *message =
                Tcl_ObjPrintf("cannot receive %u bytes: larger than a Tcl value can hold", (unsigned)length);
            Tcl_IncrRefCount(message);
            int code = SetOpError(interp, (int)i, Tcl_GetString(message));
            Tcl_DecrRefCount(message);
            return code;
        }
        char *probe = length == 0 ? NULL : Tcl_AttemptAlloc(length + 64);
        if (length != 0 && probe == NULL) {
            Tcl_Obj *message = Tcl_ObjPrintf("not enough memory to receive %u bytes", (unsigned)length);
            Tcl_IncrRefCount(message);
            int code = SetOpError(interp, (int)i, Tcl_GetString(message));
            Tcl_DecrRefCount(message);
            return code;
        }
        Tcl_Free(probe);
        w.buffer = Tcl_NewByteArrayObj(NULL, 0);
        Tcl_IncrRefCount(w.buffer);
        Tcl_SetByteArrayLength(w.buffer, (int)length);
        op.in = length == 0 ? NULL : Tcl_GetByteArrayFromObj(w.buffer, NULL);
    }
    return TCL_OK;
}

/*
 * CollectResults --
 *	Takes the interpreter and the call; returns a new dictionary from tag
 *	to answer of every op that has a tag and has run, in op order, or
 *	null with the interpreter's message.
 */
Tcl_Obj *CollectResults(Tcl_Interp *interp, BatchCall *call)
{
    Tcl_Obj *dict = Tcl_NewDictObj();
    for (size_t i = 0; i < call->ops.size(); i++) {
        const SPI_BatchOp &op = call->ops[i];
        OpWords &w = call->words[i];
        if (w.tag == NULL || !op.done) {
            continue;
        }
        Tcl_Obj *value = NULL;
        if (op.kind == SPI_BATCH_GPIOREAD) {
            if (PinValuesToDict(interp, w.answer, &value) != TCL_OK) {
                Tcl_DecrRefCount(dict);
                return NULL;
            }
        } else if (op.kind == SPI_BATCH_POLL) {
            value = Tcl_NewIntObj(w.answer);
        } else {
            value = w.buffer;
        }
        if (Tcl_DictObjPut(interp, dict, w.tag, value) != TCL_OK) {
            Tcl_DecrRefCount(dict);
            return NULL;
        }
    }
    return dict;
}

/*
 * ReportFailure --
 *	Takes the interpreter, the library's status and result record, the
 *	call and the answers of the completed segments; sets the error
 *	(errorCode VELKORIN <word> <message>) and the return options
 *	-opindex and -results. Returns TCL_ERROR.
 */
int ReportFailure(Tcl_Interp *interp, FT_STATUS status, const SPI_BatchResult &result, const BatchCall &call,
                  Tcl_Obj *results)
{
    uint32_t index = result.opIndex;
    const char *opName = index < call.words.size() ? kOps[call.words[index].name].name : "batch";
    Tcl_Obj *message = NULL;
    const char *word = NULL;
    switch (result.failure) {
    case SPI_BATCH_INVALID:
        message = Tcl_ObjPrintf("op %u: %s", (unsigned)index, SPI_BatchProblemText(result.problem));
        word = "BADOP";
        break;
    case SPI_BATCH_TIMEOUT:
        message = Tcl_ObjPrintf("op %u: %s timed out", (unsigned)index, opName);
        word = "TIMEOUT";
        break;
    case SPI_BATCH_SHORT:
        message = Tcl_ObjPrintf("op %u: short answer, %u of %u bytes arrived", (unsigned)index,
                                (unsigned)result.received, (unsigned)result.expected);
        word = "SHORTREAD";
        break;
    default: CheckFtStatus(interp, status); break;
    }
    if (message != NULL) {
        Tcl_IncrRefCount(message);
        Tcl_SetObjResult(interp, message);
        Tcl_SetErrorCode(interp, "VELKORIN", word, Tcl_GetString(message), NULL);
        Tcl_DecrRefCount(message);
    }
    return SetBatchOptions(interp, (int)index, results);
}

/*
 * GetBatchTimeout --
 *	Takes the interpreter and the command's words; stores the -timeout of
 *	the batch, or 0 (the library's default) when not given.
 */
int GetBatchTimeout(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], uint32_t *msPtr)
{
    *msPtr = 0;
    return objc == 5 ? GetTimeout(interp, objv + 3, msPtr) : TCL_OK;
}

} /* namespace */

/*
 * BatchObjCmd --
 *	::velkorin::batch handle opList ?-timeout ms?: checks the whole op
 *	list, runs it on the channel as few segments as the ops allow and
 *	returns a dictionary from tag to answer, in op order. On failure the
 *	error carries -opindex (where it stopped) and -results (the answers
 *	of the segments that completed). Changes no record.
 */
int BatchObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    InterpState *state = static_cast<InterpState *>(clientData);
    ChannelRecord *record;
    /* A missing driver function met by an earlier command is not this
     * batch's. */
    Infra_ForgetNotSupported();
    if (objc != 3 && objc != 5) {
        Tcl_WrongNumArgs(interp, 1, objv, kUsage);
        return TCL_ERROR;
    }
    if (GetChannelRecordFromObj(interp, state, objv[1], &record) != TCL_OK) {
        return TCL_ERROR;
    }
    if (!record->initialized) {
        SetUninitializedError(interp);
        return TCL_ERROR;
    }
    uint32_t timeoutMs;
    BatchCall call;
    Tcl_Obj *listObj = objv[2];
    Tcl_IncrRefCount(listObj);
    int code = GetBatchTimeout(interp, objc, objv, &timeoutMs);
    if (code == TCL_OK) {
        code = ParseOps(interp, listObj, &call);
    }
    if (code == TCL_OK) {
        code = FetchData(interp, &call);
    }
    if (code == TCL_OK) {
        code = MakeBuffers(interp, &call);
    }
    if (code == TCL_OK) {
        SPI_BatchResult result;
        FT_STATUS status =
            SPI_Batch(record->handle, call.ops.data(), (uint32_t)call.ops.size(), timeoutMs, &result);
        Tcl_Obj *results = CollectResults(interp, &call);
        if (results == NULL) {
            code = TCL_ERROR;
        } else if (status != FT_OK) {
            code = ReportFailure(interp, status, result, call, results);
        } else {
            Tcl_SetObjResult(interp, results);
        }
    }
    Tcl_DecrRefCount(listObj);
    return code;
}

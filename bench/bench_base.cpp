/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * bench_base.cpp --
 *
 *	benchbase: a Tcl extension for the benchmark only. It runs the baseline
 *	transfers (the SPI library's command bytes straight to the stand-in
 *	driver, see baseline.h) inside the same Tcl process as the velkorin
 *	commands, so that bench_tcl.tcl can time each Tcl row and its baseline
 *	side by side, in the same moments of machine load.
 *
 *	  load libbenchbase.so Benchbase
 *	  benchbase::open index          open and initialise channel `index`
 *	  benchbase::bytes op size       byte transfer, op read|write|readwrite
 *	  benchbase::bits op size        bit transfer of `size` bits
 *	  benchbase::fresh op size       byte transfer whose data read lands in
 *	                                 a new byte array, made as readChannel
 *	                                 makes its result; returns the array
 *
 *	The channel is another device of the emulated list than the one the
 *	velkorin package uses, so that the two never share a device.
 */
#include <tcl.h>

#include <string>

#include "baseline.h"

namespace {

bench::Channel channel;
bool opened = false;

/*
 * getOp --
 *	Takes an interpreter and a word; stores the operation it names.
 *	Returns TCL_OK, or TCL_ERROR with Tcl's index message.
 */
int getOp(Tcl_Interp *interp, Tcl_Obj *word, bench::Op *op)
{
    static const char *const names[] = {"read", "write", "readwrite", nullptr};
    int index = 0;
    if (Tcl_GetIndexFromObj(interp, word, names, "operation", TCL_EXACT, &index) != TCL_OK) {
        return TCL_ERROR;
    }
    *op = index == 0 ? bench::Op::Read : index == 1 ? bench::Op::Write : bench::Op::ReadWrite;
    return TCL_OK;
}

/*
 * fail --
 *	Takes an interpreter and a message; sets it as the result. Returns
 *	TCL_ERROR.
 */
int fail(Tcl_Interp *interp, const std::string &message)
{
    Tcl_SetObjResult(interp, Tcl_NewStringObj(message.c_str(), -1));
    return TCL_ERROR;
}

/*
 * OpenObjCmd --
 *	benchbase::open index: opens and initialises the channel once.
 */
int OpenObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    int index = 0;
    if (objc != 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "index");
        return TCL_ERROR;
    }
    if (Tcl_GetIntFromObj(interp, objv[1], &index) != TCL_OK) {
        return TCL_ERROR;
    }
    if (opened) {
        return fail(interp, "baseline channel already open");
    }
    std::string error;
    if (index < 0 || !bench::openChannel((uint32_t)index, &channel, &error)) {
        return fail(interp, index < 0 ? "bad index" : error);
    }
    opened = true;
    return TCL_OK;
}

/*
 * TransferObjCmd --
 *	benchbase::bytes|bits op size: one baseline transfer; the client data
 *	tells bytes (null) from bits (non-null). Returns the size.
 */
int TransferObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    bench::Op op;
    int size = 0;
    if (objc != 3) {
        Tcl_WrongNumArgs(interp, 1, objv, "op size");
        return TCL_ERROR;
    }
    if (getOp(interp, objv[1], &op) != TCL_OK || Tcl_GetIntFromObj(interp, objv[2], &size) != TCL_OK) {
        return TCL_ERROR;
    }
    bool bits = clientData != nullptr;
    uint64_t bytes = bits ? ((uint64_t)size + 7) / 8 : (uint64_t)size;
    if (!opened || size < 0 || bytes > bench::kMaxSize) {
        return fail(interp, opened ? "bad size" : "baseline channel not open");
    }
    bool ok = bits ? bench::baseBits(channel, op, (uint32_t)size) : bench::baseBytes(channel, op, (uint32_t)size);
    if (!ok) {
        return fail(interp, "baseline transfer failed");
    }
    Tcl_SetObjResult(interp, Tcl_NewIntObj(size));
    return TCL_OK;
}

/*
 * FreshObjCmd --
 *	benchbase::fresh op size: a baseline byte transfer that reads into a
 *	new byte array sized once, as the velkorin transfer commands make
 *	their results, instead of the channel's reused buffer. Shows what the
 *	result buffer costs by itself. Returns the byte array.
 */
int FreshObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    bench::Op op;
    int size = 0;
    if (objc != 3) {
        Tcl_WrongNumArgs(interp, 1, objv, "op size");
        return TCL_ERROR;
    }
    if (getOp(interp, objv[1], &op) != TCL_OK || Tcl_GetIntFromObj(interp, objv[2], &size) != TCL_OK) {
        return TCL_ERROR;
    }
    if (!opened || size < 0 || (uint32_t)size > bench::kMaxSize) {
        return fail(interp, opened ? "bad size" : "baseline channel not open");
    }
    Tcl_Obj *result = Tcl_NewByteArrayObj(nullptr, 0);
    Tcl_SetByteArrayLength(result, size);
    if (!bench::baseBytesInto(channel, op, (uint32_t)size, Tcl_GetByteArrayFromObj(result, nullptr))) {
        Tcl_DecrRefCount(result);
        return fail(interp, "baseline transfer failed");
    }
    Tcl_SetObjResult(interp, result);
    return TCL_OK;
}

} /* namespace */

/*
 * Benchbase_Init --
 *	Package entry point: registers the four commands in ::benchbase.
 */
extern "C" __attribute__((visibility("default"))) int Benchbase_Init(Tcl_Interp *interp)
{
    static int bitsTag = 1;
    if (Tcl_InitStubs(interp, "8.6", 0) == nullptr) {
        return TCL_ERROR;
    }
    Tcl_CreateObjCommand(interp, "::benchbase::open", OpenObjCmd, nullptr, nullptr);
    Tcl_CreateObjCommand(interp, "::benchbase::bytes", TransferObjCmd, nullptr, nullptr);
    Tcl_CreateObjCommand(interp, "::benchbase::bits", TransferObjCmd, &bitsTag, nullptr);
    Tcl_CreateObjCommand(interp, "::benchbase::fresh", FreshObjCmd, nullptr, nullptr);
    return Tcl_PkgProvide(interp, "benchbase", "1.0");
}

/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * signal.cpp --
 *	The package velkorin::signal 1.0 (libvelkorinsignal1.0.so): one
 *	command, ::velkorin::signal, that lets a script stop at a point of its
 *	own choosing when the process gets SIGINT or SIGTERM, instead of
 *	ending in the middle of an erase or a page program. A plain tclsh
 *	catches no signals; here the C handler records the first signal and
 *	marks a Tcl asynchronous handler, which runs the script's handler (if
 *	it gave one) at the interpreter's next safe point. The script asks
 *	"pending" between steps and stops cleanly.
 *
 *	    ::velkorin::signal catch ?script?   catch SIGINT and SIGTERM
 *	    ::velkorin::signal pending          "SIGINT", "SIGTERM" or ""
 *	    ::velkorin::signal release          their earlier handling back
 *
 *	The catching is process-wide and belongs to the interpreter that
 *	asked for it; deleting that interpreter releases it.
 */
#include <signal.h>
#include <string.h>
#include <tcl.h>

namespace {

/* The signals caught, and their names as "pending" reports them. */
struct CaughtSignal {
    int number;
    const char *name;
};
constexpr CaughtSignal kSignals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}};
constexpr int kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);

/* The first signal caught since "catch" (0: none). Written by the C
 * handler only while it is 0, read by the commands. */
volatile sig_atomic_t firstCaught = 0;

/* The state of a catch: the interpreter that owns it, its asynchronous
 * handler, the script to run (may be null) and the dispositions the
 * signals had before. */
struct CatchState {
    Tcl_Interp *owner;
    Tcl_AsyncHandler async;
    Tcl_Obj *script;
    struct sigaction previous[kSignalCount];
};
CatchState *active = NULL;

/* The asynchronous handler, marked from the C handler. */
Tcl_AsyncHandler volatile markedHandler = NULL;

/* The C handler. Only the first signal marks the asynchronous handler:
 * Tcl 8.6 takes a lock in Tcl_AsyncMark, and a second signal arriving
 * while the handler runs must not try to take it again. */
extern "C" void OnSignal(int number)
{
    if (firstCaught != 0) {
        return;
    }
    firstCaught = number;
    Tcl_AsyncHandler async = markedHandler;
    if (async != NULL) {
        Tcl_AsyncMark(async);
    }
}

/*
 * RunHandlerScript --
 *	Asynchronous handler: runs the script given to "catch" at global
 *	level in its interpreter, keeping whatever that interpreter was
 *	doing (its result and error state) as it was. An error of the script
 *	is reported as a background error. Returns the code it was given.
 */
int RunHandlerScript(ClientData clientData, Tcl_Interp *interp, int code)
{
    CatchState *state = static_cast<CatchState *>(clientData);
    if (state != active || state->script == NULL) {
        return code;
    }
    Tcl_Interp *target = state->owner;
    Tcl_Preserve(target);
    Tcl_InterpState saved = Tcl_SaveInterpState(target, code);
    Tcl_Obj *script = state->script;
    Tcl_IncrRefCount(script);
    if (Tcl_EvalObjEx(target, script, TCL_EVAL_GLOBAL) != TCL_OK) {
        Tcl_BackgroundException(target, TCL_ERROR);
    }
    Tcl_DecrRefCount(script);
    code = Tcl_RestoreInterpState(target, saved);
    Tcl_Release(target);
    (void)interp;
    return code;
}

/*
 * Release --
 *	Puts the signals' earlier dispositions back and frees the catch
 *	state. The record of a signal already caught stays until the next
 *	"catch".
 */
void Release(void)
{
    CatchState *state = active;
    if (state == NULL) {
        return;
    }
    for (int i = 0; i < kSignalCount; i++) {
        sigaction(kSignals[i].number, &state->previous[i], NULL);
    }
    markedHandler = NULL;
    active = NULL;
    Tcl_AsyncDelete(state->async);
    if (state->script != NULL) {
        Tcl_DecrRefCount(state->script);
    }
    ckfree(reinterpret_cast<char *>(state));
}

/* Interpreter-deletion callback of the owner: the catch ends with it. */
extern "C" void OwnerDeleted(ClientData clientData, Tcl_Interp *interp)
{
    (void)interp;
    if (static_cast<CatchState *>(clientData) == active) {
        Release();
    }
}

/*
 * Catch --
 *	"catch ?script?": takes the interpreter and the script (may be
 *	null); installs the C handler for every signal of kSignals and
 *	forgets any signal caught before. A catch already held by another
 *	interpreter is an error; one held by this interpreter is replaced.
 */
int Catch(Tcl_Interp *interp, Tcl_Obj *script)
{
    if (active != NULL && active->owner != interp) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("signals are caught by another interpreter", -1));
        Tcl_SetErrorCode(interp, "VELKORIN", "SIGNAL", "BUSY", NULL);
        return TCL_ERROR;
    }
    if (active != NULL) {
        Tcl_DontCallWhenDeleted(interp, OwnerDeleted, active);
        Release();
    }
    CatchState *state = reinterpret_cast<CatchState *>(ckalloc(sizeof(CatchState)));
    memset(state, 0, sizeof(CatchState));
    state->owner = interp;
    state->async = Tcl_AsyncCreate(RunHandlerScript, state);
    if (script != NULL && Tcl_GetCharLength(script) > 0) {
        state->script = Tcl_DuplicateObj(script);
        Tcl_IncrRefCount(state->script);
    }
    firstCaught = 0;
    active = state;
    markedHandler = state->async;
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < kSignalCount; i++) {
        sigaction(kSignals[i].number, &action, &state->previous[i]);
    }
    Tcl_CallWhenDeleted(interp, OwnerDeleted, state);
    return TCL_OK;
}

/* The name of the first signal caught, or an empty string. */
const char *PendingName(void)
{
    int number = firstCaught;
    for (int i = 0; i < kSignalCount; i++) {
        if (kSignals[i].number == number) {
            return kSignals[i].name;
        }
    }
    return "";
}

/*
 * SignalObjCmd --
 *	::velkorin::signal catch ?script? | pending | release.
 */
int SignalObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    (void)clientData;
    static const char *const subcommands[] = {"catch", "pending", "release", NULL};
    enum { SUB_CATCH, SUB_PENDING, SUB_RELEASE };
    int index;
    if (objc < 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "catch ?script? | pending | release");
        return TCL_ERROR;
    }
    if (Tcl_GetIndexFromObj(interp, objv[1], subcommands, "subcommand", 0, &index) != TCL_OK) {
        return TCL_ERROR;
    }
    switch (index) {
    case SUB_CATCH:
        if (objc > 3) {
            Tcl_WrongNumArgs(interp, 2, objv, "?script?");
            return TCL_ERROR;
        }
        return Catch(interp, objc == 3 ? objv[2] : NULL);
    case SUB_PENDING:
        if (objc != 2) {
            Tcl_WrongNumArgs(interp, 2, objv, NULL);
            return TCL_ERROR;
        }
        Tcl_SetObjResult(interp, Tcl_NewStringObj(PendingName(), -1));
        return TCL_OK;
    default:
        if (objc != 2) {
            Tcl_WrongNumArgs(interp, 2, objv, NULL);
            return TCL_ERROR;
        }
        if (active != NULL && active->owner == interp) {
            Tcl_DontCallWhenDeleted(interp, OwnerDeleted, active);
            Release();
        }
        return TCL_OK;
    }
}

/* Command-deletion callback: a catch held by the command's interpreter
 * ends with the command. */
extern "C" void CommandDeleted(ClientData clientData)
{
    Tcl_Interp *interp = static_cast<Tcl_Interp *>(clientData);
    if (active != NULL && active->owner == interp) {
        Tcl_DontCallWhenDeleted(interp, OwnerDeleted, active);
        Release();
    }
}

} /* namespace */

extern "C" {

/*
 * Velkorinsignal_Init --
 *	Entry point of velkorin::signal: creates ::velkorin::signal and
 *	provides the package. Returns TCL_OK or TCL_ERROR.
 */
__attribute__((visibility("default"))) int Velkorinsignal_Init(Tcl_Interp *interp)
{
    if (Tcl_InitStubs(interp, "8.6", 0) == NULL) {
        return TCL_ERROR;
    }
    if (Tcl_FindNamespace(interp, "::velkorin", NULL, TCL_GLOBAL_ONLY) == NULL &&
        Tcl_CreateNamespace(interp, "::velkorin", NULL, NULL) == NULL) {
        return TCL_ERROR;
    }
    Tcl_CreateObjCommand(interp, "::velkorin::signal", SignalObjCmd, interp, CommandDeleted);
    return Tcl_PkgProvideEx(interp, "velkorin::signal", "1.0", NULL);
}

/*
 * Velkorinsignal_SafeInit --
 *	A safe interpreter may not change how the process takes signals.
 */
__attribute__((visibility("default"))) int Velkorinsignal_SafeInit(Tcl_Interp *interp)
{
    (void)interp;
    return TCL_ERROR;
}

} /* extern "C" */

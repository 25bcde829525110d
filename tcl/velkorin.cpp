/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * velkorin.cpp --
 *
 *	Package entry points of velkorin 1.0: the per-interpreter state, the
 *	command table, registration of the fourteen commands with their
 *	export patterns and the ensemble ::velkorin, the embedded package
 *	configuration, and the clean-up on interpreter deletion and unload;
 *	and the entry points of the second package, velkorin::batch 1.0,
 *	which adds ::velkorin::batch beside the fourteen commands.
 */
#include <string.h>

#include "infra.h"
#include "mid.h"
#include "tcl_layer.h"
#include "velkorin.h"

/*
 * The one command table. Its order is the registration order; its rows
 * give the export patterns, the ensemble map and the usage texts that
 * CheckCommandArgs reports.
 */
constexpr CommandRow CommandTable[CMD_COUNT] = {
    {CMD_GET_NUM_CHANNELS, "getNumChannels", "::velkorin::getNumChannels", GetNumChannelsObjCmd, "", 0, 0,
     NEEDS_NOTHING},
    {CMD_GET_CHANNEL_INFO, "getChannelInfo", "::velkorin::getChannelInfo", GetChannelInfoObjCmd, "?channel?", 0, 1,
     NEEDS_NOTHING},
    {CMD_OPEN_CHANNEL, "openChannel", "::velkorin::openChannel", OpenChannelObjCmd, "?channel?", 0, 1,
     NEEDS_NOTHING},
    {CMD_INIT_CHANNEL, "initChannel", "::velkorin::initChannel", InitChannelObjCmd, "channelHandle", 1, 1,
     NEEDS_HANDLE},
    {CMD_GET_CHANNEL_CONFIG, "getChannelConfig", "::velkorin::getChannelConfig", GetChannelConfigObjCmd,
     "channelHandle", 1, 1, NEEDS_HANDLE},
    {CMD_SET_CHANNEL_CONFIG, "setChannelConfig", "::velkorin::setChannelConfig", SetChannelConfigObjCmd,
     "channelHandle configuration", 2, 2, NEEDS_HANDLE},
    {CMD_CLOSE_CHANNEL, "closeChannel", "::velkorin::closeChannel", CloseChannelObjCmd, "channelHandle", 1, 1,
     NEEDS_HANDLE},
    {CMD_READ_CHANNEL, "readChannel", "::velkorin::readChannel", ReadChannelObjCmd,
     "channelHandle size ?xferoptions?", 2, 3, NEEDS_INITIALIZED},
    {CMD_WRITE_CHANNEL, "writeChannel", "::velkorin::writeChannel", WriteChannelObjCmd,
     "channelHandle outdata ?xferoptions? ?nbits?", 2, 4, NEEDS_INITIALIZED},
    {CMD_READ_WRITE_CHANNEL, "readWriteChannel", "::velkorin::readWriteChannel", ReadWriteChannelObjCmd,
     "channelHandle outdata ?xferoptions? ?nbits?", 2, 4, NEEDS_INITIALIZED},
    {CMD_IS_BUSY, "isBusy", "::velkorin::isBusy", IsBusyObjCmd, "channelHandle", 1, 1, NEEDS_INITIALIZED},
    {CMD_CHANGE_CS, "changeCS", "::velkorin::changeCS", ChangeCSObjCmd, "channelHandle", 1, 1, NEEDS_INITIALIZED},
    {CMD_WRITE_GPIO, "writeGPIO", "::velkorin::writeGPIO", WriteGPIOObjCmd, "channelHandle direction value", 3, 3,
     NEEDS_INITIALIZED},
    {CMD_READ_GPIO, "readGPIO", "::velkorin::readGPIO", ReadGPIOObjCmd, "channelHandle", 1, 1, NEEDS_INITIALIZED},
};

/* Every row must sit at the index of its id, so that a command procedure
 * finds its own usage text by id. */
static constexpr bool CommandTableInOrder()
{
    for (int i = 0; i < CMD_COUNT; i++) {
        if (CommandTable[i].id != i) {
            return false;
        }
    }
    return true;
}
static_assert(CommandTableInOrder(), "command table rows out of id order");

/* The package's embedded configuration, queried with ::velkorin::pkgconfig. */
static const Tcl_Config packageConfig[] = {
    {"pkgname", VELKORIN_PACKAGE_NAME},
    {"version", VELKORIN_PACKAGE_VERSION},
    {"copyright", "Copyright (c) 2026, the velkorin developers. BSD 2-Clause License."},
    {NULL, NULL},
};

/*
 * CloseLeftChannel --
 *	Takes the record of a handle whose interpreter is going away; closes
 *	its channel as closeChannel would (final pins, device closed, list
 *	entry freed), since nobody could reach it any more. When that fails
 *	the device is still closed and the entry freed.
 */
static void CloseLeftChannel(const ChannelRecord *record)
{
    if (SPI_CloseChannel(record->handle) != FT_OK) {
        (void)FT_CloseChannel(CHANNEL_PROTOCOL_SPI, record->handle);
        (void)SPI_DelChannelConfig(record->handle);
    }
}

/*
 * DeleteInterpState --
 *	Associated-data delete procedure (interpreter deleted, package
 *	unloaded from it, thread ended). Takes the InterpState; closes the
 *	channel of every handle still open, frees its ChannelRecord, the
 *	table and the state.
 */
static void DeleteInterpState(ClientData clientData, Tcl_Interp *interp)
{
    (void)interp;
    InterpState *state = static_cast<InterpState *>(clientData);
    Tcl_HashSearch search;
    for (Tcl_HashEntry *entry = Tcl_FirstHashEntry(&state->handleTable, &search); entry != NULL;
         entry = Tcl_NextHashEntry(&search)) {
        ChannelRecord *record = static_cast<ChannelRecord *>(Tcl_GetHashValue(entry));
        CloseLeftChannel(record);
        FreeChannelRecord(record);
    }
    Tcl_DeleteHashTable(&state->handleTable);
    Tcl_Free(reinterpret_cast<char *>(state));
}

/*
 * AttachInterpState --
 *	Takes the interpreter; returns its InterpState, creating a zeroed one
 *	with an empty handle table and attaching it as associated data when
 *	the interpreter has none yet. *createdPtr tells which happened. An
 *	existing state (the package initialised again in this interpreter) is
 *	kept, so its open handles and numbering stay valid.
 */
static InterpState *AttachInterpState(Tcl_Interp *interp, bool *createdPtr)
{
    InterpState *state = static_cast<InterpState *>(Tcl_GetAssocData(interp, VELKORIN_ASSOC_KEY, NULL));
    *createdPtr = (state == NULL);
    if (state != NULL) {
        return state;
    }
    state = reinterpret_cast<InterpState *>(Tcl_Alloc(sizeof(InterpState)));
    memset(state, 0, sizeof(InterpState));
    Tcl_InitHashTable(&state->handleTable, TCL_STRING_KEYS);
    Tcl_SetAssocData(interp, VELKORIN_ASSOC_KEY, DeleteInterpState, state);
    return state;
}

/*
 * CheckDriverLoaded --
 *	Takes the interpreter; returns TCL_OK when the driver library is
 *	bound, else TCL_ERROR with a message naming the library and the
 *	loader's reason and the errorCode VELKORIN NODRIVER <message>.
 */
static int CheckDriverLoaded(Tcl_Interp *interp)
{
    const char *reason = Infra_DriverLoadError();
    if (reason == NULL) {
        return TCL_OK;
    }
    Tcl_Obj *message = Tcl_ObjPrintf("cannot load the driver library \"%s\": %s", D2XX_LIBRARY_NAME, reason);
    Tcl_SetObjResult(interp, message);
    Tcl_SetErrorCode(interp, "VELKORIN", "NODRIVER", Tcl_GetString(message), NULL);
    return TCL_ERROR;
}

/*
 * FindOrCreateNamespace --
 *	Takes the interpreter; returns the namespace ::velkorin, reusing it
 *	when it exists already, or null with Tcl's message when it can be
 *	neither found nor made.
 */
static Tcl_Namespace *FindOrCreateNamespace(Tcl_Interp *interp)
{
    Tcl_Namespace *nsPtr = Tcl_FindNamespace(interp, VELKORIN_NAMESPACE, NULL, TCL_GLOBAL_ONLY);
    if (nsPtr != NULL) {
        return nsPtr;
    }
    return Tcl_CreateNamespace(interp, VELKORIN_NAMESPACE, NULL, NULL);
}

/*
 * RegisterCommands --
 *	Takes the interpreter, the state, the namespace and the mapping
 *	dictionary; creates the fourteen commands in table order, exports each
 *	short name and maps it to its full name in the dictionary. Returns
 *	TCL_OK, or TCL_ERROR with the result of the Tcl call that failed.
 */
static int RegisterCommands(Tcl_Interp *interp, InterpState *state, Tcl_Namespace *nsPtr, Tcl_Obj *mapDict)
{
    for (const CommandRow &row : CommandTable) {
        Tcl_CreateObjCommand(interp, row.fullName, row.proc, state, NULL);
        if (Tcl_Export(interp, nsPtr, row.shortName, 0) != TCL_OK) {
            return TCL_ERROR;
        }
        if (Tcl_DictObjPut(interp, mapDict, Tcl_NewStringObj(row.shortName, -1),
                           Tcl_NewStringObj(row.fullName, -1)) != TCL_OK) {
            return TCL_ERROR;
        }
    }
    return TCL_OK;
}

/*
 * RegisterEnsemble --
 *	Takes the interpreter, the namespace and the mapping dictionary;
 *	creates the prefix-accepting ensemble ::velkorin over the namespace
 *	and gives it the map. Returns TCL_OK or TCL_ERROR with Tcl's result.
 */
static int RegisterEnsemble(Tcl_Interp *interp, Tcl_Namespace *nsPtr, Tcl_Obj *mapDict)
{
    Tcl_Command ensemble = Tcl_CreateEnsemble(interp, VELKORIN_NAMESPACE, nsPtr, TCL_ENSEMBLE_PREFIX);
    return Tcl_SetEnsembleMappingDict(interp, ensemble, mapDict);
}

/*
 * Tcl 8.6 keeps, per interpreter, the list of libraries loaded into it as
 * associated data under "tclLoad": a chain of records, each pointing at
 * the process-wide record of one library. Its unload removes an
 * interpreter's record only when the library leaves the process; after an
 * unload from one interpreter while others still hold the library, the
 * record stays, so that interpreter keeps listing the library and a later
 * load there returns at once without calling Velkorin_Init. These mirror
 * the leading members of Tcl 8.6's own records, as far as they are used.
 */
struct TclLoadedLibrary86 {
    char *fileName;
    char *prefix;
    Tcl_LoadHandle loadHandle;
    Tcl_PackageInitProc *initProc;
    Tcl_PackageInitProc *safeInitProc;
    Tcl_PackageUnloadProc *unloadProc;
};
struct TclInterpLibrary86 {
    TclLoadedLibrary86 *library;
    TclInterpLibrary86 *next;
};

/*
 * ForgetLoadRecord --
 *	Takes an interpreter and the init procedure of one of this library's
 *	load prefixes; removes that prefix's record from Tcl 8.6's
 *	per-interpreter load list, so that the interpreter no longer lists it
 *	and a later load there initialises it again. The record is recognised
 *	by its init procedure; with another Tcl version, or no such record,
 *	nothing is changed.
 */
static void ForgetLoadRecord(Tcl_Interp *interp, Tcl_PackageInitProc *initProc)
{
    int major, minor;
    Tcl_GetVersion(&major, &minor, NULL, NULL);
    if (major != 8 || minor != 6) {
        return;
    }
    Tcl_InterpDeleteProc *cleanup = NULL;
    TclInterpLibrary86 *first = static_cast<TclInterpLibrary86 *>(Tcl_GetAssocData(interp, "tclLoad", &cleanup));
    for (TclInterpLibrary86 **link = &first; *link != NULL; link = &(*link)->next) {
        TclInterpLibrary86 *record = *link;
        if (record->library == NULL || record->library->initProc != initProc) {
            continue;
        }
        bool wasFirst = (link == &first);
        *link = record->next;
        if (wasFirst) {
            Tcl_SetAssocData(interp, "tclLoad", cleanup, first);
        }
        Tcl_Free(reinterpret_cast<char *>(record));
        return;
    }
}

/*
 * ForgetProvidedPackage --
 *	Takes an interpreter the package is being unloaded from; makes it
 *	forget that velkorin and velkorin::batch (whose command goes with the
 *	namespace) were provided there while keeping their "package ifneeded"
 *	scripts, so that a later package require loads and initialises them
 *	again instead of answering from memory. The interpreter's result and
 *	error state are kept.
 */
static void ForgetProvidedPackage(Tcl_Interp *interp)
{
    static const char script[] =
        "apply {{packages} {"
        "    foreach package $packages {"
        "        set scripts {};"
        "        foreach version [package versions $package] {"
        "            lappend scripts $version [package ifneeded $package $version]"
        "        };"
        "        package forget $package;"
        "        foreach {version body} $scripts {package ifneeded $package $version $body}"
        "    }"
        "}} {" VELKORIN_PACKAGE_NAME " " VELKORIN_BATCH_PACKAGE "}";
    Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);
    (void)Tcl_EvalEx(interp, script, -1, TCL_EVAL_GLOBAL);
    (void)Tcl_RestoreInterpState(interp, saved);
}

/*
 * The process-wide record of velkorin::batch's registered entry point, as
 * RegisterBatchEntry found it (Tcl 8.6 only; null when not found). Tcl
 * keeps such records for the life of the process, pointing at this
 * library's functions; DisableBatchEntry makes it unreachable when the
 * library leaves the process.
 */
static TclLoadedLibrary86 *batchEntry = NULL;

/*
 * FindBatchRecord --
 *	Takes an interpreter; returns the process-wide record of
 *	velkorin::batch's entry point that its Tcl 8.6 load list points at, or
 *	null.
 */
static TclLoadedLibrary86 *FindBatchRecord(Tcl_Interp *interp)
{
    for (TclInterpLibrary86 *record = static_cast<TclInterpLibrary86 *>(Tcl_GetAssocData(interp, "tclLoad", NULL));
         record != NULL; record = record->next) {
        if (record->library != NULL && record->library->initProc == Velkorinbatch_Init) {
            return record->library;
        }
    }
    return NULL;
}

/*
 * RegisterBatchEntry --
 *	Takes the interpreter velkorin is being initialised in; tells Tcl that
 *	the entry point of velkorin::batch is in this library: Tcl lets a
 *	library file be loaded under one prefix only, so the batch package's
 *	index loads it with "load {} Velkorinbatch", which finds this
 *	registration. With Tcl 8.6 the registration goes through the
 *	interpreter, so that its process-wide record can be found and kept in
 *	batchEntry, and the interpreter's own record of it is removed again at
 *	once: the interpreter has not loaded velkorin::batch.
 */
static void RegisterBatchEntry(Tcl_Interp *interp)
{
    int major, minor;
    Tcl_GetVersion(&major, &minor, NULL, NULL);
    bool is86 = major == 8 && minor == 6;
    /* tcl.h hides this entry from stubs users (it is meant for shells);
     * the slot in the stubs table is the same function. */
    if (!is86 || (batchEntry = FindBatchRecord(interp)) != NULL) {
        /* Another Tcl, or velkorin::batch listed there already: keep it. */
        tclStubsPtr->tcl_StaticPackage(NULL, "Velkorinbatch", Velkorinbatch_Init, Velkorinbatch_SafeInit);
        return;
    }
    tclStubsPtr->tcl_StaticPackage(interp, "Velkorinbatch", Velkorinbatch_Init, Velkorinbatch_SafeInit);
    batchEntry = FindBatchRecord(interp);
    ForgetLoadRecord(interp, Velkorinbatch_Init);
}

/*
 * DisableBatchEntry --
 *	Called when the library leaves the process: empties the prefix of
 *	velkorin::batch's process-wide record and clears its procedures, so
 *	that no later "load {} Velkorinbatch" can reach functions that are no
 *	longer mapped (it fails with Tcl's message instead) and a new load of
 *	the library registers a new record.
 */
static void DisableBatchEntry(void)
{
    if (batchEntry == NULL) {
        return;
    }
    if (batchEntry->prefix != NULL) {
        batchEntry->prefix[0] = '\0';
    }
    batchEntry->initProc = NULL;
    batchEntry->safeInitProc = NULL;
    batchEntry = NULL;
}

extern "C" {

/*
 * Velkorin_Init --
 *	Takes a Tcl interpreter; prepares it for the package: the InterpState,
 *	the driver binding, the namespace ::velkorin with its fourteen exported
 *	commands, the ensemble ::velkorin, ::velkorin::pkgconfig and the
 *	provided package velkorin 1.0. Returns TCL_OK or TCL_ERROR.
 */
int Velkorin_Init(Tcl_Interp *interp)
{
    if (Tcl_InitStubs(interp, "8.6", 0) == NULL) {
        return TCL_ERROR;
    }
    bool createdState;
    InterpState *state = AttachInterpState(interp, &createdState);

    Init_libMPSSE();
    if (CheckDriverLoaded(interp) != TCL_OK) {
        if (createdState) {
            Tcl_DeleteAssocData(interp, VELKORIN_ASSOC_KEY);
        }
        return TCL_ERROR;
    }

    Tcl_Namespace *nsPtr = FindOrCreateNamespace(interp);
    if (nsPtr == NULL) {
        return TCL_ERROR;
    }
    Tcl_Obj *mapDict = Tcl_NewDictObj();
    if (RegisterCommands(interp, state, nsPtr, mapDict) != TCL_OK ||
        RegisterEnsemble(interp, nsPtr, mapDict) != TCL_OK) {
        Tcl_DecrRefCount(mapDict);
        Tcl_DeleteNamespace(nsPtr);
        return TCL_ERROR;
    }
    Tcl_RegisterConfig(interp, VELKORIN_PACKAGE_NAME, packageConfig, "iso8859-1");
    RegisterBatchEntry(interp);
    Tcl_PkgProvideEx(interp, VELKORIN_PACKAGE_NAME, VELKORIN_PACKAGE_VERSION, NULL);
    return TCL_OK;
}

/*
 * Velkorin_SafeInit --
 *	Refuses safe interpreters: returns TCL_ERROR with an empty result and
 *	creates nothing. The stubs table is set up first because this may be
 *	the package's first contact with Tcl; the result is cleared because
 *	load hands the target's leftover result to the caller.
 */
int Velkorin_SafeInit(Tcl_Interp *interp)
{
    if (Tcl_InitStubs(interp, "8.6", 0) != NULL) {
        Tcl_ResetResult(interp);
    }
    return TCL_ERROR;
}

/*
 * Velkorin_Unload --
 *	Takes the interpreter and the unload flags; removes the ensemble
 *	::velkorin, the namespace ::velkorin with its commands (pkgconfig
 *	included) and the InterpState from that interpreter, so that nothing
 *	there points into the library any more, makes the interpreter forget
 *	that it has the package and velkorin::batch (so that a later load or
 *	package require there initialises them again), then releases one
 *	driver reference. When the library leaves the process, the batch's
 *	registered entry point is disabled. Returns TCL_OK. velkorin::batch
 *	has no unload procedure of its own: Tcl cannot unload an entry point
 *	that was registered rather than loaded from a file, so it leaves with
 *	velkorin.
 */
int Velkorin_Unload(Tcl_Interp *interp, int flags)
{
    Tcl_Command ensemble = Tcl_FindCommand(interp, VELKORIN_NAMESPACE, NULL, TCL_GLOBAL_ONLY);
    if (ensemble != NULL && Tcl_IsEnsemble(ensemble)) {
        Tcl_DeleteCommandFromToken(interp, ensemble);
    }
    Tcl_Namespace *nsPtr = Tcl_FindNamespace(interp, VELKORIN_NAMESPACE, NULL, TCL_GLOBAL_ONLY);
    if (nsPtr != NULL) {
        Tcl_DeleteNamespace(nsPtr);
    }
    Tcl_DeleteAssocData(interp, VELKORIN_ASSOC_KEY);
    ForgetProvidedPackage(interp);
    /* Tcl drops the record of this prefix itself only when the library
     * leaves the process, and never that of the batch prefix, whose
     * command went with the namespace. */
    if (flags == TCL_UNLOAD_DETACH_FROM_INTERPRETER) {
        ForgetLoadRecord(interp, Velkorin_Init);
    }
    ForgetLoadRecord(interp, Velkorinbatch_Init);
    if (flags == TCL_UNLOAD_DETACH_FROM_PROCESS) {
        DisableBatchEntry();
    }
    Cleanup_libMPSSE();
    return TCL_OK;
}

/*
 * Velkorin_SafeUnload --
 *	Safe interpreters never hold the package: returns TCL_ERROR.
 */
int Velkorin_SafeUnload(Tcl_Interp *interp, int flags)
{
    (void)interp;
    (void)flags;
    return TCL_ERROR;
}

/*
 * Velkorinbatch_Init --
 *	Entry point of the package velkorin::batch (load prefix
 *	Velkorinbatch). Takes a Tcl interpreter; requires the package
 *	velkorin, then creates ::velkorin::batch over that package's
 *	InterpState, so that it works on the same channel handles. Neither
 *	the ensemble nor the export list of ::velkorin changes. Returns TCL_OK
 *	or TCL_ERROR.
 */
int Velkorinbatch_Init(Tcl_Interp *interp)
{
    if (Tcl_InitStubs(interp, "8.6", 0) == NULL ||
        Tcl_PkgRequireEx(interp, VELKORIN_PACKAGE_NAME, VELKORIN_PACKAGE_VERSION, 0, NULL) == NULL) {
        return TCL_ERROR;
    }
    InterpState *state = static_cast<InterpState *>(Tcl_GetAssocData(interp, VELKORIN_ASSOC_KEY, NULL));
    if (state == NULL) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("package velkorin is not loaded in this interpreter", -1));
        return TCL_ERROR;
    }
    Tcl_CreateObjCommand(interp, VELKORIN_BATCH_COMMAND, BatchObjCmd, state, NULL);
    Tcl_PkgProvideEx(interp, VELKORIN_BATCH_PACKAGE, VELKORIN_BATCH_VERSION, NULL);
    return TCL_OK;
}

/*
 * Velkorinbatch_SafeInit --
 *	Safe interpreters are refused, as by the package velkorin.
 */
int Velkorinbatch_SafeInit(Tcl_Interp *interp)
{
    return Velkorin_SafeInit(interp);
}

} /* extern "C" */

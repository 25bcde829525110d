/*
 * infra.cpp --
 *
 *	Driver loader and infrastructure. Binds the sixteen functions of the
 *	USB bridge driver (libftd2xx.so) into varFunctionPtrLst as soon as the
 *	library is mapped, releases the driver when it is unmapped, and offers
 *	the small infrastructure helpers of the device layer.
 *
 *	A driver that cannot be loaded does not end the process: the message
 *	is printed, the table stays empty (every call through it answers
 *	FT_NOT_SUPPORTED) and the loader's reason is kept for the Tcl entry
 *	point, which turns it into a Tcl error.
 *
 *	Interpreters in several threads bind the driver each in turn: the
 *	binding's writes hold INFRA_LOCK_DRIVER_BINDING, and the table's slots
 *	are stored and loaded atomically, so that a thread calling the driver
 *	while another binds it again (to the same addresses) sees a whole slot.
 */
#include "infra.h"
#include "infra_lock.h"

#include <dlfcn.h>
#include <stdio.h>
#include <unistd.h>

/* Source path shown in the load-failure message. */
static const char kSourcePath[] = "Infra/src/infra.cpp";

/* Driver symbol names, in slot order. */
static const char *const kSlotNames[D2XX_SLOT_COUNT] = {
    "FT_GetLibraryVersion", "FT_CreateDeviceInfoList", "FT_GetDeviceInfoList", "FT_Open",
    "FT_Close",             "FT_ResetDevice",          "FT_Purge",             "FT_SetUSBParameters",
    "FT_SetChars",          "FT_SetTimeouts",          "FT_SetLatencyTimer",   "FT_SetBitMode",
    "FT_GetQueueStatus",    "FT_Read",                 "FT_Write",             "FT_GetDeviceInfo",
};

extern "C" {
VELKORIN_API void *hdll_d2xx = nullptr;
VELKORIN_API D2xxFunction varFunctionPtrLst[D2XX_SLOT_COUNT] = {};
}

/* The loader's reason for the last failed load. Plain static storage, so it
 * is usable from the load-time constructor before any C++ initialiser. */
static char loadError[512];
static bool loadFailed = false;
/* The load failure is printed once per process, however often the load is
 * tried again (the constructor, then every package initialisation). */
static bool loadFailureReported = false;

/*
 * ClearTable --
 *	Takes nothing; empties every slot of varFunctionPtrLst.
 */
static void ClearTable(void)
{
    for (int slot = 0; slot < D2XX_SLOT_COUNT; slot++) {
        __atomic_store_n(&varFunctionPtrLst[slot], nullptr, __ATOMIC_RELEASE);
    }
}

/*
 * LookUpSymbols --
 *	Takes an opened driver library and a table; looks every slot's name
 *	up and stores the address there (null when missing). dlerror is
 *	called after each lookup only to clear the loader's error state.
 */
static void LookUpSymbols(void *library, D2xxFunction *table)
{
    for (int slot = 0; slot < D2XX_SLOT_COUNT; slot++) {
        table[slot] = reinterpret_cast<D2xxFunction>(dlsym(library, kSlotNames[slot]));
        dlerror();
    }
}

/*
 * StoreTable --
 *	Takes a table of looked-up functions; stores it into varFunctionPtrLst
 *	slot by slot. The caller holds the binding lock.
 */
static void StoreTable(const D2xxFunction *table)
{
    for (int slot = 0; slot < D2XX_SLOT_COUNT; slot++) {
        __atomic_store_n(&varFunctionPtrLst[slot], table[slot], __ATOMIC_RELEASE);
    }
}

/*
 * RecordLoadFailure --
 *	Takes the source line of the failed test; keeps the loader's reason
 *	for the failed dlopen, prints the null-expression message (the first
 *	time in the process only) and empties the table.
 */
static void RecordLoadFailure(int line)
{
    const char *reason = dlerror();
    snprintf(loadError, sizeof loadError, "%s", reason ? reason : "unknown reason");
    loadFailed = true;
    if (!loadFailureReported) {
        loadFailureReported = true;
        printf("%s:%d:%s(): NULL expression encountered\n", kSourcePath, line, "Init_libMPSSE");
        fflush(stdout);
    }
    ClearTable();
}

/*
 * Init_libMPSSE --
 *	Takes nothing, returns nothing. Opens the driver and fills the table;
 *	on failure prints the message, keeps the reason and leaves the table
 *	empty.
 */
extern "C" VELKORIN_API void Init_libMPSSE(void)
{
    /* The loader's own calls run before the binding lock is taken: the
     * loader holds its lock while it runs this library's constructor,
     * which takes the binding lock. Its error text is kept per thread. */
    void *library = dlopen(D2XX_LIBRARY_NAME, RTLD_LAZY);
    D2xxFunction table[D2XX_SLOT_COUNT] = {};
    if (library != nullptr) {
        LookUpSymbols(library, table);
    }
    InfraLockGuard guard(INFRA_LOCK_DRIVER_BINDING);
    hdll_d2xx = library;
    if (hdll_d2xx == nullptr) {
        RecordLoadFailure(__LINE__ - 1);
        return;
    }
    loadFailed = false;
    StoreTable(table);
}

/*
 * Cleanup_libMPSSE --
 *	Takes nothing, returns nothing. Releases one loader reference to the
 *	driver; the handle and the table keep their values.
 */
extern "C" VELKORIN_API void Cleanup_libMPSSE(void)
{
    Infra_Lock(INFRA_LOCK_DRIVER_BINDING);
    void *library = hdll_d2xx;
    Infra_Unlock(INFRA_LOCK_DRIVER_BINDING);
    if (library != nullptr) {
        (void)dlclose(library);
    }
}

/*
 * Infra_DriverLoadError --
 *	Returns the loader's reason when the last load failed, else null.
 */
extern "C" const char *Infra_DriverLoadError(void)
{
    InfraLockGuard guard(INFRA_LOCK_DRIVER_BINDING);
    return loadFailed ? loadError : nullptr;
}

/*
 * my_init --
 *	Load-time constructor: binds the driver before any other code of the
 *	library runs.
 */
extern "C" VELKORIN_API __attribute__((constructor)) void my_init(void)
{
    Init_libMPSSE();
}

/*
 * my_exit --
 *	Unload-time destructor: releases the constructor's driver reference.
 */
extern "C" VELKORIN_API __attribute__((destructor)) void my_exit(void)
{
    Cleanup_libMPSSE();
}

/*
 * Infra_DbgPrintStatus --
 *	Takes a failing status; does nothing. Failure paths of the library
 *	pass their status here just before returning it.
 */
extern "C" VELKORIN_API void Infra_DbgPrintStatus(FT_STATUS status)
{
    (void)status;
}

/*
 * Infra_Delay --
 *	Performs no wait; returns FT_OTHER_ERROR.
 */
extern "C" VELKORIN_API FT_STATUS Infra_Delay(void)
{
    return FT_OTHER_ERROR;
}

/*
 * Infra_Sleep --
 *	Takes a time in microseconds; sleeps that long, or not at all in a
 *	build made for fuzzing, where a sleep would only slow the search.
 */
extern "C" void Infra_Sleep(uint32_t microseconds)
{
#ifdef VELKORIN_NO_SLEEP
    (void)microseconds;
#else
    usleep(microseconds);
#endif
}

/*
 * Infra_TestFunction --
 *	Takes a value and an out pointer; stores value + 100 (wrapping at the
 *	32-bit limits) and returns FT_OK, or FT_INVALID_PARAMETER for a null
 *	out pointer.
 */
extern "C" VELKORIN_API FT_STATUS Infra_TestFunction(int32_t value, int32_t *out)
{
    if (out == nullptr) {
        return FT_INVALID_PARAMETER;
    }
    *out = static_cast<int32_t>(static_cast<uint32_t>(value) + 100u);
    return FT_OK;
}

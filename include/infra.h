/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * infra.h --
 *
 *	Driver loader and infrastructure: the process-wide binding of the
 *	driver library and the table of its sixteen functions.
 */
#ifndef VELKORIN_INFRA_H
#define VELKORIN_INFRA_H

#include "d2xx.h"
#include "velkorin_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Slots of the driver function table, in binding order. */
enum D2xxSlot {
    D2XX_GetLibraryVersion = 0,
    D2XX_CreateDeviceInfoList,
    D2XX_GetDeviceInfoList,
    D2XX_Open,
    D2XX_Close,
    D2XX_ResetDevice,
    D2XX_Purge,
    D2XX_SetUSBParameters,
    D2XX_SetChars,
    D2XX_SetTimeouts,
    D2XX_SetLatencyTimer,
    D2XX_SetBitMode,
    D2XX_GetQueueStatus,
    D2XX_Read,
    D2XX_Write,
    D2XX_GetDeviceInfo,
    D2XX_SLOT_COUNT
};

/* A slot holds a generic function pointer; callers cast it to its type. */
typedef void (*D2xxFunction)(void);

/* Dynamic-loader handle of libftd2xx.so; null until a load succeeds. */
VELKORIN_API extern void *hdll_d2xx;
/* The sixteen driver functions; a slot whose symbol is missing is null. */
VELKORIN_API extern D2xxFunction varFunctionPtrLst[D2XX_SLOT_COUNT];

/* Name of the driver library the loader opens. */
#define D2XX_LIBRARY_NAME "libftd2xx.so"

VELKORIN_API void Init_libMPSSE(void);
VELKORIN_API void Cleanup_libMPSSE(void);
VELKORIN_API void my_init(void);
VELKORIN_API void my_exit(void);

/* Takes a slot; the driver function name bound there, null outside the
 * table (inside the library only, not exported). */
const char *Infra_DriverFunctionName(int slot);

/* The loader's reason when the last load failed, or null after success. */
const char *Infra_DriverLoadError(void);

/* Where this thread's first FT_NOT_SUPPORTED since the last
 * Infra_ForgetNotSupported came from: a slot the driver lacks, or
 * D2XX_SLOT_COUNT for a driver that answered FT_NOT_SUPPORTED itself. The
 * typed calls of d2xx_calls.h note it; the Tcl layer forgets it when a
 * command begins and asks for the missing function's name when it reports
 * FT_NOT_SUPPORTED. */
void Infra_NoteNotSupported(int source);
void Infra_ForgetNotSupported(void);
const char *Infra_MissingFunction(void);

VELKORIN_API void Infra_DbgPrintStatus(FT_STATUS status);

/* Takes a time in microseconds; sleeps that long. Every wait of the library
 * goes through here; a build with VELKORIN_NO_SLEEP (fuzzing only) returns
 * at once. */
void Infra_Sleep(uint32_t microseconds);
VELKORIN_API FT_STATUS Infra_Delay(void);
VELKORIN_API FT_STATUS Infra_TestFunction(int32_t value, int32_t *out);

#ifdef __cplusplus
}
#endif

#endif /* VELKORIN_INFRA_H */

/* SPDX-License-Identifier: BSD-2-Clause */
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
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Source path shown in the load-failure message. */
static const char kSourcePath[] = "Infra/src/infra.cpp";

/* Driver symbol names, in slot order. */
static const char *const kSlotNames[D2XX_SLOT_COUNT] = {
    "FT_GetLibraryVersion",
    "FT_CreateDeviceInfoList",
    "FT_GetDeviceInfoList",
    "FT_Open",
    "FT_Close",
    "FT_ResetDevice",
    "FT_Purge",
    "FT_SetUSBParameters",
    "FT_SetChars",
    "FT_SetTimeouts",
    "FT_SetLatencyTimer",
    "FT_SetBitMode",
    "FT_GetQueueStatus",
    "FT_Read",
    "FT_Write",
    "FT_GetDeviceInfo",
};

extern "C" {
VELKORIN_API void *hdll_d2xx = nullptr;
VELKORIN_API D2xxFunction varFunctionPtrLst[D2XX_SLOT_COUNT] = {};
}

/* The loader's reason for the last failed load. Plain static storage, so it
 * is usable from the load-time constructor before any C++ initialiser. */
static char loadError[4608];
static bool loadFailed = false;
/* The load failure is printed once per process, however often the load is
 * tried again (the constructor, then every package initialisation). */
static bool loadFailureReported = false;

/* Source of this thread's first FT_NOT_SUPPORTED since it was last
 * forgotten: -1 none, a slot number, or D2XX_SLOT_COUNT for the driver's own
 * answer. Per thread, because every driver call is made on the thread of
 * the caller that asked for it (an interpreter's commands run on its
 * thread), so a thread's record holds only the calls of its own command. */
static thread_local int notSupportedSource = -1;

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
 *	Takes the source line of the failed test and the reason (the loader's,
 *	or the driver file check's); keeps the reason, prints the null-expression message (the first
 *	time in the process only) and empties the table.
 */
static void RecordLoadFailure(int line, const char *reason)
{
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
 * The driver file the loader would open is checked before dlopen: a file
 * cut short maps pages past its end, and the first touch of one of them
 * (inside the loader, from the load-time constructor) ends the process
 * with a bus error. The check follows the loader's search for a bare name:
 * a driver already loaded is taken as it is; otherwise the directories the
 * loader lists for this library (RPATH, LD_LIBRARY_PATH, RUNPATH and the
 * system directories, as dlinfo gives them, in order), where a file of
 * another ELF class or machine is passed over as the loader passes it
 * over. A driver found only through /etc/ld.so.cache (which the loader
 * reads between RUNPATH and the system directories) is not checked.
 */

/* Outcome of checking one candidate file. */
enum DriverFileCheck { DRIVER_FILE_ABSENT, DRIVER_FILE_OTHER_CLASS, DRIVER_FILE_GOOD, DRIVER_FILE_BAD };

/*
 * CheckDriverFile --
 *	Takes a path, the ELF header of this library (for its class, byte
 *	order and machine) and a buffer for the reason; returns whether the
 *	file is missing, of another class or machine, a complete shared
 *	object, or broken (the reason then says why).
 */
static DriverFileCheck CheckDriverFile(const char *path, const ElfW(Ehdr) * self, char *reason, size_t size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return DRIVER_FILE_ABSENT;
    }
    DriverFileCheck result = DRIVER_FILE_GOOD;
    struct stat st;
    ElfW(Ehdr) header;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return DRIVER_FILE_ABSENT;
    }
    uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    if (pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
        snprintf(reason, size, "\"%s\" is not a complete shared object: %llu bytes, shorter than an ELF header",
                 path, static_cast<unsigned long long>(fileSize));
        close(fd);
        return DRIVER_FILE_BAD;
    }
    if (memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
        snprintf(reason, size, "\"%s\" is not an ELF file", path);
        result = DRIVER_FILE_BAD;
    } else if (header.e_ident[EI_CLASS] != self->e_ident[EI_CLASS] ||
               header.e_ident[EI_DATA] != self->e_ident[EI_DATA] || header.e_machine != self->e_machine) {
        result = DRIVER_FILE_OTHER_CLASS;
    } else if (header.e_type != ET_DYN) {
        snprintf(reason, size, "\"%s\" is not a shared object (ELF type %u)", path, header.e_type);
        result = DRIVER_FILE_BAD;
    } else if (header.e_phentsize != sizeof(ElfW(Phdr)) || header.e_phnum == 0 || header.e_phoff > fileSize ||
               (fileSize - header.e_phoff) / sizeof(ElfW(Phdr)) < header.e_phnum) {
        snprintf(reason, size,
                 "\"%s\" is not a complete shared object: its %u program headers at offset %llu do not fit in "
                 "its %llu bytes",
                 path, header.e_phnum, static_cast<unsigned long long>(header.e_phoff),
                 static_cast<unsigned long long>(fileSize));
        result = DRIVER_FILE_BAD;
    } else {
        for (unsigned i = 0; i < header.e_phnum && result == DRIVER_FILE_GOOD; i++) {
            ElfW(Phdr) ph;
            off_t at = static_cast<off_t>(header.e_phoff + i * sizeof ph);
            if (pread(fd, &ph, sizeof ph, at) != static_cast<ssize_t>(sizeof ph)) {
                snprintf(reason, size, "\"%s\" cannot be read", path);
                result = DRIVER_FILE_BAD;
            } else if ((ph.p_type == PT_LOAD || ph.p_type == PT_DYNAMIC) &&
                       (ph.p_offset > fileSize || fileSize - ph.p_offset < ph.p_filesz)) {
                snprintf(reason, size,
                         "\"%s\" is truncated: its segment at offset %llu needs %llu bytes, the file has %llu",
                         path, static_cast<unsigned long long>(ph.p_offset),
                         static_cast<unsigned long long>(ph.p_offset + ph.p_filesz),
                         static_cast<unsigned long long>(fileSize));
                result = DRIVER_FILE_BAD;
            }
        }
    }
    close(fd);
    return result;
}

/*
 * CheckDriverOnSearchPath --
 *	Takes a buffer for the reason; returns false with the reason when the
 *	file the loader would open for the driver's name is not a complete
 *	shared object of this library's class, true otherwise (a good file,
 *	none found, or a search that cannot be made).
 */
static bool CheckDriverOnSearchPath(char *reason, size_t size)
{
    void *loaded = dlopen(D2XX_LIBRARY_NAME, RTLD_LAZY | RTLD_NOLOAD);
    if (loaded != nullptr) {
        dlclose(loaded);
        return true;
    }
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&Init_libMPSSE), &info) == 0 || info.dli_fbase == nullptr) {
        return true;
    }
    const ElfW(Ehdr) *self = static_cast<const ElfW(Ehdr) *>(info.dli_fbase);
    void *own = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (own == nullptr) {
        return true;
    }
    bool ok = true;
    Dl_serinfo sizes;
    Dl_serinfo *paths = nullptr;
    if (dlinfo(own, RTLD_DI_SERINFOSIZE, &sizes) == 0 &&
        (paths = static_cast<Dl_serinfo *>(malloc(sizes.dls_size))) != nullptr) {
        memcpy(paths, &sizes, sizeof sizes);
        if (dlinfo(own, RTLD_DI_SERINFO, paths) == 0) {
            for (unsigned i = 0; i < paths->dls_cnt; i++) {
                char path[4096];
                snprintf(path, sizeof path, "%s/%s", paths->dls_serpath[i].dls_name, D2XX_LIBRARY_NAME);
                DriverFileCheck check = CheckDriverFile(path, self, reason, size);
                if (check == DRIVER_FILE_GOOD) {
                    break;
                }
                if (check == DRIVER_FILE_BAD) {
                    ok = false;
                    break;
                }
            }
        }
        free(paths);
    }
    dlclose(own);
    return ok;
}

/*
 * Init_libMPSSE --
 *	Takes nothing, returns nothing. Checks the driver file the loader
 *	would open, opens the driver and fills the table; on failure prints
 *	the message, keeps the reason and leaves the table empty.
 */
extern "C" VELKORIN_API void Init_libMPSSE(void)
{
    /* The loader's own calls run before the binding lock is taken: the
     * loader holds its lock while it runs this library's constructor,
     * which takes the binding lock. Its error text is kept per thread. */
    char reason[sizeof loadError];
    bool fileGood = CheckDriverOnSearchPath(reason, sizeof reason);
    void *library = fileGood ? dlopen(D2XX_LIBRARY_NAME, RTLD_LAZY) : nullptr;
    D2xxFunction table[D2XX_SLOT_COUNT] = {};
    if (library != nullptr) {
        LookUpSymbols(library, table);
    }
    InfraLockGuard guard(INFRA_LOCK_DRIVER_BINDING);
    hdll_d2xx = library;
    if (!fileGood) {
        RecordLoadFailure(__LINE__ - 9, reason);
        return;
    }
    if (hdll_d2xx == nullptr) {
        RecordLoadFailure(__LINE__ - 1, dlerror());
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
 * Infra_DriverFunctionName --
 *	Takes a slot of the driver function table; returns the name of the
 *	driver function bound there ("FT_Write"), or null outside the table.
 */
extern "C" const char *Infra_DriverFunctionName(int slot)
{
    return slot >= 0 && slot < D2XX_SLOT_COUNT ? kSlotNames[slot] : nullptr;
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
 * Infra_NoteNotSupported --
 *	Takes where an FT_NOT_SUPPORTED came from (a slot the driver lacks, or
 *	D2XX_SLOT_COUNT for the driver's own answer); keeps it unless the
 *	thread has one already: the library returns its first failing status,
 *	and a later clean-up call must not replace the source of that one.
 */
extern "C" void Infra_NoteNotSupported(int source)
{
    if (notSupportedSource < 0) {
        notSupportedSource = source;
    }
}

/*
 * Infra_ForgetNotSupported --
 *	Takes nothing; forgets this thread's FT_NOT_SUPPORTED source.
 */
extern "C" void Infra_ForgetNotSupported(void)
{
    notSupportedSource = -1;
}

/*
 * Infra_MissingFunction --
 *	Returns the name of the driver function whose missing slot gave this
 *	thread's first FT_NOT_SUPPORTED since it was last forgotten, or null
 *	when there was none or the driver itself answered it.
 */
extern "C" const char *Infra_MissingFunction(void)
{
    return Infra_DriverFunctionName(notSupportedSource);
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

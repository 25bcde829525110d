/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * noload_probe.c --
 *
 *	Loads the package library in a process where no driver library
 *	(libftd2xx.so) can be found, and checks that the load-time binding
 *	prints its null-expression message for Init_libMPSSE (once: a second
 *	try prints nothing), leaves the driver table empty, lets device calls answer FT_NOT_SUPPORTED and does
 *	not end the process.
 *
 *	    noload_probe PACKAGE_SO
 *
 *	Exit status 0 when all holds, 1 on a failed check, 77 when a driver is
 *	found after all (the check cannot run here).
 */
#include <dlfcn.h>
#include <regex.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define SLOT_COUNT 16
#define FT_NOT_SUPPORTED 17u
#define SKIP_STATUS 77

typedef uint32_t (*GetNumChannelsFn)(uint32_t protocol, uint32_t *count);
typedef void (*InitFn)(void);

/* Message the loader must print, as an extended regular expression. */
static const char kMessagePattern[] =
    "^Infra/src/infra\\.cpp:[0-9]+:Init_libMPSSE\\(\\): NULL expression encountered\n$";

/* Standard output redirected into a temporary file. */
typedef struct Capture {
    FILE *file;
    int savedFd;
} Capture;

/*
 * BeginCapture --
 *	Takes a capture; sends standard output into a temporary file until
 *	EndCapture.
 */
static void BeginCapture(Capture *capture)
{
    fflush(stdout);
    capture->file = tmpfile();
    if (capture->file == NULL) {
        perror("noload_probe: tmpfile");
        exit(1);
    }
    capture->savedFd = dup(STDOUT_FILENO);
    dup2(fileno(capture->file), STDOUT_FILENO);
}

/*
 * EndCapture --
 *	Takes a capture and a buffer; restores standard output and copies what
 *	was printed meanwhile into the buffer (NUL-terminated).
 */
static void EndCapture(Capture *capture, char *out, size_t size)
{
    fflush(stdout);
    dup2(capture->savedFd, STDOUT_FILENO);
    close(capture->savedFd);
    rewind(capture->file);
    size_t got = fread(out, 1, size - 1, capture->file);
    out[got] = '\0';
    fclose(capture->file);
}

/*
 * MatchesMessage --
 *	Takes the captured text; returns 1 when it is exactly the message.
 */
static int MatchesMessage(const char *text)
{
    regex_t re;
    int ok;

    if (regcomp(&re, kMessagePattern, REG_EXTENDED | REG_NOSUB) != 0) {
        return 0;
    }
    ok = regexec(&re, text, 0, NULL, 0) == 0;
    regfree(&re);
    return ok;
}

/*
 * Check --
 *	Takes a condition and what it means; prints a failure line when it
 *	does not hold. Returns 1 on a failure, else 0.
 */
static int Check(int condition, const char *what)
{
    if (!condition) {
        printf("noload_probe: FAILED: %s\n", what);
    }
    return condition ? 0 : 1;
}

/*
 * TableEmpty --
 *	Takes the package handle; returns 1 when the loader handle and every
 *	slot of the exported driver table are null.
 */
static int TableEmpty(void *package)
{
    void **loader = (void **)dlsym(package, "hdll_d2xx");
    void **table = (void **)dlsym(package, "varFunctionPtrLst");

    if (loader == NULL || table == NULL || *loader != NULL) {
        return 0;
    }
    for (int slot = 0; slot < SLOT_COUNT; slot++) {
        if (table[slot] != NULL) {
            return 0;
        }
    }
    return 1;
}

int main(int argc, char **argv)
{
    char printed[1024];
    int failures = 0;

    if (argc != 2) {
        fprintf(stderr, "usage: noload_probe PACKAGE_SO\n");
        return 2;
    }
    void *driver = dlopen("libftd2xx.so", RTLD_LAZY);
    if (driver != NULL) {
        printf("noload_probe: a driver library is on the search path; skipped\n");
        dlclose(driver);
        return SKIP_STATUS;
    }
    Capture capture;
    BeginCapture(&capture);
    void *package = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    EndCapture(&capture, printed, sizeof printed);
    if (package == NULL) {
        printf("noload_probe: FAILED: cannot load %s: %s\n", argv[1], dlerror());
        return 1;
    }
    failures += Check(MatchesMessage(printed), "load prints the null-expression message");
    printf("load printed: %s", printed);
    failures += Check(TableEmpty(package), "driver table empty after the failed load");

    InitFn init = (InitFn)dlsym(package, "Init_libMPSSE");
    failures += Check(init != NULL, "Init_libMPSSE exported");
    if (init != NULL) {
        BeginCapture(&capture);
        init();
        EndCapture(&capture, printed, sizeof printed);
        failures += Check(printed[0] == '\0', "a second Init_libMPSSE prints nothing: once per process");
        failures += Check(TableEmpty(package), "driver table still empty after the second try");
    }

    GetNumChannelsFn count = (GetNumChannelsFn)dlsym(package, "FT_GetNumChannels");
    uint32_t channels = 99;
    failures +=
        Check(count != NULL && count(0, &channels) == FT_NOT_SUPPORTED, "a device call answers FT_NOT_SUPPORTED");

    dlclose(package);
    if (failures == 0) {
        printf("noload_probe: ok, the process survived\n");
    }
    return failures == 0 ? 0 : 1;
}

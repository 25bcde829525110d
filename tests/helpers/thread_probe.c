/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * thread_probe.c --
 *
 *	Opens a channel in an interpreter on the main thread, then drives the
 *	same interpreter from a second thread (which Tcl scripts cannot do,
 *	hence a program of its own) and checks that every command that takes
 *	the handle refuses it there with the wrong-thread error and sends
 *	nothing, and that the main thread can still use and close it.
 *
 *	    thread_probe
 *
 *	Needs the package and the stand-in driver on the search paths
 *	(TCLLIBPATH, LD_LIBRARY_PATH). Exit status 0 when all holds, 1 on a
 *	failed check.
 */
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <tcl.h>

/* Opens and initialises channel 0 as $h, loads the batch package and
 * starts counting driver calls. */
static const char kSetup[] = "package require velkorin\n"
                             "package require velkorin::batch\n"
                             "package require d2xxsim\n"
                             "set h [velkorin openChannel 0]\n"
                             "velkorin initChannel $h\n"
                             "d2xxsim trace clear\n"
                             "d2xxsim trace start\n";

/* Every command that takes a handle, as the second thread runs them. */
static const char *const kForeignScripts[] = {
    "velkorin readChannel $h 4",
    "velkorin writeChannel $h abcd",
    "velkorin readWriteChannel $h abcd",
    "velkorin getChannelConfig $h",
    "velkorin setChannelConfig $h {clockrate 1000000}",
    "velkorin initChannel $h",
    "velkorin isBusy $h",
    "velkorin changeCS $h",
    "velkorin writeGPIO $h {0 out} {0 1}",
    "velkorin readGPIO $h",
    "::velkorin::batch $h {{read 4}}",
    "velkorin closeChannel $h",
};
#define FOREIGN_COUNT (sizeof kForeignScripts / sizeof kForeignScripts[0])

/* What the second thread saw for one script. */
typedef struct Outcome {
    int code;
    char result[256];
    char errorCode[256];
} Outcome;

typedef struct Work {
    Tcl_Interp *interp;
    Outcome outcomes[FOREIGN_COUNT];
} Work;

/*
 * Copy --
 *	Takes a buffer of 256 bytes and a string; copies it, cut to fit.
 */
static void Copy(char *buffer, const char *text)
{
    snprintf(buffer, 256, "%s", text);
}

/*
 * RunForeign --
 *	Thread body: runs every foreign script in the main thread's
 *	interpreter and keeps each outcome.
 */
static void *RunForeign(void *arg)
{
    Work *work = (Work *)arg;
    for (size_t i = 0; i < FOREIGN_COUNT; i++) {
        Outcome *outcome = &work->outcomes[i];
        outcome->code = Tcl_Eval(work->interp, kForeignScripts[i]);
        Copy(outcome->result, Tcl_GetStringResult(work->interp));
        const char *errorCode = Tcl_GetVar(work->interp, "errorCode", TCL_GLOBAL_ONLY);
        Copy(outcome->errorCode, errorCode != NULL ? errorCode : "");
        Tcl_ResetResult(work->interp);
    }
    /* Tcl's own data for this thread goes with it. */
    Tcl_FinalizeThread();
    return NULL;
}

/*
 * Check --
 *	Takes a condition and what it states; prints a failed check and
 *	returns 1 for it, else 0.
 */
static int Check(int ok, const char *what, const char *detail)
{
    if (!ok) {
        printf("thread_probe: FAILED: %s%s%s\n", what, detail[0] ? ": " : "", detail);
    }
    return !ok;
}

/*
 * EvalOrFail --
 *	Takes the interpreter and a script; runs it on this thread and counts
 *	a failure when it raises an error.
 */
static int EvalOrFail(Tcl_Interp *interp, const char *script)
{
    int code = Tcl_Eval(interp, script);
    return Check(code == TCL_OK, script, Tcl_GetStringResult(interp));
}

int main(int argc, char **argv)
{
    (void)argc;
    Tcl_FindExecutable(argv[0]);
    Tcl_Interp *interp = Tcl_CreateInterp();
    int failures = 0;
    if (Tcl_Init(interp) != TCL_OK || Tcl_Eval(interp, kSetup) != TCL_OK) {
        printf("thread_probe: set-up failed: %s\n", Tcl_GetStringResult(interp));
        return 1;
    }
    const char *handle = Tcl_GetVar(interp, "h", TCL_GLOBAL_ONLY);
    char expected[128], expectedCode[256];
    snprintf(expected, sizeof expected, "channel handle \"%s\" belongs to another thread", handle);
    snprintf(expectedCode, sizeof expectedCode, "VELKORIN WRONGTHREAD {%s}", expected);

    static Work work;
    work.interp = interp;
    pthread_t thread;
    if (pthread_create(&thread, NULL, RunForeign, &work) != 0 || pthread_join(thread, NULL) != 0) {
        printf("thread_probe: the second thread could not run\n");
        return 1;
    }
    for (size_t i = 0; i < FOREIGN_COUNT; i++) {
        const Outcome *outcome = &work.outcomes[i];
        failures += Check(outcome->code == TCL_ERROR, kForeignScripts[i], "not refused");
        failures += Check(strcmp(outcome->result, expected) == 0, kForeignScripts[i], outcome->result);
        failures += Check(strcmp(outcome->errorCode, expectedCode) == 0, kForeignScripts[i], outcome->errorCode);
    }
    /* Nothing reached the driver, and the handle still works here. */
    failures += EvalOrFail(interp, "if {[d2xxsim trace get] ne {}} {error \"driver calls: [d2xxsim trace get]\"}");
    failures += EvalOrFail(interp, "if {[string length [velkorin readChannel $h 4]] != 4} {error short}");
    failures += EvalOrFail(interp, "velkorin closeChannel $h");
    Tcl_DeleteInterp(interp);
    Tcl_Finalize();
    printf("thread_probe: %s\n", failures == 0 ? "all checks passed" : "checks failed");
    return failures == 0 ? 0 : 1;
}

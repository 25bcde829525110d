/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * tclsh_main.c --
 *
 *	A plain Tcl shell for running the tcltest suites where the system's
 *	shell cannot serve: the 32-bit x86 form (no packaged i386 tclsh) and the
 *	sanitizer form (the instrumented package loads only into a process
 *	whose executable carries the sanitizer runtime).
 */
#include <tcl.h>

static int AppInit(Tcl_Interp *interp)
{
    return Tcl_Init(interp);
}

int main(int argc, char **argv)
{
    Tcl_Main(argc, argv, AppInit);
    return 0;
}

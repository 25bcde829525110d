/*
 * tclsh32.c --
 *
 *	A plain Tcl shell for running the tcltest suites in the 32-bit x86
 *	form, where no packaged tclsh exists.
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

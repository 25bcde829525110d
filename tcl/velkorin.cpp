// placeholder: being written
#include <tcl.h>
#include "velkorin.h"
extern "C" int Velkorin_Init(Tcl_Interp *interp) { (void)interp; return TCL_ERROR; }

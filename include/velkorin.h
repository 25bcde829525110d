/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * velkorin.h --
 *
 *	Entry points of the Tcl packages velkorin 1.0 and velkorin::batch 1.0
 *	(load prefix Velkorinbatch), which Tcl's load and unload commands look
 *	up by name.
 */
#ifndef VELKORIN_H
#define VELKORIN_H

#include "velkorin_export.h"

#ifdef __cplusplus
extern "C" {
#endif

struct Tcl_Interp;

#define VELKORIN_PACKAGE_NAME "velkorin"
#define VELKORIN_PACKAGE_VERSION "1.0"

VELKORIN_API int Velkorin_Init(struct Tcl_Interp *interp);
VELKORIN_API int Velkorin_SafeInit(struct Tcl_Interp *interp);
VELKORIN_API int Velkorin_Unload(struct Tcl_Interp *interp, int flags);
VELKORIN_API int Velkorin_SafeUnload(struct Tcl_Interp *interp, int flags);
VELKORIN_API int Velkorinbatch_Init(struct Tcl_Interp *interp);
VELKORIN_API int Velkorinbatch_SafeInit(struct Tcl_Interp *interp);

#ifdef __cplusplus
}
#endif

#endif /* VELKORIN_H */

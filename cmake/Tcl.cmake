# SPDX-License-Identifier: BSD-2-Clause
# Locates the Tcl 8.6 headers, the stubs archive and a tclsh for the tests.
# The package links only the stubs archive, never libtcl itself.
find_path(TCL_INCLUDE_DIR tcl.h PATHS /usr/include/tcl8.6 /usr/include/tcl REQUIRED)
find_library(TCL_STUB_LIBRARY NAMES tclstub8.6 tclstub REQUIRED)
find_program(TCLSH_PROGRAM NAMES tclsh8.6 tclsh)

# Where `cmake --install` puts Tcl packages: a folder that tclsh8.6 searches
# by default for the /usr and /usr/local prefixes (lib/tcltk).
set(VELKORIN_TCL_INSTALL_DIR "lib/tcltk" CACHE STRING "Install folder of Tcl packages, relative to the prefix")

add_library(tcl_stubs INTERFACE)
target_include_directories(tcl_stubs INTERFACE ${TCL_INCLUDE_DIR})
target_compile_definitions(tcl_stubs INTERFACE USE_TCL_STUBS)
target_link_libraries(tcl_stubs INTERFACE ${TCL_STUB_LIBRARY})

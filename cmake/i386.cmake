# SPDX-License-Identifier: BSD-2-Clause
# Toolchain for the 32-bit x86 form: the host's gcc with -m32 and Debian's
# i386 multiarch libraries (gcc-multilib, g++-multilib, tcl8.6-dev:i386).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/lib/i386-linux-gnu)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)
# GoogleTest and a Tcl shell are built for this form from sources (no i386
# tclsh package exists).
set(VELKORIN_I386 ON CACHE BOOL "32-bit x86 form" FORCE)

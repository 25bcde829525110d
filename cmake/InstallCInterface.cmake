# SPDX-License-Identifier: BSD-2-Clause
# The install-time part of installing the C interface, run by
# `cmake --install` (install(SCRIPT) in the top folder's CMakeLists.txt).
# CMAKE_INSTALL_PREFIX is here the prefix the install runs with, which
# `cmake --install --prefix` may have changed since the configure step, so
# what holds a path of the installation is made here rather than at
# configure time:
#   - the link in the Tcl package folder to the library in the libdir;
#   - LIBDIR/pkgconfig/velkorin.pc, whose prefix is that install prefix.
# Set by the install(CODE) before it: VELKORIN_INSTALL_LIBDIR,
# VELKORIN_INSTALL_INCLUDEDIR and VELKORIN_INSTALL_PKGDIR (folders as
# configured: relative to the prefix, or absolute), VELKORIN_LIB_FILE (the
# library's file name), VELKORIN_LIB_LINKNAME (its -l name),
# VELKORIN_PC_TEMPLATE and VELKORIN_VERSION.

# The final path of a configured install folder (without DESTDIR).
function(velkorin_final_dir dir out)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

# The value of a pkg-config folder variable: ${prefix}-relative for a
# folder under the prefix.
function(velkorin_pc_dir dir out)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

# Reports a file made here as file(INSTALL) does, and lists it in the
# install manifest (a macro: the manifest list is the caller's).
macro(velkorin_installed path)
  message(STATUS "Installing: ${path}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${path}")
endmacro()

velkorin_final_dir("${VELKORIN_INSTALL_LIBDIR}" velkorin_libdir)
velkorin_final_dir("${VELKORIN_INSTALL_PKGDIR}" velkorin_pkgdir)

# The package folder's library is a relative link to the libdir's: both
# sit under the same DESTDIR, and the staged tree can be moved as a whole.
if(NOT velkorin_pkgdir STREQUAL velkorin_libdir)
  file(RELATIVE_PATH velkorin_link_target "${velkorin_pkgdir}" "${velkorin_libdir}/${VELKORIN_LIB_FILE}")
  set(velkorin_link "$ENV{DESTDIR}${velkorin_pkgdir}/${VELKORIN_LIB_FILE}")
  file(MAKE_DIRECTORY "$ENV{DESTDIR}${velkorin_pkgdir}")
  # An earlier installation may have left the library itself there.
  file(REMOVE "${velkorin_link}")
  file(CREATE_LINK "${velkorin_link_target}" "${velkorin_link}" SYMBOLIC)
  velkorin_installed("${velkorin_link}")
endif()

set(VELKORIN_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
velkorin_pc_dir("${VELKORIN_INSTALL_LIBDIR}" VELKORIN_PC_LIBDIR)
velkorin_pc_dir("${VELKORIN_INSTALL_INCLUDEDIR}" VELKORIN_PC_INCLUDEDIR)
set(velkorin_pc "$ENV{DESTDIR}${velkorin_libdir}/pkgconfig/velkorin.pc")
configure_file("${VELKORIN_PC_TEMPLATE}" "${velkorin_pc}" @ONLY)
velkorin_installed("${velkorin_pc}")

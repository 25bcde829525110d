# SPDX-License-Identifier: BSD-2-Clause
# --- begin: driver-loader checks (device layer) ---
# Loads the package in a process without any driver library on the search
# path: the load must print its message and leave the process running.
add_executable(noload_probe ${CMAKE_CURRENT_SOURCE_DIR}/helpers/noload_probe.c)
target_link_libraries(noload_probe PRIVATE ${CMAKE_DL_LIBS})
add_test(NAME noload_probe COMMAND noload_probe $<TARGET_FILE:velkorin>)
set_tests_properties(noload_probe PROPERTIES
  ENVIRONMENT "LD_LIBRARY_PATH=;D2XXSIM_CONFIG=;D2XXSIM_TRACE="
  SKIP_RETURN_CODE 77)
# --- end: driver-loader checks (device layer) ---

# --- begin: threads ---
find_package(Threads REQUIRED)
# One interpreter driven from a second thread: every command that takes a
# handle refuses it there (a Tcl script cannot do this, hence a program).
if(VELKORIN_I386)
  set(thread_probe_tcl ${TCL_LIBRARY_I386})
else()
  find_library(TCL_LIBRARY_SHARED NAMES tcl8.6 REQUIRED)
  set(thread_probe_tcl ${TCL_LIBRARY_SHARED})
endif()
add_executable(thread_probe ${CMAKE_CURRENT_SOURCE_DIR}/helpers/thread_probe.c)
target_include_directories(thread_probe PRIVATE ${TCL_INCLUDE_DIR})
target_link_libraries(thread_probe PRIVATE ${thread_probe_tcl} Threads::Threads)
add_test(NAME thread_probe COMMAND thread_probe)
set_tests_properties(thread_probe PROPERTIES ENVIRONMENT "${VELKORIN_TEST_ENV}")

# The threads suite under helgrind: no race and no lock-order report. Not in
# sanitizer builds (the two do not mix) nor in the 32-bit form; skipped when
# valgrind or the Thread package is missing.
if(TCLSH_PROGRAM AND NOT VELKORIN_SANITIZE AND NOT VELKORIN_I386 AND NOT VELKORIN_TCL_LAUNCHER)
  add_test(NAME helgrind_threads
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/valgrind/helgrind_threads.sh ${TCLSH_PROGRAM} ${CMAKE_SOURCE_DIR})
  set_tests_properties(helgrind_threads PROPERTIES ENVIRONMENT "${VELKORIN_TEST_ENV}" SKIP_RETURN_CODE 77)
endif()
# --- end: threads ---

# --- begin: partial drivers ---
# The stand-in driver without some of its functions, each in a folder of
# its own (partial/<name>/libftd2xx.so) for load.test to put first on the
# loader's path: the driver's code with a version script that leaves the
# named functions out (the control interface stays, so d2xxsim works over
# it). Rows: folder name, the functions left out.
set(partial_drivers
  "latency:FT_SetLatencyTimer"
  "list:FT_CreateDeviceInfoList"
  "close:FT_Close"
  "info:FT_GetDeviceInfo,FT_SetChars")
file(READ ${CMAKE_SOURCE_DIR}/sim/exports.map driver_exports)
foreach(row IN LISTS partial_drivers)
  string(REPLACE ":" ";" row "${row}")
  list(GET row 0 name)
  list(GET row 1 left_out)
  string(REPLACE "," ";" left_out "${left_out}")
  set(exports "${driver_exports}")
  foreach(function IN LISTS left_out)
    set(before "${exports}")
    string(REGEX REPLACE "([ \t\n])${function};" "\\1" exports "${exports}")
    if(exports STREQUAL before)
      message(FATAL_ERROR "partial driver ${name}: ${function} is not among the driver's exports")
    endif()
  endforeach()
  set(map ${CMAKE_CURRENT_BINARY_DIR}/partial_${name}.map)
  file(WRITE ${map} "${exports}")
  add_library(partial_driver_${name} SHARED $<TARGET_OBJECTS:d2xx_sim_objects>)
  target_link_libraries(partial_driver_${name} PRIVATE Threads::Threads)
  set_target_properties(partial_driver_${name} PROPERTIES
    OUTPUT_NAME ftd2xx
    LINKER_LANGUAGE CXX
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/partial/${name}
    LINK_DEPENDS ${map})
  target_link_options(partial_driver_${name} PRIVATE -Wl,--version-script=${map} -Wl,-z,defs -Wl,-z,nodelete)
endforeach()
# --- end: partial drivers ---

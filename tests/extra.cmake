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

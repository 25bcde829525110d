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

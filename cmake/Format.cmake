# SPDX-License-Identifier: BSD-2-Clause
# format-check: checks that the C and C++ sources are laid out as
# .clang-format says (scripts/format.sh --check); changes nothing.
find_program(CLANG_FORMAT_PROGRAM NAMES clang-format clang-format-14)
if(CLANG_FORMAT_PROGRAM)
  set(format_env ${CMAKE_COMMAND} -E env CLANG_FORMAT=${CLANG_FORMAT_PROGRAM})
else()
  set(format_env "")
endif()
add_custom_target(format-check
  COMMAND ${format_env} ${CMAKE_SOURCE_DIR}/scripts/format.sh --check
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  COMMENT "Checking the layout of the C and C++ sources against .clang-format"
  USES_TERMINAL
  VERBATIM)

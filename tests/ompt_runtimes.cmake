# How the switch LOADSUM_OMPT treats a missing package, and loadsum and the
# OMPT tool under each LLVM OpenMP runtime Debian 12 ships, unpacked into the
# build folder by tools/ompt/unpack-runtimes.sh: the exact line and a report
# that names the runtime that ran, for this build's program (g++'s through
# libgomp's name, clang++'s through libomp's), and the tool's tests that read
# the report's contents. Included by ompt.cmake.
if(NOT BUILD_TESTING)
  return()
endif()
# The switch given without the runtime's development files is an error, left
# to its default it skips the tool: both configured with the folders of
# omp-tools.h hidden (the compiler's own OpenMP support still needs libomp).
get_filename_component(_ompt_header_dir ${LOADSUM_OMP_TOOLS_INCLUDE_DIR} REALPATH)
add_test(NAME ompt_switch_needs_its_package
         COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR} -DWORK=${CMAKE_BINARY_DIR}
                 "-DHIDE=${LOADSUM_OMP_TOOLS_HEADER_HINTS};${LOADSUM_OMP_TOOLS_INCLUDE_DIR};${_ompt_header_dir}"
                 -DCXX=${CMAKE_CXX_COMPILER} -P ${CMAKE_CURRENT_LIST_DIR}/ompt_switch.cmake)
set_tests_properties(ompt_switch_needs_its_package PROPERTIES TIMEOUT 300 LABELS ompt)

find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_FOUND)
  message(STATUS "loadsum_ompt: the tests under each LLVM runtime need python3")
  return()
endif()
set(_ompt_runtimes_script ${CMAKE_CURRENT_LIST_DIR}/ompt_runtimes.py)
# The parameterised tests read every part of the report; the two launcher tests
# depend on how the runtime shuts down and passes signals, and OmptTeams on how
# it reports a teams construct. Left out: the teams
# of 147 and 161, which check loadsum's split of the work, not the runtime,
# and the tests of paths and command lines, which no runtime changes.
# Also left out: the program that closes its descriptors and then fills them,
# which LLVM 16's runtime meets with an assertion of its own
# (temp_reg_status_file_name) and then never ends.
set(_ompt_runtimes_filter "Ompt/*:OmptTeams.*:-*/team_147:*/team_161:*/closes_and_fills")
set(_ompt_runtimes_launcher_filter
    "LauncherEndInsideARegion.*:LauncherInterrupted.*")
foreach(release 13 14 15 16)
  set(_dir ${CMAKE_BINARY_DIR}/runtimes/${release})
  add_test(NAME ompt_runtime_${release}_line
           COMMAND Python3::Interpreter ${_ompt_runtimes_script} line ${_dir} ${release}
                   ${LOADSUM_OMPT_LAUNCHER} $<TARGET_FILE:loadsum>)
  set_tests_properties(ompt_runtime_${release}_line PROPERTIES
    SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS ompt)
  foreach(suite IN ITEMS tool:ompt_tests:_ompt_runtimes_filter
                         launcher:ompt_launcher_tests:_ompt_runtimes_launcher_filter)
    string(REPLACE ":" ";" suite "${suite}")
    list(GET suite 0 name)
    list(GET suite 1 program)
    list(GET suite 2 filter)
    if(TARGET ${program})
      add_test(NAME ompt_runtime_${release}_${name}
               COMMAND Python3::Interpreter ${_ompt_runtimes_script} tool ${_dir} ${release}
                       $<TARGET_FILE:${program}> ${${filter}})
      set_tests_properties(ompt_runtime_${release}_${name} PROPERTIES
        SKIP_RETURN_CODE 77 TIMEOUT 600 LABELS ompt)
    endif()
  endforeach()
endforeach()

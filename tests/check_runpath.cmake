# Reads the dynamic section of every ELF file under DIR (outside CMake's own
# CMakeFiles, CTest's Testing, the scripts' reports, the npm trace reader and
# the folders EXCLUDE names) and fails on a RPATH or RUNPATH
# element that is empty or relative: the loader reads those from the current
# directory, so any folder a program is run from could supply its libraries.
# $ORIGIN, the program's own folder, is allowed.
#   cmake -DREADELF=... -DDIR=... [-DEXCLUDE="a;b"] [-DREQUIRE=name] [-DEXPECT_REJECT=ON]
#         -P check_runpath.cmake
cmake_minimum_required(VERSION 3.25)
file(GLOB_RECURSE files LIST_DIRECTORIES false "${DIR}/*")
set(checked 0)
set(faults "")
set(names "")
foreach(f IN LISTS files)
  file(RELATIVE_PATH rel "${DIR}" "${f}")
  # CMake's own files, CTest's logs, and the outputs the scripts' smoke runs
  # make and remove while this check may be running beside them.
  if(rel MATCHES "(^|/)CMakeFiles/|^Testing/|^reports/|^trace-reader/" OR IS_SYMLINK "${f}"
     OR NOT EXISTS "${f}")
    continue()
  endif()
  set(skip OFF)
  foreach(e IN LISTS EXCLUDE)
    if(rel MATCHES "^${e}/")
      set(skip ON)
    endif()
  endforeach()
  if(skip)
    continue()
  endif()
  file(READ "${f}" magic LIMIT 4 HEX)
  if(NOT magic STREQUAL "7f454c46")
    continue()
  endif()
  execute_process(COMMAND "${READELF}" -d "${f}" OUTPUT_VARIABLE dyn RESULT_VARIABLE rc
                  ERROR_QUIET)
  if(NOT rc EQUAL 0)
    list(APPEND faults "${rel}: ${READELF} could not read it")
    continue()
  endif()
  if(NOT dyn MATCHES "Dynamic section")
    continue()  # an object file or a static archive member
  endif()
  math(EXPR checked "${checked} + 1")
  get_filename_component(name "${f}" NAME)
  list(APPEND names "${name}")
  string(REGEX MATCHALL "\\((RPATH|RUNPATH)\\)[^\n]*" entries "${dyn}")
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE "^[^[]*\\[(.*)\\][ \t]*$" "\\1" path "${entry}")
    string(REPLACE ":" ";" elements "${path}")
    # An empty element at either end or between two colons.
    if(path MATCHES "^:|::|:$" OR path STREQUAL "")
      list(APPEND faults "${rel}: empty element in [${path}]")
    endif()
    foreach(el IN LISTS elements)
      if(NOT el STREQUAL "" AND NOT el MATCHES "^(/|\\$ORIGIN|\\$\\{ORIGIN\\})")
        list(APPEND faults "${rel}: relative element '${el}' in [${path}]")
      endif()
    endforeach()
  endforeach()
endforeach()

if(checked EQUAL 0)
  message(FATAL_ERROR "no linked ELF file under ${DIR}")
endif()
if(REQUIRE AND NOT REQUIRE IN_LIST names)
  message(FATAL_ERROR "${REQUIRE} is not among the ${checked} files read under ${DIR}")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/check_verdict.cmake)
check_verdict("${faults}" "files built to fail it under ${DIR}"
              "run paths that name the current directory")
message(STATUS "${checked} linked files, no empty or relative run-path element")

# The suites of the GoogleTest program PROGRAM (run through EMULATOR, when
# given) are exactly SUITES: none that no loadsum_discover_tests call named,
# so that no test goes without its labels, and none named that it lacks.
#   cmake -DPROGRAM=... -DSUITES="a;b" [-DEMULATOR=...] -P check_test_suites.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${EMULATOR} ${PROGRAM} --gtest_list_tests RESULT_VARIABLE status
                OUTPUT_VARIABLE listing ERROR_VARIABLE listing)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${status}):\n${listing}")
endif()
# A suite's line is its name and a dot, for typed suites then a comment; its
# tests follow, indented. gtest_main says first that it runs.
string(REGEX MATCHALL "(^|\n)[^ \n]+\\.(  #[^\n]*)?\n" lines "${listing}")
set(found "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^\n?([^ \n]+)\\..*" "\\1" suite "${line}")
  list(APPEND found ${suite})
endforeach()
set(unnamed ${found})
list(REMOVE_ITEM unnamed ${SUITES})
set(missing ${SUITES})
list(REMOVE_ITEM missing ${found})
if(unnamed)
  message(FATAL_ERROR "${PROGRAM} has suites that no loadsum_discover_tests call names, so their "
                      "tests have no labels: ${unnamed}")
endif()
if(missing)
  message(FATAL_ERROR "${PROGRAM} has none of the suites ${missing}, whose tests are expected")
endif()
message(STATUS "the suites of ${PROGRAM}: ${found}")

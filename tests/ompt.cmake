# The tests of the OMPT tool and its wrapper (tools/ompt): the tool run under
# the LLVM runtime on loadsum and on probe programs, driven by made-up event
# sequences, and run under each LLVM runtime (ompt_runtimes.cmake). Included
# by tests/CMakeLists.txt once tools/ompt is read.
if(NOT TARGET loadsum_ompt)
  return()
endif()

# A real trace of loadsum, loaded by a third-party reader of the Trace Event
# Format from the npm registry (tools/ompt/install-trace-reader.sh puts it in
# the build folder) and checked against the report of the same run.
add_test(NAME ompt_trace_reader
         COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/ompt_trace_reader.sh ${LOADSUM_OMPT_WRAPPER}
                 ${CMAKE_BINARY_DIR} loadsum 7 $<TARGET_FILE:loadsum>)
set_tests_properties(ompt_trace_reader PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS ompt)

# The tests read reports and traces with a JSON reader that takes nothing RFC
# 8259 does not.
if(GTest_FOUND)
  loadsum_find_for(BUILD_TESTING nlohmann_json nlohmann-json3-dev "OMPT tool's GoogleTest suite")
endif()
if(GTest_FOUND AND nlohmann_json_FOUND)
  include(GoogleTest)

  # A small OpenMP program with one construct of each kind the tool counts.
  add_executable(ompt_probe ompt_probe.cpp)
  target_link_libraries(ompt_probe PRIVATE OpenMP::OpenMP_CXX loadsum_build_rules)
  # One that forks inside and outside a region.
  add_executable(ompt_fork_probe ompt_fork_probe.cpp)
  target_link_libraries(ompt_fork_probe PRIVATE OpenMP::OpenMP_CXX loadsum_build_rules)

  # The reader's tree of a thread's spans over many regions one after the
  # other, where a span that ends past the next one's start in the reader's
  # arithmetic would be left out of the thread's track.
  add_test(NAME ompt_trace_reader_many_regions
           COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/ompt_trace_reader.sh ${LOADSUM_OMPT_WRAPPER}
                   ${CMAKE_BINARY_DIR} many_regions 3 $<TARGET_FILE:ompt_probe> many_regions)
  set_tests_properties(ompt_trace_reader_many_regions PROPERTIES
    SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS ompt)

  # One file per suite, as tools/ompt has one per job; ompt_run and
  # ompt_report_check hold what the suites share.
  add_executable(ompt_tests ompt_run.cpp ompt_report_check.cpp ompt_runs_test.cpp
                            ompt_bookkeeping_test.cpp ompt_wrapper_test.cpp ompt_output_test.cpp
                            ompt_processes_test.cpp)
  target_link_libraries(ompt_tests PRIVATE loadsum_omp_tools_header loadsum_build_rules
                                           nlohmann_json::nlohmann_json GTest::gtest_main
                                           ${CMAKE_DL_LIBS})
  target_compile_definitions(ompt_tests PRIVATE
    LOADSUM_BINARY="$<TARGET_FILE:loadsum>"
    LOADSUM_OMPT_MODULE="$<TARGET_FILE:loadsum_ompt>"
    OMPT_PROBE_BINARY="$<TARGET_FILE:ompt_probe>"
    OMPT_FORK_PROBE_BINARY="$<TARGET_FILE:ompt_fork_probe>"
    SLOW_CPU_CLOCK_LIBRARY="$<TARGET_FILE:slow_cpu_clock>"
    LOADSUM_OMPT_WRAPPER="${LOADSUM_OMPT_WRAPPER}")
  add_dependencies(ompt_tests loadsum loadsum_ompt ompt_probe ompt_fork_probe slow_cpu_clock)
  # The tool loaded into the tests' own processes reads the made-up wall clock
  # the tests define.
  target_link_options(ompt_tests PRIVATE LINKER:--export-dynamic-symbol=clock_gettime)
  gtest_discover_tests(ompt_tests PROPERTIES TIMEOUT 600 LABELS ompt)
  include(${CMAKE_CURRENT_LIST_DIR}/ompt_launcher.cmake)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/ompt_runtimes.cmake)

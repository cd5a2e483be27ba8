# The tests of the OMPT tool and its wrapper (tools/ompt): the tool run under
# the LLVM runtime on loadsum and on probe programs, driven by made-up event
# sequences, and run under each LLVM runtime (ompt_runtimes.cmake). Included
# by tests/CMakeLists.txt once tools/ompt is read.
if(NOT TARGET loadsum_ompt)
  return()
endif()

# A real trace of loadsum, loaded by a third-party reader of the Trace Event
# Format from the npm registry (tools/ompt/install-trace-reader.sh puts it in
# the build folder) and checked against the report of the same run. The
# builds CI installs the reader for are not sanitized.
if(LOADSUM_SANITIZER STREQUAL "")
  add_test(NAME ompt_trace_reader
           COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/ompt_trace_reader.sh ${LOADSUM_OMPT_WRAPPER}
                   ${CMAKE_BINARY_DIR} loadsum 7 $<TARGET_FILE:loadsum>)
  set_tests_properties(ompt_trace_reader PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS ompt)
endif()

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
  if(LOADSUM_SANITIZER STREQUAL "")
    add_test(NAME ompt_trace_reader_many_regions
             COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/ompt_trace_reader.sh ${LOADSUM_OMPT_WRAPPER}
                     ${CMAKE_BINARY_DIR} many_regions 3 $<TARGET_FILE:ompt_probe> many_regions)
    set_tests_properties(ompt_trace_reader_many_regions PROPERTIES
      SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS ompt)
  endif()

  # libfaketime, which the package faketime installs with no name a linker
  # looks for.
  find_file(LOADSUM_LIBFAKETIME libfaketime.so.1
            PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/faketime NO_DEFAULT_PATH)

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
    LIBFAKETIME="${LOADSUM_LIBFAKETIME}"
    LOADSUM_OMPT_WRAPPER="${LOADSUM_OMPT_WRAPPER}")
  add_dependencies(ompt_tests loadsum loadsum_ompt ompt_probe ompt_fork_probe slow_cpu_clock)
  # The tool loaded into the tests' own processes reads the made-up wall clock
  # the tests define.
  target_link_options(ompt_tests PRIVATE LINKER:--export-dynamic-symbol=clock_gettime)
  if(LOADSUM_SANITIZER STREQUAL "")
    loadsum_discover_tests(ompt_tests LABELS ompt PROPERTIES TIMEOUT 600)
    include(${CMAKE_CURRENT_LIST_DIR}/ompt_launcher.cmake)
  else()
    # A sanitizer build runs the tool's callbacks driven from several threads
    # (the made-up runtime) and the whole tool under real runs of the probe,
    # whose threads share nothing the runtime alone orders. Left out: runs of
    # loadsum and of the fork probe, whose own data the runtime orders in
    # ways ThreadSanitizer cannot see without Archer, which cannot be loaded
    # beside the tool; and the slow CPU clock, whose instrumented library
    # cannot be preloaded into the wrapper's uninstrumented shell. The tests
    # of the wrapper and the output files check the wrapper, not the tool.
    set(_ompt_sanitized
        "ToolBookkeeping.*:Ompt/ToolBookkeeping.*:ToolStorage.*:ToolJson.*:ReportReading.*"
        "Ompt/ProbeUnderTool.*:OmptTeams.*:OmptJson.*:OmptWrapper.ProgramEndsInsideARegion")
    list(JOIN _ompt_sanitized ":" _ompt_sanitized)
    # 70000 regions take minutes under a sanitizer and reach no code that
    # two_regions and ToolStorage do not.
    string(APPEND _ompt_sanitized "-Ompt/ProbeUnderTool.CountsEachConstruct/many_regions")
    if(LOADSUM_SANITIZER STREQUAL "thread")
      # Any report fails the run that made it, the tool's own processes' and
      # the probe's alike; only the runtime's internals are set aside
      # (tsan.supp). Exit inside a region leaves threads running by design.
      set(_ompt_sanitizer_environment
          "TSAN_OPTIONS=halt_on_error=1 report_thread_leaks=0 suppressions=${CMAKE_CURRENT_LIST_DIR}/tsan.supp")
    else()
      set(_ompt_sanitizer_environment "ASAN_OPTIONS=halt_on_error=1"
                                      "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
    endif()
    loadsum_discover_tests(ompt_tests LABELS ompt TEST_FILTER "${_ompt_sanitized}"
                           PROPERTIES TIMEOUT 600 ENVIRONMENT "${_ompt_sanitizer_environment}")
  endif()
endif()

# The runtimes CI unpacks are for the builds that are not sanitized.
if(LOADSUM_SANITIZER STREQUAL "")
  include(${CMAKE_CURRENT_LIST_DIR}/ompt_runtimes.cmake)
endif()

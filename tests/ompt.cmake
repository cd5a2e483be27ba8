# The tests of the OMPT tool and its launcher (tools/ompt): the tool run under
# the LLVM runtime on loadsum and on probe programs, driven by made-up event
# sequences, and run under each LLVM runtime (ompt_runtimes.cmake). Included
# by tests/CMakeLists.txt once tools/ompt is read.
if(NOT TARGET loadsum_ompt)
  return()
endif()
# A build that wants the tool for profilers alone (the profile preset) can
# leave its tests, most of the build's compile time, out.
option(LOADSUM_OMPT_TESTS "Build the OMPT tool's tests with the tool" ON)
if(NOT LOADSUM_OMPT_TESTS)
  return()
endif()

# A real trace of loadsum, loaded by a third-party reader of the Trace Event
# Format from the npm registry (tools/ompt/install-trace-reader.sh puts it in
# the build folder) and checked against the report of the same run. The
# builds CI installs the reader for are not sanitized. At a team of 147 the
# threads' spans begin and end microseconds to a second into the run, where
# some starts and ends lie in different binades.
if(LOADSUM_SANITIZER STREQUAL "")
  foreach(case IN ITEMS ompt_trace_reader:7 ompt_trace_reader_team_147:147)
    string(REPLACE ":" ";" case "${case}")
    list(GET case 0 name)
    list(GET case 1 team)
    add_test(NAME ${name}
             COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/ompt_trace_reader.sh ${LOADSUM_OMPT_LAUNCHER}
                     ${CMAKE_BINARY_DIR} loadsum_${team} ${team} $<TARGET_FILE:loadsum>)
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS ompt)
  endforeach()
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
  # The first, linked with libomp itself, which a set-user-ID copy finds
  # where the loader's search path is ignored.
  add_executable(ompt_libomp_probe ompt_probe.cpp)
  target_compile_options(ompt_libomp_probe PRIVATE ${OpenMP_CXX_FLAGS})
  target_link_libraries(ompt_libomp_probe PRIVATE ${LOADSUM_LIBOMP} loadsum_build_rules)
  # A second OMPT tool to run beside loadsum_ompt.
  add_library(ompt_second_tool MODULE ompt_second_tool.cpp)
  target_link_libraries(ompt_second_tool PRIVATE loadsum_omp_tools_header loadsum_build_rules)
  # One that forks inside and outside a region.
  add_executable(ompt_fork_probe ompt_fork_probe.cpp)
  target_link_libraries(ompt_fork_probe PRIVATE OpenMP::OpenMP_CXX loadsum_build_rules)

  # The OTF2 archive of a run, read by python3-otf2 under Debian's python3 and
  # by otf2-print (otf2-tools), against the report and trace of the same run:
  # loadsum at several teams, and many regions one after the other. 12000
  # regions of 3 threads fill 3 of the archive's 256 KiB event chunks on each
  # worker and 4 on the primary thread, and reach times whose microseconds a
  # reader that truncates to nanoseconds gets wrong (from about 70 regions on).
  find_program(LOADSUM_DEBIAN_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(LOADSUM_SANITIZER STREQUAL "" AND LOADSUM_OMPT_OTF2_MISSING STREQUAL ""
     AND LOADSUM_DEBIAN_PYTHON3)
    # Each case: the program, the team, its count of parallel constructs, its
    # arguments.
    foreach(_case "loadsum;1;1" "loadsum;2;1" "loadsum;3;1" "loadsum;7;1"
                  "ompt_probe;3;1;many_regions;12000" "ompt_probe;2;1;tasks"
                  "ompt_probe;2;2;two_regions")
      list(POP_FRONT _case _program _team _constructs)
      string(JOIN _ _name ompt_otf2 ${_program} ${_team} ${_case})
      add_test(NAME ${_name}
               COMMAND ${LOADSUM_DEBIAN_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/ompt_otf2_check.py
                       ${LOADSUM_OMPT_LAUNCHER} ${CMAKE_BINARY_DIR}/reports/${_name} ${_team}
                       ${_constructs} $<TARGET_FILE:${_program}> ${_case})
      set_tests_properties(${_name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600 LABELS ompt)
    endforeach()
  endif()

  # The reader's tree of a thread's spans over many regions one after the
  # other, where a span that ends past the next one's start in the reader's
  # arithmetic would be left out of the thread's track. Each span's length
  # written as its own rounding leaves out about one span in 25 at any count;
  # 12000 regions (84000 spans) run for about a quarter of a second.
  if(LOADSUM_SANITIZER STREQUAL "")
    add_test(NAME ompt_trace_reader_many_regions
             COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/ompt_trace_reader.sh ${LOADSUM_OMPT_LAUNCHER}
                     ${CMAKE_BINARY_DIR} many_regions 3 $<TARGET_FILE:ompt_probe> many_regions
                     12000)
    set_tests_properties(ompt_trace_reader_many_regions PROPERTIES
      SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS ompt)
  endif()

  # Archer, beside the tool in a ThreadSanitizer build, the one it runs in.
  set(_ompt_archer "")
  if(LOADSUM_SANITIZER STREQUAL "thread")
    get_filename_component(_ompt_libomp_dir "${LOADSUM_LIBOMP}" DIRECTORY)
    find_library(LOADSUM_ARCHER_LIBRARY NAMES archer HINTS "${_ompt_libomp_dir}" NO_DEFAULT_PATH)
    if(NOT LOADSUM_ARCHER_LIBRARY)
      message(FATAL_ERROR "loadsum: the tool's tests beside Archer need libarcher.so beside ${LOADSUM_LIBOMP}: install Debian's libomp-dev")
    endif()
    set(_ompt_archer "${LOADSUM_ARCHER_LIBRARY}")
  endif()

  # libfaketime, which the package faketime installs with no name a linker
  # looks for.
  find_file(LOADSUM_LIBFAKETIME libfaketime.so.1
            PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/faketime NO_DEFAULT_PATH)

  # What the tool's test programs share, compiled once for both: running a
  # program under the tool (ompt_run) and checking its report
  # (ompt_report_check).
  add_library(ompt_test_support STATIC ompt_run.cpp ompt_report_check.cpp)
  target_link_libraries(ompt_test_support PUBLIC loadsum_build_rules nlohmann_json::nlohmann_json
                                                 GTest::gtest)
  target_compile_definitions(ompt_test_support PRIVATE
    LOADSUM_OMPT_LAUNCHER="${LOADSUM_OMPT_LAUNCHER}"
    LOADSUM_OMPT_MODULE="$<TARGET_FILE:loadsum_ompt>")

  # One file per suite, as tools/ompt has one per job.
  # The JSON writer is also tested in process, built from its source.
  add_executable(ompt_tests ompt_runs_test.cpp ompt_bookkeeping_test.cpp ompt_output_test.cpp
                            ompt_processes_test.cpp ompt_json_test.cpp
                            ${PROJECT_SOURCE_DIR}/tools/ompt/json.cpp)
  target_link_libraries(ompt_tests PRIVATE ompt_test_support loadsum_omp_tools_header
                                           GTest::gtest_main ${CMAKE_DL_LIBS})
  target_compile_definitions(ompt_tests PRIVATE
    LOADSUM_BINARY="$<TARGET_FILE:loadsum>"
    LOADSUM_OMPT_MODULE="$<TARGET_FILE:loadsum_ompt>"
    OMPT_PROBE_BINARY="$<TARGET_FILE:ompt_probe>"
    OMPT_LIBOMP_PROBE_BINARY="$<TARGET_FILE:ompt_libomp_probe>"
    OMPT_FORK_PROBE_BINARY="$<TARGET_FILE:ompt_fork_probe>"
    SLOW_CPU_CLOCK_LIBRARY="$<TARGET_FILE:slow_cpu_clock>"
    SECOND_TOOL_LIBRARY="$<TARGET_FILE:ompt_second_tool>"
    LSAN_SUPPRESSIONS="${CMAKE_CURRENT_LIST_DIR}/lsan.supp"
    LIBFAKETIME="${LOADSUM_LIBFAKETIME}"
    ARCHER_LIBRARY="${_ompt_archer}"
    LOADSUM_OMPT_LAUNCHER="${LOADSUM_OMPT_LAUNCHER}")
  add_dependencies(ompt_tests loadsum loadsum_ompt ompt_probe ompt_libomp_probe ompt_fork_probe
                   ompt_second_tool slow_cpu_clock)
  # The tool loaded into the tests' own processes reads the made-up wall clock
  # the tests define.
  target_link_options(ompt_tests PRIVATE LINKER:--export-dynamic-symbol=clock_gettime)
  set(_ompt_sanitizer_environment "")
  if(LOADSUM_SANITIZER STREQUAL "")
    loadsum_discover_tests(ompt_tests LABELS ompt PROPERTIES TIMEOUT 600)
  else()
    # A sanitizer build runs the tool's callbacks driven from several threads
    # (the made-up runtime) and the whole tool under real runs of the probe,
    # whose threads share nothing the runtime alone orders, beside a second
    # tool, and loadsum beside Archer (ThreadSanitizer only). Left out: the
    # other runs of loadsum and of the fork probe, whose own data the runtime
    # orders in ways ThreadSanitizer cannot see without Archer; and the slow
    # CPU clock, whose instrumented library
    # cannot be preloaded into the launcher's uninstrumented shell. The tests
    # of the launcher and the output files check the launcher, not the tool.
    set(_ompt_sanitized
        "ToolBookkeeping.*:Ompt/ToolBookkeeping.*:ToolStorage.*:ToolJson.*:ToolJson/*:ToolTrace.*"
        "ReportReading.*"
        "Ompt/ProbeUnderTool.*:OmptTeams.*:OmptJson.*"
        "Ompt/ProbeBesideASecondTool.*:OmptBesideArcher.*")
    list(JOIN _ompt_sanitized ":" _ompt_sanitized)
    # 70000 regions take minutes under a sanitizer and reach no code that
    # two_regions and ToolStorage do not.
    string(APPEND _ompt_sanitized "-Ompt/ProbeUnderTool.CountsEachConstruct/many_regions")
    # The multiplexer's data of an explicit task, made by the thread that
    # creates the task and read by the one that runs it, is ordered by the
    # runtime alone (Archer, beside loadsum, shows ThreadSanitizer that order).
    string(APPEND _ompt_sanitized ":Ompt/ProbeBesideASecondTool.BothSeeEveryEvent/tasks")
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
  # The launcher's suite in every build: under a sanitizer it checks the
  # instrumented launcher and output library.
  include(${CMAKE_CURRENT_LIST_DIR}/ompt_launcher.cmake)
endif()

# The runtimes CI unpacks are for the builds that are not sanitized.
if(LOADSUM_SANITIZER STREQUAL "")
  include(${CMAKE_CURRENT_LIST_DIR}/ompt_runtimes.cmake)
endif()

# The launcher loadsum-ompt under hostile conditions (ompt_launcher_test.cpp),
# on a probe that ends in each way the launcher tells apart. Included by
# ompt.cmake once GoogleTest and the JSON reader are found.
add_executable(ompt_launcher_probe ompt_launcher_probe.cpp)
target_link_libraries(ompt_launcher_probe PRIVATE OpenMP::OpenMP_CXX loadsum_build_rules)
# One program for the launcher's suite: its hostile cases and its runs of
# loadsum and the probes (ompt_launcher_runs_test.cpp, through ompt_run).
add_executable(ompt_launcher_tests ompt_launcher_test.cpp ompt_launcher_runs_test.cpp)
target_link_libraries(ompt_launcher_tests PRIVATE ompt_test_support GTest::gtest_main)
target_compile_definitions(ompt_launcher_tests PRIVATE
  LOADSUM_OMPT_LAUNCHER="${LOADSUM_OMPT_LAUNCHER}"
  LOADSUM_BINARY="$<TARGET_FILE:loadsum>"
  LOADSUM_LIBOMP="${LOADSUM_LIBOMP}"
  LOADSUM_OMPT_MODULE="$<TARGET_FILE:loadsum_ompt>"
  OMPT_LAUNCHER_PROBE="$<TARGET_FILE:ompt_launcher_probe>"
  OMPT_PROBE_BINARY="$<TARGET_FILE:ompt_probe>"
  IO_FAULTS_LIBRARY="$<TARGET_FILE:io_faults>")
add_dependencies(ompt_launcher_tests loadsum loadsum-ompt loadsum_ompt ompt_launcher_probe ompt_probe
                 io_faults)
# Under a sanitizer: no address-space limit leaves room for its shadow memory,
# and no library preloaded into an instrumented program can come before its
# runtime, so those cases are left out; and under ThreadSanitizer, loadsum's
# own data is ordered by the runtime in ways it cannot see without Archer
# (see ompt.cmake), so the runs of loadsum are too. LeakSanitizer cannot stop
# the threads of a process in a process-id namespace of its own and reports
# leaks that are none, so the fork in one is left out too.
if(LOADSUM_SANITIZER STREQUAL "")
  loadsum_discover_tests(ompt_launcher_tests LABELS ompt PROPERTIES TIMEOUT 600)
else()
  set(_launcher_left_out
      LauncherLimits.* LauncherAddressSpace.* LauncherStandardError.* LauncherToolAlone.*
      LauncherNoReport.* Launcher.ReportsWhenDescriptorsRunOutAfterTheStart
      Launcher.NamesWhyWhenDescriptorsRunOutBeforeTheRuntime
      Launcher.RunsOnWhenTheRecordsCannotBeReserved
      LauncherWriteTakesNothing.* LauncherOtf2.FurtherProcessesWriteTheirOwn)
  # Under ThreadSanitizer the archive's file-size case passes the launcher's
  # limit on to the instrumented probe, which dies inside the sanitizer's own
  # runtime (SIGBUS, "nested bug").
  if(LOADSUM_SANITIZER STREQUAL "thread")
    list(APPEND _launcher_left_out LauncherOtf2.WholeOrNotAtAll
         Launcher.ReportsOnStandardErrorByDefault LauncherUnwritableStandardError.*
         Launcher.KeepsTheProgramsStatusWhenTheReportFailsToo)
  endif()
  list(JOIN _launcher_left_out ":" _launcher_left_out)
  loadsum_discover_tests(ompt_launcher_tests LABELS ompt TEST_FILTER "-${_launcher_left_out}"
                         PROPERTIES TIMEOUT 600 ENVIRONMENT "${_ompt_sanitizer_environment}")
endif()

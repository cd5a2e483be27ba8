# The race check of a ThreadSanitizer build: the region at several team sizes
# must be reported clean, and the kernel run on overlapping blocks must be
# reported racy. Both run with the LLVM OpenMP runtime's Archer tool, which
# shows ThreadSanitizer the ordering the runtime provides (fork, barrier, join).
# Every ThreadSanitizer build runs it; the tsan preset asks for it as well
# (LOADSUM_RACE_CHECK=ON), and configure stops unless the user's or the build
# type's flags really build with ThreadSanitizer, as the check would pass on
# nothing.
if(NOT LOADSUM_SANITIZER STREQUAL "thread")
  string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
  message(FATAL_ERROR "loadsum: LOADSUM_RACE_CHECK=ON, but neither CMAKE_CXX_FLAGS nor CMAKE_CXX_FLAGS_${config} turns on ThreadSanitizer (-fsanitize=thread)")
endif()
if(NOT GTest_FOUND)
  message(FATAL_ERROR "loadsum: the race check runs GoogleTest suites: install Debian's libgtest-dev")
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "loadsum: the race check needs clang++ with the LLVM OpenMP runtime")
endif()
get_filename_component(omp_dir "${OpenMP_omp_LIBRARY}" DIRECTORY)
find_library(ARCHER_LIBRARY NAMES archer HINTS "${omp_dir}" NO_DEFAULT_PATH)
if(NOT ARCHER_LIBRARY)
  message(FATAL_ERROR "loadsum: the race check needs Archer (libarcher.so) beside ${OpenMP_omp_LIBRARY}: install Debian's libomp-dev")
endif()

# No option hides accesses made on the program's behalf (interceptors such as
# memcpy included); only the runtime's own internals are suppressed.
set(race_environment
    "OMP_TOOL_LIBRARIES=${ARCHER_LIBRARY}" "ARCHER_OPTIONS=verbose=1"
    "TSAN_OPTIONS=halt_on_error=1 suppressions=${CMAKE_CURRENT_SOURCE_DIR}/tsan.supp")

add_test(NAME race_free_region
         COMMAND unit_tests
                 --gtest_filter=Teams/RegionTeam.*/2:Teams/RegionTeam.*/3:Teams/RegionTeam.*/7)
set_tests_properties(
  race_free_region PROPERTIES
  ENVIRONMENT "${race_environment}"
  LABELS race
  # Archer must have been loaded and every test must have passed; any report fails.
  PASS_REGULAR_EXPRESSION "Archer detected OpenMP application with TSan.*\\[  PASSED  \\] 3 tests"
  FAIL_REGULAR_EXPRESSION "ThreadSanitizer|\\[  FAILED  \\]")

# ThreadSanitizer ends the racy run at its first report, before the LLVM
# runtime removes the file it registers itself in under /dev/shm; the test
# removes it.
foreach(mode overlap)
  add_test(NAME race_reported_${mode}
           COMMAND sh -c [=["$0" "$1" & p=$!; wait $p; s=$?; rm -f /dev/shm/__KMP_REGISTERED_LIB_${p}_*; exit $s]=]
                   $<TARGET_FILE:sanitizer_control> ${mode})
  set_tests_properties(
    race_reported_${mode} PROPERTIES
    ENVIRONMENT "${race_environment}"
    LABELS race
    PASS_REGULAR_EXPRESSION "Archer detected OpenMP application with TSan.*WARNING: ThreadSanitizer: data race.*Location is global 'c'")
endforeach()

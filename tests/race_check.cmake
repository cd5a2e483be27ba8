# The race check of a ThreadSanitizer build: the region at several team sizes
# must be reported clean, and the kernel run on overlapping blocks must be
# reported racy. Both run with the LLVM OpenMP runtime's Archer tool, which
# shows ThreadSanitizer the ordering the runtime provides (fork, barrier, join).
# The tsan preset asks for the check (LOADSUM_RACE_CHECK=ON), whichever flag
# variable turns ThreadSanitizer on; configure stops unless the user's and the
# build type's flags really build with it, as the check would pass on nothing.
if(LOADSUM_RACE_CHECK)
  include(CheckCXXSourceCompiles)
  set(CMAKE_TRY_COMPILE_CONFIGURATION ${CMAKE_BUILD_TYPE})
  set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
  unset(LOADSUM_THREAD_SANITIZER CACHE)
  check_cxx_source_compiles([[
#if defined(__SANITIZE_THREAD__)
#elif defined(__has_feature)
#if !__has_feature(thread_sanitizer)
#error not a ThreadSanitizer build
#endif
#else
#error not a ThreadSanitizer build
#endif
int main() {}]] LOADSUM_THREAD_SANITIZER)
  if(NOT LOADSUM_THREAD_SANITIZER)
    string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
    message(FATAL_ERROR "loadsum: LOADSUM_RACE_CHECK=ON, but neither CMAKE_CXX_FLAGS nor CMAKE_CXX_FLAGS_${config} turns on ThreadSanitizer (-fsanitize=thread)")
  endif()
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

add_executable(unit_tests block_test.cpp region_test.cpp)
target_link_libraries(unit_tests PRIVATE loadsum_tables loadsum_build_rules GTest::gtest_main)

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

foreach(mode overlap)
  add_test(NAME race_reported_${mode} COMMAND sanitizer_control ${mode})
  set_tests_properties(
    race_reported_${mode} PROPERTIES
    ENVIRONMENT "${race_environment}"
    LABELS race
    PASS_REGULAR_EXPRESSION "Archer detected OpenMP application with TSan.*WARNING: ThreadSanitizer: data race.*Location is global 'c'")
endforeach()

# A cross build runs the built program under the target's emulator (CMake puts
# CMAKE_CROSSCOMPILING_EMULATOR in front of each target command): the exact
# line, the count of logf calls and the sum of their arguments in one run at a
# team of 2, and where the target's code runs on the host's processor, the
# line at two more teams.
# A library to preload reaches the target's program as LOADSUM_GUEST_PRELOAD
# says (cmake/cross.cmake). Soft-float armel takes some 600 CPU-seconds for
# one whole run under qemu: there the accumulation is checked entry by entry
# in process (AccumulationTeam) and the sweep by the kernel code check.
if(NOT LOADSUM_DEB_ARCH STREQUAL "armel")
  # nmax sweeps of a(1) ... a(nmax), a(i) = i, with nmax as the kernel has it.
  file(STRINGS ${PROJECT_SOURCE_DIR}/src/sum_region.h n REGEX "constexpr std::int32_t nmax = ")
  string(REGEX MATCH "nmax = ([0-9]+)" n "${n}")
  set(n ${CMAKE_MATCH_1})
  math(EXPR calls "${n} * ${n}")
  math(EXPR argument_sum "${n} * (${n} * (${n} + 1) / 2)")
  add_test(NAME emulated_line_and_logf_calls COMMAND loadsum)
  set_tests_properties(
    emulated_line_and_logf_calls PROPERTIES
    ENVIRONMENT "OMP_NUM_THREADS=2;${LOADSUM_GUEST_PRELOAD}$<TARGET_FILE:logf_counter>" TIMEOUT 1800
    PASS_REGULAR_EXPRESSION "^ 200002912\nlogf calls: ${calls}, argument sum: ${argument_sum}\n$"
    LABELS "line;logf")
endif()
if(NOT LOADSUM_EMULATED)
  foreach(team 1 7)
    add_test(NAME emulated_line_team_${team} COMMAND loadsum)
    set_tests_properties(emulated_line_team_${team} PROPERTIES
                         ENVIRONMENT "OMP_NUM_THREADS=${team}" TIMEOUT 900
                         PASS_REGULAR_EXPRESSION "^ 200002912\n$" LABELS line)
  endforeach()
endif()

# i386 adds in SSE registers where the processor has SSE and on the x87 unit
# where it does not (src/sum_region.cpp). The host's processor has SSE; of the
# processors qemu-i386 models, a Pentium II has none and a Pentium III SSE
# without SSE2, which the SSE chain does not need. Which unit did the additions
# is read from the units' own flags (chain_path.cpp), on each; the whole
# program prints the line on the Pentium II too.
if(LOADSUM_DEB_ARCH STREQUAL "i386")
  find_program(LOADSUM_QEMU_I386 qemu-i386 REQUIRED)
  set(emulated ${LOADSUM_QEMU_I386} -L ${CMAKE_FIND_ROOT_PATH}
               -E LD_LIBRARY_PATH=${CMAKE_FIND_ROOT_PATH}/lib -cpu)
  set(without_sse ${emulated} pentium2)
  add_executable(chain_path chain_path.cpp)
  target_link_libraries(chain_path PRIVATE loadsum_tables loadsum_build_rules)
  add_test(NAME chain_path_with_sse COMMAND chain_path)
  set_tests_properties(chain_path_with_sse PROPERTIES LABELS region
                       PASS_REGULAR_EXPRESSION "^chain: sse\n$")
  foreach(case IN ITEMS without_sse:pentium2:x87 with_sse_without_sse2:pentium3:sse)
    string(REPLACE ":" ";" case "${case}")
    list(GET case 0 name)
    list(GET case 1 cpu)
    list(GET case 2 unit)
    add_test(NAME chain_path_${name} COMMAND ${emulated} ${cpu} $<TARGET_FILE:chain_path>)
    set_tests_properties(chain_path_${name} PROPERTIES LABELS region
                         PASS_REGULAR_EXPRESSION "^chain: ${unit}\n$")
  endforeach()
  add_test(NAME line_without_sse COMMAND ${without_sse} $<TARGET_FILE:loadsum>)
  set_tests_properties(line_without_sse PROPERTIES LABELS line ENVIRONMENT OMP_NUM_THREADS=2
                       TIMEOUT 1800 PASS_REGULAR_EXPRESSION "^ 200002912\n$")
endif()

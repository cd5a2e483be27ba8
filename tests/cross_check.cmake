# A cross build runs the built program under the target's emulator (CMake puts
# CMAKE_CROSSCOMPILING_EMULATOR in front of each target command): the exact
# line and the full count of logf calls in one run at a team of 2, and where
# the target's code runs on the host's processor, the line at two more teams.
# A library to preload reaches the target's program as LOADSUM_GUEST_PRELOAD
# says (cmake/cross.cmake). Soft-float armel takes some 600 CPU-seconds for
# one whole run under qemu: there the accumulation is checked entry by entry
# in process (AccumulationTeam) and the sweep by the kernel code check.
if(NOT LOADSUM_DEB_ARCH STREQUAL "armel")
  add_test(NAME emulated_line_and_logf_calls COMMAND loadsum)
  set_tests_properties(
    emulated_line_and_logf_calls PROPERTIES
    ENVIRONMENT "OMP_NUM_THREADS=2;${LOADSUM_GUEST_PRELOAD}$<TARGET_FILE:logf_counter>" TIMEOUT 1800
    PASS_REGULAR_EXPRESSION "^ 200002912\nlogf calls: 400000000\n$"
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

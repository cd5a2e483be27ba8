# A cross build runs the built program under the target's emulator (CMake puts
# CMAKE_CROSSCOMPILING_EMULATOR in front of each target command), where no
# GoogleTest for the target exists: the exact line at two team sizes, and the
# full count of logf calls. qemu-user hands the guest its own environment, but a
# library to preload must reach the guest alone, through QEMU_SET_ENV: the
# host's loader would refuse it for qemu itself.
foreach(team 1 3)
  add_test(NAME emulated_line_team_${team} COMMAND loadsum)
  set_tests_properties(emulated_line_team_${team} PROPERTIES
                       ENVIRONMENT "OMP_NUM_THREADS=${team}" TIMEOUT 900
                       PASS_REGULAR_EXPRESSION "^ 200002912\n$")
endforeach()
add_test(NAME emulated_logf_calls COMMAND loadsum)
set_tests_properties(
  emulated_logf_calls PROPERTIES
  ENVIRONMENT "OMP_NUM_THREADS=2;QEMU_SET_ENV=LD_PRELOAD=$<TARGET_FILE:logf_counter>" TIMEOUT 900
  PASS_REGULAR_EXPRESSION "^ 200002912\nlogf calls: 400000000\n$")

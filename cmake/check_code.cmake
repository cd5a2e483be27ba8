# loadsum_check_code(NAME TARGETS t... [NEEDS_LOGF] [SQRTF_CALL_OK] [EXPECT_REJECT]
#                    [CHAIN_PATHS name:kind...])
# adds the test NAME, which reads the machine code of the targets' objects:
# correctly rounded square roots, no estimates, no fused operations, real calls
# of logf, the chains CHAIN_PATHS names, whatever flags the build was given
# (tests/check_kernel_code.cmake).
# The program's kernel, the benchmarks' kernels and the test fixtures all use it.
function(loadsum_check_code name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NEEDS_LOGF;SQRTF_CALL_OK;EXPECT_REJECT" "" "TARGETS;CHAIN_PATHS")
  set(objects "")
  foreach(t IN LISTS arg_TARGETS)
    list(APPEND objects "$<TARGET_OBJECTS:${t}>")
  endforeach()
  add_test(NAME ${name}
           COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DARCH=${CMAKE_SYSTEM_PROCESSOR}
                   "-DOBJECTS=$<JOIN:${objects},\\;>" -DNEEDS_LOGF=${arg_NEEDS_LOGF}
                   -DSQRTF_CALL_OK=${arg_SQRTF_CALL_OK} -DEXPECT_REJECT=${arg_EXPECT_REJECT}
                   "-DCHAIN_PATHS=$<JOIN:${arg_CHAIN_PATHS},$<COMMA>>"
                   -P ${PROJECT_SOURCE_DIR}/tests/check_kernel_code.cmake)
endfunction()

# loadsum_check_code(NAME TARGETS t... [LOGF] [SQRTF_CALL_OK] [PATHS f...]
#                    [CHAINS f:unit...] [EXPECT kind] LABELS l...)
# adds the test NAME, which reads the machine code of the targets' objects
# (check_kernel_code.py): correctly rounded square roots, no estimates, no
# fused operations, whatever flags the build was given; with LOGF real calls
# of logf and the kernel's shape, each function of PATHS holding the loop over
# j and each function of CHAINS a chain on its unit (x87, sse). With EXPECT
# the objects were built to fail it, and the test passes only where the check
# finds a fault of that kind. The program's kernel, the
# benchmarks' port and the check's fixtures all use it.
if(BUILD_TESTING)
  loadsum_find_for(BUILD_TESTING Python3 python3 "the kernel code checks")
endif()

function(loadsum_check_code name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "LOGF;SQRTF_CALL_OK" "EXPECT" "TARGETS;PATHS;CHAINS;LABELS")
  if(NOT Python3_FOUND)
    return()
  endif()
  set(args --objdump ${CMAKE_OBJDUMP} --arch ${CMAKE_SYSTEM_PROCESSOR})
  if(arg_LOGF)
    list(APPEND args --logf)
  endif()
  if(arg_SQRTF_CALL_OK)
    list(APPEND args --sqrtf-call-ok)
  endif()
  foreach(path IN LISTS arg_PATHS)
    list(APPEND args --path ${path})
  endforeach()
  foreach(chain IN LISTS arg_CHAINS)
    list(APPEND args --chain ${chain})
  endforeach()
  if(arg_EXPECT)
    list(APPEND args --expect ${arg_EXPECT})
  endif()
  foreach(t IN LISTS arg_TARGETS)
    list(APPEND args "$<TARGET_OBJECTS:${t}>")
  endforeach()
  add_test(NAME ${name} COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/check_kernel_code.py
                                ${args})
  set_tests_properties(${name} PROPERTIES LABELS "${arg_LABELS}")
endfunction()

# Reads the machine code of object files and checks that their floating-point
# work is the one the result depends on: correctly rounded square roots, no
# reciprocal or square-root estimates, no fused multiply-adds, and real calls of
# logf where asked.
#   cmake -DOBJDUMP=... -DARCH=x86_64|aarch64 -DOBJECTS="a.o;b.o" [-DNEEDS_LOGF=ON]
#         [-DSQRTF_CALL_OK=ON] [-DEXPECT_REJECT=ON] -P check_kernel_code.cmake
# SQRTF_CALL_OK accepts a call of the C library's sqrtf, which is correctly
# rounded too, in place of the instruction (code built with errno handling).
if(ARCH MATCHES "^(x86_64|AMD64|amd64)$")
  set(sqrt_insn "[ \t]v?sqrtss[ \t]")
  set(forbidden "[ \t]v?(rsqrt|rcp)(ss|ps)[ \t]|[ \t]vf(n)?m(add|sub)")
elseif(ARCH MATCHES "^(aarch64|arm64)$")
  set(sqrt_insn "[ \t]fsqrt[ \t]+s[0-9]")
  set(forbidden "[ \t](frsqrte|frsqrts|frecpe|frecps|fmadd|fmsub|fnmadd|fnmsub|fmla|fmls)[ \t]")
else()
  message(FATAL_ERROR "no rule for the machine code of ${ARCH}")
endif()

set(faults "")
foreach(object IN LISTS OBJECTS)
  execute_process(COMMAND "${OBJDUMP}" -dr --no-show-raw-insn "${object}"
                  OUTPUT_VARIABLE code RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR code STREQUAL "")
    message(FATAL_ERROR "${OBJDUMP} could not read ${object}")
  endif()
  get_filename_component(name "${object}" NAME)
  if(NOT code MATCHES "${sqrt_insn}" AND NOT (SQRTF_CALL_OK AND code MATCHES "[ \t]sqrtf[-+@ \t\n]"))
    list(APPEND faults "${name}: no correctly rounded single-precision square root")
  endif()
  string(REGEX MATCH "${forbidden}" bad "${code}")
  if(bad)
    string(STRIP "${bad}" bad)
    list(APPEND faults "${name}: ${bad}")
  endif()
  if(NEEDS_LOGF AND NOT code MATCHES "logf")
    list(APPEND faults "${name}: no call of logf")
  endif()
endforeach()

if(EXPECT_REJECT)
  if(faults STREQUAL "")
    message(FATAL_ERROR "the check accepted code built to fail it: ${OBJECTS}")
  endif()
  message(STATUS "rejected as it should be: ${faults}")
elseif(NOT faults STREQUAL "")
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "floating-point code that is not the program's:\n  ${text}")
endif()

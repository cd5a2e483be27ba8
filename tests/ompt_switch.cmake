# Configures SOURCE twice in fresh folders under WORK with the LLVM runtime's
# tool header out of sight (CMAKE_IGNORE_PATH=HIDE): with
# -DLOADSUM_OMPT=ON, which must fail and name libomp-dev, and with the switch
# left to its default, which must succeed and say the tool is skipped.
#   cmake -DSOURCE=... -DWORK=... -DHIDE="a;b" -DCXX=... -P ompt_switch.cmake
cmake_minimum_required(VERSION 3.25)
set(cases "ON\;fail\;LOADSUM_OMPT=ON needs .*libomp-dev" "\;pass\;loadsum_ompt: skipped, .*libomp-dev")
foreach(case IN LISTS cases)
  list(GET case 0 switch)
  list(GET case 1 outcome)
  list(GET case 2 message)
  set(folder ${WORK}/ompt-switch-${outcome})
  file(REMOVE_RECURSE ${folder})
  # HIDE stays one argument: unescaped, its folders would be as many words,
  # and CMake ignores all but the first.
  string(REPLACE ";" "\\;" hide "${HIDE}")
  set(args -S ${SOURCE} -B ${folder} -DCMAKE_CXX_COMPILER=${CXX} -DBUILD_TESTING=OFF
           -DLOADSUM_BENCHMARKS=OFF "-DCMAKE_IGNORE_PATH=${hide}")
  if(switch)
    list(APPEND args -DLOADSUM_OMPT=${switch})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} ${args} RESULT_VARIABLE status OUTPUT_VARIABLE out
                  ERROR_VARIABLE out)
  file(REMOVE_RECURSE ${folder})
  if(outcome STREQUAL "fail" AND status EQUAL 0)
    message(FATAL_ERROR "-DLOADSUM_OMPT=${switch} without libomp-dev configured:\n${out}")
  elseif(outcome STREQUAL "pass" AND NOT status EQUAL 0)
    message(FATAL_ERROR "the default without libomp-dev failed:\n${out}")
  endif()
  if(NOT out MATCHES "${message}")
    message(FATAL_ERROR "no line matching '${message}' in:\n${out}")
  endif()
endforeach()

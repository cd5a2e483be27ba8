# The end of a check run with cmake -P: with EXPECT_REJECT the check must have
# found faults in what was built to fail it, else it must have found none.
# faults is the list of what was found, planted names what was built to fail
# the check, heading introduces the faults.
function(check_verdict faults planted heading)
  if(EXPECT_REJECT)
    if(faults STREQUAL "")
      message(FATAL_ERROR "the check accepted ${planted}")
    endif()
    message(STATUS "rejected as it should be: ${faults}")
  elseif(NOT faults STREQUAL "")
    list(JOIN faults "\n  " text)
    message(FATAL_ERROR "${heading}:\n  ${text}")
  endif()
endfunction()

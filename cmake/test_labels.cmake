# Every test carries LABELS saying what it exercises; the presets choose their
# tests by them (CMakePresets.json). A test gets them where it is registered:
# set_tests_properties(NAME PROPERTIES LABELS ...) beside its add_test, or
# loadsum_discover_tests for a GoogleTest program, never from its name. Each
# directory that registers tests calls loadsum_check_test_labels(), which at
# the directory's end makes a test without labels a configure error, and
# loadsum_check_every_directory() at the end of the top CMakeLists.txt fails
# for a directory that registers tests without that check.
include_guard(GLOBAL)
include(GoogleTest)

# Schedules the check of the calling directory's tests for the end of it.
function(loadsum_check_test_labels)
  get_property(scheduled DIRECTORY PROPERTY LOADSUM_TEST_LABELS_CHECK)
  if(NOT scheduled)
    set_property(DIRECTORY PROPERTY LOADSUM_TEST_LABELS_CHECK ON)
    cmake_language(DEFER CALL _loadsum_check_test_labels_now)
  endif()
endfunction()

function(_loadsum_check_test_labels_now)
  get_property(tests DIRECTORY PROPERTY TESTS)
  set(unlabelled "")
  foreach(test IN LISTS tests)
    get_test_property(${test} LABELS labels)
    if(NOT labels)
      list(APPEND unlabelled ${test})
    endif()
  endforeach()
  # GoogleTest programs register their tests through include files, which
  # only loadsum_discover_tests may add.
  get_property(includes DIRECTORY PROPERTY TEST_INCLUDE_FILES)
  get_property(labelled GLOBAL PROPERTY LOADSUM_LABELLED_TEST_INCLUDES)
  foreach(file IN LISTS includes)
    if(NOT file IN_LIST labelled)
      get_filename_component(name "${file}" NAME)
      list(APPEND unlabelled "the tests of ${name} (use loadsum_discover_tests)")
    endif()
  endforeach()
  if(unlabelled)
    list(JOIN unlabelled ", " unlabelled)
    message(FATAL_ERROR "loadsum: tests without LABELS in ${CMAKE_CURRENT_SOURCE_DIR}: "
                        "${unlabelled}; give each its labels where it is registered")
  endif()
  set_property(DIRECTORY PROPERTY LOADSUM_TEST_LABELS_CHECKED ON)
endfunction()

# Fails for any directory under DIR that registers tests and did not check
# their labels.
function(loadsum_check_every_directory dir)
  get_directory_property(tests DIRECTORY ${dir} TESTS)
  get_directory_property(includes DIRECTORY ${dir} TEST_INCLUDE_FILES)
  get_directory_property(checked DIRECTORY ${dir} LOADSUM_TEST_LABELS_CHECKED)
  if((tests OR includes) AND NOT checked)
    message(FATAL_ERROR "loadsum: ${dir} registers tests without checking their labels: "
                        "call loadsum_check_test_labels() there")
  endif()
  get_directory_property(subdirectories DIRECTORY ${dir} SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    loadsum_check_every_directory(${subdirectory})
  endforeach()
endfunction()

# loadsum_discover_tests(TARGET LABELS label... [SUITES suite...]
#                        [gtest_discover_tests options] [PROPERTIES name value...])
# gtest_discover_tests for TARGET, every test labelled LABELS; with SUITES,
# only the tests of those suites (as --gtest_list_tests names them, such as
# Suite or Prefix/Suite), so that one program holds suites of different labels.
# A program split so gets a test TARGET_suites, labelled with all of its
# labels, that fails when the program has a suite no call named: a suite
# renamed would otherwise leave every preset that ran its tests.
function(loadsum_discover_tests target)
  # gtest_discover_tests' own keywords, known here so that none is read as a
  # label; TEST_LIST is this function's.
  set(flags NO_PRETTY_TYPES NO_PRETTY_VALUES)
  set(values TEST_PREFIX TEST_SUFFIX WORKING_DIRECTORY DISCOVERY_TIMEOUT XML_OUTPUT_DIR
             DISCOVERY_MODE TEST_FILTER)
  cmake_parse_arguments(PARSE_ARGV 1 arg "${flags}" "${values}"
                        "LABELS;SUITES;EXTRA_ARGS;PROPERTIES")
  if(NOT arg_LABELS OR arg_UNPARSED_ARGUMENTS OR (arg_SUITES AND DEFINED arg_TEST_FILTER))
    message(FATAL_ERROR "loadsum_discover_tests(${target} ${ARGN}): "
                        "needs LABELS, and SUITES or TEST_FILTER, not both")
  endif()
  set(options "")
  foreach(flag IN LISTS flags)
    if(arg_${flag})
      list(APPEND options ${flag})
    endif()
  endforeach()
  foreach(keyword IN LISTS values ITEMS EXTRA_ARGS)
    if(DEFINED arg_${keyword})
      list(APPEND options ${keyword} ${arg_${keyword}})
    endif()
  endforeach()
  if(arg_SUITES)
    list(TRANSFORM arg_SUITES APPEND ".*" OUTPUT_VARIABLE patterns)
    list(JOIN patterns ":" patterns)
    list(APPEND options TEST_FILTER ${patterns})
    get_property(split GLOBAL PROPERTY LOADSUM_SUITES_${target} SET)
    if(NOT split)
      # A deferred call's arguments are read when it runs: the name goes in now.
      cmake_language(EVAL CODE "cmake_language(DEFER CALL _loadsum_add_suites_test [[${target}]])")
    endif()
    set_property(GLOBAL APPEND PROPERTY LOADSUM_SUITES_${target} ${arg_SUITES})
    set_property(GLOBAL APPEND PROPERTY LOADSUM_SUITE_LABELS_${target} ${arg_LABELS})
  endif()
  # gtest_discover_tests splits a list given as a property's value (labels,
  # ENVIRONMENT), so that only its first entry reaches the tests: CTest sets
  # every property here, once it has read the discovered tests' names.
  get_property(count DIRECTORY PROPERTY LOADSUM_DISCOVERIES)
  math(EXPR count "${count} + 1")
  set_property(DIRECTORY PROPERTY LOADSUM_DISCOVERIES ${count})
  set(names loadsum_discovered_${count})
  get_property(before DIRECTORY PROPERTY TEST_INCLUDE_FILES)
  gtest_discover_tests(${target} ${options} TEST_LIST ${names})
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels_${count}.cmake)
  set(properties "LABELS [==[${arg_LABELS}]==]")
  list(LENGTH arg_PROPERTIES property_count)
  foreach(name_at RANGE 0 ${property_count} 2)
    math(EXPR value_at "${name_at} + 1")
    if(value_at LESS property_count)
      list(GET arg_PROPERTIES ${name_at} name)
      list(GET arg_PROPERTIES ${value_at} value)
      string(APPEND properties " ${name} [==[${value}]==]")
    endif()
  endforeach()
  file(WRITE ${labels_file} "if(${names})
  set_tests_properties(\${${names}} PROPERTIES ${properties})
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  list(FIND arg_PROPERTIES ENVIRONMENT environment_at)
  if(NOT environment_at EQUAL -1)
    math(EXPR environment_at "${environment_at} + 1")
    list(GET arg_PROPERTIES ${environment_at} environment)
    add_test(NAME ${target}_environment_${count}
             COMMAND ${CMAKE_COMMAND} -DCTEST=${CMAKE_CTEST_COMMAND} -DBUILD=${CMAKE_BINARY_DIR}
                     -DPROGRAM=$<TARGET_FILE:${target}> "-DENVIRONMENT=${environment}"
                     -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/check_test_environment.cmake)
    set_tests_properties(${target}_environment_${count} PROPERTIES LABELS "${arg_LABELS}")
  endif()
  get_property(after DIRECTORY PROPERTY TEST_INCLUDE_FILES)
  list(REMOVE_ITEM after ${before})
  set_property(GLOBAL APPEND PROPERTY LOADSUM_LABELLED_TEST_INCLUDES ${after})
endfunction()

function(_loadsum_add_suites_test target)
  get_property(suites GLOBAL PROPERTY LOADSUM_SUITES_${target})
  get_property(labels GLOBAL PROPERTY LOADSUM_SUITE_LABELS_${target})
  list(REMOVE_DUPLICATES labels)
  add_test(NAME ${target}_suites
           COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}> "-DSUITES=${suites}"
                   "-DEMULATOR=$<TARGET_PROPERTY:${target},CROSSCOMPILING_EMULATOR>"
                   -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/check_test_suites.cmake)
  set_tests_properties(${target}_suites PROPERTIES LABELS "${labels}")
endfunction()

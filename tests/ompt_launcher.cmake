# The launcher loadsum-ompt under hostile conditions (ompt_launcher_test.cpp),
# on a probe that ends in each way the launcher tells apart. Included by
# ompt.cmake once GoogleTest and the JSON reader are found.
add_executable(ompt_launcher_probe ompt_launcher_probe.cpp)
target_link_libraries(ompt_launcher_probe PRIVATE OpenMP::OpenMP_CXX loadsum_build_rules)
add_executable(ompt_launcher_tests ompt_launcher_test.cpp)
target_link_libraries(ompt_launcher_tests PRIVATE loadsum_build_rules nlohmann_json::nlohmann_json
                                                  GTest::gtest_main)
target_compile_definitions(ompt_launcher_tests PRIVATE
  LOADSUM_OMPT_WRAPPER="${LOADSUM_OMPT_WRAPPER}"
  LOADSUM_LIBOMP="${LOADSUM_LIBOMP}"
  LOADSUM_OMPT_MODULE="$<TARGET_FILE:loadsum_ompt>"
  OMPT_LAUNCHER_PROBE="$<TARGET_FILE:ompt_launcher_probe>"
  OMPT_PROBE_BINARY="$<TARGET_FILE:ompt_probe>"
  IO_FAULTS_LIBRARY="$<TARGET_FILE:io_faults>")
add_dependencies(ompt_launcher_tests loadsum-ompt loadsum_ompt ompt_launcher_probe ompt_probe
                 io_faults)
loadsum_discover_tests(ompt_launcher_tests LABELS ompt PROPERTIES TIMEOUT 600)

# veld_add_test(NAME SOURCES src... [LIBS lib...] [SANDBOX_ARGS arg...] [TIMEOUT s])
#
# Builds one GoogleTest program and registers it with ctest so that it runs
# inside a throwaway device (veld-sandbox): the module and the platform then
# see their real absolute paths, and nothing a test writes reaches the host.
# Every test program gets its own network namespace (--net), so servers bound
# on loopback by tests running in parallel never meet. SANDBOX_ARGS adds
# device trees (--device DIR) or volumes (--volume N:SIZE).
function(veld_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;SANDBOX_ARGS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  # gtest_main supplies main() unless the program has its own (a static
  # archive member is only taken when something needs it).
  target_link_libraries(${name} PRIVATE veldtest_harness GTest::gtest GTest::gmock ${T_LIBS}
    GTest::gtest_main)
  # Building a test builds what runs it.
  add_dependencies(${name} veld-sandbox)
  if(TARGET veld-zip)
    add_dependencies(${name} veld-zip)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  add_test(NAME ${name}
    COMMAND $<TARGET_FILE:veld-sandbox> --net ${T_SANDBOX_ARGS} -- $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "VELD_BUILD_DIR=${CMAKE_BINARY_DIR};VELD_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

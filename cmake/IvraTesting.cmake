include(GoogleTest)

# The test executables labelled `runtime` (threaded code); the ThreadSanitizer preset builds only these.
add_custom_target(ivra_runtime_tests)

# ivra_test(NAME name SOURCES ... LIBS ... [LABELS ...])
# One gtest executable; its cases are registered with CTest one by one.
function(ivra_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main ivra_warnings)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if("runtime" IN_LIST T_LABELS)
    add_dependencies(ivra_runtime_tests ${T_NAME})
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

# The test executables labelled `runtime` (threaded code); the ThreadSanitizer preset builds only these.
add_custom_target(ivra_runtime_tests)

# ivra_test(NAME name SOURCES ... LIBS ... [LABELS ...])
# One gtest executable, registered with CTest as one test.
function(ivra_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main ivra_warnings)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if("runtime" IN_LIST T_LABELS)
    add_dependencies(ivra_runtime_tests ${T_NAME})
  endif()
  # One CTest test per executable: the cases share one process, so fixtures that are costly to
  # make (the test PKI's keys, a started server) are made once per executable, not once per case.
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_color=no)
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

# Helpers so that every unit's targets read the same way.

# vrk_test(NAME SOURCES... [LIBS ...]): a GoogleTest program registered with
# ctest, one ctest entry per test case.
function(vrk_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT VRK_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    VRK_SOURCE_ROOT="${CMAKE_SOURCE_DIR}"
    VRK_BUILD_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    PROPERTIES TIMEOUT 600)
endfunction()

# vrk_benchmark(NAME SOURCES... [LIBS ...]): a Google Benchmark program,
# built only in the optimised benchmark tree.
function(vrk_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT VRK_BUILD_BENCHMARKS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    VRK_SOURCE_ROOT="${CMAKE_SOURCE_DIR}"
    VRK_BUILD_DIR="${CMAKE_BINARY_DIR}")
endfunction()

# Helpers so that every unit's targets read the same way.

# vrk_library(NAME SOURCES... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...] [INCLUDE ...]):
# a static library. INCLUDE lists the folders of its public headers; its own
# src/ folder, when there is one, is a private include folder, so sources
# include the unit's private headers by name.
function(vrk_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS;INCLUDE" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${ARG_INCLUDE})
  if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  endif()
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# vrk_static_program(TARGET): outside sanitizer builds, the program TARGET is
# linked fully static, glibc and Cap'n Proto included, so that it needs no
# shared library at all. The VRK_STATIC_LINK property has the Cap'n Proto
# dependency resolve to the archives (see vrk-package). Sanitizer runtimes
# want shared libraries, so those builds link as usual.
function(vrk_static_program target)
  if(VRK_SANITIZE STREQUAL "")
    set_target_properties(${target} PROPERTIES VRK_STATIC_LINK ON)
    target_link_options(${target} PRIVATE -static -pthread)
  endif()
endfunction()

# vrk_test(NAME SOURCES... [LIBS ...] [LABELS ...]): a GoogleTest program
# registered with ctest, one ctest entry per test case, with the given
# labels.
function(vrk_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT VRK_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    VRK_SOURCE_ROOT="${CMAKE_SOURCE_DIR}"
    VRK_BUILD_DIR="${CMAKE_BINARY_DIR}")
  set(labels)
  if(ARG_LABELS)
    set(labels LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    PROPERTIES TIMEOUT 600 ${labels})
endfunction()

# vrk_harness_tests(TARGET [LABELS ...] [RESOURCE_LOCK ...] [RESOURCE_GROUPS ...]
#                   [ENVIRONMENT NAME=value...]):
# every test of the harness program TARGET's catalogue as a ctest test of its
# own, named TARGET/<name>, running `TARGET --exact <name>` from the workspace
# root, with the given labels, resource lock, resource groups and variables. The names come from the program's own
# JSON listing, read by ctest when the program is newer than the last
# reading, so a test added to the catalogue needs no CMake edit.
set(VRK_HARNESS_TESTS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/vrk_harness_tests.cmake)
function(vrk_harness_tests target)
  cmake_parse_arguments(ARG "" "" "LABELS;RESOURCE_LOCK;RESOURCE_GROUPS;ENVIRONMENT" ${ARGN})
  if(NOT VRK_BUILD_TESTS)
    return()
  endif()
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target}_harness)
  set(include_file ${base}_include.cmake)
  set(tests_file ${base}_tests.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT "\
set(VRK_PROGRAM [==[$<TARGET_FILE:${target}>]==])
set(VRK_TESTS_FILE [==[${tests_file}]==])
if(EXISTS \"\${VRK_PROGRAM}\")
  if(NOT EXISTS \"\${VRK_TESTS_FILE}\" OR
     NOT \"\${VRK_TESTS_FILE}\" IS_NEWER_THAN \"\${VRK_PROGRAM}\" OR
     NOT \"\${VRK_TESTS_FILE}\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\")
    set(VRK_CMAKE [==[${CMAKE_COMMAND}]==])
    set(VRK_TEST_PREFIX [==[${target}]==])
    set(VRK_WORKING_DIR [==[${CMAKE_SOURCE_DIR}]==])
    set(VRK_LABELS [==[${ARG_LABELS}]==])
    set(VRK_RESOURCE_LOCK [==[${ARG_RESOURCE_LOCK}]==])
    set(VRK_RESOURCE_GROUPS [==[${ARG_RESOURCE_GROUPS}]==])
    set(VRK_ENVIRONMENT [==[${ARG_ENVIRONMENT}]==])
    include([==[${VRK_HARNESS_TESTS_SCRIPT}]==])
  endif()
  include(\"\${VRK_TESTS_FILE}\")
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# vrk_cards_resource_spec(CARDS FILE): writes ctest's resource file
# for the comma-separated card ids CARDS to FILE: a resource `cards` with one
# slot per card. ctest takes ids of lower-case letters, digits and
# underscores only.
function(vrk_cards_resource_spec cards file)
  string(REPLACE "," ";" ids "${cards}")
  set(entries "")
  set(seen "")
  foreach(id IN LISTS ids)
    if(NOT id MATCHES "^[a-z0-9_]+$")
      message(FATAL_ERROR "VRK_CARDS is `${cards}`: ctest takes card ids of lower-case letters, digits and "
                          "underscores only, and `${id}` is not one")
    endif()
    if(id IN_LIST seen)
      message(FATAL_ERROR "VRK_CARDS is `${cards}`: `${id}` is named twice")
    endif()
    list(APPEND seen ${id})
    list(APPEND entries "        {\"id\": \"${id}\", \"slots\": 1}")
  endforeach()
  list(JOIN entries ",\n" entries)
  file(WRITE ${file} "{\n  \"version\": {\"major\": 1, \"minor\": 0},\n  \"local\": [\n    {\n      \"cards\": [\n${entries}\n      ]\n    }\n  ]\n}\n")
endfunction()

# vrk_benchmark(NAME SOURCES... [LIBS ...]): a Google Benchmark program,
# built only in the optimised benchmark tree. Every benchmark has the shared
# headers of bench/support/ on its include path: the interleaved main, the
# timing and the scratch folder depend on no unit; the bare process start
# needs vrk_base and the card-sized profile vrk_profile_capnp, which a
# benchmark that includes them names in LIBS.
function(vrk_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT VRK_BUILD_BENCHMARKS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/bench/support)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    VRK_SOURCE_ROOT="${CMAKE_SOURCE_DIR}"
    VRK_BUILD_DIR="${CMAKE_BINARY_DIR}")
endfunction()

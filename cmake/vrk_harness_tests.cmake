# Reads a harness program's tests from its own JSON listing and writes one
# ctest test per test of its catalogue into VRK_TESTS_FILE. Included by ctest
# through the file vrk_harness_tests() generates, which sets:
#   VRK_CMAKE          the cmake program, for `cmake -E env`
#   VRK_PROGRAM        the harness program
#   VRK_TEST_PREFIX    each test is named <prefix>/<name>
#   VRK_WORKING_DIR    where each test runs
#   VRK_LABELS, VRK_RESOURCE_LOCK, VRK_RESOURCE_GROUPS, VRK_ENVIRONMENT
#                      ctest properties of every test
#   VRK_TESTS_FILE     the file to write
# or, run as a script (cmake -P) for a relocatable tree whose top folder will
# hold VRK_TESTS_FILE as its CTestTestfile.cmake:
#   VRK_TREE_PROGRAM   the program's path from the tree's top; each test runs
#                      it there, both found from the folder of the file when
#                      ctest reads it, so that the tree's tests run wherever
#                      it is put (VRK_WORKING_DIR is not used)
#
# The listing is one JSON object per line; the tests are the objects with
# "event": "discovered" and "type": "test". An ignored test is registered
# disabled. Settings that change what a listing shows (the shard variables)
# are removed for the listing, and VRK_TEST_BOOTSTRAP permits -Z.

execute_process(
  COMMAND "${VRK_CMAKE}" -E env
          --unset=TEST_TOTAL_SHARDS --unset=TEST_SHARD_INDEX --unset=TEST_SHARD_STATUS_FILE
          --unset=XML_OUTPUT_FILE --unset=TEST_PREMATURE_EXIT_FILE VRK_TEST_BOOTSTRAP=1
          "${VRK_PROGRAM}" -Z unstable-options --list --format json
  OUTPUT_VARIABLE vrk_listing
  ERROR_VARIABLE vrk_errors
  RESULT_VARIABLE vrk_status
  TIMEOUT 60)
if(NOT vrk_status EQUAL 0)
  message(FATAL_ERROR "listing the tests of ${VRK_PROGRAM} failed (${vrk_status}):\n${vrk_errors}")
endif()

set(vrk_tests "")
if(DEFINED VRK_TREE_PROGRAM)
  # ctest reads a CTestTestfile.cmake from its own folder by a relative name,
  # which leaves CMAKE_CURRENT_LIST_DIR empty there (ctest 3.25): the folder
  # is then the working directory. The references are quoted rather than
  # bracketed, so that ctest expands them.
  string(APPEND vrk_tests
    "# The hardware tests of this tree: `ctest -L hardware` in this folder.\n"
    "if(IS_ABSOLUTE \"\${CMAKE_CURRENT_LIST_DIR}\")\n"
    "  set(VRK_TREE \"\${CMAKE_CURRENT_LIST_DIR}\")\n"
    "else()\n"
    "  file(REAL_PATH . VRK_TREE)\n"
    "endif()\n")
  set(vrk_command "\"\${VRK_TREE}/${VRK_TREE_PROGRAM}\"")
  set(vrk_properties WORKING_DIRECTORY "\"\${VRK_TREE}\"")
  # The tree's resource lock holds only while ctest's environment names no
  # cards: with VRK_CARDS, the cards' own lock files keep the tests apart, and
  # ctest runs them at once on every card.
  if(VRK_RESOURCE_LOCK)
    string(APPEND vrk_tests
      "if(\"\$ENV{VRK_CARDS}\" STREQUAL \"\")\n"
      "  set(VRK_TREE_LOCK RESOURCE_LOCK [==[${VRK_RESOURCE_LOCK}]==])\n"
      "else()\n"
      "  set(VRK_TREE_LOCK)\n"
      "endif()\n")
    list(APPEND vrk_properties "\${VRK_TREE_LOCK}")
    set(VRK_RESOURCE_LOCK "")
  endif()
else()
  set(vrk_command "[==[${VRK_PROGRAM}]==]")
  set(vrk_properties WORKING_DIRECTORY "[==[${VRK_WORKING_DIR}]==]")
endif()
foreach(property IN ITEMS LABELS RESOURCE_LOCK RESOURCE_GROUPS ENVIRONMENT)
  if(VRK_${property})
    list(APPEND vrk_properties ${property} "[==[${VRK_${property}}]==]")
  endif()
endforeach()
list(JOIN vrk_properties " " vrk_properties)

set(vrk_count 0)
# Line by line without CMake lists, so that no character of a line is taken
# for a list separator.
while(NOT vrk_listing STREQUAL "")
  string(FIND "${vrk_listing}" "\n" vrk_end)
  if(vrk_end EQUAL -1)
    set(vrk_line "${vrk_listing}")
    set(vrk_listing "")
  else()
    string(SUBSTRING "${vrk_listing}" 0 ${vrk_end} vrk_line)
    math(EXPR vrk_end "${vrk_end} + 1")
    string(SUBSTRING "${vrk_listing}" ${vrk_end} -1 vrk_listing)
  endif()
  string(JSON vrk_event ERROR_VARIABLE vrk_not_json GET "${vrk_line}" event)
  if(vrk_not_json OR NOT vrk_event STREQUAL "discovered")
    continue()
  endif()
  string(JSON vrk_type GET "${vrk_line}" type)
  if(NOT vrk_type STREQUAL "test")
    continue()
  endif()
  string(JSON vrk_name GET "${vrk_line}" name)
  string(JSON vrk_ignore GET "${vrk_line}" ignore)
  set(vrk_test "${VRK_TEST_PREFIX}/${vrk_name}")
  string(APPEND vrk_tests
    "add_test([==[${vrk_test}]==] ${vrk_command} --exact [==[${vrk_name}]==])\n"
    "set_tests_properties([==[${vrk_test}]==] PROPERTIES ${vrk_properties})\n")
  if(vrk_ignore)
    string(APPEND vrk_tests "set_tests_properties([==[${vrk_test}]==] PROPERTIES DISABLED TRUE)\n")
  endif()
  math(EXPR vrk_count "${vrk_count} + 1")
endwhile()
if(vrk_count EQUAL 0)
  message(FATAL_ERROR "the listing of ${VRK_PROGRAM} names no test")
endif()
file(WRITE "${VRK_TESTS_FILE}" "${vrk_tests}")

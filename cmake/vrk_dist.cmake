# The relocatable tree that `make install PREFIX=...` writes and `make dist`
# packs: everything a host needs to run the hardware suite, and nothing of the
# build folder or of the build's -dev packages.
#   bin/hardware_e2e         the suite, finding its runners in ../libexec/vrk
#   bin/vrk-profile          the profile tool
#   bin/vrk-slurm            the task prolog, gathering and gres.conf edits on Slurm
#   libexec/vrk/vrk-*-e2e    the four runners
#   libexec/vrk/vrk-keeper   the runner keeper the suite starts its runners with
#   share/vrk/profile.capnp  the profile schema
#   share/vrk/slurm/         the task prolog, the sharded and the gathering job,
#                            the slurm.conf and gres.conf lines of a node
#   CTestTestfile.cmake      the eighteen tests for `ctest -L hardware` there
# Included from the top CMakeLists.txt once every unit's targets exist.

set(VRK_TREE_RUNNERS vrk-hardware-e2e vrk-host-e2e vrk-randomized-e2e vrk-gemm-e2e)

# The programs of the tree need no shared library, like the suite: the build
# folder runs these same files, so its tests are the tree's.
foreach(program IN LISTS VRK_TREE_RUNNERS ITEMS vrk-profile vrk-slurm)
  vrk_static_program(${program})
endforeach()

install(TARGETS hardware_e2e_relocatable vrk-profile vrk-slurm RUNTIME DESTINATION bin)
install(TARGETS ${VRK_TREE_RUNNERS} vrk-keeper RUNTIME DESTINATION libexec/vrk)
install(FILES ${CMAKE_SOURCE_DIR}/crates/vrk-package/profile.capnp DESTINATION share/vrk)
install(PROGRAMS ${VRK_SLURM_SCRIPTS} DESTINATION share/vrk/slurm)
install(FILES ${VRK_SLURM_CONFIGURATION} DESTINATION share/vrk/slurm)

# The tree's ctest file, from the relocatable suite's own listing as in the
# build folder: each test labelled `hardware`, all sharing the card's lock.
# The tree is made for any host, so it takes turns on one card whatever
# VRK_CARDS this build has.
set(VRK_TREE_TESTS ${CMAKE_BINARY_DIR}/relocatable/tree_tests.cmake)
add_custom_command(OUTPUT ${VRK_TREE_TESTS}
  COMMAND ${CMAKE_COMMAND}
    -DVRK_CMAKE=${CMAKE_COMMAND}
    -DVRK_PROGRAM=$<TARGET_FILE:hardware_e2e_relocatable>
    -DVRK_TREE_PROGRAM=bin/hardware_e2e
    -DVRK_TEST_PREFIX=hardware_e2e
    -DVRK_LABELS=hardware
    -DVRK_RESOURCE_LOCK=vrk_card
    -DVRK_TESTS_FILE=${VRK_TREE_TESTS}
    -P ${VRK_HARNESS_TESTS_SCRIPT}
  DEPENDS hardware_e2e_relocatable ${VRK_HARNESS_TESTS_SCRIPT}
  COMMENT "Listing the tests of the relocatable tree"
  VERBATIM)
install(FILES ${VRK_TREE_TESTS} DESTINATION . RENAME CTestTestfile.cmake)

# Everything the tree holds, built: what `make dist` and `make install` build.
add_custom_target(vrk_tree ALL DEPENDS ${VRK_TREE_TESTS})
add_dependencies(vrk_tree hardware_e2e_relocatable vrk-profile vrk-slurm ${VRK_TREE_RUNNERS} vrk-keeper)

# Run by the build (the vrk_build_commit target) at every build: writes the
# commit of the source tree and whether its tracked files have changes into
# VRK_OUTPUT from VRK_TEMPLATE, touching the file only when that changed so
# that nothing relinks for nothing. Outside a git checkout the commit is
# unknown.
#   cmake -DVRK_SOURCE_DIR=... -DVRK_TEMPLATE=... -DVRK_OUTPUT=... -P vrk_build_commit.cmake
set(VRK_COMMIT_VALUE "std::nullopt")
set(VRK_DIRTY_VALUE "std::nullopt")
find_program(VRK_GIT git)
if(VRK_GIT)
  execute_process(COMMAND ${VRK_GIT} -C ${VRK_SOURCE_DIR} rev-parse --verify HEAD
                  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status ERROR_QUIET)
  if(status EQUAL 0 AND commit MATCHES "^[0-9a-f]+$")
    set(VRK_COMMIT_VALUE "\"${commit}\"")
    execute_process(COMMAND ${VRK_GIT} -C ${VRK_SOURCE_DIR} status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE changes RESULT_VARIABLE status ERROR_QUIET)
    if(status EQUAL 0)
      if(changes STREQUAL "")
        set(VRK_DIRTY_VALUE "false")
      else()
        set(VRK_DIRTY_VALUE "true")
      endif()
    endif()
  endif()
endif()
configure_file(${VRK_TEMPLATE} ${VRK_OUTPUT} @ONLY)

# Writes the linked build values of internal/buildinfo. Run at build time.
set(revision "")
set(modified "")
find_program(GIT git)
if(GIT AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse HEAD
                  OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0)
    set(revision "")
  endif()
  if(NOT revision STREQUAL "")
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE status RESULT_VARIABLE rc ERROR_QUIET)
    if(rc EQUAL 0 AND status STREQUAL "")
      set(modified "false")
    elseif(rc EQUAL 0)
      set(modified "true")
    endif()
  endif()
endif()

set(key "${VERSION}|${revision}|${modified}")
if(EXISTS "${OUT}")
  file(STRINGS "${OUT}" first LIMIT_COUNT 1)
  if(first STREQUAL "// ${key}")
    return()
  endif()
endif()

set(built "")
if(NOT revision STREQUAL "")
  string(TIMESTAMP built "%Y-%m-%dT%H:%M:%SZ" UTC)
endif()
file(WRITE "${OUT}" "// ${key}
#include \"internal/buildinfo/buildinfo.h\"

namespace quarn::buildinfo {

const Linked& Current() {
  static const Linked kLinked{\"${VERSION}\", \"${revision}\", \"${modified}\", \"${built}\", {}};
  return kLinked;
}

}  // namespace quarn::buildinfo
")

# Writes the build identity source: the project version and the 12-hex-digit revision of the source tree
# (twelve zeros outside a git tree). Run at every build; the file changes only when the revision does, so only
# its one translation unit is compiled again.
#   cmake -DSOURCE_DIR=... -DOUTPUT=... -DVERSION=... -P BuildIdentity.cmake
set(sha "000000000000")
find_program(GIT_PROGRAM git)
if(GIT_PROGRAM)
  execute_process(COMMAND ${GIT_PROGRAM} -c safe.directory=* -C ${SOURCE_DIR} rev-parse --verify --quiet HEAD
                  OUTPUT_VARIABLE head RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
    string(LENGTH "${head}" length)
    if(length GREATER_EQUAL 12)
      string(SUBSTRING "${head}" 0 12 sha)
    endif()
  endif()
endif()
set(content "// Generated at build time by cmake/BuildIdentity.cmake.\n#include \"app/build_identity.h\"\n\nnamespace corvane::app {\nconst std::string_view APP_VERSION = \"${VERSION}\";\nconst std::string_view GIT_SHA = \"${sha}\";\n}  // namespace corvane::app\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()

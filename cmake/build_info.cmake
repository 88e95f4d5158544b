# Writes build_info.cpp with the version, commit and build date; rewrites it only when the
# commit changed, so an unchanged tree does not relink.
execute_process(COMMAND git -C ${SOURCE_DIR} rev-parse HEAD
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR commit STREQUAL "")
  set(commit "unknown")
endif()
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
  string(FIND "${old}" "\"${commit}\"" found)
  if(NOT found EQUAL -1)
    return()
  endif()
endif()
string(TIMESTAMP date "%Y-%m-%dT%H:%M:%S+00:00" UTC)
file(WRITE ${OUTPUT} "// Generated at build time by cmake/build_info.cmake.
#include \"common/build_info.h\"
namespace kyr {
const char* const kBuildVersion = \"${VERSION}\";
const char* const kBuildGitCommit = \"${commit}\";
const char* const kBuildDate = \"${date}\";
}  // namespace kyr
")

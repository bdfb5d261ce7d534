# Writes OUT with the version, the commit and the time of the first build at that commit.
# Called by the kestrane_build_info target on every build; leaves OUT untouched when the commit
# is the one it already names.
execute_process(COMMAND git rev-parse --short=12 HEAD WORKING_DIRECTORY ${SOURCE_DIR}
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR commit STREQUAL "")
  set(commit "unknown")
endif()
set(marker "// commit ${commit} version ${VERSION}")
if(EXISTS ${OUT})
  file(STRINGS ${OUT} first LIMIT_COUNT 1)
  if(first STREQUAL marker)
    return()
  endif()
endif()
string(TIMESTAMP built "%Y-%m-%dT%H:%M:%SZ" UTC)
file(WRITE ${OUT}.tmp "${marker}
// Generated at build time; do not edit.
#include \"cmd/build_info.hpp\"
namespace kestrane::cmd::build_info {
const char kVersion[] = \"${VERSION}\";
const char kCommit[] = \"${commit}\";
const char kBuilt[] = \"${built}\";
}  // namespace kestrane::cmd::build_info
")
file(RENAME ${OUT}.tmp ${OUT})

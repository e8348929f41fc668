# Writes the build identity source file. Run at every build (cmake -P) with SOURCE_DIR,
# PROJECT_VERSION and OUTPUT set.
execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse HEAD
  OUTPUT_VARIABLE commit RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT rc EQUAL 0 OR NOT commit MATCHES "^[0-9a-f]+$")
  set(commit "0000000000000000000000000000000000000000")
endif()
string(LENGTH "${commit}" len)
if(NOT len EQUAL 40)
  set(commit "0000000000000000000000000000000000000000")
endif()

execute_process(COMMAND git -C "${SOURCE_DIR}" describe --tags --dirty
  OUTPUT_VARIABLE version RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT rc EQUAL 0 OR version STREQUAL "")
  set(version "v${PROJECT_VERSION}")
endif()

string(TIMESTAMP now "%s" UTC)

set(text "// Generated at build time by build_info.cmake.
#include \"cmd/glimpsor/build_info.hpp\"

namespace glimpsor::cmd {

const char* const Version = \"${version}\";
const char* const CommitID = \"${commit}\";
const char* const BuildTime = \"${now}\";

}  // namespace glimpsor::cmd
")
file(WRITE "${OUTPUT}" "${text}")

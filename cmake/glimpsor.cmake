# glimpsor_library(<name> SOURCES ... [DEPS ...])
#   One library target per module. Headers are included by their path from the repository root
#   ("lib/core/context.hpp", "lib/rill/client.hpp").
function(glimpsor_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# glimpsor_test(<name> SOURCES ... [DEPS ...] [NEEDS ...] [DEFINES ...] [LABELS ...])
#   A GoogleTest executable registered with CTest, one CTest test per test case. NEEDS names
#   targets that must be built before the test runs (programs it starts); DEFINES adds compile
#   definitions (generator expressions allowed). Labels:
#   "integration" for tests that need Chromium or the built binary (left out of the sanitizer runs),
#   "concurrency" for tests that exercise threads (CI also runs these under ThreadSanitizer).
#   Tests find the trees through GLIMPSOR_SOURCE_DIR / GLIMPSOR_BINARY_DIR compile definitions.
function(glimpsor_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;NEEDS;DEFINES;LABELS" ${ARGN})
  if("integration" IN_LIST ARG_LABELS AND NOT GLIMPSOR_INTEGRATION_TESTS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE
    GLIMPSOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}" GLIMPSOR_BINARY_DIR="${PROJECT_BINARY_DIR}"
    ${ARG_DEFINES})
  if(ARG_NEEDS)
    add_dependencies(${name} ${ARG_NEEDS})
  endif()
  set(props TIMEOUT 300)
  if(ARG_LABELS)
    string(REPLACE ";" "\\;" labels "${ARG_LABELS}")
    list(APPEND props LABELS "${labels}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

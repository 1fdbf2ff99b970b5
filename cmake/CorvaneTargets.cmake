# corvane_library(<name> SOURCES ... [DEPS ...])
#   A static library of one area. Headers are included as "area/unit.h" relative to src/ (or the project root
#   for the top-level folders such as diarize_core/).
function(corvane_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# corvane_test(<name> SOURCES ... [DEPS ...] [ENV VAR=value ...])
#   One GoogleTest binary of an area, registered with CTest test by test. CORVANE_SOURCE_DIR points tests at
#   their golden files; CORVANE_DEPS_DIR at the models that the set-up script unpacked.
function(corvane_test name)
  if(NOT CORVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;ENV" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    CORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    CORVANE_DEPS_DIR="${CORVANE_DEPS}"
    CORVANE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ENVIRONMENT "${A_ENV}")
endfunction()

# corvane_bench(<name> SOURCES ... [DEPS ...]): a Google Benchmark program; never part of the test run.
function(corvane_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# Unity build: the sources of each library, test binary and program are compiled in batches, one translation
# unit per batch, so that the headers every unit includes (the dispatcher, JSON, Asio) are parsed once a batch
# instead of once a file. -DCMAKE_UNITY_BUILD=OFF builds file by file, which also catches a unit that relies on
# a neighbour's includes. File-local names must not clash once files share a unit: each .cpp's log target keeps
# its one name, kLogTarget, which the batch turns into a name of that file's own (corvane_unity_log_targets).
option(CMAKE_UNITY_BUILD "Compile each target's sources in batches (unity build)" ON)
# Measured on the gateway and audio libraries: from 8 to 12 files a batch their compile CPU falls by a tenth, from
# 12 to 24 by 3 % more, while the longest batch doubles (and with it the rebuild after a one-file change).
set(CMAKE_UNITY_BUILD_BATCH_SIZE 12 CACHE STRING "Source files per unity batch")
set(CMAKE_UNITY_BUILD_UNIQUE_ID CZ_UNIT_ID)
if(CMAKE_UNITY_BUILD)
  # Inside a batch every .cpp is an included file, so GCC takes a type with a member of a file-local type for one
  # defined in a header and warns; the plain build still reports what is really in a header.
  add_compile_options(-Wno-subobject-linkage)
endif()

# In a unity batch, each file's kLogTarget (the target its CZ_INFO... lines name) becomes kLogTarget_<that file's
# id>: the files keep writing the plain name, at namespace or at block scope, and no two of a batch collide. Set on
# every target of the tree once all are defined (the end of the top-level CMakeLists.txt).
function(corvane_unity_log_targets dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      set_target_properties(${t} PROPERTIES
        UNITY_BUILD_CODE_BEFORE_INCLUDE
"#ifndef CZ_UNITY_PASTE
#define CZ_UNITY_PASTE_(a, b) a##b
#define CZ_UNITY_PASTE(a, b) CZ_UNITY_PASTE_(a, b)
#endif
#define kLogTarget CZ_UNITY_PASTE(kLogTarget_, CZ_UNIT_ID)"
        UNITY_BUILD_CODE_AFTER_INCLUDE "#undef kLogTarget")
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    corvane_unity_log_targets(${sub})
  endforeach()
endfunction()

# corvane_library(<name> SOURCES ... [DEPS ...])
#   A static library of one area. Headers are included as "area/unit.h" relative to src/ (or the project root
#   for the top-level folders such as diarize_core/).
function(corvane_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT A_SOURCES)
    # An area whose units are still headers only.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${A_DEPS})
    return()
  endif()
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
  target_include_directories(${name} SYSTEM PRIVATE ${VALIJSON_INCLUDE_DIR})
  # The tests' own code gains nothing from -O3 and costs a third more to compile at it; the libraries under test
  # keep the build's optimisation.
  target_compile_options(${name} PRIVATE $<$<CONFIG:Release>:-O1>)
  target_compile_definitions(${name} PRIVATE
    CORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    CORVANE_DEPS_DIR="${CORVANE_DEPS}"
    CORVANE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # The environment is given through `env` as the test's launcher: a list in the ENVIRONMENT property would be
  # split into separate properties by gtest_discover_tests.
  if(A_ENV)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "/usr/bin/env;${A_ENV}")
  endif()
  # The binary's ordinary tests are registered at the end of its folder's CMakeLists.txt, once every
  # corvane_heavy_tests call there has taken its tests out of them.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL corvane_discover_ordinary_tests [[${name}]])")
endfunction()

# The time limit of an ordinary test: unit tests finish in seconds even on two overloaded cores; a test that needs
# longer is heavy and says so through corvane_heavy_tests.
set(CORVANE_TEST_TIMEOUT 120)

# corvane_heavy_tests(<test binary> <gtest filter> TIMEOUT <s> [PROCESSORS <n>] [RESOURCE_LOCK <name>] [RUN_SERIAL])
#   Tests of a binary that need more than an ordinary test: real inference, whole-program runs, private daemons, a
#   display, crash children. They are registered apart from the binary's other tests, with their own time limit
#   (well above their time on two loaded cores), the processors they keep busy (so ctest -j does not
#   oversubscribe the machine), a lock on the one service they must not share, or no test at all beside them.
#   The filter is gtest's (`Suite.*:Other.Case`); a test matched here is not registered again as ordinary.
function(corvane_heavy_tests binary filter)
  if(NOT TARGET ${binary})
    return()
  endif()
  cmake_parse_arguments(A "RUN_SERIAL" "TIMEOUT;PROCESSORS;RESOURCE_LOCK" "" ${ARGN})
  if(NOT A_TIMEOUT)
    message(FATAL_ERROR "corvane_heavy_tests(${binary} ${filter}): give the tests' TIMEOUT")
  endif()
  set(props TIMEOUT ${A_TIMEOUT})
  if(A_PROCESSORS)
    list(APPEND props PROCESSORS ${A_PROCESSORS})
  endif()
  if(A_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${A_RESOURCE_LOCK})
  endif()
  if(A_RUN_SERIAL)
    list(APPEND props RUN_SERIAL ON)
  endif()
  set_property(TARGET ${binary} APPEND PROPERTY CORVANE_HEAVY_FILTERS "${filter}")
  gtest_discover_tests(${binary} TEST_FILTER "${filter}" DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# corvane_heavy_script_test(<name> COMMAND <program> <args>... TIMEOUT <s> [PROCESSORS <n>] [RESOURCE_LOCK <name>]
#                           [SKIP_RETURN_CODE <code>] [ENV VAR=value ...])
#   A heavy test that is not a GoogleTest binary (a script that drives the built program), with the same properties
#   as corvane_heavy_tests' and its environment given through `env`. A script that cannot run on this machine exits
#   with its SKIP_RETURN_CODE and is counted as skipped.
function(corvane_heavy_script_test name)
  if(NOT CORVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT;PROCESSORS;RESOURCE_LOCK;SKIP_RETURN_CODE" "COMMAND;ENV" ${ARGN})
  if(NOT A_TIMEOUT OR NOT A_COMMAND)
    message(FATAL_ERROR "corvane_heavy_script_test(${name}): give its COMMAND and TIMEOUT")
  endif()
  add_test(NAME ${name} COMMAND /usr/bin/env ${A_ENV} ${A_COMMAND})
  set(props TIMEOUT ${A_TIMEOUT})
  if(A_PROCESSORS)
    list(APPEND props PROCESSORS ${A_PROCESSORS})
  endif()
  if(A_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${A_RESOURCE_LOCK})
  endif()
  if(DEFINED A_SKIP_RETURN_CODE)
    list(APPEND props SKIP_RETURN_CODE ${A_SKIP_RETURN_CODE})
  endif()
  set_tests_properties(${name} PROPERTIES ${props})
endfunction()

function(corvane_discover_ordinary_tests binary)
  get_property(heavy TARGET ${binary} PROPERTY CORVANE_HEAVY_FILTERS)
  set(filter "")
  if(heavy)
    list(JOIN heavy ":" patterns)
    set(filter TEST_FILTER "-${patterns}")
  endif()
  gtest_discover_tests(${binary} ${filter} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${CORVANE_TEST_TIMEOUT})
endfunction()

# corvane_bench(<name> SOURCES ... [DEPS ...]): a Google Benchmark program; never part of the test run.
function(corvane_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# corvane_glob_area(<library> <test binary> DEPS ...): every .cpp of the current folder (and of the listed extra
# subfolders) forms the library, every tests/*_test.cpp the test binary. Lets several units of one area grow
# side by side without editing a shared list.
function(corvane_glob_area lib tests)
  cmake_parse_arguments(A "" "" "DEPS;SUBDIRS;TEST_DEPS;TEST_ENV" ${ARGN})
  set(globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(sub IN LISTS A_SUBDIRS)
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${globs})
  corvane_library(${lib} SOURCES ${sources} DEPS ${A_DEPS})
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp
                                            ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_support.cpp)
  if(test_sources)
    corvane_test(${tests} SOURCES ${test_sources} DEPS ${lib} ${A_TEST_DEPS} ENV ${A_TEST_ENV})
  endif()
endfunction()

# The target triple of this build; the local model helper is built as llama-helper-<triple> beside the program.
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" _corvane_arch)
set(CORVANE_TARGET_TRIPLE "${_corvane_arch}-unknown-linux-gnu")

# Warnings for the project's own targets only; third-party headers come in as system headers.
function(brisek_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# One GoogleTest program per engine module: every *.cpp file in tests/<dir> goes into it and each
# test case becomes its own CTest test. Further arguments are libraries to link; after LAUNCHER
# comes a program that runs each test (and the listing of the tests) in its place.
function(brisek_test_suite name dir)
  cmake_parse_arguments(PARSE_ARGV 2 SUITE "" "LAUNCHER" "")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  brisek_warnings(${name})
  target_link_libraries(${name} PRIVATE BrisekCore GTest::gtest GTest::gmock GTest::gtest_main
    ${SUITE_UNPARSED_ARGUMENTS})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE
    BRISEK_TEST_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/fixtures"
    BRISEK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(SUITE_LAUNCHER)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${SUITE_LAUNCHER})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${dir})
endfunction()

# One Google Benchmark program per file in bench/ whose name the caller gives.
function(brisek_benchmark name)
  add_executable(${name} ${ARGN})
  brisek_warnings(${name})
  target_link_libraries(${name} PRIVATE BrisekCore benchmark::benchmark)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

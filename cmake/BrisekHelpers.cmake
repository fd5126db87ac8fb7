# Warnings for the project's own targets only; third-party headers come in as system headers.
# g++ 12 warns of overlapping copies inside libstdc++'s `"text" + std::string&&` wherever -O3
# inlines it (GCC bug 105329, mended in g++ 13): a false alarm that would fail every Release build,
# so -Wrestrict is off for that compiler only.
function(brisek_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
endfunction()

# One GoogleTest program per engine module: every *.cpp file in tests/<dir> goes into it and each
# test case becomes its own CTest test.
function(brisek_test_suite name dir)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  brisek_warnings(${name})
  target_link_libraries(${name} PRIVATE BrisekCore GTest::gtest GTest::gmock GTest::gtest_main ${ARGN})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE
    BRISEK_TEST_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/fixtures"
    BRISEK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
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

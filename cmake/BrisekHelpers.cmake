# Warnings for the project's own targets only; third-party headers come in as system headers.
function(brisek_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# One GoogleTest program per layer: every *.cpp file in tests/<dir> goes into it and each test case
# becomes its own CTest test. The libraries after `dir` are linked: the layer under test first, so
# that a suite sees only that layer and those below it. After LAUNCHER comes a program that runs
# each test (and the listing of the tests) in its place.
function(brisek_test_suite name dir)
  cmake_parse_arguments(PARSE_ARGV 2 SUITE "" "LAUNCHER" "")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  brisek_warnings(${name})
  target_link_libraries(${name} PRIVATE ${SUITE_UNPARSED_ARGUMENTS} GTest::gtest GTest::gmock
    GTest::gtest_main)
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

# One layer of the code: a static library `target` of every source below `folder` (relative to
# the project root), linking the layers named after BELOW (PUBLIC: its headers include theirs).
# The sub-folders named after EXCLUDE (relative to `folder`) stay out of the library: a layer of
# their own above it, or a program built from the layer. A layer may only link layers declared
# before it, so the layers cannot form a circle. The folder and the folders it may include (its
# own and those of every layer below it) are recorded for `brisek_layer_check`.
function(brisek_layer target folder)
  cmake_parse_arguments(PARSE_ARGV 2 LAYER "" "" "BELOW;EXCLUDE")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/${folder}/*.cpp ${PROJECT_SOURCE_DIR}/${folder}/*.h)
  foreach(excluded IN LISTS LAYER_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "^${PROJECT_SOURCE_DIR}/${folder}/${excluded}/")
  endforeach()
  add_library(${target} STATIC ${sources})
  brisek_warnings(${target})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  set(reach ${folder})
  foreach(below IN LISTS LAYER_BELOW)
    get_property(below_reach GLOBAL PROPERTY BRISEK_LAYER_REACH_${below})
    if(NOT below_reach)
      message(FATAL_ERROR "Layer ${target} links ${below}, which is not a layer declared before it")
    endif()
    target_link_libraries(${target} PUBLIC ${below})
    list(APPEND reach ${below_reach})
  endforeach()
  list(REMOVE_DUPLICATES reach)
  set_property(GLOBAL PROPERTY BRISEK_LAYER_REACH_${target} ${reach})
  list(JOIN reach "," reach_text)
  set_property(GLOBAL APPEND PROPERTY BRISEK_LAYERS "${folder}=${reach_text}")
endfunction()

# The test that fails when a source of a layer includes a header of a layer it does not link.
function(brisek_layer_check)
  get_property(layers GLOBAL PROPERTY BRISEK_LAYERS)
  list(JOIN layers "|" layers_text)
  add_test(NAME layers COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR}
    "-DLAYERS=${layers_text}" -P ${PROJECT_SOURCE_DIR}/cmake/CheckLayers.cmake)
  set_tests_properties(layers PROPERTIES LABELS Layers)
  # The check itself, on a two-layer tree whose lower layer includes the upper one.
  add_test(NAME layers.refusesAnUpwardInclude COMMAND ${CMAKE_COMMAND}
    -DROOT=${PROJECT_SOURCE_DIR}/tests/fixtures/layers "-DLAYERS=Low=Low|High=High,Low"
    -P ${PROJECT_SOURCE_DIR}/cmake/CheckLayers.cmake)
  set_tests_properties(layers.refusesAnUpwardInclude PROPERTIES LABELS Layers
    PASS_REGULAR_EXPRESSION "Low/Low.h \\(layer Low\\) includes High/High.h \\(layer High\\)"
    FAIL_REGULAR_EXPRESSION "High/High.h \\(layer High\\) includes")
  # A layer inside the folder of the layer below it owns its sources, which may include both.
  add_test(NAME layers.nestedLayerOwnsItsFolder COMMAND ${CMAKE_COMMAND}
    -DROOT=${PROJECT_SOURCE_DIR}/tests/fixtures/layers "-DLAYERS=Low=Low|Low/Nested=Low/Nested,Low"
    -P ${PROJECT_SOURCE_DIR}/cmake/CheckLayers.cmake)
  set_tests_properties(layers.nestedLayerOwnsItsFolder PROPERTIES LABELS Layers)
endfunction()

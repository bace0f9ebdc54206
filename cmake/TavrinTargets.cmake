# Helpers that keep every layer, test, benchmark and fuzz target shaped the same way.
#
# A layer is one STATIC, position-independent library built from every .cpp under its folder.
# Headers sit next to their sources and are included by their path from the repository root,
# e.g. #include "framework/base/rz_exception.h".

function(tavrin_layer name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include
                                             ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# One test program per folder under tests/ that holds *_test.cpp files; it links the layer that
# the folder mirrors (tests/framework/base -> tavrin_framework).
function(tavrin_test_dirs)
  include(GoogleTest)
  find_package(GTest REQUIRED)
  file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/*_test.cpp)
  set(dirs "")
  foreach(src ${test_sources})
    get_filename_component(dir ${src} DIRECTORY)
    list(APPEND dirs ${dir})
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  # What the sanitizer passes build: every program ctest runs (tavrin_tests), or only those
  # whose tests start threads (tavrin_thread_tests), never the benchmarks or examples.
  add_custom_target(tavrin_tests)
  add_custom_target(tavrin_thread_tests)
  foreach(dir ${dirs})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${dir})
    string(REPLACE "/" "_" exe "${rel}")
    string(REGEX MATCH "^[^/]+" layer "${rel}")
    file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
    add_executable(test_${exe} ${sources})
    target_include_directories(test_${exe} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    # A deliverable that is a program (the console program) is run by its tests, not linked.
    set(layer_link tavrin_${layer})
    get_target_property(layer_type tavrin_${layer} TYPE)
    if(layer_type STREQUAL "EXECUTABLE")
      add_dependencies(test_${exe} tavrin_${layer})
      set(layer_link "")
    endif()
    target_link_libraries(test_${exe} PRIVATE ${layer_link} tavrin_test_support GTest::gtest GTest::gmock
                                              GTest::gtest_main)
    # A folder whose tests need more (an oracle library, say) says so in its test_deps.cmake,
    # which sees the program as ${test_target}. A program whose tests start threads sets
    # test_threads there: its tests are labelled <layer>-threads instead of <layer>, and
    # scripts/test --tsan runs those (ctest -L threads). (One label: gtest_discover_tests
    # cannot pass a list of labels on.)
    set(test_target test_${exe})
    set(test_threads OFF)
    # Market time must not depend on the machine's zone: the programs of the layers that deal in
    # dates (and a framework folder that sets test_market_time) run under TZ=UTC, and a second
    # pass, suffixed ".NewYork", under America/New_York, a zone with daylight saving. (TZ goes in
    # ENVIRONMENT_MODIFICATION: a list value in ENVIRONMENT does not survive test discovery.)
    set(test_market_time OFF)
    if(layer MATCHES "^(api|common|data|engine|strategy)$")
      set(test_market_time ON)
    endif()
    if(EXISTS ${dir}/test_deps.cmake)
      include(${dir}/test_deps.cmake)
    endif()
    set(test_label ${layer})
    add_dependencies(tavrin_tests test_${exe})
    if(test_threads)
      set(test_label ${layer}-threads)
      add_dependencies(tavrin_thread_tests test_${exe})
    endif()
    set(test_properties LABELS ${test_label} ENVIRONMENT "TAVRIN_TEST_SRC=${PROJECT_SOURCE_DIR}/tests")
    if(test_market_time)
      gtest_discover_tests(test_${exe} DISCOVERY_TIMEOUT 60
                           PROPERTIES ${test_properties} ENVIRONMENT_MODIFICATION "TZ=set:UTC")
      gtest_discover_tests(test_${exe} DISCOVERY_TIMEOUT 60 TEST_SUFFIX ".NewYork"
                           PROPERTIES ${test_properties}
                                      ENVIRONMENT_MODIFICATION "TZ=set:America/New_York")
    else()
      gtest_discover_tests(test_${exe} DISCOVERY_TIMEOUT 60 PROPERTIES ${test_properties})
    endif()
  endforeach()
endfunction()

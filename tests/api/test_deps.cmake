# Bar times print as local times: pin the zone with the framework tests' Shanghai environment.
target_sources(${test_target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/framework/util/tz_environment.cpp)

# The shared-library tests inspect the built `tavrin` and load a strategy library that a
# separate project builds against it at test time, from include/ alone.
if(TARGET tavrin)
  add_dependencies(${test_target} tavrin)
  target_compile_definitions(${test_target} PRIVATE
    TAVRIN_SHARED_LIBRARY="$<TARGET_FILE:tavrin>"
    TAVRIN_PUBLIC_INCLUDE_DIR="${PROJECT_SOURCE_DIR}/include"
    TAVRIN_STRATEGY_PROJECT_DIR="${CMAKE_CURRENT_LIST_DIR}/strategy_library"
    TAVRIN_CMAKE_COMMAND="${CMAKE_COMMAND}"
    TAVRIN_CMAKE_GENERATOR="${CMAKE_GENERATOR}"
    TAVRIN_CXX_COMPILER="${CMAKE_CXX_COMPILER}")
  target_link_libraries(${test_target} PRIVATE ${CMAKE_DL_LIBS})
endif()

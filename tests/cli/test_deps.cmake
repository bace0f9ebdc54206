# The console program's tests run the built program; its loader cases load small strategy
# libraries built here from one source with different exports and versions.
set(cli_probes "")
function(cli_probe name)
  add_library(cli_probe_${name} MODULE ${CMAKE_CURRENT_LIST_DIR}/probe/probe_strategy.cpp)
  target_link_libraries(cli_probe_${name} PRIVATE tavrin)
  target_compile_definitions(cli_probe_${name} PRIVATE ${ARGN})
  set_target_properties(cli_probe_${name} PROPERTIES PREFIX "lib" OUTPUT_NAME "probe_${name}"
                                                     LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/probes)
  add_dependencies(${test_target} cli_probe_${name})
endfunction()
cli_probe(minimum PROBE_VERSION="3.0.285_16b0eea")
cli_probe(below PROBE_VERSION="3.0.284_16b0eea")
cli_probe(v31 PROBE_VERSION="3.1")
cli_probe(v4 PROBE_VERSION="4")
cli_probe(v10 PROBE_VERSION="10.0.0")
cli_probe(no_delete PROBE_VERSION="3.1" PROBE_NO_DELETE)
cli_probe(no_version PROBE_NO_VERSION)
cli_probe(null_analyzer PROBE_VERSION="3.1" PROBE_NULL_ANALYZER)
target_compile_definitions(${test_target} PRIVATE TAVRIN_CLI="$<TARGET_FILE:tavrin_cli>"
                                                  TAVRIN_CLI_PROBES="${CMAKE_CURRENT_BINARY_DIR}/probes")

# The example built against an installed kit, as a user builds it.
include(GNUInstallDirs)
set(cli_user_flags "")
if(TAVRIN_SANITIZE STREQUAL "address")
  set(cli_user_flags "-fsanitize=address,undefined")
elseif(TAVRIN_SANITIZE STREQUAL "thread")
  set(cli_user_flags "-fsanitize=thread")
endif()
add_dependencies(${test_target} tavrin)
target_compile_definitions(${test_target} PRIVATE
  TAVRIN_BINARY_DIR="${PROJECT_BINARY_DIR}"
  TAVRIN_EXAMPLE_DIR="${PROJECT_SOURCE_DIR}/examples/ma_cross"
  TAVRIN_USER_CXX_FLAGS="${cli_user_flags}"
  TAVRIN_CMAKE_COMMAND="${CMAKE_COMMAND}"
  TAVRIN_CMAKE_GENERATOR="${CMAKE_GENERATOR}"
  TAVRIN_CXX_COMPILER="${CMAKE_CXX_COMPILER}")

# The loader layer is stateless and is compiled in for its own tests.
target_sources(${test_target} PRIVATE ${PROJECT_SOURCE_DIR}/cli/dynamic_loader.cpp)
target_include_directories(${test_target} PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(${test_target} PRIVATE ${CMAKE_DL_LIBS})

# A normal run: the stand-ins serve a short local back-test to a library that logs its calls.
add_library(cli_probe_run_log MODULE ${CMAKE_CURRENT_LIST_DIR}/probe/run_log_strategy.cpp)
target_link_libraries(cli_probe_run_log PRIVATE tavrin)
set_target_properties(cli_probe_run_log PROPERTIES PREFIX "lib" OUTPUT_NAME "probe_run_log"
                                                   LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/probes)
add_dependencies(${test_target} cli_probe_run_log tavrin_standin)
target_compile_definitions(${test_target} PRIVATE TAVRIN_STANDIN="$<TARGET_FILE:tavrin_standin>")

# The first-hour mistakes and the interrupted runs: a library the test scripts through the
# environment (a throwing callback, a latch in mid-replay).
add_library(cli_probe_scripted MODULE ${CMAKE_CURRENT_LIST_DIR}/probe/scripted_strategy.cpp)
target_link_libraries(cli_probe_scripted PRIVATE tavrin)
set_target_properties(cli_probe_scripted PROPERTIES PREFIX "lib" OUTPUT_NAME "probe_scripted"
                                                    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/probes)
add_dependencies(${test_target} cli_probe_scripted)

# The days a strategy is called on (match periods) and its orders after the calendar's last close.
add_library(cli_probe_callback_days MODULE ${CMAKE_CURRENT_LIST_DIR}/probe/callback_days_strategy.cpp)
target_link_libraries(cli_probe_callback_days PRIVATE tavrin)
set_target_properties(cli_probe_callback_days PROPERTIES PREFIX "lib" OUTPUT_NAME "probe_callback_days"
                                                         LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/probes)
add_dependencies(${test_target} cli_probe_callback_days)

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
add_dependencies(${test_target} tavrin ma_cross)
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

# Strategy libraries of the whole-program tests, each built from one source of probe/.
function(cli_strategy_probe name)
  add_library(cli_probe_${name} MODULE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/probe/${name}_strategy.cpp)
  target_link_libraries(cli_probe_${name} PRIVATE tavrin)
  set_target_properties(cli_probe_${name} PROPERTIES PREFIX "lib" OUTPUT_NAME "probe_${name}"
                                                     LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/probes)
  add_dependencies(${test_target} cli_probe_${name})
endfunction()

# A normal run: the stand-ins serve a short local back-test to a library that logs its calls.
cli_strategy_probe(run_log)
add_dependencies(${test_target} tavrin_standin)
target_compile_definitions(${test_target} PRIVATE TAVRIN_STANDIN="$<TARGET_FILE:tavrin_standin>")
# The first-hour mistakes and the interrupted runs: a library the test scripts through the
# environment (a throwing callback, a latch in mid-replay, no focus, a few buys).
cli_strategy_probe(scripted)
# A strategy that sizes its orders from its cash from on_initialize on.
cli_strategy_probe(accounts)
# The configuration runs: a library that buys a little every day and counts its days and fills.
cli_strategy_probe(trading)
# The days a strategy is called on (match periods) and its orders after the calendar's last close.
cli_strategy_probe(callback_days)
# Orders sized from the account and stamped from on_initialize on.
cli_strategy_probe(sizing)
# The moving-average example's days: a library that hands every callback to the example's own.
cli_strategy_probe(example_days)
target_compile_definitions(cli_probe_example_days PRIVATE TAVRIN_MA_CROSS="$<TARGET_FILE:ma_cross>")
target_link_libraries(cli_probe_example_days PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(cli_probe_example_days ma_cross)

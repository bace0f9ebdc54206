# The back-test benchmark drives the built console program, the stand-ins and the Python module,
# and gives tavrin_cli its own strategy compiled as a library from the same source.
add_library(bench_backtest_strategy MODULE ${CMAKE_CURRENT_SOURCE_DIR}/backtest_bench.cpp)
target_link_libraries(bench_backtest_strategy PRIVATE tavrin)
target_compile_definitions(bench_backtest_strategy PRIVATE TAVRIN_BACKTEST_STRATEGY_LIBRARY)
set_target_properties(bench_backtest_strategy PROPERTIES PREFIX "lib" OUTPUT_NAME "backtest_strategy")
target_link_libraries(bench_backtest PRIVATE tavrin_test_market_support)
if(TAVRIN_MODULE_DIR)
  set(backtest_module_dir ${TAVRIN_MODULE_DIR})
else()
  set(backtest_module_dir ${PROJECT_BINARY_DIR}/python)
endif()
target_compile_definitions(bench_backtest PRIVATE
  TAVRIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  TAVRIN_CLI="$<TARGET_FILE:tavrin_cli>"
  TAVRIN_STANDIN="$<TARGET_FILE:tavrin_standin>"
  TAVRIN_BACKTEST_LIBRARY="$<TARGET_FILE:bench_backtest_strategy>"
  TAVRIN_MODULE_DIR="${backtest_module_dir}"
  TAVRIN_BINARY_DIR="${PROJECT_BINARY_DIR}"
  TAVRIN_BENCH_PROGRAM="$<TARGET_FILE:bench_backtest>")
add_dependencies(bench_backtest bench_backtest_strategy tavrin_cli tavrin_standin)
if(TARGET _tavrin_analyser)
  add_dependencies(bench_backtest _tavrin_analyser)
endif()

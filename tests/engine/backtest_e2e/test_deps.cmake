# The whole local back-test in a process of its own: the platform's stand-ins run in the test
# program on 127.0.0.1 and the console program runs a small strategy library built here against
# them, so the program starts the stand-ins' threads and waits for the child.
set(test_threads ON)
target_link_libraries(${test_target} PRIVATE tavrin_test_platform_standin tavrin_test_bar_support
                                             tavrin_test_factor_support tavrin_test_strategy_support
                                             tavrin_test_market_support)
add_library(bt_e2e_lockstep_strategy MODULE ${PROJECT_SOURCE_DIR}/tests/support/backtest/lockstep_strategy.cpp)
target_link_libraries(bt_e2e_lockstep_strategy PRIVATE tavrin)
set_target_properties(bt_e2e_lockstep_strategy PROPERTIES PREFIX "lib" OUTPUT_NAME "lockstep_strategy"
                                                          LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/libs)
# The same library trading on each day's last bar.
add_library(bt_e2e_close_strategy MODULE ${PROJECT_SOURCE_DIR}/tests/support/backtest/lockstep_strategy.cpp)
target_link_libraries(bt_e2e_close_strategy PRIVATE tavrin)
target_compile_definitions(bt_e2e_close_strategy PRIVATE LOCKSTEP_TRADE_ON_CLOSE)
set_target_properties(bt_e2e_close_strategy PROPERTIES PREFIX "lib" OUTPUT_NAME "close_strategy"
                                                       LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/libs)
add_dependencies(${test_target} bt_e2e_lockstep_strategy bt_e2e_close_strategy tavrin_cli)
target_compile_definitions(${test_target} PRIVATE TAVRIN_CLI="$<TARGET_FILE:tavrin_cli>"
                           LOCKSTEP_STRATEGY="$<TARGET_FILE:bt_e2e_lockstep_strategy>"
                           CLOSE_STRATEGY="$<TARGET_FILE:bt_e2e_close_strategy>")

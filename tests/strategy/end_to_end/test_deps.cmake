# A strategy library run end to end: the platform's stand-ins run in the test program on
# 127.0.0.1 and push from their own threads while the console program runs a small recording
# library built here against them.
set(test_threads ON)
target_link_libraries(${test_target} PRIVATE tavrin_test_platform_standin tavrin_test_bar_support
                                             tavrin_test_factor_support tavrin_test_strategy_support
                                             tavrin_test_market_support)
add_library(strategy_e2e_recording MODULE ${PROJECT_SOURCE_DIR}/tests/support/strategy/recording_strategy.cpp)
target_link_libraries(strategy_e2e_recording PRIVATE tavrin)
set_target_properties(strategy_e2e_recording PROPERTIES PREFIX "lib" OUTPUT_NAME "recording_strategy"
                                                        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/libs)
add_dependencies(${test_target} strategy_e2e_recording tavrin_cli)
target_compile_definitions(${test_target} PRIVATE TAVRIN_CLI="$<TARGET_FILE:tavrin_cli>"
                           RECORDING_STRATEGY="$<TARGET_FILE:strategy_e2e_recording>")

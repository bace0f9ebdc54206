# A whole local back-test in the test program, against the platform's stand-ins run as a program
# of their own (tools/standin); the runner's worker and the strategy loop run at once.
set(test_threads ON)
target_link_libraries(${test_target} PRIVATE tavrin_test_market_support)
add_dependencies(${test_target} tavrin_standin)
target_compile_definitions(${test_target} PRIVATE TAVRIN_STANDIN="$<TARGET_FILE:tavrin_standin>")
target_compile_definitions(${test_target} PRIVATE EVENT_STREAM_FIXTURE="${CMAKE_CURRENT_LIST_DIR}/backtest_events.txt")

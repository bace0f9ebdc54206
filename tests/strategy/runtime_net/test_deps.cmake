# The strategy service's stand-in on loopback; the remote client's, heartbeat, timer and producer
# threads run in every test.
target_link_libraries(${test_target} PRIVATE tavrin_test_strategy_support)
set(test_threads ON)

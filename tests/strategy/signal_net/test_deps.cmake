# The bar-signal stand-in on loopback; the bar client's threads start in every test.
target_link_libraries(${test_target} PRIVATE tavrin_test_strategy_support)
set(test_threads ON)

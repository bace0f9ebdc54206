# The query tests serve requests over the loopback event servant; the concurrency test stores
# orders while other threads query.
target_link_libraries(${test_target} PRIVATE tavrin_test_order_support tavrin_test_event_support)
set(test_threads ON)

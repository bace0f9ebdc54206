# The container concurrency test delivers quotes on a container channel while other threads add,
# terminate and count strategies.
set(test_threads ON)
# The external strategy's loopback test: remote event clients against the loopback event servant.
target_link_libraries(${test_target} PRIVATE tavrin_test_event_support)

# The event servant on loopback; the client's threads start in every test.
target_link_libraries(${test_target} PRIVATE tavrin_test_event_support)
set(test_threads ON)

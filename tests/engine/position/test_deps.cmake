# The concurrency test runs quotes, fills, readers and an account thread at once; the main-road
# test enters orders through the router and the recording adaptor.
target_link_libraries(${test_target} PRIVATE tavrin_test_order_support tavrin_test_event_support)
set(test_threads ON)

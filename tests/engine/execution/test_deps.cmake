# The execution tests drive the real order router through the recording adaptor; the concurrency
# suite lets the adaptor report from its own thread while a channel container delivers; the run
# worked out by hand comes from the matching fixture.
target_link_libraries(${test_target} PRIVATE tavrin_test_order_support tavrin_test_matching_support)
set(test_threads ON)

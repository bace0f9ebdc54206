# The execution tests drive the real order router through the recording adaptor; the concurrency
# suite lets the adaptor report from its own thread while a channel container delivers.
target_link_libraries(${test_target} PRIVATE tavrin_test_order_support)
set(test_threads ON)

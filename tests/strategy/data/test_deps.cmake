# One test drives the real download manager against the loopback bar service; its RPC client
# threads run while the loop downloads.
target_link_libraries(${test_target} PRIVATE tavrin_test_bar_support)
set(test_threads ON)

# The event servant on loopback (and the raw client for peers that close at once); the client's
# threads start in every test.
target_link_libraries(${test_target} PRIVATE tavrin_test_event_support tavrin_test_rpc_support)
set(test_threads ON)

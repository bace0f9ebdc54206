# The loopback servants and the blocking client; the server tests start threads.
target_link_libraries(${test_target} PRIVATE tavrin_test_rpc_support)
set(test_threads ON)

# Replication between stores over 127.0.0.1: the RPC client against the loopback servant, whose
# threads every test starts (one process per test: the communicator starts once).
target_link_libraries(${test_target} PRIVATE tavrin_test_rpc_support)
set(test_threads ON)

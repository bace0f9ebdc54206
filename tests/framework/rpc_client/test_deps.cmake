# The loopback servants; every test starts the client's threads (one process per test: the
# communicator starts once and terminate ends it).
target_link_libraries(${test_target} PRIVATE tavrin_test_rpc_support)
set(test_threads ON)

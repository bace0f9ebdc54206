# bench_replication pulls over 127.0.0.1 from the loopback stand-in peer of the replication tests.
target_link_libraries(bench_replication PRIVATE tavrin_test_rpc_support)

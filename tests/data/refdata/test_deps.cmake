# The reference-data stand-in service on a loopback server; the tests start the RPC client's
# threads and the server's.
target_link_libraries(${test_target} PRIVATE tavrin_test_basedata_servant)
set(test_threads ON)

# The login router and reference-data stand-ins on loopback; the test starts the RPC client's
# threads and the servers'.
target_link_libraries(${test_target} PRIVATE tavrin_test_platform_standin)
set(test_threads ON)

# The HTTP request parser and frame helpers of the loopback servants check what the client
# encodes.
target_link_libraries(${test_target} PRIVATE tavrin_test_rpc_support)

target_link_libraries(${test_target} PRIVATE tavrin_test_rpc_support)

# The adaptors are checked against the router's contract checker of the order tests' support.
target_link_libraries(${test_target} PRIVATE tavrin_test_order_support)

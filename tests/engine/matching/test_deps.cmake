# The adaptors are checked against the router's contract checker of the order tests' support.
target_link_libraries(${test_target} PRIVATE tavrin_test_order_support)
# The lock test settles the day on a second thread while the router's mutex is held.
set(test_threads ON)

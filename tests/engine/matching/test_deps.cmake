# The adaptors are checked against the router's contract checker of the order tests' support,
# and the run worked out by hand comes from the matching fixture.
target_link_libraries(${test_target} PRIVATE tavrin_test_order_support tavrin_test_matching_support)
# The lock tests settle the day and step a quote on a second thread while the router's mutex is held.
set(test_threads ON)

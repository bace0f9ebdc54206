# The server's and the client's threads run in every test; the two-process test starts the
# platform stand-ins and a bar stand-in.
target_link_libraries(${test_target} PRIVATE tavrin_test_market_support)
set(test_threads ON)
target_link_libraries(${test_target} PRIVATE tavrin_test_platform_standin tavrin_test_bar_support)

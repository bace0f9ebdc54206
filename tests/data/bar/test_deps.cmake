# The bar tests read the market fixture through real stores and a loopback bar service.
target_link_libraries(${test_target} PRIVATE tavrin_test_bar_support)
set(test_threads ON)

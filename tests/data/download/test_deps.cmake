# The cache tests write the shared market fixture into real stores.
target_link_libraries(${test_target} PRIVATE tavrin_test_market_support)

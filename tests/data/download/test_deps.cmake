# The download tests fill real caches, from a recording adaptor and from the loopback bar and
# factor services.
target_link_libraries(${test_target} PRIVATE tavrin_test_market_support tavrin_test_bar_support
                                             tavrin_test_factor_support)
set(test_threads ON)

# The factor tests run the factor service stand-in (server threads) and real caches.
target_link_libraries(${test_target} PRIVATE tavrin_test_factor_support)
set(test_threads ON)

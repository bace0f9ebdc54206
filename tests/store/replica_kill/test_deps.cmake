# The secondary-instance test opens its store with the options the configuration reader makes
# for the cache mode "socket://PORT/NAME".
target_link_libraries(${test_target} PRIVATE tavrin_common)

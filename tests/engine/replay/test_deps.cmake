# The replay tests share the engine store tests' environment and log watch, read the market
# fixture's bars through a real local cache, and run a reader and a consumer thread.
target_sources(${test_target} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../store/store_test_util.cpp)
target_include_directories(${test_target} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../store)
target_link_libraries(${test_target} PRIVATE tavrin_test_market_support)
set(test_threads ON)

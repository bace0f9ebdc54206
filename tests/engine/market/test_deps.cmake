# The lock tests run queries, loads and clock firings on several threads.
set(test_threads ON)

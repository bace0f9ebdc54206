# The lock tests run a quote feeder, queries and day-end clearing on several threads.
set(test_threads ON)

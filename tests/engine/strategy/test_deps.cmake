# The container concurrency test delivers quotes on a container channel while other threads add,
# terminate and count strategies.
set(test_threads ON)

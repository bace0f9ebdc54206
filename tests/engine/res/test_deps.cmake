# The concurrency tests add and read resources, and move a clock while listeners come and go, on
# several threads.
set(test_threads ON)

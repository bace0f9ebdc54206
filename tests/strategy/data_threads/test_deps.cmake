# The data manager's shared members under a bar-client thread and the loop at once.
set(test_threads ON)

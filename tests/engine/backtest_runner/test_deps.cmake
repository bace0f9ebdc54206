# The runner's tests start its worker and the replay's reader, and stop a run from another thread.
set(test_threads ON)

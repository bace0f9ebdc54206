# The concurrency test replaces the ex-factor store while readers ask it.
set(test_threads ON)

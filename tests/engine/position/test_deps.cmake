# The concurrency test runs quotes, fills, readers and an account thread at once.
set(test_threads ON)

# The session server starts its timer thread: run these under ThreadSanitizer too.
set(test_threads ON)

# The tests start threads: run them under ThreadSanitizer too (scripts/test --tsan).
set(test_threads ON)

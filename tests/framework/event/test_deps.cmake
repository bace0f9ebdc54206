# The tests start threads: run them under ThreadSanitizer too (scripts/test --tsan).
set(test_threads ON)
# Dates and clock times: run under TZ=UTC and again under TZ=America/New_York.
set(test_market_time ON)

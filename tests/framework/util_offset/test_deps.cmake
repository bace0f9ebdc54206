# Dates and clock times: run under TZ=UTC and again under TZ=America/New_York.
set(test_market_time ON)

# The Concurrency suite runs requests on the "et_account" channel, cash writers and a quote feeder
# on several threads.
set(test_threads ON)

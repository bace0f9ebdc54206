# The Concurrency suite runs requests on the "et_account" channel, cash writers and a quote feeder
# on several threads.
set(test_threads ON)
# The service over the loopback event servant, with remote clients of three kinds of session.
target_link_libraries(${test_target} PRIVATE tavrin_test_event_support)

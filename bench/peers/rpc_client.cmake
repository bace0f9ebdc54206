# bench_rpc_client calls the loopback test servant of tests/support/rpc (built with the tests)
# and compares 8 MiB replies with a plain loopback TCP transfer.
if(TARGET tavrin_test_rpc_support)
  target_link_libraries(bench_rpc_client PRIVATE tavrin_test_rpc_support)
else()
  target_sources(bench_rpc_client PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/rpc/rpc_test_servant.cpp)
  target_include_directories(bench_rpc_client PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endif()

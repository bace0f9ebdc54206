# bench_rpc_envelope calls the loopback test servant of tests/support/rpc in its binary and its
# HTTP-carried envelope modes.
if(TARGET tavrin_test_rpc_support)
  target_link_libraries(bench_rpc_envelope PRIVATE tavrin_test_rpc_support)
else()
  target_sources(bench_rpc_envelope PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/rpc/rpc_test_servant.cpp)
  target_include_directories(bench_rpc_envelope PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endif()

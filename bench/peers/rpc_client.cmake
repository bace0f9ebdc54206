# bench_rpc_client (and bench_rpc_envelope, which includes this file) call the loopback test
# servant of tests/support/rpc; bench_rpc_client also compares 8 MiB replies with plain TCP.
if(TARGET tavrin_test_rpc_support)
  target_link_libraries(bench_${name} PRIVATE tavrin_test_rpc_support)
else()
  target_sources(bench_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/rpc/rpc_test_servant.cpp)
  target_include_directories(bench_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endif()
# gRPC's and Thrift's unary echo of the same payload (bench_rpc_client only).
if(name STREQUAL "rpc_client")
  include(${CMAKE_CURRENT_LIST_DIR}/grpc.cmake)
  tavrin_bench_use_peer(bench_rpc_client grpc)
  include(${CMAKE_CURRENT_LIST_DIR}/thrift.cmake)
  tavrin_bench_use_peer(bench_rpc_client thrift)
endif()

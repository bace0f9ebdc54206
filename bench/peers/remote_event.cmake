# bench_remote_event runs the loopback event servant (tests/support/event) and, as its peer, the
# RPC client's echo against the loopback RPC servant (tests/support/rpc).
foreach(support event rpc)
  if(TARGET tavrin_test_${support}_support)
    target_link_libraries(bench_remote_event PRIVATE tavrin_test_${support}_support)
  endif()
endforeach()
if(NOT TARGET tavrin_test_event_support)
  target_sources(bench_remote_event PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/event/event_test_servant.cpp
                                            ${PROJECT_SOURCE_DIR}/tests/support/rpc/rpc_test_servant.cpp)
  target_include_directories(bench_remote_event PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endif()
# gRPC server streaming of the same pushes.
include(${CMAKE_CURRENT_LIST_DIR}/grpc.cmake)
tavrin_bench_use_peer(bench_remote_event grpc)

# gRPC 1.51 as a benchmark peer (Debian: libgrpc++-dev, protobuf-compiler-grpc). Peers that
# compare with gRPC include this file and call tavrin_bench_use_peer(<target> grpc); the target gets
# the generated stubs of bench/grpc_peer.proto and TAVRIN_BENCH_GRPC=1. Without the packages the
# gRPC benchmarks are left out with a message, never a failed build.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/peer_library.cmake)

find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(GRPCPP QUIET IMPORTED_TARGET grpc++)
endif()
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin)
find_package(Protobuf QUIET)

if(GRPCPP_FOUND AND GRPC_CPP_PLUGIN AND Protobuf_FOUND AND Protobuf_PROTOC_EXECUTABLE)
  set(grpc_peer_out ${CMAKE_CURRENT_BINARY_DIR}/grpc_peer)
  set(grpc_peer_proto ${CMAKE_CURRENT_SOURCE_DIR}/grpc_peer.proto)
  set(grpc_peer_sources ${grpc_peer_out}/grpc_peer.pb.cc ${grpc_peer_out}/grpc_peer.grpc.pb.cc)
  file(MAKE_DIRECTORY ${grpc_peer_out})
  add_custom_command(
    OUTPUT ${grpc_peer_sources} ${grpc_peer_out}/grpc_peer.pb.h ${grpc_peer_out}/grpc_peer.grpc.pb.h
    COMMAND ${Protobuf_PROTOC_EXECUTABLE} -I ${CMAKE_CURRENT_SOURCE_DIR} --cpp_out ${grpc_peer_out}
            --grpc_out ${grpc_peer_out} --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN} ${grpc_peer_proto}
    DEPENDS ${grpc_peer_proto}
    COMMENT "protoc grpc_peer.proto")
  # One library holds the generated code, so both benchmarks share a single rule for it.
  tavrin_bench_peer_library(grpc ${grpc_peer_out} SOURCES ${grpc_peer_sources}
                            LIBS PkgConfig::GRPCPP protobuf::libprotobuf)
  message(STATUS "bench: gRPC ${GRPCPP_VERSION} peer benchmarks enabled")
else()
  message(STATUS "bench: gRPC++ development files or grpc_cpp_plugin not found; gRPC peer benchmarks skipped")
endif()

# bench_protocol compares the generated structs with protobuf messages and Thrift structs of the
# same fields (both generated from the schemas next to the benchmark), and their JSON text with
# jsoncpp's writer.
find_package(Protobuf REQUIRED)
find_package(jsoncpp REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(THRIFT REQUIRED IMPORTED_TARGET thrift)

set(protocol_peer_out ${CMAKE_CURRENT_BINARY_DIR}/protocol_peers)
file(MAKE_DIRECTORY ${protocol_peer_out})
protobuf_generate(TARGET bench_protocol LANGUAGE cpp
                  PROTOS ${CMAKE_CURRENT_SOURCE_DIR}/protocol_bench.proto
                  IMPORT_DIRS ${CMAKE_CURRENT_SOURCE_DIR}
                  PROTOC_OUT_DIR ${protocol_peer_out})

find_program(THRIFT_COMPILER thrift REQUIRED)
add_custom_command(
  OUTPUT ${protocol_peer_out}/protocol_bench_types.cpp ${protocol_peer_out}/protocol_bench_types.h
  COMMAND ${THRIFT_COMPILER} --gen cpp -out ${protocol_peer_out}
          ${CMAKE_CURRENT_SOURCE_DIR}/protocol_bench.thrift
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/protocol_bench.thrift
  COMMENT "thrift protocol_bench.thrift")
target_sources(bench_protocol PRIVATE ${protocol_peer_out}/protocol_bench_types.cpp)

# Generated code is not ours to keep warning-free.
set_source_files_properties(${protocol_peer_out}/protocol_bench.pb.cc
                            ${protocol_peer_out}/protocol_bench_types.cpp
                            PROPERTIES COMPILE_OPTIONS "-w")
target_include_directories(bench_protocol PRIVATE ${protocol_peer_out})
target_link_libraries(bench_protocol PRIVATE protobuf::libprotobuf JsonCpp::JsonCpp PkgConfig::THRIFT)

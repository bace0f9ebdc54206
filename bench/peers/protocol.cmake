# bench_protocol compares the generated structs with protobuf messages of the same fields
# (generated from the schema next to the benchmark) and their JSON text with jsoncpp's writer.
find_package(Protobuf REQUIRED)
find_package(jsoncpp REQUIRED)

set(protocol_peer_out ${CMAKE_CURRENT_BINARY_DIR}/protocol_peers)
file(MAKE_DIRECTORY ${protocol_peer_out})
protobuf_generate(TARGET bench_protocol LANGUAGE cpp
                  PROTOS ${CMAKE_CURRENT_SOURCE_DIR}/protocol_bench.proto
                  IMPORT_DIRS ${CMAKE_CURRENT_SOURCE_DIR}
                  PROTOC_OUT_DIR ${protocol_peer_out})
# Generated code is not ours to keep warning-free.
set_source_files_properties(${protocol_peer_out}/protocol_bench.pb.cc PROPERTIES COMPILE_OPTIONS "-w")
target_include_directories(bench_protocol PRIVATE ${protocol_peer_out})
target_link_libraries(bench_protocol PRIVATE protobuf::libprotobuf JsonCpp::JsonCpp)

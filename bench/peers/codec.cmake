# bench_codec compares the codec with protobuf and with Thrift's compact protocol on the same
# messages; both peers' code is generated from the schemas next to the benchmark.
find_package(Protobuf REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(THRIFT REQUIRED IMPORTED_TARGET thrift)

set(codec_peer_out ${CMAKE_CURRENT_BINARY_DIR}/codec_peers)
file(MAKE_DIRECTORY ${codec_peer_out})

protobuf_generate(TARGET bench_codec LANGUAGE cpp
                  PROTOS ${CMAKE_CURRENT_SOURCE_DIR}/codec_bench.proto
                  IMPORT_DIRS ${CMAKE_CURRENT_SOURCE_DIR}
                  PROTOC_OUT_DIR ${codec_peer_out})

find_program(THRIFT_COMPILER thrift REQUIRED)
add_custom_command(
  OUTPUT ${codec_peer_out}/codec_bench_types.cpp ${codec_peer_out}/codec_bench_types.h
  COMMAND ${THRIFT_COMPILER} --gen cpp -out ${codec_peer_out} ${CMAKE_CURRENT_SOURCE_DIR}/codec_bench.thrift
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/codec_bench.thrift
  COMMENT "thrift codec_bench.thrift")
target_sources(bench_codec PRIVATE ${codec_peer_out}/codec_bench_types.cpp)

# Generated code is not ours to keep warning-free.
set_source_files_properties(${codec_peer_out}/codec_bench.pb.cc ${codec_peer_out}/codec_bench_types.cpp
                            PROPERTIES COMPILE_OPTIONS "-w")
target_include_directories(bench_codec PRIVATE ${codec_peer_out})
target_link_libraries(bench_codec PRIVATE protobuf::libprotobuf PkgConfig::THRIFT)

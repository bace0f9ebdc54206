# Shared by the optional benchmark peers (grpc.cmake, thrift.cmake): the peer's generated code as
# one static library, tavrin_bench_<peer>_peer, and the link of a benchmark to it.
include_guard(GLOBAL)

# tavrin_bench_peer_library(<peer> <include dir> SOURCES <generated sources> LIBS <link libraries>)
function(tavrin_bench_peer_library peer include_dir)
  cmake_parse_arguments(PEER "" "" "SOURCES;LIBS" ${ARGN})
  add_library(tavrin_bench_${peer}_peer STATIC ${PEER_SOURCES})
  # Generated code is not ours to keep warning-free.
  set_source_files_properties(${PEER_SOURCES} PROPERTIES COMPILE_OPTIONS "-w")
  target_include_directories(tavrin_bench_${peer}_peer PUBLIC ${include_dir})
  target_link_libraries(tavrin_bench_${peer}_peer PUBLIC ${PEER_LIBS})
endfunction()

# Links the peer into a benchmark and defines TAVRIN_BENCH_<PEER>=1 there; nothing when the peer's
# packages were not found.
function(tavrin_bench_use_peer target peer)
  if(TARGET tavrin_bench_${peer}_peer)
    target_link_libraries(${target} PRIVATE tavrin_bench_${peer}_peer)
    string(TOUPPER ${peer} upper)
    target_compile_definitions(${target} PRIVATE TAVRIN_BENCH_${upper}=1)
  endif()
endfunction()

# Thrift 0.17 as a benchmark peer (Debian: libthrift-dev, thrift-compiler). Peers that compare with
# Thrift include this file and call tavrin_bench_use_peer(<target> thrift); the target gets the code
# generated from bench/thrift_peer.thrift at build time and TAVRIN_BENCH_THRIFT=1. Without the
# packages the Thrift benchmarks are left out with a message, never a failed build.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/peer_library.cmake)

find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(THRIFT QUIET IMPORTED_TARGET thrift)
endif()
find_program(THRIFT_COMPILER thrift)

if(THRIFT_FOUND AND THRIFT_COMPILER)
  set(thrift_peer_out ${CMAKE_CURRENT_BINARY_DIR}/thrift_peer)
  set(thrift_peer_idl ${CMAKE_CURRENT_SOURCE_DIR}/thrift_peer.thrift)
  file(MAKE_DIRECTORY ${thrift_peer_out})
  add_custom_command(
    OUTPUT ${thrift_peer_out}/ThriftPeer.cpp ${thrift_peer_out}/ThriftPeer.h
    COMMAND ${THRIFT_COMPILER} --gen cpp:no_skeleton -out ${thrift_peer_out} ${thrift_peer_idl}
    DEPENDS ${thrift_peer_idl}
    COMMENT "thrift thrift_peer.thrift")
  tavrin_bench_peer_library(thrift ${thrift_peer_out} SOURCES ${thrift_peer_out}/ThriftPeer.cpp
                            LIBS PkgConfig::THRIFT)
  message(STATUS "bench: Thrift ${THRIFT_VERSION} peer benchmarks enabled")
else()
  message(STATUS "bench: Thrift development files or compiler not found; Thrift peer benchmarks skipped")
endif()

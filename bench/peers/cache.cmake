# Peer of bench_cache: raw RocksDB WriteBatches of the same bar rows (Debian's librocksdb-dev, found
# by store/CMakeLists.txt).
target_link_libraries(bench_cache PRIVATE ${TAVRIN_ROCKSDB_LIBRARY})
target_include_directories(bench_cache SYSTEM PRIVATE ${TAVRIN_ROCKSDB_INCLUDE})

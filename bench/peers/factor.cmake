# Peer of bench_factor: raw RocksDB iterating the factor table's keys (Debian's librocksdb-dev,
# found by store/CMakeLists.txt).
target_link_libraries(bench_factor PRIVATE ${TAVRIN_ROCKSDB_LIBRARY})
target_include_directories(bench_factor SYSTEM PRIVATE ${TAVRIN_ROCKSDB_INCLUDE})

# Peer of bench_store: raw RocksDB, the library the store wraps (Debian's librocksdb-dev, found
# by store/CMakeLists.txt).
target_link_libraries(bench_store PRIVATE ${TAVRIN_ROCKSDB_LIBRARY})
target_include_directories(bench_store SYSTEM PRIVATE ${TAVRIN_ROCKSDB_INCLUDE})

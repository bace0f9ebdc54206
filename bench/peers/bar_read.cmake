# Peer of bench_bar_read: raw RocksDB iteration over the same bar keys (Debian's librocksdb-dev,
# found by store/CMakeLists.txt). libcsv is not a peer: libcsv-dev is not installed here.
target_link_libraries(bench_bar_read PRIVATE ${TAVRIN_ROCKSDB_LIBRARY})
target_include_directories(bench_bar_read SYSTEM PRIVATE ${TAVRIN_ROCKSDB_INCLUDE})

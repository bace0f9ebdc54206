# Peers of bench_bar_read: raw RocksDB iteration over the same bar keys (Debian's librocksdb-dev,
# found by store/CMakeLists.txt) and libcsv 3 (Debian's libcsv-dev) parsing the same rows as CSV.
target_link_libraries(bench_bar_read PRIVATE ${TAVRIN_ROCKSDB_LIBRARY})
target_include_directories(bench_bar_read SYSTEM PRIVATE ${TAVRIN_ROCKSDB_INCLUDE})
find_path(TAVRIN_LIBCSV_INCLUDE csv.h REQUIRED)
find_library(TAVRIN_LIBCSV_LIBRARY csv REQUIRED)
target_link_libraries(bench_bar_read PRIVATE ${TAVRIN_LIBCSV_LIBRARY})
target_include_directories(bench_bar_read SYSTEM PRIVATE ${TAVRIN_LIBCSV_INCLUDE})

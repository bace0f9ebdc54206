# bench_log compares a log statement on the caller's thread with spdlog's asynchronous logger
# writing to a file (Debian's libspdlog-dev).
find_package(spdlog REQUIRED)
target_link_libraries(bench_log PRIVATE spdlog::spdlog)

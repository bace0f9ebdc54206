# Peer of bench_hash: libcrypto's MD5 and SHA-1.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
target_link_libraries(bench_hash PRIVATE OpenSSL::Crypto)

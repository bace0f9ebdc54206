# The price predicates and their raw expressions compile to the same loops; aligning every loop
# keeps code placement from deciding which of two identical loops runs faster.
target_compile_options(bench_api_time PRIVATE -falign-loops=64)

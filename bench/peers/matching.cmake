# The matching benchmark runs its Python peer from the source tree.
target_compile_definitions(bench_matching PRIVATE TAVRIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

# Peers of bench_json: jsoncpp (through pkg-config) and the header-only RapidJSON.
find_package(PkgConfig REQUIRED)
pkg_check_modules(TAVRIN_JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
find_path(TAVRIN_RAPIDJSON_INCLUDE rapidjson/document.h REQUIRED)
target_link_libraries(bench_json PRIVATE PkgConfig::TAVRIN_JSONCPP)
target_include_directories(bench_json SYSTEM PRIVATE ${TAVRIN_RAPIDJSON_INCLUDE})

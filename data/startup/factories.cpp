// The exported entries of the data side: the data API factories, the version and the release.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "common/eno_codes.h"
#include "data/startup/global_registry.h"
#include "data/startup/inner_api.h"

namespace Tavrin {

namespace {

constexpr const char* kVersion = "3.0.295_a3a86f8";
constexpr std::uintmax_t kMaxConfigFileBytes = 16u << 20;

std::string readConfigFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string();
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

}  // namespace

std::shared_ptr<DataApi> DataApi::create_api_by_json(const std::string& json_str) {
    GlobalRegistry& registry = GlobalRegistry::instance();
    registry.initFromText(json_str, GlobalRegistry::kDataClient);
    return registry.dataApi;
}

// The text is the configuration document, as create_api_by_json takes it: a JSON string value
// could never pass the configuration reader, which needs an object.
std::shared_ptr<DataApi> DataApi::create(const std::string& json) { return create_api_by_json(json); }

std::shared_ptr<DataApi> DataApi::create_api_by_file(const std::string& config_path) {
    std::error_code error;
    if (!std::filesystem::exists(config_path, error)) {
        std::cout << "file not exist|" << config_path << std::endl;
        return nullptr;
    }
    // A device or a huge file would block or exhaust memory before the parser saw a byte.
    if (!std::filesystem::is_regular_file(config_path, error)) {
        throwEno(ENO_SDK_CONFIG_JSON_PARSE_ERROR, "Config file is not a regular file|" + config_path);
    }
    const std::uintmax_t size = std::filesystem::file_size(config_path, error);
    if (error || size > kMaxConfigFileBytes) {
        throwEno(ENO_SDK_CONFIG_JSON_PARSE_ERROR, "Config file larger than 16 MiB|" + config_path);
    }
    return create_api_by_json(readConfigFile(config_path));
}

std::shared_ptr<DataApi> DataApi::create_api() { return GlobalRegistry::instance().dataApi; }

std::string DataApi::get_version() { return kVersion; }

std::string StrategyApi::get_version() { return kVersion; }

void release() { GlobalRegistry::instance().release(); }

std::shared_ptr<InnerDataApi> InnerDataApi::get_inner_api(std::shared_ptr<DataApi> api) {
    return std::dynamic_pointer_cast<InnerDataApi>(api);
}

}  // namespace Tavrin

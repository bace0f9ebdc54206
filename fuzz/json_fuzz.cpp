// Feeds arbitrary bytes to the JSON parser. Whatever parses must write; once written, the text
// must be stable: reading and writing it again gives text of the same length (member order may
// differ). The first round may shorten it, as a tiny negative number is written "-0".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "framework/util/rz_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    kiv::JsonValuePtr tree;
    try {
        tree = kiv::RZ_Json::parseValue(text);
    } catch (const kiv::RZ_Json_Exception&) {
        return 0;
    }
    const std::string written = kiv::RZ_Json::toText(tree);
    try {
        const std::string again = kiv::RZ_Json::toText(kiv::RZ_Json::parseValue(written));
        const std::string third = kiv::RZ_Json::toText(kiv::RZ_Json::parseValue(again));
        if (third.size() != again.size()) std::abort();
    } catch (const kiv::RZ_Json_Exception& e) {
        // Only numbers beyond the 64-bit integer range may fail to read back.
        if (std::string_view(e.what()).substr(0, 13) != "get num error") std::abort();
    }
    return 0;
}

// Arbitrary text fed to a configuration domain directly, line by line, as nested domains, and
// through the value escapes; every value read back is converted by each fromString number
// type, as configuration readers do. Only the configuration's own exceptions may leave.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "framework/util/rz_config.h"
#include "framework/util/rz_util.h"

namespace {

void asNumbers(const std::string& text) {
    using kiv::RZ_Util;
    RZ_Util::fromString<int>(text);
    RZ_Util::fromString<long long>(text);
    RZ_Util::fromString<unsigned int>(text);
    RZ_Util::fromString<unsigned long long>(text);
    RZ_Util::fromString<long>(text);
    RZ_Util::fromString<unsigned long>(text);
    RZ_Util::fromString<bool>(text);
    RZ_Util::fromString<std::string>(text);
    RZ_Util::fromString<double>(text);
    RZ_Util::fromString<short>(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const std::string text(reinterpret_cast<const char*>(bytes), size);
    kiv::RZ_ConfigDomain root("root");
    std::istringstream lines(text);
    kiv::RZ_ConfigDomain* current = &root;
    for (std::string line; std::getline(lines, line);) {
        try {
            if (line.size() > 1 && line[0] == '+') {
                current = current->addChild(line.substr(1));
                if (current == nullptr) current = &root;
            } else {
                current->parseLine(line);
            }
        } catch (const kiv::RZ_Config_Exception&) {
        }
    }
    std::string out;
    try {
        root.appendText(0, out);
    } catch (const kiv::RZ_Config_Exception&) {
        // a value holding '<' or '>' is read but cannot be written
    }
    for (const auto& [name, value] : root.params()) {
        try {
            asNumbers(root.getParamValue(name));
        } catch (const kiv::RZ_ConfigNoParam_Exception&) {
            std::abort();  // a listed parameter must be found
        }
    }
    asNumbers(text);
    try {
        const std::string plain = kiv::RZ_ConfigDomain::parse(text);
        const std::string escaped = kiv::RZ_ConfigDomain::reverse_parse(plain);
        if (kiv::RZ_ConfigDomain::parse(escaped) != plain) std::abort();  // escapes round-trip
    } catch (const kiv::RZ_Config_Exception&) {
    }
    return 0;
}

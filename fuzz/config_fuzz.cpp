// Feeds arbitrary bytes to the configuration reader, then exercises writing, lookups and merge
// on whatever was read. Failures must be the reader's own exceptions, never crashes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "framework/util/rz_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    kiv::RZ_Config config;
    try {
        config.parseText(text);
    } catch (const kiv::RZ_Config_Exception&) {
        return 0;
    }
    try {
        for (const std::string& name : config.subDomainNames("/")) {
            config.get("/" + name + "<" + name + ">", "d");
            config.subDomainNames("/" + name);
        }
        kiv::RZ_Config copy;
        copy.parseText(config.toText());
        copy.merge(config, false);
        config.merge(copy, true);
    } catch (const kiv::RZ_Config_Exception&) {
    }
    return 0;
}

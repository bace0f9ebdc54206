// Feeds arbitrary bytes, read as the login router's answer, to the routing of the endpoint
// slots. The first byte picks the flags and the strategy kind. Undecodable bytes are the
// codec's business; once decoded, routing may refuse an answer only with its own code-14 or
// configuration (60011) errors, never crash or raise anything else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "common/global_option.h"
#include "framework/codec/zel_exception.h"
#include "framework/codec/zel_stream.h"

namespace {

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    algo::UserRouter answer;
    try {
        kiv::ZelInputStream is(reinterpret_cast<const char*>(data + 1), size - 1);
        answer.readFrom(is);
    } catch (const kiv::ZelException&) {
        return 0;
    }
    GlobalOption option;
    option.endpoints.force_intranet = flags & 1;
    option.endpoints.use_kiv_endpoints = flags & 2;
    option.endpoints.base.is_set = flags & 4;
    option.has_strategy = flags & 8;
    option.strategy.kind = (flags >> 4) & 3;
    try {
        option.applyRouter(answer);
    } catch (const std::logic_error& e) {
        const std::string text = e.what();
        if (!startsWith(text, "[ENO_PARAM_UNVALID]") && !startsWith(text, "[ENO_SDK_CONFIG_JSON_PARSE_ERROR]")) {
            std::abort();
        }
    }
    return 0;
}

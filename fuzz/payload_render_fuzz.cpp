// Arbitrary bytes decoded as payloads whose JSON and text renderings people and services read:
// doubles that are NaN or infinite, extreme times, texts that are not UTF-8. The first byte
// picks the struct; a decoded payload must render without failing, and its JSON must be JSON to
// a standard reader (jsoncpp in strict mode).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include <json/json.h>

#include "framework/codec/zel_exception.h"
#include "protocol/backtest_param.h"
#include "protocol/backtest_result.h"
#include "protocol/bar.h"
#include "protocol/instruction.h"

namespace {

void checkJson(const std::string& json) {
    static const std::unique_ptr<Json::CharReader> reader = [] {
        Json::CharReaderBuilder builder;
        Json::CharReaderBuilder::strictMode(&builder.settings_);
        return std::unique_ptr<Json::CharReader>(builder.newCharReader());
    }();
    Json::Value root;
    std::string errors;
    if (!reader->parse(json.data(), json.data() + json.size(), &root, &errors)) {
        std::fprintf(stderr, "unreadable JSON (%s): %s\n", errors.c_str(), json.c_str());
        std::abort();
    }
}

template <typename T>
void render(const uint8_t* data, size_t size) {
    T payload;
    try {
        kiv::ZelInputStream is(data, size);
        payload.readFrom(is);
    } catch (const kiv::ZelException&) {
        return;
    }
    checkJson(payload.writeToJsonString());
    if constexpr (requires(std::ostringstream& out) { out << payload; }) {
        std::ostringstream text;
        text << payload;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size == 0) return 0;
    const uint8_t* data = bytes + 1;
    const size_t length = size - 1;
    switch (bytes[0] % 6) {
        case 0: render<algo::KBar>(data, length); break;
        case 1: render<algo::BarInterval>(data, length); break;
        case 2: render<algo::BackTestParam>(data, length); break;
        case 3: render<algo::BTResultTotal>(data, length); break;
        case 4: render<algo::BackTestOrderDailyRsp>(data, length); break;
        default: render<algo::PositionInstruction>(data, length); break;
    }
    return 0;
}

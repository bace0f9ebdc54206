/*
 * Unpacks a compact factor result from its encoded bytes and checks it for content; a factor that
 * is listed with no symbols under it counts as empty, in either map.
 */
#include "data/cache/factor_messages.h"

#include "framework/codec/zel_stream.h"

namespace Tavrin {

void binToObj(const std::vector<char>& bytes, algo::CompactFactorField& result) {
    if (bytes.empty()) return;
    kiv::ZelInputStream is(bytes.data(), bytes.size());
    result.readFrom(is);
}

bool is_compact_field_empty(const algo::CompactFactorField& result) {
    for (const auto& [factor, symbols] : result.seriesFields) {
        if (!symbols.empty()) return false;
    }
    for (const auto& [factor, symbols] : result.tableFields) {
        if (!symbols.empty()) return false;
    }
    return true;
}

}  // namespace Tavrin

// Stored bar rows as the local reader meets them: the input is a run of records, each a key
// length byte, the key, a value length byte and the value. Rows of the wrong shape are refused;
// accepted ones give the key's time stop and the value's first twelve doubles.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "data/bar/kbar_tsb_adapter.h"

namespace {

bool take(const uint8_t*& data, size_t& size, std::string_view& out) {
    if (size == 0) return false;
    const size_t length = std::min<size_t>(data[0], size - 1);
    out = std::string_view(reinterpret_cast<const char*>(data + 1), length);
    data += 1 + length;
    size -= 1 + length;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view key;
    std::string_view value;
    while (take(data, size, key) && take(data, size, value)) {
        Tavrin::StoredBarRow row;
        const bool accepted = Tavrin::decode_bar_row(key, value, row);
        if (accepted != (key.size() == Tavrin::kBarKeyBytes && value.size() >= Tavrin::kBarValueBytes)) std::abort();
        if (!accepted) continue;
        uint64_t stop = 0;
        for (size_t i = 24; i < 32; ++i) stop = stop << 8 | static_cast<unsigned char>(key[i]);
        if (static_cast<uint64_t>(row.time_stop) != stop) std::abort();
        if (std::memcmp(row.values, value.data(), sizeof row.values) != 0) std::abort();
    }
    return 0;
}

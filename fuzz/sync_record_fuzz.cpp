// Arbitrary synchronisation records as list_tables reads them: the first byte says how many of
// the next bytes are the 48 name bytes of the key, the rest is the value. Reading must stay
// inside the value, and a record that reads whole must encode back to a value that reads the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "data/cache/sync_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const size_t nameLength = std::min<size_t>(static_cast<uint8_t>(bytes[0]) % (Tavrin::kSyncNameBytes + 1),
                                               bytes.size() - 1);
    const std::string_view name = bytes.substr(1, nameLength);
    const std::string_view value = bytes.substr(1 + nameLength);
    Tavrin::TableSyncInfo info;
    if (Tavrin::readSyncRecord(name, value, info) != Tavrin::SyncValueStatus::Ok) return 0;
    if (info.name.size() > Tavrin::kSyncNameBytes) std::abort();
    std::string again;
    Tavrin::appendSyncValue(again, info);
    Tavrin::TableSyncInfo reread;
    if (Tavrin::readSyncRecord(info.name, again, reread) != Tavrin::SyncValueStatus::Ok) std::abort();
    if (reread.dates != info.dates || reread.min_date != info.min_date || reread.max_date != info.max_date ||
        reread.cur_date != info.cur_date || reread.sync_time != info.sync_time || reread.name != info.name) {
        std::abort();
    }
    return 0;
}

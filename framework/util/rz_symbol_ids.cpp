#include "framework/util/rz_symbol_ids.h"

#include <mutex>
#include <string>
#include <unordered_map>

#include "framework/util/rz_short_text.h"

namespace kiv {
namespace {

// Asked once per symbol and source (the replay's readers), not per record: a lock will do.
struct SymbolTable {
    std::mutex mutex;
    std::unordered_map<std::string, uint32_t, RZ_ShortTextHash, RZ_ShortTextEqual> ids;
};

SymbolTable& table() {
    static SymbolTable* const made = new SymbolTable;  // outlives every static that asks
    return *made;
}

}  // namespace

uint32_t RZ_SymbolIds::idOf(std::string_view symbol) {
    if (symbol.empty()) return 0;
    SymbolTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (const auto found = t.ids.find(symbol); found != t.ids.end()) return found->second;
    const uint32_t next = static_cast<uint32_t>(t.ids.size()) + 1;
    if (next >= kMaxIds) return 0;
    t.ids.emplace(std::string(symbol), next);
    return next;
}

uint32_t RZ_SymbolIds::find(std::string_view symbol) {
    SymbolTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    const auto found = t.ids.find(symbol);
    return found == t.ids.end() ? 0 : found->second;
}

}  // namespace kiv

#pragma once
// Dense ids of the symbols a process meets, given once per symbol and kept for the process's
// life, and the per-symbol index they make possible. A record that carries its symbol's id (the
// quotes of the local replay) is found in a table by symbol through a vector, with no hash and
// no compare of the text:
//
//   RZ_SymbolSlots<Map::iterator> slots;        // beside a Map keyed by symbol
//   auto found = findBySymbol(map, slots, quote.symbol, quote.symbolId);
//
// 0 is "no id": a record made elsewhere (off the wire, by a user) takes the table's own look-up.
// An id is of this process only: nothing stored or sent holds one.

#include <cassert>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

class RZ_SymbolIds {
  public:
    // Past this many symbols, idOf gives 0, and the look-ups take the text.
    static constexpr uint32_t kMaxIds = 1u << 20;
    // The symbol's id, given on its first sight; 0 for an empty text or past kMaxIds.
    static uint32_t idOf(std::string_view symbol);
    // The id already given, or 0.
    static uint32_t find(std::string_view symbol);
};

// One entry per symbol id of a table keyed by symbol, as an iterator (or pointer) into it. The
// owner drops them whenever an entry may be erased or the table replaced; adding entries leaves
// them valid for node-based tables (std::map, std::unordered_map). Dropping costs a count, not a
// walk: an entry counts only when kept in the current generation.
template <typename Ref>
class RZ_SymbolSlots {
  public:
    const Ref* find(uint32_t id) const {
        if (id >= slots.size() || slots[id].generation != generation) return nullptr;
        return &slots[id].ref;
    }
    void keep(uint32_t id, const Ref& ref) {
        if (id == 0 || id >= RZ_SymbolIds::kMaxIds) return;
        if (id >= slots.size()) slots.resize(id + 1);
        slots[id] = {generation, ref};
    }
    void forget(uint32_t id) {
        if (id < slots.size()) slots[id].generation = 0;
    }
    void drop() { ++generation; }

  private:
    struct Slot {
        uint64_t generation = 0;  // never the current one: generations start at 1
        Ref ref{};
    };
    std::vector<Slot> slots;
    uint64_t generation = 1;
};

// The map's entry for `symbol` whose id is `id` (0 for none): through the slots when they hold
// it, else the map's own find, which then fills the slot.
template <typename Map>
typename Map::iterator findBySymbol(Map& map, RZ_SymbolSlots<typename Map::iterator>& slots,
                                    const std::string& symbol, uint32_t id) {
    if (const auto* at = slots.find(id)) {
        assert((*at)->first == symbol);
        return *at;
    }
    const auto found = map.find(symbol);
    if (found != map.end()) slots.keep(id, found);
    return found;
}

// findBySymbol's entry, made (value-initialised) by the map's try_emplace when absent.
template <typename Map>
typename Map::iterator entryForSymbol(Map& map, RZ_SymbolSlots<typename Map::iterator>& slots,
                                      const std::string& symbol, uint32_t id) {
    if (const auto* at = slots.find(id)) {
        assert((*at)->first == symbol);
        return *at;
    }
    const auto entry = map.try_emplace(symbol).first;
    slots.keep(id, entry);
    return entry;
}

}  // namespace kiv

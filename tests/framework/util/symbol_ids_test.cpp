// Symbol ids: one per symbol for the process's life, and the per-symbol index over a table keyed
// by symbol, which finds by id what the table's own look-up would, and no entry once dropped.

#include "framework/util/rz_symbol_ids.h"

#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using kiv::RZ_SymbolIds;

TEST(SymbolIdsTest, OneIdPerSymbolFromEveryThread) {
    EXPECT_EQ(RZ_SymbolIds::idOf(""), 0u);
    EXPECT_EQ(RZ_SymbolIds::find("never.given.XX"), 0u);
    constexpr int kThreads = 4;
    std::vector<std::vector<uint32_t>> seen(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < 500; ++i)
                seen[t].push_back(RZ_SymbolIds::idOf("ids" + std::to_string(i) + ".CS"));
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<uint32_t> distinct(seen[0].begin(), seen[0].end());
    EXPECT_EQ(distinct.size(), 500u);
    EXPECT_EQ(distinct.count(0u), 0u);
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]);
    EXPECT_EQ(RZ_SymbolIds::find("ids42.CS"), seen[0][42]);
}

template <typename Map>
void expectTheIndexFindsWhatTheTableDoes() {
    Map table;
    kiv::RZ_SymbolSlots<typename Map::iterator> slots;
    const uint32_t a = RZ_SymbolIds::idOf("slot.a.CS");
    const uint32_t b = RZ_SymbolIds::idOf("slot.b.CS");
    table["slot.a.CS"] = 1;
    EXPECT_EQ(kiv::findBySymbol(table, slots, "slot.b.CS", b), table.end());  // a miss is not kept
    table["slot.b.CS"] = 2;
    EXPECT_EQ(kiv::findBySymbol(table, slots, "slot.b.CS", b)->second, 2);
    EXPECT_EQ(kiv::findBySymbol(table, slots, "slot.a.CS", a)->second, 1);
    for (int i = 0; i < 100; ++i) table["more" + std::to_string(i)] = i;  // growth keeps the nodes
    ASSERT_NE(slots.find(a), nullptr);
    EXPECT_EQ((*slots.find(a))->second, 1);
    EXPECT_EQ(kiv::findBySymbol(table, slots, "slot.a.CS", 0)->second,
              1);  // no id: the table's look-up

    // The form that makes an absent entry: made once, then found by the id.
    const uint32_t c = RZ_SymbolIds::idOf("slot.c.CS");
    const auto made = kiv::entryForSymbol(table, slots, "slot.c.CS", c);
    EXPECT_EQ(made->second, 0);
    made->second = 3;
    EXPECT_EQ(kiv::entryForSymbol(table, slots, "slot.c.CS", c), made);
    EXPECT_EQ(table.at("slot.c.CS"), 3);

    slots.drop();
    table.erase("slot.a.CS");
    EXPECT_EQ(slots.find(a), nullptr);
    EXPECT_EQ(kiv::findBySymbol(table, slots, "slot.a.CS", a), table.end());
    EXPECT_EQ(kiv::findBySymbol(table, slots, "slot.b.CS", b)->second, 2);
    slots.forget(b);
    EXPECT_EQ(slots.find(b), nullptr);
    slots.keep(0, table.begin());
    slots.keep(RZ_SymbolIds::kMaxIds, table.begin());
    EXPECT_EQ(slots.find(0), nullptr);
    EXPECT_EQ(slots.find(RZ_SymbolIds::kMaxIds), nullptr);
}

TEST(SymbolIdsTest, TheIndexFindsWhatTheTableDoesUntilDropped) {
    expectTheIndexFindsWhatTheTableDoes<std::unordered_map<std::string, int>>();
    expectTheIndexFindsWhatTheTableDoes<std::map<std::string, int>>();
}

}  // namespace

// Engine ids: the kind's suffix on a fresh time-and-counter id, never the same id twice.

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/res/id_gen_ex.h"

namespace {

TEST(IdGenEx, EachKindCarriesItsSuffix) {
    const algo::IdGenEx& ids = *algo::IdGenEx::getInstance();
    // Three groups of fixed width, then a counter of at least three digits, so an id stays valid
    // once the count passes 999. regex_match must consume the whole remainder, so a stray letter
    // before the suffix fails too.
    const std::regex stamp(R"(\d{8}-\d{6}-\d{3}-\d{3,})");
    const std::vector<std::pair<std::string, std::string>> made = {
        {ids.nextId(), ""},
        {ids.nextTradeAccountId(), "TA"},
        {ids.nextOrderId(), "O"},
        {ids.nextExecId(), "E"},
        {ids.nextPositionId(), "P"},
        {ids.nextStrategyId(), "S"},
        {ids.nextReplayStrategyId(), "SR"},
        {ids.nextStrategyTemplateId(), "ST"},
    };
    for (const auto& [id, suffix] : made) {
        // The lengths are unsigned: an id shorter than its suffix would wrap the subtraction
        // below, so the test stops here first.
        ASSERT_GT(id.size(), suffix.size()) << id;
        EXPECT_EQ(id.substr(id.size() - suffix.size()), suffix) << id;
        EXPECT_TRUE(std::regex_match(id.substr(0, id.size() - suffix.size()), stamp)) << id;
    }
}

TEST(IdGenEx, ThreadsNeverShareAnId) {
    constexpr int kThreads = 4;
    constexpr int kEach = 2000;
    std::vector<std::vector<std::string>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread fills only its own list, and the outer vector already has its four entries,
        // so no lock is needed.
        threads.emplace_back([&made, t] {
            for (int i = 0; i < kEach; ++i) made[t].push_back(algo::IdGenEx::getInstance()->nextOrderId());
        });
    }
    for (std::thread& thread : threads) thread.join();
    // The set drops repeats, so one shared id would leave fewer than 4 * 2000 = 8000 entries.
    std::set<std::string> distinct;
    for (const auto& list : made) distinct.insert(list.begin(), list.end());
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace

// Time-stamped identifiers: their text, the widths of the counter, a clock that steps back,
// and uniqueness across threads.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/event/id_gen.h"
#include "framework/util/rz_util.h"

namespace {

// The clock the tests set; read by the generators made on it.
std::atomic<int64_t> fakeSecond{1700000000};
std::atomic<int64_t> fakeMicros{123456};

void fakeClock(kiv::RZ_TimeVal& now) {
    now.tv_sec = fakeSecond.load();
    now.tv_usec = fakeMicros.load();
}

void setClock(int64_t second, int64_t micros) {
    fakeSecond = second;
    fakeMicros = micros;
}

std::string stampOf(int64_t second) {
    return kiv::RZ_Util::formatTime(second, "%Y%m%d-%H%M%S-");
}

TEST(IdGenTest, CounterWidthsWithinOneMillisecond) {
    setClock(1700000000, 123456);
    kiv::IdGen generator(&fakeClock);
    const std::pair<int, const char*> expected[] = {
        {1, "-123-001"},       {2, "-123-002"},       {3, "-123-003"},
        {999, "-123-999"},     {1000, "-123-1000"},   {9999, "-123-9999"},
        {10000, "-123-10000"}, {99999, "-123-99999"}, {100000, "-123-0000100000"},
    };
    const std::string prefix = stampOf(1700000000);
    EXPECT_EQ(prefix, "20231115-061320-");  // market time (UTC+8), whatever the machine's zone
    size_t next = 0;
    for (int call = 1; call <= 100000; ++call) {
        const std::string id = generator.nextId();
        if (next < std::size(expected) && call == expected[next].first) {
            EXPECT_EQ(id, prefix.substr(0, prefix.size() - 1) + expected[next].second) << call;
            ++next;
        }
    }
    EXPECT_EQ(next, std::size(expected));

    setClock(1700000000, 124000);
    EXPECT_EQ(generator.nextId(), prefix + "124-001");
    // A suffix follows the counter and counts as one more call of the millisecond.
    EXPECT_EQ(generator.nextId("P"), prefix + "124-002P");
    EXPECT_EQ(generator.nextId("SR"), prefix + "124-003SR");
    setClock(1700000000, -1000);  // a clock with a negative millisecond: printf's signs
    kiv::IdGen odd(&fakeClock);
    EXPECT_EQ(odd.nextId("O"), prefix + "-01-001O");
}

TEST(IdGenTest, ClockSteppingBackKeepsTheLastMillisecondAndCounts) {
    setClock(1700000100, 5000);
    kiv::IdGen generator(&fakeClock);
    const std::string later = stampOf(1700000100);
    EXPECT_EQ(generator.nextId(), later + "005-001");

    setClock(1700000099, 900000);  // one tenth of a second back
    EXPECT_EQ(generator.nextId(), later + "005-002");
    setClock(1700000100, 4000);
    EXPECT_EQ(generator.nextId(), later + "005-003");

    setClock(1700000100, 6000);
    EXPECT_EQ(generator.nextId(), later + "006-001");
}

TEST(IdGenTest, TextOrderFollowsTimeAcrossMilliseconds) {
    kiv::IdGen generator(&fakeClock);
    setClock(1700000200, 999000);
    const std::string first = generator.nextId();
    setClock(1700000201, 0);
    const std::string second = generator.nextId();
    EXPECT_LT(first, second);
}

// Each of 16 threads draws ids; together they must all differ.
std::set<std::string> drawFromThreads(kiv::IdGen& generator, int perThread) {
    constexpr int kThreads = 16;
    std::vector<std::vector<std::string>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&generator, &drawn, t, perThread] {
            for (int i = 0; i < perThread; ++i) drawn[t].push_back(generator.nextId());
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::set<std::string> all;
    for (const auto& ids : drawn) all.insert(ids.begin(), ids.end());
    return all;
}

TEST(IdGenConcurrencyTest, IdsAreUniqueAcrossSixteenThreads) {
    EXPECT_EQ(drawFromThreads(*kiv::IdGen::getInstance(), 5000).size(), 16u * 5000u);

    // A clock that stands still: one millisecond, every counter value exactly once.
    setClock(1700000300, 0);
    kiv::IdGen frozen(&fakeClock);
    const std::set<std::string> all = drawFromThreads(frozen, 1000);
    ASSERT_EQ(all.size(), 16000u);
    EXPECT_TRUE(all.count(stampOf(1700000300) + "000-16000"));
}

}  // namespace

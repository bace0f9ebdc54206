// The replay client and driver with the reader on its thread and the consumer on another, as in
// a run: groups, day ends, refusals, reader failures, time-outs, stop and the queue's bound.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "engine/replay/replay_client.h"
#include "engine/replay/replay_sources.h"
#include "framework/codec/zel_stream.h"
#include "replay_test_util.h"
#include "store_test_util.h"

namespace {

using replay_test::MemorySource;
using Calls = std::vector<std::string>;

// Fixes the day to 20240102, the date most tests replay, so that times and day ends agree.
int64_t at(int hour, int minute, int second = 0) { return store_test::at(20240102, hour, minute, second); }

// The runner side: "Q<tag>" per quote, "E<time>" per group end, "D<date>" per day end. Touched
// only on the consumer's thread.
class RecordingRunner : public algo::BTReplayRunner {
  public:
    // The replay gets its intervals from the runner through getBackTestParam, so the bar type
    // given here decides what is replayed: 2 for one-minute bars, 4 for ticks.
    explicit RecordingRunner(int32_t barType = 2) {
        algo::BarInterval bi;
        bi.barType = barType;
        bi.interval = 1;
        param.gran = {bi};
        param.backTestId = "bt-1";
    }
    void onQuoteEvent(kiv::EventPtr& event) override {
        calls.push_back("Q" + event->getTag());
        lastQuote = event->getObject<algo::Quote>();
        // Serialising the quote turns a comparison of two replays into a comparison of strings
        // that covers all that writeTo puts out, not just the tag and time.
        kiv::ZelOutputStream<kiv::BufferWriterString> os;
        lastQuote.writeTo(os);
        quoteBytes.push_back(os.takeBuffer());
    }
    void onQuoteGroupEnd(int64_t timeMs) override { calls.push_back("E" + std::to_string(timeMs)); }
    void onDayEnd(int32_t date) override { calls.push_back("D" + std::to_string(date)); }
    const algo::BackTestParam& getBackTestParam() const override { return param; }
    std::string getBackTestId() const override { return param.backTestId; }

    algo::BackTestParam param;
    Calls calls;
    algo::Quote lastQuote;
    std::vector<std::string> quoteBytes;  // each quote's tagged-binary form
};

// popGroup `count` times on a thread of its own; the results in order.
std::vector<bool> popOnOtherThread(algo::BTReplay& replay, int count) {
    // The async launch policy forces a real second thread, and get waits for it to finish. That is
    // why a test may read the runner's records afterwards without a lock.
    return std::async(std::launch::async, [&replay, count] {
               std::vector<bool> results;
               for (int i = 0; i < count; ++i) results.push_back(replay.popGroup());
               return results;
           })
        .get();
}

// Ignores the symbols, intervals and date it is given and calls make afresh each time, so every
// day gets new, unread sources. The lambda keeps its own copy of make, but whatever make refers to
// must outlive the replay.
algo::ReplayLocalBarClient::SourceFactory fixed(std::function<algo::FileInterfaceList()> make) {
    return [make](const std::vector<std::string>&, const std::vector<algo::BarInterval>&, const std::string&) {
        return make();
    };
}

TEST(ReplayClient, DaysGroupsAndDayEnds) {
    RecordingRunner runner;
    algo::BTReplay replay(&runner, fixed([] {
                              return algo::FileInterfaceList{MemorySource::quotes("A", {at(9, 31), at(9, 32)}),
                                                             MemorySource::quotes("B", {at(9, 31), at(9, 32)}),
                                                             MemorySource::quotes("C", {at(9, 31)})};
                          }));
    ASSERT_EQ(replay.init(), 0);
    ASSERT_EQ(replay.set({"A", "B", "C"}, "20240102"), 0);
    // Three calls cover the day: the 9:31 group, the 9:32 group and the day end, which takes a
    // call of its own.
    EXPECT_EQ(popOnOtherThread(replay, 3), (std::vector<bool>{true, true, true}));
    const std::string e1 = "E" + std::to_string(at(9, 31)), e2 = "E" + std::to_string(at(9, 32));
    // Quotes of equal time form one group in the order of the sources. C has no second record, so
    // the 9:32 group holds A and B alone.
    EXPECT_EQ(runner.calls, (Calls{"QA", "QB", "QC", e1, "QA", "QB", e2, "D20240102"}));
    EXPECT_EQ(runner.lastQuote.symbol, "B");
    EXPECT_EQ(runner.lastQuote.timeExch, at(9, 32));
    // Three quotes at 9:31 and two at 9:32; group ends and the day end are not counted.
    EXPECT_EQ(replay.getQuoteCount(), 5);
}

// A bar source handing its quotes over decoded replays what its lines give: the same quotes,
// tags, groups and order as through a source that gives lines only.
class LinesOnly : public algo::FileInterface {
  public:
    // Passes on just the three reading calls and copies the symbol. Anything else FileInterface
    // offers keeps its base behaviour, so the inner source's decoded quotes stay out of reach and
    // the replay has to use the lines.
    explicit LinesOnly(algo::FileInterfacePtr inner) : inner_(std::move(inner)) { symbol = inner_->getSymbol(); }
    bool hasMore() override { return inner_->hasMore(); }
    bool getLine(std::string& line, int64_t& timeMs) override { return inner_->getLine(line, timeMs); }
    bool peekTime(int64_t& timeMs) override { return inner_->peekTime(timeMs); }

  private:
    algo::FileInterfacePtr inner_;
};

TEST(ReplayClient, QuotesHandedOverDecodedEqualTheirLines) {
    replay_test::FilledCache cache;
    const std::vector<std::string> symbols = {market_fixture::kStockA, market_fixture::kStockB,
                                              market_fixture::kLongSymbol};
    // Replays one whole day with its own runner and returns the calls and the serialised quotes,
    // so the two ways of reading can be compared without sharing any state but the cache.
    auto replayed = [&](bool linesOnly) {
        RecordingRunner runner;
        algo::BTReplay replay(&runner, fixed([&] {
                                  algo::FileInterfaceList sources;
                                  for (const std::string& symbol : symbols) {
                                      auto source = std::make_shared<algo::FileTsbSDK>(symbol, 60, 20240102, cache.table());
                                      source->init("");
                                      if (linesOnly) {
                                          sources.push_back(std::make_shared<LinesOnly>(source));
                                      } else {
                                          sources.push_back(source);
                                      }
                                  }
                                  return sources;
                              }));
        EXPECT_EQ(replay.init(), 0);
        EXPECT_EQ(replay.set(symbols, "20240102"), 0);
        std::async(std::launch::async, [&] {
            // popGroup records at least a group end or a day end before it answers true, so back()
            // has an element to look at. A false answer ends the loop too, so a failed day cannot
            // spin forever.
            while (replay.popGroup() && runner.calls.back()[0] != 'D') {
            }
        }).get();
        return std::make_pair(runner.calls, runner.quoteBytes);
    };
    const auto decoded = replayed(false);
    const auto lines = replayed(true);
    // Three symbols with 240 one-minute bars each make 720 quotes. Without this check, two replays
    // that both gave nothing would count as equal.
    EXPECT_EQ(decoded.second.size(), 3u * 240u);
    EXPECT_EQ(decoded.first, lines.first);
    EXPECT_EQ(decoded.second, lines.second);
}

// Two records of "A"; the reader is held inside the second until the gate opens.
class HeldSource : public algo::FileInterface {
  public:
    // The gate is a shared future, so the source keeps its own copy and waits for the same release
    // that the test triggers.
    HeldSource(std::vector<int64_t> times, std::shared_future<void> gate)
        : inner_(MemorySource::quotes("A", times)), gate_(std::move(gate)) {
        symbol = "A";
    }
    bool hasMore() override { return inner_->hasMore(); }
    bool getLine(std::string& line, int64_t& timeMs) override {
        // The counter is compared before it is raised: the first call sees 0 and passes, the
        // second sees 1 and waits until the gate opens.
        if (taken_++ == 1) gate_.wait();
        return inner_->getLine(line, timeMs);
    }
    // Not held by the gate: the reader can see that the next record is later, and so that the
    // group is complete, without taking that record.
    bool peekTime(int64_t& timeMs) override { return inner_->peekTime(timeMs); }

  private:
    std::shared_ptr<MemorySource> inner_;
    std::shared_future<void> gate_;
    int taken_ = 0;
};

// A complete group reaches the consumer while the reader is still held in the next record.
TEST(ReplayClient, AGroupPassesWhileTheReaderIsHeld) {
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    RecordingRunner runner;
    algo::BTReplay replay(&runner, fixed([&] {
                              return algo::FileInterfaceList{std::make_shared<HeldSource>(
                                  std::vector<int64_t>{at(9, 31), at(9, 32)}, gate)};
                          }));
    ASSERT_EQ(replay.init(), 0);
    replay.getClient()->setTimeoutMs(-1);
    ASSERT_EQ(replay.set({"A"}, "20240102"), 0);
    // Runs on its own thread because the test thread has to stay free to open the gate, even when
    // the group does not arrive.
    auto first = std::async(std::launch::async, [&] { return replay.popGroup(); });
    // The limit turns a replay that holds back the group into a failed check instead of an endless
    // wait.
    const std::future_status status = first.wait_for(std::chrono::seconds(60));
    // The runner's calls are read only if popGroup has returned; otherwise the other thread could
    // still be writing them.
    const Calls beforeRelease = status == std::future_status::ready ? runner.calls : Calls{};
    // Opened before the assertions: a failing ASSERT would leave the test with the reader still
    // held, and the destructor of the async future would wait for a popGroup that might not
    // return.
    release.set_value();
    ASSERT_EQ(status, std::future_status::ready);
    EXPECT_TRUE(first.get());
    EXPECT_EQ(beforeRelease, (Calls{"QA", "E" + std::to_string(at(9, 31))}));
    // After the release two calls are left, the 9:32 group and the day end.
    EXPECT_EQ(popOnOtherThread(replay, 2), (std::vector<bool>{true, true}));
    EXPECT_EQ(runner.calls.back(), "D20240102");
}

TEST(ReplayClient, ADayWithoutQuotesIsOneCall) {
    RecordingRunner runner;
    algo::BTReplay replay(&runner, fixed([] { return algo::FileInterfaceList{}; }));
    ASSERT_EQ(replay.init(), 0);
    ASSERT_EQ(replay.set({"A"}, "20240102"), 0);
    // The first call answers true with the day end alone; there is no group end when no quote came
    // before it.
    EXPECT_EQ(popOnOtherThread(replay, 1), std::vector<bool>{true});
    EXPECT_EQ(runner.calls, Calls{"D20240102"});
}

TEST(ReplayClient, TicksCarryNoTagAndCountsAddUpOverDays) {
    RecordingRunner runner(4);
    std::atomic<int> day{0};
    algo::BTReplay replay(&runner, fixed([&day] {
                              std::vector<int64_t> times;
                              // The first day gives 100 ticks and later ones 50, so the total
                              // tells a count that adds up (150) from one that restarts with each
                              // day (50).
                              const int count = day++ == 0 ? 100 : 50;
                              for (int i = 0; i < count; ++i) times.push_back(at(10, 0, i));
                              return algo::FileInterfaceList{MemorySource::quotes("A", times, true)};
                          }));
    ASSERT_EQ(replay.init(), 0);
    for (const char* date : {"20240102", "20240103"}) {
        // The next day is set only after the previous day's end has been taken, and the same
        // replay object serves both.
        ASSERT_EQ(replay.set({"A"}, date), 0);
        auto results = std::async(std::launch::async, [&] {
                           while (replay.popGroup() && runner.calls.back()[0] != 'D') {
                           }
                           return runner.calls.back();
                       }).get();
        EXPECT_EQ(results, std::string("D") + date);
    }
    // The count carries over from one set to the next: 100 + 50.
    EXPECT_EQ(replay.getQuoteCount(), 150);
    EXPECT_EQ(runner.calls.front(), "Q");  // a tick's event has no tag
    EXPECT_EQ(runner.lastQuote.symbol, "A");
}

TEST(ReplayClient, RefusedSetsPostNothing) {
    RecordingRunner runner;
    algo::BTReplay replay(&runner, fixed([] { return algo::FileInterfaceList{}; }));
    ASSERT_EQ(replay.init(), 0);
    store_test::LogWatch log;
    // The date has seven digits and gives 502; the empty symbol list below gives 503. Each refusal
    // is also logged by its name.
    EXPECT_EQ(replay.set({"A"}, "2024010"), 502);
    EXPECT_EQ(replay.set({}, "20240102"), 503);
    EXPECT_EQ(log.logicCount("replay set error:ENO_REPLAY_TIME_INVALID"), 1);
    EXPECT_EQ(log.logicCount("replay set error:ENO_REPLAY_NO_SYMBOL"), 1);
    // Nothing was posted, so popGroup has to run into its time-out. A limit of 20 ms keeps that
    // short, and the answer is false without any call to the runner.
    replay.getClient()->setTimeoutMs(20);
    EXPECT_EQ(popOnOtherThread(replay, 1), std::vector<bool>{false});
    EXPECT_TRUE(runner.calls.empty());
    EXPECT_EQ(log.logicCount("popGroup timeout"), 1);
    EXPECT_EQ(kiv_test::countOf(log.error(), "popGroup timeout"), 1);

    // Built on a null pointer, the client refuses both init and set with 506, even though the date
    // and symbols given are valid.
    algo::ReplayLocalBarClient orphan(nullptr);
    EXPECT_EQ(orphan.init("", ""), 506);
    EXPECT_EQ(orphan.set("20240102", {"A"}, {}), 506);
}

TEST(ReplayClient, UnknownItemsAreSkippedAndAFailingReaderEndsTheDay) {
    RecordingRunner runner;
    algo::BTReplay replay(&runner, fixed([] {
                              auto a = MemorySource::quotes("A", {at(9, 31), at(9, 32), at(9, 33)});
                              // The index counts from 0: the 9:31 record is delivered and the
                              // attempt to read the 9:32 one throws.
                              a->throwAt(1);
                              return algo::FileInterfaceList{a};
                          }));
    ASSERT_EQ(replay.init(), 0);
    store_test::LogWatch log;
    algo::ReplayData odd;
    odd.type = 7;
    // Queued before the day is set, so the consumer meets this item first. It is logged and passed
    // over inside the first popGroup, which goes on to deliver the 9:31 group.
    replay.getClient()->addData(odd);
    ASSERT_EQ(replay.set({"A"}, "20240102"), 0);
    EXPECT_EQ(popOnOtherThread(replay, 2), (std::vector<bool>{true, false}));
    // No day end follows the failure, so a consumer that waits for one must also stop when
    // popGroup answers false.
    EXPECT_EQ(runner.calls, (Calls{"QA", "E" + std::to_string(at(9, 31))}));
    EXPECT_EQ(kiv_test::countOf(log.error(), "ReplayClient::unexcepted replaydata:7"), 1);
    EXPECT_EQ(kiv_test::countOf(log.error(), "source broke"), 1);
    EXPECT_EQ(kiv_test::countOf(log.error(), "ReplayClient::unexcepted exception:3"), 1);
}

// A store that cannot be read ends the day with an error item, never a day end: the consumer's
// popGroup answers false and the replay names the day, the symbol and the table.
TEST(ReplayClient, AnUnreadableStoreEndsTheDayWithItsFailure) {
    RecordingRunner runner;
    algo::BTReplay replay(&runner, fixed([] {
                              auto a = MemorySource::quotes("A", {at(9, 31), at(9, 32), at(9, 33)});
                              auto b = MemorySource::quotes("B", {at(9, 31), at(9, 32), at(9, 33)});
                              // B yields its records 0 and 1 and fails at index 2, the 9:33 one,
                              // while A could still be read.
                              b->unreadableFrom(2, "table=BAR_MIN_1_CS|IO error");
                              return algo::FileInterfaceList{a, b};
                          }));
    ASSERT_EQ(replay.init(), 0);
    ASSERT_EQ(replay.set({"A", "B"}, "20240102"), 0);
    EXPECT_EQ(popOnOtherThread(replay, 2), (std::vector<bool>{true, false}));
    // The 9:32 quotes have already reached the runner when the failure comes, but their group end
    // is missing. A false answer therefore does not mean that nothing was delivered.
    EXPECT_EQ(runner.calls, (Calls{"QA", "QB", "E" + std::to_string(at(9, 31)), "QA", "QB"}));
    // The replay puts the date and the symbol in front of the text that the source gave.
    EXPECT_EQ(replay.readFailure(), "date=20240102|symbol=B|table=BAR_MIN_1_CS|IO error");
}

// The times are one millisecond apart and all different, so every quote of a single source forms a
// group of its own.
std::vector<int64_t> manyTimes(int count) {
    std::vector<int64_t> times;
    for (int i = 0; i < count; ++i) times.push_back(at(9, 30) + i);
    return times;
}

TEST(ReplayClient, StopEndsALongDayAtOnce) {
    RecordingRunner runner;
    // The factory lambda refers to this vector, so it is declared before the replay and is
    // destroyed after it.
    const auto times = manyTimes(200000);
    algo::BTReplay replay(&runner, fixed([&times] { return algo::FileInterfaceList{MemorySource::quotes("A", times)}; }));
    ASSERT_EQ(replay.init(), 0);
    // With room for 64 items against 200,000 quotes, the reader cannot finish the day ahead of the
    // consumer and is still busy when stop is called.
    replay.getClient()->setCapacity(64);
    ASSERT_EQ(replay.set({"A"}, "20240102"), 0);
    EXPECT_EQ(popOnOtherThread(replay, 1), std::vector<bool>{true});
    replay.stop();  // the reader waits for room: stop wakes it and joins it
    // The peak is the highest fill since the start, so this shows that stop did not let the reader
    // push past the bound either.
    EXPECT_LE(replay.getClient()->queuedPeak(), 64u);
}

TEST(ReplayClient, ASlowConsumerNeverFacesMoreThanTheBound) {
    RecordingRunner runner;
    const auto times = manyTimes(150000);  // 300,000 items with their group ends
    algo::BTReplay replay(&runner, fixed([&times] { return algo::FileInterfaceList{MemorySource::quotes("A", times)}; }));
    ASSERT_EQ(replay.init(), 0);
    constexpr size_t kBound = 4096;
    // Set before the day starts, so that the reader works under this bound from its first item.
    replay.getClient()->setCapacity(kBound);
    ASSERT_EQ(replay.set({"A"}, "20240102"), 0);
    while (replay.getClient()->queuedPeak() < kBound) std::this_thread::yield();  // the reader is ahead
    auto consumer = std::async(std::launch::async, [&] {
        int groups = 0;
        while (replay.popGroup() && runner.calls.back()[0] != 'D') ++groups;
        return groups;
    });
    EXPECT_EQ(consumer.get(), 150000);
    EXPECT_EQ(replay.getQuoteCount(), 150000);
    // Equality says two things: the queue did fill up, so the reader had to wait, and it never
    // held more than the bound.
    EXPECT_EQ(replay.getClient()->queuedPeak(), kBound);
}

TEST(ReplayClientConcurrency, TwentyDaysWithStopFromAThirdThread) {
    RecordingRunner runner;
    algo::BTReplay replay(&runner, fixed([] {
                              // The first 200 times are common to both sources and the last 100
                              // belong to A alone, which makes 300 groups a day.
                              return algo::FileInterfaceList{MemorySource::quotes("A", manyTimes(300)),
                                                             MemorySource::quotes("B", manyTimes(200))};
                          }));
    ASSERT_EQ(replay.init(), 0);
    // A day's items far exceed 50, so the reader often waits for room and stop can catch either
    // side in a wait.
    replay.getClient()->setCapacity(50);
    std::promise<void> fifthDay;
    // One thread sets each day and consumes it, so the runner's calls need no lock; stop is the
    // one call made from elsewhere.
    auto consumer = std::async(std::launch::async, [&] {
        int days = 0;
        for (int d = 0; d < 20; ++d) {
            // The dates run from 20240101 to 20240120, all real days, so an invalid date cannot be
            // the reason for a refusal. A set refused after stop ends the loop.
            if (replay.set({"A", "B"}, std::to_string(20240101 + d)) != 0) break;
            bool ended = false;
            while (replay.popGroup()) {
                if (runner.calls.back()[0] == 'D') {
                    ended = true;
                    break;
                }
            }
            // popGroup answered false before the day end, so the replay was stopped within this
            // day and the day is not counted.
            if (!ended) break;
            // The count passes 5 once, so the promise is fulfilled once; a second set_value would
            // throw.
            if (++days == 5) fifthDay.set_value();
        }
        return days;
    });
    std::thread stopper([&] {
        // Waiting for the fifth day guarantees some finished work before the stop, which may then
        // fall anywhere in the days that follow.
        fifthDay.get_future().wait();
        replay.stop();
    });
    stopper.join();
    const int days = consumer.get();
    // The exact number depends on timing. Five days were finished before stop was called, and the
    // consumer may have got through all 20 before it took effect.
    EXPECT_GE(days, 5);
    EXPECT_LE(days, 20);
}

}  // namespace

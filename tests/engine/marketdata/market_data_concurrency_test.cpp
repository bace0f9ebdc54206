// The market-data manager under threads: one feeder, readers and day-end clearing at once
// (run under ThreadSanitizer by scripts/test --tsan).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "market_data_doubles.h"
#include "support/engine/engine_fixture.h"

namespace {

// Drives the manager from real threads and checks what survives. In the first test a feeder sets
// 3000 quotes while readers and a clearing loop spin until it raises the stop flag; one more quote
// is then set and read back with no other thread running. In the second, events go to a recorder
// on a delivery thread, and the publisher compares the full received sequence with the one it
// sent. Reference data and subscriptions are in place before the first quote.
TEST(MarketDataConcurrency, FeederReadersAndClearing) {
    market_data_doubles::registerDoubles();
    algo::RefDataManager::getInstance()->setRefData(basedata_fixture::makeDataBase().refDatas);
    const std::string res = market_data_doubles::uniqueResName("res-md-threads");
    kiv::EventSubscription* server = market_data_doubles::freshServer(res);
    kiv::RZ_AutoPtr<market_data_doubles::EventSink> sink(new market_data_doubles::EventSink);
    server->subscribe(kiv::IEventListenerPtr(sink.get()), algo::EN_QUOTE, "", 0, "");
    algo::MarketDataManager manager(res);
    algo::MarketDataConf conf;
    conf.adaptors = {algo::MarketAdaptorConf{"CS", "", "LiveStyleAdaptor", false, {}},
                     algo::MarketAdaptorConf{"CF", "", "BackTestAdaptor", false, {}}};
    ASSERT_TRUE(manager.init(conf));
    const std::vector<std::string> symbols{"600000.CS", "600001.CS", "RB2103.CF", "RB2203.CF"};
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        for (int i = 1; i <= 3000; ++i) {
            // Times rise with i, so 600000.CS gets 4, 8 and so on up to 3000; the final 5000
            // cannot come from here.
            manager.setQuote(market_data_doubles::quote(symbols[i % symbols.size()], i));
            // The sink holds on to its events, so it is emptied every 100 quotes to let them go.
            if (i % 100 == 0) sink->take();
        }
        stop = true;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&, r] {
            algo::Quote out;
            while (!stop.load()) {
                const std::string& symbol = symbols[r % symbols.size()];
                // Results are ignored here, since clearing may empty the store between any two
                // calls.
                manager.getQuoteLast(symbol, out, true);
                manager.getCurrentDailyBar(symbol, out, 20210104);
                manager.getQuote(symbol, out);
            }
        });
    }
    std::thread clearing([&] {
        while (!stop.load()) manager.clearQuotes();
    });
    // The feeder goes first because it sets the flag that ends the other loops.
    feeder.join();
    for (auto& reader : readers) reader.join();
    clearing.join();
    manager.setQuote(market_data_doubles::quote("600000.CS", 5000));
    algo::Quote out;
    EXPECT_TRUE(manager.getQuote("600000.CS", out));
    EXPECT_EQ(out.timeExch, 5000);
}

// Records the quote events a delivery thread hands it, so the publisher can wait for them.
class ChannelRecorder : public kiv::IEventListener {
  public:
    ChannelRecorder() : kiv::IEventListener("ChannelRecorder", false) {}
    void onEvent(const kiv::EventPtr& event) override {
        // Tag and time are copied to text at delivery, so a later refill of the event cannot alter
        // the record.
        const std::string seen = event->getTag() + "@" + std::to_string(event->getObject<algo::Quote>().timeExch);
        std::lock_guard<std::mutex> guard(mutex);
        received.push_back(seen);
        arrived.notify_all();
    }
    std::vector<std::string> waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers early arrivals and spurious wakeups; after 60 seconds the partial
        // list is returned, so the comparison fails instead of hanging.
        arrived.wait_for(lock, std::chrono::seconds(60), [&] { return received.size() >= count; });
        return received;
    }

  private:
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> received;
};

// Quote events queued for a delivery thread are not filled again while it still holds them.
TEST(MarketDataConcurrency, QueuedQuoteEventsStayIntact) {
    market_data_doubles::registerDoubles();
    algo::RefDataManager::getInstance()->setRefData(basedata_fixture::makeDataBase().refDatas);
    const std::string res = market_data_doubles::uniqueResName("res-md-channel");
    kiv::EventSubscription* server = kiv::EventManager::getInstance()->getSessionServer(res);
    kiv::RZ_AutoPtr<ChannelRecorder> recorder(new ChannelRecorder);
    // Delivery on a thread of its own lets the publisher run ahead, so several events can be
    // queued at once.
    server->subscribeOnThread("et_quote_recorder", kiv::IEventListenerPtr(recorder.get()), algo::EN_QUOTE, "", "");
    algo::MarketDataManager manager(res);
    algo::MarketDataConf conf;
    conf.adaptors = {algo::MarketAdaptorConf{"CS", "", "LiveStyleAdaptor", false, {}}};
    ASSERT_TRUE(manager.init(conf));
    const std::string symbols[] = {"600000.CS", "600001.CS"};
    constexpr int kQuotes = 2000;
    std::vector<std::string> expected;
    for (int i = 1; i <= kQuotes; ++i) {
        const std::string& symbol = symbols[i % 2];
        ASSERT_TRUE(manager.setQuote(market_data_doubles::quote(symbol, i)));
        expected.push_back(symbol + "@" + std::to_string(i));
    }
    // Comparing whole vectors catches loss, repeats and reordering: the list starts 600001.CS@1,
    // 600000.CS@2, and a refilled event would show a later number too early.
    EXPECT_EQ(recorder->waitFor(kQuotes), expected);
    server->unsubscribe(kiv::IEventListenerPtr(recorder.get()), algo::EN_QUOTE, "", 0, "");
}

}  // namespace

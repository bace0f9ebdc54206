// The live-quote adaptor under threads: quotes as channel events, order entry through the
// router's lock, cash and day-end events, and quotes handed on by a market-data thread, all at
// once. Run under ThreadSanitizer; every request must be answered and nothing may deadlock.

#include <latch>
#include <thread>

#include "engine/marketdata/market_data_adaptor.h"
#include "engine/order/down_stream_manager.h"
#include "framework/event/event_req_rsp.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"
#include "sim_test_util.h"

namespace matching_test {
namespace {

using namespace algo;

class FeedAdaptor : public IMarketDataAdaptor {
  public:
    bool init(const std::string& market, const std::string&, bool) override {
        name = market;
        return true;
    }
    bool stop() override { return true; }
    int32_t doSubscribe(const std::string&) override { return 0; }
    int32_t doUnsubscribe(const std::string&) override { return 0; }
};

class QuietListener : public IMarketDataListener {
  public:
    void onQuote(const std::string&, const Quote&) override {}
    void onQuoteEvent(const std::string&, const kiv::EventPtr&) override {}
    void onQuoteEx(const std::string&, const Quote&) override {}
    void onQuoteExEvent(const std::string&, const kiv::EventPtr&) override {}
    void onState(const std::string&, bool) override {}
};

using SimAdaptorConcurrency = SimAdaptorTest;

kiv::EventPtr quoteEvent(double ask, double volume) {
    kiv::EventPtr event = kiv::createEvent(EN_QUOTE, "600000.CS", "");
    event->setObject(tick("600000.CS", ask - 0.01, ask, ask, 11, 9, volume));
    return event;
}

kiv::EventPtr accountEvent(int32_t id) {
    kiv::EventPtr event = kiv::createEvent(id, "", "");
    if (id == EN_ACCOUNT_ADD_CASH) {
        AccountCash cash;
        cash.accountId = kAccount;
        cash.cash = 10;
        event->setObject(cash);
    } else if (id == EN_ACCOUNT_RESET_DATA) {
        AccountReset reset;
        reset.accountId = kAccount;
        event->setObject(reset);
    }
    return event;
}

TEST_F(SimAdaptorConcurrency, QuotesOrdersCashAndDayEndOnTheirOwnThreads) {
    constexpr int kRounds = 200;
    setMode(2);
    // Only the checker listens: it is the one listener that takes reports from any thread.
    std::shared_ptr<SimDownStreamAdaptor> adaptor(dynamic_cast<SimDownStreamAdaptor*>(
        kiv::ObjectFactoryMgr<IDownStreamAdaptor>::getInstance()->createObject("SimDownStreamAdaptor")));
    ASSERT_TRUE(adaptor);
    adaptor->resName = kRes;
    adaptor->registerListener(&checker);
    auto* router = ResManager::getInstance()->getDownStreamManager(kRes);
    ASSERT_TRUE(router->attachAdaptor("SIMCONC", adaptor));
    installSimDownStreamQuoteSink();
    FeedAdaptor feed;
    feed.init("SIMCONC", "", false);
    feed.setResName(kRes);
    QuietListener quiet;
    feed.registerListener(&quiet);

    std::latch start(4);
    std::thread quotes([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kRounds; ++i) adaptor->onEvent(quoteEvent(10 + (i % 3) * 0.01, 300 + i % 5 * 100));
    });
    std::thread orders([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kRounds; ++i) {
            const std::string id = "c" + std::to_string(i);
            const int32_t tif = i % 3 == 0 ? TIF_IMMEDIATE_OR_CANCEL : TIF_DAY;
            std::lock_guard<kiv::RZ_ThreadRecMutex> guard(router->mutex());
            auto o = order(id, i % 2 == 0 ? OS_BUY : OS_SELL, OT_LIMIT, tif, 200 + (i % 4) * 100, 10 - (i % 2) * 0.02);
            checker.expect(order_test::ContractChecker::kNew, o);
            adaptor->newOrder(o);
            checker.expect(order_test::ContractChecker::kAmend, o);
            adaptor->amendOrder(o, 10.01, 0);
            checker.expect(order_test::ContractChecker::kCancel, o);
            adaptor->cancelOrder(o);
        }
    });
    std::thread events([&] {
        start.arrive_and_wait();
        const int32_t ids[] = {EN_ACCOUNT_ADD_CASH, EN_ACCOUNT_RESET_DATA, EN_STRATEGY_DAILY_SETTLEMENT_REQ};
        for (int i = 0; i < kRounds; ++i) adaptor->onEvent(accountEvent(ids[i % 3]));
    });
    std::thread marketData([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kRounds; ++i) {
            feed.clearQuotes();  // every quote the symbol's first: each one is handed on
            Quote q = tick("600000.CS", 9.99, 10, 10, 11, 9, 500);
            q.timeExch = engine_fixture::at(D1, 10) + i;
            feed.notifyQuote(q);
        }
    });
    quotes.join();
    orders.join();
    events.join();
    marketData.join();
    setDownStreamQuoteSink(nullptr);
    expectContractKept();
    // The router keeps the adaptor past this test: it must not report to the fixture's checker.
    adaptor->doDailySettlement();
    adaptor->listeners.clear();
    EXPECT_TRUE(checker.unanswered().empty());
}

// The hand-off itself: run mode 2, a symbol's first quote reaches the adaptor the router holds
// for the market; a market without one is skipped.
TEST_F(SimAdaptorConcurrency, RunModeTwoSinkPrimesTheAttachedAdaptor) {
    setMode(2);
    auto attached = attachSimDownStreamAdaptor(kRes, "SIMSINK");
    auto* adaptor = dynamic_cast<SimDownStreamAdaptor*>(attached.get());
    ASSERT_NE(adaptor, nullptr);
    installSimDownStreamQuoteSink();
    QuietListener quiet;
    FeedAdaptor feed;
    feed.init("SIMSINK", "", false);
    feed.setResName(kRes);
    feed.registerListener(&quiet);
    FeedAdaptor other;
    other.init("NOSUCH", "", false);
    other.setResName(kRes);
    other.registerListener(&quiet);
    Quote q = tick("600000.CS", 9.99, 10, 10, 11, 9, 500);
    q.timeExch = engine_fixture::at(D1, 10);
    EXPECT_NO_THROW(other.notifyQuote(q));
    feed.notifyQuote(q);
    setDownStreamQuoteSink(nullptr);
    ASSERT_EQ(adaptor->symbol2Quote.count("600000.CS"), 1u);
    EXPECT_DOUBLE_EQ(adaptor->symbol2RemainQty.at("600000.CS"), 500);
    adaptor->doDailySettlement();
}

}  // namespace
}  // namespace matching_test

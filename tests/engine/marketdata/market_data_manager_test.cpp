// The market-data manager: adaptors by configured market, per-symbol routing, quote events and
// quote requests on the resource's session server.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/strategy_option.h"
#include "market_data_doubles.h"
#include "support/engine/engine_fixture.h"

namespace {

using market_data_doubles::EventSink;
using market_data_doubles::LiveStyleAdaptor;
using market_data_doubles::quote;

// Checks how the manager builds adaptors from configuration, routes symbols to them through
// reference data, answers quote requests and publishes quote events. The fixture loads reference
// data and subscribes one sink to three event ids on a server of its own, so a test can set a
// quote or send a request and read the outcome at once. The later tests use a listener that alters
// the events it receives, to show that reuse of events never leaks into a following quote.
algo::MarketAdaptorConf entry(const std::string& market, const std::string& adaptor,
                              std::vector<std::string> extra = {}) {
    return algo::MarketAdaptorConf{market, "", adaptor, false, std::move(extra)};
}

algo::MarketDataConf conf(std::vector<algo::MarketAdaptorConf> entries) {
    algo::MarketDataConf c;
    c.adaptors = std::move(entries);
    return c;
}

class MarketDataManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        market_data_doubles::registerDoubles();
        algo::DataBase db = basedata_fixture::makeDataBase();
        // Adds instruments of three further markets. IDX and PLA are served as extra markets in
        // some tests, while XX has a record but no adaptor in these configurations.
        db.refDatas.push_back(basedata_fixture::instrument("000300.IDX", "IDX", "SSE", 20050408, 0));
        db.refDatas.push_back(basedata_fixture::instrument("AU.PLA", "PLA", "SGE", 20050408, 0));
        db.refDatas.push_back(basedata_fixture::instrument("X.XX", "XX", "XE", 20050408, 0));
        algo::RefDataManager::getInstance()->setRefData(db.refDatas);
        server = market_data_doubles::freshServer(resName);
        // One sink takes all three ids, so events of different kinds land in a single list in
        // order of delivery.
        server->subscribe(kiv::IEventListenerPtr(sink.get()), algo::EN_QUOTE, "", 0, "");
        server->subscribe(kiv::IEventListenerPtr(sink.get()), algo::EN_QUOTE_EX, "", 0, "");
        server->subscribe(kiv::IEventListenerPtr(sink.get()), algo::EN_QUOTE_RSP, "", 0, "");
    }
    // The flag is static, so it is reset here even when a failed assertion leaves a test early.
    void TearDown() override { LiveStyleAdaptor::failInit = false; }

    // A new fixture object is built for each test, so every test gets its own server name.
    const std::string resName = market_data_doubles::uniqueResName("res-md");
    kiv::EventSubscription* server = nullptr;
    kiv::RZ_AutoPtr<EventSink> sink{new EventSink};
};

TEST_F(MarketDataManagerTest, BackTestConfigurationServesIndexAndMetalOnTheStockAdaptor) {
    Tavrin::StrategyOption option;
    algo::MarketDataManager manager(resName);
    ASSERT_TRUE(manager.init(Tavrin::defaultBackTestAdaptorConf(option)));
    EXPECT_EQ(manager.getRunningMarkets(), (std::vector<std::string>{"CS", "IDX", "PLA", "CF"}));
    const auto stock = manager.getMarketAdaptor("600000.CS");
    ASSERT_NE(stock, nullptr);
    // Comparing pointers shows that the extra markets share the stock adaptor instance and do not
    // get one of the same class.
    EXPECT_EQ(manager.getMarketAdaptor("000300.IDX"), stock);
    EXPECT_EQ(manager.getMarketAdaptor("AU.PLA"), stock);
    const auto futures = manager.getMarketAdaptor("RB2103.CF");
    ASSERT_NE(futures, nullptr);
    EXPECT_NE(futures, stock);
    EXPECT_EQ(stock->getResName(), resName);

    EXPECT_TRUE(manager.setQuote(quote("000300.IDX", 100)));
    EXPECT_TRUE(manager.setQuote(quote("600000.CS", 100)));
    algo::Quote out;
    EXPECT_TRUE(manager.getQuoteLast("000300.IDX", out, true));
    EXPECT_TRUE(manager.getQuote("600000.CS", out));
    EXPECT_EQ(manager.getCurrentDailyBar("600000.CS", out, 20210104), 0);
    // The stored quote carries trade date 20210104, so asking for that day gives 0 and asking for
    // the next gives 206.
    EXPECT_EQ(manager.getCurrentDailyBar("600000.CS", out, 20210105), 206);
    EXPECT_TRUE(sink->take().empty());  // the back-test adaptor never notifies
    manager.clearQuotes();
    EXPECT_FALSE(manager.getQuoteLast("000300.IDX", out, false));
    EXPECT_FALSE(manager.getQuoteLast("600000.CS", out, false));
    EXPECT_TRUE(manager.setQuote(quote("600000.CS", 101)));
    EXPECT_TRUE(manager.getQuote("600000.CS", out));
    // The new stock quote must not bring back the index quote that clearing removed from the same
    // adaptor.
    EXPECT_FALSE(manager.getQuote("000300.IDX", out));
}

TEST_F(MarketDataManagerTest, ConfigurationFaults) {
    struct Case {
        const char* what;
        algo::MarketDataConf conf;
        // The markets that stay available although init returned false: a fault in one entry does
        // not undo the entries accepted before it.
        std::vector<std::string> served;
    };
    const Case cases[] = {
        {"empty list", conf({}), {}},
        {"market repeated", conf({entry("CS", "BackTestAdaptor"), entry("CS", "BackTestAdaptor")}), {"CS"}},
        {"extra market repeated later",
         conf({entry("CS", "BackTestAdaptor", {"CF"}), entry("CF", "BackTestAdaptor")}),
         {"CS", "CF"}},
        {"unknown class", conf({entry("CS", "BackTestAdaptor"), entry("CF", "NoSuchAdaptor")}), {"CS"}},
    };
    for (const Case& c : cases) {
        // A new manager per case, because a second init on the same one is refused.
        algo::MarketDataManager manager(resName);
        EXPECT_FALSE(manager.init(c.conf)) << c.what;
        EXPECT_EQ(manager.getRunningMarkets(), c.served) << c.what;
    }
    LiveStyleAdaptor::failInit = true;
    algo::MarketDataManager failing(resName);
    EXPECT_FALSE(failing.init(conf({entry("CS", "LiveStyleAdaptor")})));
    // An adaptor whose init failed is not kept, so its market has no route.
    EXPECT_EQ(failing.getMarketAdaptor("600000.CS"), nullptr);
    LiveStyleAdaptor::failInit = false;

    algo::MarketDataManager twice(resName);
    ASSERT_TRUE(twice.init(conf({entry("CS", "BackTestAdaptor")})));
    EXPECT_FALSE(twice.init(conf({entry("CS", "BackTestAdaptor")})));
    // The refused second init leaves the adaptor of the first in place.
    EXPECT_NE(twice.getMarketAdaptor("600000.CS"), nullptr);
}

TEST_F(MarketDataManagerTest, MissesBySymbol) {
    algo::MarketDataManager manager(resName);
    ASSERT_TRUE(manager.init(conf({entry("CS", "BackTestAdaptor")})));
    algo::Quote out;
    for (const char* symbol : {"NOREF.CS", "X.XX"}) {  // no reference data; a market without adaptor
        EXPECT_EQ(manager.getMarketAdaptor(symbol), nullptr) << symbol;
        // 221 comes back when the symbol has no adaptor. The check after the loop gets 206
        // instead: there the adaptor exists but holds no quote.
        EXPECT_EQ(manager.getCurrentDailyBar(symbol, out, 20210104), 221) << symbol;
        EXPECT_FALSE(manager.getQuote(symbol, out)) << symbol;
        EXPECT_FALSE(manager.getQuoteLast(symbol, out, true)) << symbol;
        EXPECT_FALSE(manager.setQuote(quote(symbol, 1))) << symbol;
    }
    EXPECT_EQ(manager.getCurrentDailyBar("600000.CS", out, 20210104), 206);
}

// A symbol's adaptor is remembered between quotes; every reference-data reload is followed:
// another market, no market with an adaptor, no record, and back.
TEST_F(MarketDataManagerTest, SymbolRoutingFollowsReferenceDataReloads) {
    algo::MarketDataManager manager(resName);
    ASSERT_TRUE(manager.init(conf({entry("CS", "BackTestAdaptor"), entry("CF", "BackTestAdaptor")})));
    const auto stocks = manager.getMarketAdaptor("600000.CS");
    const auto futures = manager.getMarketAdaptor("RB2103.CF");
    ASSERT_NE(stocks, nullptr);
    ASSERT_NE(futures, nullptr);
    const algo::DataBase db = basedata_fixture::makeDataBase();
    // The suffix names no configured market, so the route can come only from the market in the
    // reference record.
    const std::string symbol = "MOVING.X";
    struct Step {
        const char* market;  // nullptr: no record of the symbol
        std::shared_ptr<algo::IMarketDataAdaptor> expected;
    };
    // The walk starts and ends on CS, so an adaptor remembered from any earlier step, a remembered
    // miss included, would show up as a wrong pointer in the next.
    const Step steps[] = {{"CS", stocks}, {"CF", futures}, {"XX", nullptr}, {nullptr, nullptr}, {"CS", stocks}};
    for (const Step& step : steps) {
        std::vector<algo::RefData> refs = db.refDatas;
        if (step.market != nullptr) refs.push_back(basedata_fixture::instrument(symbol, step.market, "SSE", 20000101, 0));
        // The reload replaces the records while the manager keeps running; it gets no other signal
        // to forget the old route.
        algo::RefDataManager::getInstance()->setRefData(refs);
        const std::string label = step.market != nullptr ? step.market : "none";
        for (int quoteNo = 0; quoteNo < 2; ++quoteNo) {  // the second one from the cache
            EXPECT_EQ(manager.getMarketAdaptor(symbol), step.expected) << label;
            EXPECT_EQ(manager.setQuote(quote(symbol, 100 + quoteNo)), step.expected != nullptr) << label;
        }
        algo::Quote out;
        if (step.expected != nullptr) {
            // Asks the adaptor directly, not through the manager, to prove that the quote reached
            // the expected one.
            EXPECT_TRUE(step.expected->getQuote(symbol, out)) << label;
        }
        EXPECT_EQ(manager.getMarketAdaptor("600000.CS"), stocks) << label;
        // Without this the last CS step could find the quote stored by the first one and pass on
        // it.
        manager.clearQuotes();
    }
}

kiv::EventPtr quoteRequest(const std::string& symbol) {
    // The symbol travels in the payload, not in the tag. The user id u1 is there so that the test
    // can find it again on the answer.
    kiv::EventPtr request = kiv::createReqEvent(algo::EN_QUOTE_REQ, "", "u1", "");
    algo::QuoteId id;
    id.symbol = symbol;
    request->setObject(id);
    return request;
}

TEST_F(MarketDataManagerTest, QuoteRequestsAreAnsweredAndMissingQuotesSubscribed) {
    algo::MarketDataManager manager(resName);
    ASSERT_TRUE(manager.init(conf({entry("CS", "LiveStyleAdaptor")})));
    // A borrowed pointer: the manager owns the adaptor, so it is valid while the manager lives.
    auto* adaptor = dynamic_cast<LiveStyleAdaptor*>(manager.getMarketAdaptor("600000.CS").get());
    ASSERT_NE(adaptor, nullptr);
    // Both rounds find no quote and are answered with 201, but the second must not subscribe the
    // symbol again, as the single recorded call shows.
    for (int round = 0; round < 2; ++round) {
        server->sendEvent(quoteRequest("600000.CS"));
        const auto answers = sink->take();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0]->getEName(), algo::EN_QUOTE_RSP);
        EXPECT_EQ(answers[0]->getObject<kiv::EVRsp>().ret, 201);
        EXPECT_EQ(answers[0]->getUserId(), "u1");
    }
    EXPECT_EQ(adaptor->subscribed(), (std::vector<std::string>{"600000.CS"}));
    manager.setQuote(quote("600000.CS", 100));
    // Drops the quote event that setQuote just published, so the next take holds the answer alone.
    sink->take();
    server->sendEvent(quoteRequest("600000.CS"));
    const auto answers = sink->take();
    ASSERT_EQ(answers.size(), 1u);
    // A successful answer carries two objects, the return code and the quote.
    EXPECT_EQ(answers[0]->getObject<kiv::EVRsp>().ret, 0);
    EXPECT_EQ(answers[0]->getObject<algo::Quote>().timeExch, 100);
    // An event without handler is logged and dropped.
    EXPECT_NO_THROW(manager.onEvent(kiv::createEvent(algo::EN_QUOTE, "", "")));
}

TEST_F(MarketDataManagerTest, LiveStyleAdaptorPublishesOneQuoteEventPerQuote) {
    algo::MarketDataManager manager(resName);
    ASSERT_TRUE(manager.init(conf({entry("CS", "LiveStyleAdaptor", {"IDX"})})));
    for (const auto& q : {quote("600000.CS", 100), quote("000300.IDX", 101), quote("600000.CS", 102)}) {
        ASSERT_TRUE(manager.setQuote(q));
    }
    const auto events = sink->take();
    ASSERT_EQ(events.size(), 3u);
    const char* tags[] = {"600000.CS", "000300.IDX", "600000.CS"};
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i]->getEName(), algo::EN_QUOTE);
        EXPECT_EQ(events[i]->getTag(), tags[i]);
        EXPECT_EQ(events[i]->getObject<algo::Quote>().timeExch, 100 + static_cast<int64_t>(i));
    }
    // Throttled: the second slot publishes EN_QUOTE_EX to local subscribers.
    auto* adaptor = dynamic_cast<LiveStyleAdaptor*>(manager.getMarketAdaptor("600000.CS").get());
    // The interval counts from the last notified quote, here 102. 105 is 3 later and goes out as
    // EN_QUOTE_EX; 112 is 10 later and notifies, though it is just 7 after 105.
    adaptor->setIntervals(0, 10);
    manager.setQuote(quote("600000.CS", 105));
    manager.setQuote(quote("600000.CS", 112));
    const auto throttled = sink->take();
    ASSERT_EQ(throttled.size(), 2u);
    EXPECT_EQ(throttled[0]->getEName(), algo::EN_QUOTE_EX);
    EXPECT_EQ(throttled[1]->getEName(), algo::EN_QUOTE);
    // Calls the listener method directly with an event made as EN_QUOTE; what arrives must carry
    // the id of the method called, with the tag kept.
    manager.onQuoteExEvent("CS", events[0]);
    const auto ex = sink->take();
    ASSERT_EQ(ex.size(), 1u);
    EXPECT_EQ(ex[0]->getEName(), algo::EN_QUOTE_EX);
    EXPECT_EQ(ex[0]->getTag(), "600000.CS");
    manager.onQuoteEvent("CS", events[1]);
    EXPECT_EQ(sink->take().size(), 1u);
    manager.onState("CS", true);
}

// Dirties every quote event it sees and keeps some: whatever a listener did to an event it let
// go, the next quote's event arrives exactly as a freshly made one, and kept ones stay intact.
class DirtyingListener : public kiv::IEventListener {
  public:
    DirtyingListener() : kiv::IEventListener("DirtyingListener", false) {}
    void onEvent(const kiv::EventPtr& event) override {
        // The order of steps matters: the event is recorded as it arrived, then perhaps kept, then
        // the nested action runs, and it is altered last. Altering it sooner would spoil both the
        // record and what the nested action sees.
        const algo::Quote& payload = event->getObject<algo::Quote>();
        seen.push_back(Seen{event->getEName(), event->toString(), payload.writeToJsonString(),
                            event->contextEnabled(), event->getHeader().precision});
        // Keeps every third event with a separate copy of its time. Of seven quotes these are the
        // third and sixth, with times 101 and 130.
        if (seen.size() % 3 == 0) kept.emplace_back(event, payload.timeExch);
        if (during) during(*event);
        dirty(*event);
    }

    // Holds plain copies, since the event itself is altered right after it is recorded.
    struct Seen {
        int32_t id;
        std::string header;
        std::string payload;
        bool context;
        uint8_t precision;
    };
    std::vector<Seen> seen;
    std::vector<std::pair<kiv::EventPtr, int64_t>> kept;
    // Empty unless a test sets it; it runs inside delivery, so it may publish again.
    std::function<void(kiv::Event&)> during;

  private:
    // Touches header fields, tag, context and payload, so a reused event that misses one of them
    // on reset differs from a fresh one. The quote time is left alone because the kept events are
    // checked by it.
    static void dirty(kiv::Event& event) {
        event.setUserId("u9");
        event.setClientId(7);
        event.setResName("res-x");
        event.setSeqId("seq-1");
        event.setServant("servant");
        event.setSendTime(5);
        event.getHeader().prior = 1;
        event.getHeader().precision = 2;
        event.getTag() = "dirty";
        event.encode();  // uses up the context
        event.getObject<algo::Quote>().bids.resize(3);
    }
};

// What a fresh event of the quote shows a listener.
DirtyingListener::Seen freshSight(int32_t id, const algo::Quote& q) {
    // The reference is made by the plain route, create and then set the payload, so it carries
    // nothing from earlier deliveries.
    kiv::EventPtr fresh = kiv::createEvent(id, q.symbol, "");
    fresh->setObject(q);
    return {id, fresh->toString(), q.writeToJsonString(), fresh->contextEnabled(), fresh->getHeader().precision};
}

void expectSeen(const DirtyingListener::Seen& seen, const DirtyingListener::Seen& fresh, size_t index) {
    EXPECT_EQ(seen.id, fresh.id) << index;
    EXPECT_EQ(seen.header, fresh.header) << index;
    EXPECT_EQ(seen.payload, fresh.payload) << index;
    EXPECT_EQ(seen.context, fresh.context) << index;
    EXPECT_EQ(seen.precision, fresh.precision) << index;
}

TEST_F(MarketDataManagerTest, QuoteEventsArriveFreshWhateverListenersDidToEarlierOnes) {
    // A separate server, because the fixture's sink would hold every event and none would be let
    // go for reuse.
    const std::string res = market_data_doubles::uniqueResName("res-md-fresh");
    kiv::EventSubscription* own = market_data_doubles::freshServer(res);
    kiv::RZ_AutoPtr<DirtyingListener> listener(new DirtyingListener);
    own->subscribe(kiv::IEventListenerPtr(listener.get()), algo::EN_QUOTE, "", 0, "");
    own->subscribe(kiv::IEventListenerPtr(listener.get()), algo::EN_QUOTE_EX, "", 0, "");
    algo::MarketDataManager manager(res);
    ASSERT_TRUE(manager.init(conf({entry("CS", "LiveStyleAdaptor", {"IDX"})})));
    auto* adaptor = dynamic_cast<LiveStyleAdaptor*>(manager.getMarketAdaptor("600000.CS").get());
    ASSERT_NE(adaptor, nullptr);
    adaptor->setIntervals(0, 10);

    // 100 and 120 notify, 105 and 125 are throttled (EN_QUOTE_EX); symbols and payloads vary.
    std::vector<std::pair<int32_t, algo::Quote>> expected;
    const std::pair<const char*, int64_t> quotes[] = {
        {"600000.CS", 100}, {"600000.CS", 105}, {"000300.IDX", 101}, {"600000.CS", 120},
        {"600000.CS", 125}, {"000300.IDX", 130}, {"600000.CS", 140},
    };
    for (const auto& [symbol, timeExch] : quotes) {
        algo::Quote q = quote(symbol, timeExch);
        // Book size alternates between 0 and 1 and precision runs from 0 to 6, so a leftover from
        // the previous quote or from the listener's three bids is visible.
        q.bids.resize(expected.size() % 2);
        q.precision = static_cast<uint8_t>(expected.size());
        // 105 and 125 come 5 after the notified 100 and 120, below the interval of 10. The index
        // has its own count: its 101 notifies although the stock notified at 100.
        const bool throttledEx = timeExch == 105 || timeExch == 125;
        ASSERT_TRUE(manager.setQuote(q));
        expected.emplace_back(throttledEx ? algo::EN_QUOTE_EX : algo::EN_QUOTE, q);
    }
    ASSERT_EQ(listener->seen.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        expectSeen(listener->seen[i], freshSight(expected[i].first, expected[i].second), i);
    }
    // The kept events were not filled again.
    ASSERT_FALSE(listener->kept.empty());
    for (const auto& [event, timeExch] : listener->kept) {
        EXPECT_EQ(event->getObject<algo::Quote>().timeExch, timeExch);
        // A refill would have replaced the listener's tag with a symbol, so finding it unchanged
        // shows the event was left alone.
        EXPECT_EQ(event->getTag(), "dirty");
    }
}

TEST_F(MarketDataManagerTest, AQuotePublishedFromInsideAListenerGetsAnEventOfItsOwn) {
    const std::string res = market_data_doubles::uniqueResName("res-md-nested");
    kiv::EventSubscription* own = market_data_doubles::freshServer(res);
    kiv::RZ_AutoPtr<DirtyingListener> listener(new DirtyingListener);
    own->subscribe(kiv::IEventListenerPtr(listener.get()), algo::EN_QUOTE, "", 0, "");
    algo::MarketDataManager manager(res);
    ASSERT_TRUE(manager.init(conf({entry("CS", "LiveStyleAdaptor", {"IDX"})})));
    std::vector<std::string> outerAfterNested;
    listener->during = [&](kiv::Event& event) {
        // Acts on the first quote alone; otherwise the nested quote would publish another from its
        // own delivery, without end.
        if (event.getObject<algo::Quote>().timeExch != 100) return;
        manager.setQuote(quote("000300.IDX", 200));
        // Read after the nested delivery has finished: the outer event must still show
        // 600000.CS@100, not the nested index quote.
        outerAfterNested.push_back(event.getTag() + "@" + std::to_string(event.getObject<algo::Quote>().timeExch));
    };
    ASSERT_TRUE(manager.setQuote(quote("600000.CS", 100)));
    ASSERT_TRUE(manager.setQuote(quote("600000.CS", 300)));
    EXPECT_EQ(outerAfterNested, (std::vector<std::string>{"600000.CS@100"}));
    // The nested quote is delivered before the outer setQuote returns, so the listener sees 100,
    // 200 and then 300.
    const algo::Quote sent[] = {quote("600000.CS", 100), quote("000300.IDX", 200), quote("600000.CS", 300)};
    ASSERT_EQ(listener->seen.size(), 3u);
    for (size_t i = 0; i < 3; ++i) expectSeen(listener->seen[i], freshSight(algo::EN_QUOTE, sent[i]), i);
}

}  // namespace

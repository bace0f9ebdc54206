// The adaptor base: quote caches, daily bars, subscriptions, the persisted snapshot, throttled
// notification and run mode 2's hand-off; the back-test adaptor.

#include <gtest/gtest.h>

#include "engine/base/engine_env.h"
#include "market_data_doubles.h"

namespace {

using market_data_doubles::LiveStyleAdaptor;
using market_data_doubles::quote;
using market_data_doubles::RecordingListener;

// Feeds quotes into an adaptor and checks what its caches return, what it subscribes to, and which
// quotes it passes to listeners, to the persistence event and to the down-stream sink. Each way
// out has its own rule, based on the time since the last quote taken or on whether the symbol is
// new. Clearing the quotes resets the caches and those rules but keeps the subscriptions. The run
// mode and the sink are set for the whole process, so tests that change them put them back.
TEST(MarketDataAdaptor, CachesAnswerUntilCleared) {
    LiveStyleAdaptor adaptor;
    adaptor.init("CS", "", false);
    algo::Quote out;
    // A marker value: a failed lookup must leave the caller's quote as it was.
    out.last = 7;
    EXPECT_FALSE(adaptor.getQuote("A.CS", out));
    EXPECT_EQ(out.last, 7);
    adaptor.onQuote(quote("A.CS", 100));
    EXPECT_TRUE(adaptor.getQuote("A.CS", out));
    EXPECT_TRUE(adaptor.getQuoteLast("A.CS", out, false));
    EXPECT_EQ(out.timeExch, 100);
    algo::Quote bar;
    EXPECT_EQ(adaptor.getKBar("A.CS", 20210104, bar), 0);
    algo::Quote other;
    // The cached bar is for another date, which gives 206 just as a missing symbol does, so the
    // code alone does not say whether the quote was filled in.
    EXPECT_EQ(adaptor.getCurrentDailyBar("A.CS", other, 20210105), 206);
    EXPECT_EQ(other.symbol, "A.CS");  // the quote is copied all the same
    EXPECT_EQ(adaptor.getKBar("B.CS", 20210104, bar), 206);
    // An empty symbol is never subscribed, even when the caller asks for a subscription.
    EXPECT_FALSE(adaptor.getQuoteLast("", out, true));
    EXPECT_TRUE(adaptor.subscribed().empty());
    adaptor.subscribeQuote("A.CS");
    adaptor.clearQuotes();
    EXPECT_FALSE(adaptor.getQuote("A.CS", out));
    EXPECT_FALSE(adaptor.getQuoteLast("A.CS", out, false));
    EXPECT_TRUE(adaptor.isSubscribed("A.CS"));
}

TEST(MarketDataAdaptor, SubscribesAMissingSymbolOnceAndRetriesARefusal) {
    LiveStyleAdaptor adaptor;
    algo::Quote out;
    EXPECT_FALSE(adaptor.getQuoteLast("A.CS", out, true));
    EXPECT_FALSE(adaptor.getQuoteLast("A.CS", out, true));
    // The second miss finds the symbol already subscribed and sends no new request.
    EXPECT_EQ(adaptor.subscribed(), (std::vector<std::string>{"A.CS"}));
    // Any result but 0 is a refusal. It is not remembered as a subscription, so "B.CS" is asked
    // for three times: twice refused, then accepted.
    adaptor.subscribeResult = 5;
    adaptor.getQuoteLast("B.CS", out, true);
    adaptor.getQuoteLast("B.CS", out, true);
    EXPECT_FALSE(adaptor.isSubscribed("B.CS"));
    adaptor.subscribeResult = 0;
    adaptor.getQuoteLast("B.CS", out, true);
    EXPECT_TRUE(adaptor.isSubscribed("B.CS"));
    EXPECT_EQ(adaptor.subscribed(), (std::vector<std::string>{"A.CS", "B.CS", "B.CS", "B.CS"}));
}

TEST(MarketDataAdaptor, PersistedSnapshotTakesQuotesFurtherApartThanItsInterval) {
    // A resource name of its own keeps events of other tests out of the sink.
    const std::string res = market_data_doubles::uniqueResName("res-persist");
    kiv::EventSubscription* server = market_data_doubles::freshServer(res);
    kiv::RZ_AutoPtr<market_data_doubles::EventSink> sink(new market_data_doubles::EventSink);
    server->subscribe(kiv::IEventListenerPtr(sink.get()), algo::EN_QUOTE_PERSISTENCE_LAST, "", 0, "");
    algo::setRunModeSource([] { return 3; });
    LiveStyleAdaptor adaptor;
    adaptor.setResName(res);
    adaptor.init("CS", "", false);
    adaptor.setIntervals(10, 0);
    // With an interval of 10, the quote at 100 is taken as the first. 105 is too close, 110 is
    // exactly 10 away and still not enough, and 111 is taken.
    for (const int64_t t : {100, 105, 110, 111}) adaptor.refreshLastQuote(quote("A.CS", t));
    algo::setRunModeSource(nullptr);
    const auto events = sink->take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]->getObject<algo::Quote>().timeExch, 100);
    EXPECT_EQ(events[1]->getObject<algo::Quote>().timeExch, 111);
    EXPECT_EQ(events[1]->getTag(), "A.CS");
    adaptor.setIntervals(1, 0);
    adaptor.refreshLastQuote(quote("A.CS", 112));  // run mode 0: taken, not published
    EXPECT_TRUE(sink->take().empty());
}

TEST(MarketDataAdaptor, ThrottledQuotesGoToTheSecondSlot) {
    LiveStyleAdaptor adaptor;
    RecordingListener listener;
    adaptor.init("CS", "", false);
    adaptor.registerListener(&listener);
    adaptor.setIntervals(0, 10);
    // The gap is measured from the last quote sent to the first slot: 110 is 10 after 100 and
    // passes, though only 5 after the throttled 105. Unlike in the snapshot, a gap equal to the
    // interval is enough.
    for (const int64_t t : {100, 105, 110}) adaptor.onQuote(quote("A.CS", t));
    EXPECT_EQ(listener.calls, (std::vector<std::string>{"quote:CS:100", "quoteEx:CS:105", "quote:CS:110"}));
    adaptor.clearQuotes();
    listener.calls.clear();
    // 105 is earlier than the 110 sent before, yet it goes to the first slot because clearing
    // forgets that time.
    adaptor.onQuote(quote("A.CS", 105));  // the first since clearing
    EXPECT_EQ(listener.calls, (std::vector<std::string>{"quote:CS:105"}));
}

TEST(MarketDataAdaptor, RunModeTwoHandsEachSymbolsFirstQuoteDownStream) {
    LiveStyleAdaptor adaptor;
    RecordingListener listener;
    adaptor.init("CS", "", false);
    adaptor.registerListener(&listener);
    algo::setRunModeSource([] { return 2; });
    // No sink: skipped, the listener is still told, nothing is thrown.
    EXPECT_NO_THROW(adaptor.onQuote(quote("A.CS", 100)));
    EXPECT_EQ(listener.calls.size(), 1u);
    std::vector<std::string> handed;
    algo::setDownStreamQuoteSink([&](const std::string& market, const algo::Quote& q) {
        handed.push_back(market + ":" + q.symbol + ":" + std::to_string(q.timeExch));
        return market == "CS";
    });
    // The quote at 100 used up this symbol's first turn although no sink was set, so nothing is
    // handed over here.
    adaptor.onQuote(quote("A.CS", 101));  // not the first any more
    adaptor.onQuote(quote("B.CS", 102));
    // After clearing, the next quote of each symbol counts as its first again.
    adaptor.clearQuotes();
    adaptor.onQuote(quote("A.CS", 103));
    // An exception from the sink must stay inside the adaptor, so that the listener still gets the
    // quote.
    algo::setDownStreamQuoteSink([](const std::string&, const algo::Quote&) -> bool { throw std::out_of_range("key"); });
    adaptor.onQuote(quote("C.CS", 104));
    algo::setDownStreamQuoteSink(nullptr);
    algo::setRunModeSource(nullptr);
    EXPECT_EQ(handed, (std::vector<std::string>{"CS:B.CS:102", "CS:A.CS:103"}));
    // One notice for each of the quotes at 100, 101, 102, 103 and 104, whatever became of the
    // hand-off.
    EXPECT_EQ(listener.calls.size(), 5u);
}

TEST(BackTestAdaptorTest, RefreshesCachesAndNeverNotifies) {
    // Must come before the lookup by name, as the factory can only create adaptors that have been
    // registered.
    algo::registerMarketDataAdaptors();
    std::unique_ptr<algo::IMarketDataAdaptor> adaptor(
        kiv::ObjectFactoryMgr<algo::IMarketDataAdaptor>::getInstance()->createObject("BackTestAdaptor"));
    ASSERT_NE(adaptor, nullptr);
    RecordingListener listener;
    adaptor->registerListener(&listener);
    EXPECT_TRUE(adaptor->init("CF", "tcp -h 127.0.0.1 -p 1", true));
    // The name is the market given to init, not the class name used with the factory.
    EXPECT_EQ(adaptor->getName(), "CF");
    EXPECT_TRUE(adaptor->stop());
    EXPECT_EQ(adaptor->doSubscribe("X"), 0);
    adaptor->onQuote(quote("RB2103.CF", 100));
    algo::Quote out;
    EXPECT_TRUE(adaptor->getQuote("RB2103.CF", out));
    // The quote reached the cache, but a registered listener hears nothing from this adaptor.
    EXPECT_TRUE(listener.calls.empty());
}

}  // namespace

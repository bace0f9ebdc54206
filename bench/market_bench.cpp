// The engine's market side against what a caller would otherwise write (run by hand, Release):
//   build/bench/bench_market
// - 1 M quotes through MarketDataManager::setQuote, a live-style adaptor (registered by name,
//   notifying its listener) and an EN_QUOTE published to 1 and 4 subscribers, against the event
//   core's raw sendEvent of a ready event to the same subscribers, and against a hand-written
//   last-quote map update plus one virtual call. Each run handles 1 M quotes over 1000 symbols.
// - checkTradingDay and getTradeDateByTime of the market-session manager against
//   std::lower_bound on a sorted vector of the same trading dates.
// The figures are time per run; the ratios to the peers are what counts.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/market/market_session_manager.h"
#include "engine/marketdata/market_data_manager.h"
#include "engine/refdata/ref_data.h"
#include "framework/event/event_manager.h"
#include "framework/event/event_req_rsp.h"
#include "framework/log/remote_time_logger.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"
#include "support/data/basedata_fixture.h"
#include "tavrin/time_util.h"

namespace {

constexpr int64_t kQuotes = 1000000;
constexpr int kSymbols = 1000;

class CountingListener : public kiv::IEventListener {
  public:
    CountingListener() : kiv::IEventListener("counter", false) {}
    void onEvent(const kiv::EventPtr& event) override { last = event->getTag().size(); }
    size_t last = 0;
};

// An adaptor fed like a live source: its quotes reach the manager as listener calls.
class LiveStyleAdaptor : public algo::IMarketDataAdaptor {
  public:
    bool init(const std::string& market, const std::string&, bool) override {
        name = market;
        return true;
    }
    bool stop() override { return true; }
    int32_t doSubscribe(const std::string&) override { return 0; }
    int32_t doUnsubscribe(const std::string&) override { return 0; }
};

std::vector<algo::Quote> makeQuotes() {
    std::vector<algo::Quote> quotes(kSymbols);
    for (int i = 0; i < kSymbols; ++i) {
        quotes[i].symbol = std::to_string(600000 + i) + ".CS";
        quotes[i].tradeDate = 20210104;
        quotes[i].last = 10 + i;
    }
    return quotes;
}

struct QuoteSetup {
    QuoteSetup() {
        algo::registerCatalogueEvents();
        algo::installEventNameConverters();
        kiv::setLoggerLevelByText("logic", "info");
        kiv::setLoggerLevelByText("error", "error");
        quotes = makeQuotes();
        std::vector<algo::RefData> refs;
        for (const algo::Quote& q : quotes) {
            refs.push_back(basedata_fixture::instrument(q.symbol, "CS", "SSE", 19990101, 0));
        }
        algo::RefDataManager::getInstance()->setRefData(refs);
        kiv::ObjectFactoryMgr<algo::IMarketDataAdaptor>::getInstance()->registerCreator(
            "BenchLiveAdaptor", []() -> algo::IMarketDataAdaptor* { return new LiveStyleAdaptor; });
    }
    std::vector<algo::Quote> quotes;
};

QuoteSetup& quoteSetup() {
    static QuoteSetup setup;
    return setup;
}

// A single-mode hub of its own with `subscribers` listeners of EN_QUOTE.
kiv::EventSubscription* hubWith(const std::string& name, int subscribers,
                                std::vector<kiv::RZ_AutoPtr<CountingListener>>& keep) {
    kiv::EventSubscription* hub = kiv::EventManager::getInstance()->getSessionServer(name);
    hub->setSingleMode(true);
    for (int i = 0; i < subscribers; ++i) {
        keep.emplace_back(new CountingListener);
        hub->subscribe(kiv::IEventListenerPtr(keep.back().get()), algo::EN_QUOTE, "", 0, "");
    }
    return hub;
}

static void BM_ManagerSetQuote(benchmark::State& state) {
    QuoteSetup& setup = quoteSetup();
    const int subscribers = static_cast<int>(state.range(0));
    std::vector<kiv::RZ_AutoPtr<CountingListener>> keep;
    const std::string res = "res-bench-manager-" + std::to_string(subscribers);
    hubWith(res, subscribers, keep);
    algo::MarketDataManager manager(res);
    algo::MarketDataConf conf;
    conf.adaptors = {algo::MarketAdaptorConf{"CS", "", "BenchLiveAdaptor", false, {}}};
    if (!manager.init(conf)) state.SkipWithError("init");
    int64_t timeExch = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < kQuotes; ++i) {
            algo::Quote& quote = setup.quotes[i % kSymbols];
            quote.timeExch = ++timeExch;
            manager.setQuote(quote);
        }
    }
    state.SetItemsProcessed(state.iterations() * kQuotes);
}
BENCHMARK(BM_ManagerSetQuote)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

// The event core alone: a ready EN_QUOTE published to the same subscribers.
static void BM_RawSendEvent(benchmark::State& state) {
    QuoteSetup& setup = quoteSetup();
    const int subscribers = static_cast<int>(state.range(0));
    std::vector<kiv::RZ_AutoPtr<CountingListener>> keep;
    kiv::EventSubscription* hub = hubWith("res-bench-raw-" + std::to_string(subscribers), subscribers, keep);
    std::vector<kiv::EventPtr> events;
    for (const algo::Quote& q : setup.quotes) {
        events.push_back(kiv::createEvent(algo::EN_QUOTE, q.symbol, ""));
        events.back()->setObject(q);
    }
    for (auto _ : state) {
        for (int64_t i = 0; i < kQuotes; ++i) hub->sendEvent(events[i % kSymbols]);
    }
    state.SetItemsProcessed(state.iterations() * kQuotes);
}
BENCHMARK(BM_RawSendEvent)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

// Hand-written: the last quote kept in a map by symbol, then one virtual call.
struct QuoteSink {
    virtual ~QuoteSink() = default;
    virtual void onQuote(const algo::Quote& quote) = 0;
};
struct CountingSink : QuoteSink {
    void onQuote(const algo::Quote& quote) override { last = quote.timeExch; }
    int64_t last = 0;
};

static void BM_HandWrittenMapAndCall(benchmark::State& state) {
    QuoteSetup& setup = quoteSetup();
    std::unordered_map<std::string, algo::Quote> lastQuotes;
    std::unique_ptr<QuoteSink> sink = std::make_unique<CountingSink>();
    benchmark::DoNotOptimize(sink.get());
    int64_t timeExch = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < kQuotes; ++i) {
            algo::Quote& quote = setup.quotes[i % kSymbols];
            quote.timeExch = ++timeExch;
            lastQuotes.insert_or_assign(quote.symbol, quote);
            sink->onQuote(quote);
        }
    }
    benchmark::DoNotOptimize(lastQuotes);
    state.SetItemsProcessed(state.iterations() * kQuotes);
}
BENCHMARK(BM_HandWrittenMapAndCall)->Unit(benchmark::kMillisecond);

// ---- calendar ----------------------------------------------------------------------------

struct CalendarSetup {
    CalendarSetup() {
        const algo::DataBase db = basedata_fixture::makeDataBase();
        algo::RefDataManager::getInstance()->setRefData(db.refDatas);
        algo::MarketSessionManager::getInstance()->setData(db.marketSessions, db.tradingDays);
        for (const algo::TradingDay& day : db.tradingDays) {
            if (day.tradeMarket == "CS") sorted.push_back(std::stoi(day.tradeDate));
        }
        std::sort(sorted.begin(), sorted.end());
        for (int32_t d = 20200101; d <= 20211231; d = Tavrin::TimeUtil::next_date(d)) asked.push_back(d);
        for (int32_t d : asked) moments.push_back(basedata_fixture::dateMs(d) + 14 * 3600000LL + 59 * 60000);
    }
    std::vector<int32_t> sorted;
    std::vector<int32_t> asked;     // every calendar day of the two years
    std::vector<int64_t> moments;   // 14:59 of each
};

CalendarSetup& calendarSetup() {
    static CalendarSetup setup;
    return setup;
}

static void BM_CheckTradingDay(benchmark::State& state) {
    CalendarSetup& setup = calendarSetup();
    const auto& sessions = *algo::MarketSessionManager::getInstance();
    const std::string market = "CS";
    size_t hits = 0;
    for (auto _ : state) {
        for (int32_t d : setup.asked) hits += sessions.checkTradingDay(d, market);
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations() * setup.asked.size());
}
BENCHMARK(BM_CheckTradingDay);

static void BM_LowerBoundTradingDay(benchmark::State& state) {
    CalendarSetup& setup = calendarSetup();
    size_t hits = 0;
    for (auto _ : state) {
        for (int32_t d : setup.asked) {
            const auto found = std::lower_bound(setup.sorted.begin(), setup.sorted.end(), d);
            hits += found != setup.sorted.end() && *found == d;
        }
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations() * setup.asked.size());
}
BENCHMARK(BM_LowerBoundTradingDay);

static void BM_TradeDateByTime(benchmark::State& state) {
    CalendarSetup& setup = calendarSetup();
    const auto& sessions = *algo::MarketSessionManager::getInstance();
    const std::string market = "CS";
    int64_t sum = 0;
    for (auto _ : state) {
        for (int64_t moment : setup.moments) sum += sessions.getTradeDateByTime(moment, market);
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * setup.moments.size());
}
BENCHMARK(BM_TradeDateByTime);

// The same answer by hand: the moment's date when it trades and the close has not come, else
// the next trading day.
static void BM_LowerBoundTradeDate(benchmark::State& state) {
    CalendarSetup& setup = calendarSetup();
    int64_t sum = 0;
    for (auto _ : state) {
        for (int64_t moment : setup.moments) {
            const int32_t d = Tavrin::TimeUtil::seconds_to_date_int(moment / 1000);
            const bool open = Tavrin::TimeUtil::ms_to_now_seconds(moment) < 54000;
            auto found = std::lower_bound(setup.sorted.begin(), setup.sorted.end(), d);
            if (found != setup.sorted.end() && *found == d && !open) ++found;
            sum += found == setup.sorted.end() ? 0 : *found;
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * setup.asked.size());
}
BENCHMARK(BM_LowerBoundTradeDate);

}  // namespace

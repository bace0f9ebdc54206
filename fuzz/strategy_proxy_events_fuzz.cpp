// The events the strategy service and the local runner send, in any order and with any fields:
// the input picks live or back-test, the start-up replies (trade date, back-test window), then a
// sequence of (event id, fields) pushed through the listener into a started C++ proxy whose
// analyzer records and calls the API; the loop runs between pushes. Only the documented
// exceptions may leave a step, and in a back-test every group end handled is acknowledged once.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "common/eno_codes.h"
#include "data/startup/global_registry.h"
#include "framework/event/framework_events.h"
#include "framework/log/log_setup.h"
#include "strategy/api/global_manager.h"
#include "strategy/data/strategy_exception.h"
#include "tests/support/strategy/service_doubles.h"
#include "tests/support/strategy/signal_doubles.h"

namespace {

// The same raw numbers label the cases in eventOf(), so a new id with a payload needs an entry in
// both. A byte picks modulo the 23 entries: 6 and 29 both give 1502.
constexpr int32_t kIds[] = {160,  170,  111,  114,  220,  221,  1502, 1503, 1504, 1505, 1506, 1507, 1508,
                            1509, 1510, 1514, 1515, 1516, 1517, 1518, 1519, 2003, 2005};

// Reads past the end give 0, so the last event is completed with zeros instead of being dropped.
class Reader {
  public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool more() const { return at_ < size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    int64_t number() {
        int64_t value = 0;
        // Four bytes, highest first, give 0 to 4294967295 and never a negative value: 00 00 01 02
        // becomes 258.
        for (int i = 0; i < 4; ++i) value = (value << 8) | byte();
        return value;
    }
    std::string symbol() {
        // Of these only "600000.CS" is among the configured symbols; "600001.CS" joins through the
        // analyzer's focus call, while the empty string and "IF.CF" belong to neither.
        static const char* const kSymbols[] = {"600000.CS", "600001.CS", "", "IF.CF"};
        return kSymbols[byte() % 4];
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// Calls back into the API from inside three callbacks, so that event handling is exercised
// together with the calls a strategy makes while it runs.
class Analyzer : public Tavrin::StrategyAnalyzer {
  public:
    void on_before_market_open(std::shared_ptr<Tavrin::StrategyApi> api, const Tavrin::MarketParam&) override {
        api->set_focus_symbols({"600000.CS", "600001.CS"});
    }
    void on_depth(std::shared_ptr<Tavrin::StrategyApi> api, const Tavrin::Quote&) override { api->time_now(); }
    void on_handle_data(std::shared_ptr<Tavrin::StrategyApi> api, int64_t) override {
        api->get_focus_and_position_symbols();
    }
};

kiv::EventPtr eventOf(int32_t id, Reader& in) {
    kiv::EventPtr event = kiv::createEvent(id, "", "");
    // Read for every id, used or not, so each event is an id byte, four time bytes and then its
    // own fields. Times never fall before the base but may go backwards from one event to the
    // next.
    const int64_t time = 1609723800000 + in.number() * 1000;
    switch (id) {
        case 160:
        case 1504: {
            algo::Quote quote;
            quote.symbol = in.symbol();
            quote.timeExch = time;
            // A third of the byte values, 0 among them, give a span of 60, so a quote cut off by
            // the end of the input has one.
            quote.timeSpan = in.byte() % 3 == 0 ? 60 : 0;
            event->setObject(quote);
            break;
        }
        case 1519: {
            algo::StrategyFirstQuote first;
            first.quote.symbol = in.symbol();
            event->setObject(first);
            break;
        }
        case 1516: {
            algo::KBar bar;
            bar.symbol = in.symbol();
            bar.timeStop = time;
            bar.timeSpan = 60;
            event->setObject(bar);
            break;
        }
        case 1514: {
            algo::QuoteGroupEnd end;
            end.timeExch = time;
            event->setObject(end);
            break;
        }
        case 1517: {
            algo::QuoteGroupTimer timer;
            timer.timeExch = time;
            event->setObject(timer);
            break;
        }
        case 1509: {
            algo::MarketDynamicInfo info;
            // Covers 20210104 to 20210111, which includes a weekend.
            info.tradeDate = 20210104 + in.byte() % 8;
            info.mst = static_cast<algo::MarketStatus>(in.byte() % 6);
            info.timeStamp = time;
            event->setObject(info);
            break;
        }
        case 1502: {
            algo::ExternalStrategyExit exit;
            // Narrowing to 32 bits lets negative exit codes through: FF FF FF FF reads as
            // 4294967295 and becomes -1.
            exit.code = static_cast<int32_t>(in.number());
            event->setObject(exit);
            break;
        }
        case 1508:
        case 1518: {
            // Both ids carry the same payload: one long position of 0 to 255, possibly under the
            // empty symbol.
            algo::StrategyDynamicRun run;
            algo::SymbolPositionList positions;
            positions.longPosition.posQty = static_cast<double>(in.byte());
            run.symbolPositionList[in.symbol()] = positions;
            event->setObject(run);
            break;
        }
        case 2005: {
            kiv::EVRsp rsp;
            rsp.ret = in.byte() % 2;
            event->setObject(rsp);
            break;
        }
        default:
            break;  // the payload's defaults
    }
    return event;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Registration is process-wide, so the static initialiser runs it on the first input only.
    static const bool ready = [] {
        kiv::registerFrameworkEvents();
        algo::registerCatalogueEvents();
        Tavrin::init_eno_messages();
        return true;
    }();
    (void)ready;
    Reader in(data, size);
    const bool backTest = in.byte() % 2 == 1;
    auto service = std::make_shared<strategy_test::FakeService>();
    algo::StrategyInitInfo info;
    info.tradeDate = 20210104 + in.byte() % 8;
    // Must be in place before proxy->init(), which runs the start-up exchange.
    service->replyWith(algo::EN_STRATEGY_GET_INIT_INFO_BY_ID_RSP, info);

    Tavrin::GlobalRegistry& registry = Tavrin::GlobalRegistry::instance();
    // A new object for each input, so no setting carries over. The proxy is wired with a plain
    // pointer to it, so the registry must keep it for as long as the proxy is in use.
    registry.option = std::make_shared<GlobalOption>();
    GlobalOption& option = *registry.option;
    option.user = "u1";
    option.endpoints.auto_reconnect = true;
    option.strategy.instance_id = backTest ? "F1BI" : "F1S";
    option.strategy.kind = backTest ? Tavrin::StrategyOption::kBackTest : Tavrin::StrategyOption::kSimulation;
    option.strategy.mode = in.byte() % 3;
    option.strategy.match_interval = 60;
    option.strategy.symbols = {"600000.CS"};
    Tavrin::StrategyProxy::Wiring parts;
    parts.option = &option;
    parts.data.dataApi = std::make_shared<strategy_test::FakeDataApi>();
    // No pause between retries, so a failing data call does not slow the run.
    parts.data.retrySleepMs = 0;
    parts.makeClient = service->factory();
    auto proxy = std::make_shared<Tavrin::StrategyProxyCPlus>(std::move(parts));
    registry.strategyProxy = proxy;
    Analyzer analyzer;
    proxy->regAnalyzer(&analyzer);
    try {
        proxy->init();
    } catch (const std::logic_error&) {
        registry.strategyProxy.reset();
        return 0;
    }
    size_t groupEnds = 0;
    while (in.more() && !proxy->isStopped()) {
        const int32_t id = kIds[in.byte() % (sizeof kIds / sizeof kIds[0])];
        // A refused push ends the sequence before the count below, so groupEnds holds only group
        // ends that were accepted.
        if (!service->push(eventOf(id, in))) break;
        if (id == algo::EN_EXTERNAL_OUT_QUOTE_GROUP_END) ++groupEnds;
        try {
            while (proxy->queueSize() > 0 && !proxy->isStopped()) proxy->waitForShutdown(0);
        } catch (const Tavrin::StrategyException&) {
        } catch (const std::logic_error&) {
        }
    }
    // The counts must match exactly, so a second acknowledgement fails just as a missing one does:
    // three group ends need three replies.
    if (backTest && service->sentCount(algo::EN_BACKTEST_FINISH_QUOTE_GROUP) != groupEnds) {
        // An exit handled before a pushed group end leaves that group unanswered, and nothing else may.
        if (!proxy->isStopped()) std::abort();
    }
    // Stopped while the registry still refers to the proxy; only then is that reference dropped,
    // so the next input starts without it.
    proxy->stopStrategy(Tavrin::StopHook::skip);
    registry.strategyProxy.reset();
    return 0;
}

// Bytes from the bar-signal service as the strategy's bar supply takes them. The first byte
// picks the payload: a bar batch (algo::KBarList) saved into the day's cache both ways and as
// bars lost during trading, then the day's frames cut; a timing notice (algo::KBarTimingNotify)
// through the proxy's handler; or one pushed bar (algo::KBar). The rest of the first byte and
// the second give the batch's bar unit and length. Bad bytes may end in the codec's exception
// or, from the frame cut, std::runtime_error / std::logic_error; anything else is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/codec/zel_exception.h"
#include "framework/codec/zel_stream.h"
#include "framework/event/event_req_rsp.h"
#include "framework/event/framework_events.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"
#include "strategy/signal/signal_proxy.h"
#include "support/strategy/signal_doubles.h"

namespace {

constexpr int32_t kToday = 20210104;
const std::string kSymbol = "600000.CS";

template <typename T>
T decoded(const char* data, size_t size) {
    T value;
    if (size == 0) return value;
    kiv::ZelInputStream is(data, size);
    value.readFrom(is);
    return value;
}

// The proxy, its cache and the fake strategy, made for each input so that nothing piles up.
struct Supply {
    std::shared_ptr<strategy_test::FakeDataApi> data = std::make_shared<strategy_test::FakeDataApi>();
    strategy_test::FakeContext context;
    std::shared_ptr<Tavrin::KBarDataProxy> cache = std::make_shared<Tavrin::KBarDataProxy>(data, data->bars);
    std::unique_ptr<Tavrin::SignalProxy> proxy;

    Supply() {
        Tavrin::SignalSettings settings;
        settings.requiredBars = {{60, 10}};
        settings.matchInterval = 60;
        settings.instanceId = "fuzz";
        proxy = std::make_unique<Tavrin::SignalProxy>(Tavrin::SignalProxy::Wiring{cache, data, &context, settings});
        proxy->setClientFactory([](const std::string&, kiv::RemoteEventClient::StateCallback) { return nullptr; });
        context.now = strategy_test::marketMs(kToday, 15, 5);
        context.pool = {kSymbol};
    }
};

Tavrin::DayTimeStops minuteStops() {
    Tavrin::DayTimeStops stops;
    for (int i = 1; i <= 30; ++i) stops.emplace_back(kToday, strategy_test::marketMs(kToday, 9, 30) + i * 60000LL);
    return stops;
}

void expectCode(int code, std::initializer_list<int> allowed) {
    for (int ok : allowed) {
        if (code == ok) return;
    }
    std::abort();
}

// The day's frames cut at a time the batch names (its first bar's, when it has one).
void cutFrames(Tavrin::KBarDataProxy& cache, const algo::KBarList& batch) {
    std::vector<std::string> symbols = {kSymbol};
    if (!batch.binBufKey.empty()) symbols.push_back(batch.binBufKey.front());
    cache.createCurrentDayFrames(symbols, {{60, minuteStops()}});
    const int64_t endMs = batch.data.empty() ? strategy_test::marketMs(kToday, 9, 45) : batch.data.front().timeStop;
    uint32_t rows = 0;
    try {
        cache.getCurrentCacheDF(symbols.back(), 60, endMs, rows);
    } catch (const std::runtime_error&) {
    } catch (const std::logic_error&) {
    }
    try {
        cache.getCurrentCacheDF(symbols, 60, endMs, rows, {"close"});
    } catch (const std::runtime_error&) {
    } catch (const std::logic_error&) {
    }
}

void barBatch(Supply& supply, int unit, int count, const char* data, size_t size) {
    const algo::KBarList batch = decoded<algo::KBarList>(data, size);
    Tavrin::KBarDataProxy& cache = *supply.cache;
    for (bool onlyToCache : {true, false}) {
        try {
            expectCode(cache.saveBarList(kToday, unit, count, batch, onlyToCache), {0, 9, 11});
        } catch (const kiv::ZelException&) {
        }
    }
    try {
        expectCode(cache.saveTradingLostBars(batch, true), {0, 11, 15});
    } catch (const kiv::ZelException&) {
    }
    cutFrames(cache, batch);
}

void timingNotice(Supply& supply, const char* data, size_t size) {
    kiv::EventPtr event = kiv::createEvent(algo::EN_KBAR_TIMING_NOTIFY_RSP, "fuzz", "");
    event->getObject<algo::KBarTimingNotify>() = decoded<algo::KBarTimingNotify>(data, size);
    supply.proxy->processTimingBarUpdate(event);
    if (supply.context.bars().size() > event->getObject<algo::KBarTimingNotify>().barList.data.size()) std::abort();
}

void pushedBar(Supply& supply, const char* data, size_t size) {
    const algo::KBar bar = decoded<algo::KBar>(data, size);
    supply.proxy->onNewBar(bar, true);
    if (supply.context.bars().size() > 1 || supply.data->bars->saved().size() != 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kiv::registerFrameworkEvents();
    algo::registerCatalogueEvents();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const char* body = reinterpret_cast<const char*>(data + 2);
    const size_t length = size - 2;
    Supply supply;
    try {
        switch (data[0] % 3) {
            case 0: barBatch(supply, (data[0] / 3) % 6, data[1], body, length); break;
            case 1: timingNotice(supply, body, length); break;
            default: pushedBar(supply, body, length); break;
        }
    } catch (const kiv::ZelException&) {
    }
    return 0;
}

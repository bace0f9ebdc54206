/*
 * Sets up everything a strategy test needs in one object: StrategyRun fills the process-wide
 * registry, joins a proxy to the fake service and gives out the user-side api, while the analyzer
 * handed to it turns callbacks into text lines. A test calls init on the proxy, sends events
 * through the service or straight into the proxy's queue, drains the queue and then compares the
 * lines. Since the registry and the client factory are shared by the whole process, two
 * StrategyRun objects must not be alive together. The free functions at the end build market data
 * with only the fields the tests vary.
 */
#pragma once
// A strategy started for real over an in-process strategy service: the registry's C++ proxy
// made by the same wiring init uses, the fake service answering start-up, a calendar double,
// and a recording analyzer. Each test drives the loop itself with wait_for_shutdown.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/eno_registry.h"
#include "common/eno_codes.h"
#include "data/startup/global_registry.h"
#include "strategy/api/global_manager.h"
#include "strategy/api/strategy_entry.h"
#include "support/strategy/service_doubles.h"
#include "support/strategy/signal_doubles.h"
#include "support/strategy/strategy_env.h"
#include "tavrin/strategy_api.h"

namespace api_test {

// Records every callback as a line; `during` runs inside each callback (with its name).
class RecordingAnalyzer : public Tavrin::StrategyAnalyzer {
  public:
    void on_initialize(std::shared_ptr<Tavrin::StrategyApi> api) override { note("init", api); }
    void on_before_market_open(std::shared_ptr<Tavrin::StrategyApi> api, const Tavrin::MarketParam& p) override {
        note("open " + std::to_string(p.trade_date), api);
    }
    void on_bar(std::shared_ptr<Tavrin::StrategyApi> api, const Tavrin::Bar& bar) override { note("bar " + bar.symbol, api); }
    void on_depth(std::shared_ptr<Tavrin::StrategyApi> api, const Tavrin::Quote& quote) override {
        note("depth " + quote.symbol, api);
    }
    void on_handle_data(std::shared_ptr<Tavrin::StrategyApi> api, int64_t time) override {
        note("group " + std::to_string(time), api);
    }
    void on_timer(std::shared_ptr<Tavrin::StrategyApi> api) override { note("timer", api); }
    void on_terminate(std::shared_ptr<Tavrin::StrategyApi> api, const Tavrin::StrategyExitInfo& info) override {
        note("terminate " + std::to_string(info.code) + " " + info.msg, api);
    }
    void on_order_update(std::shared_ptr<Tavrin::StrategyApi> api, const Tavrin::OrderUpdate& update) override {
        note("order " + update.symbol, api);
    }
    void on_first_depth(std::shared_ptr<Tavrin::StrategyApi> api, const Tavrin::Quote& quote) override {
        note("first " + quote.symbol, api);
    }

    std::vector<std::string> calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    // Matches at position 0 only, so "depth" counts the depth lines of all symbols and "group 5"
    // would also count "group 57"; give the full text when one exact line is meant.
    int count(const std::string& prefix) const {
        int n = 0;
        for (const std::string& call : calls()) n += call.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }
    // Read without the mutex, so set or clear it only while no callback can be running.
    std::function<void(const std::string&, const std::shared_ptr<Tavrin::StrategyApi>&)> during;

  private:
    // The lock ends before `during` runs, because the hook may call calls() or count(), which take
    // the same non-recursive mutex. The line is stored first, so a hook that throws still leaves
    // its record.
    void note(const std::string& call, const std::shared_ptr<Tavrin::StrategyApi>& api) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back(call);
        }
        if (during) during(call, api);
    }
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

struct RunSetup {
    std::string instanceId = "S1S";
    int32_t kind = Tavrin::StrategyOption::kSimulation;
    int32_t mode = Tavrin::StrategyOption::kBoth;
    // Equal to the default span of bar(), so a bar built without a span has the length this
    // strategy accepts.
    int32_t matchInterval = 60;
    bool autoReconnect = false;
};

class StrategyRun {
  public:
    // Stops short of init, so a test can still change the option or check a failed start. A null
    // analyzer leaves none registered.
    explicit StrategyRun(const RunSetup& setup, Tavrin::StrategyAnalyzer* analyzer) {
        Tavrin::init_eno_messages();
        Tavrin::GlobalRegistry& registry = Tavrin::GlobalRegistry::instance();
        registry.option = std::make_shared<GlobalOption>();
        GlobalOption& option = *registry.option;
        option.user = "u1";
        option.endpoints.auto_reconnect = setup.autoReconnect;
        Tavrin::StrategyOption& strategy = option.strategy;
        strategy.instance_id = setup.instanceId;
        strategy.kind = setup.kind;
        strategy.mode = setup.mode;
        strategy.match_interval = setup.matchInterval;
        strategy.symbols = {"600000.CS"};
        Tavrin::strategyServiceClientFactory() = service->factory();
        Tavrin::StrategyProxy::Wiring parts;
        // Points into the object that registry.option owns: change its fields in place, and do not
        // replace it while the proxy is in use.
        parts.option = &option;
        parts.data.dataApi = data;
        parts.data.retrySleepMs = 0;
        parts.makeClient = service->factory();
        proxy = std::make_shared<Tavrin::StrategyProxyCPlus>(std::move(parts));
        registry.strategyProxy = proxy;
        api = Tavrin::registryStrategyApi();
        if (analyzer != nullptr) api->reg_analyzer(analyzer);
    }
    // Tests declare the analyzer before the run, so it is destroyed after this stop and the raw
    // pointer stays valid until then. Clearing the registry and the factory keeps the next test
    // from reaching this run's service.
    ~StrategyRun() {
        proxy->stopStrategy(Tavrin::StopHook::skip);
        Tavrin::GlobalRegistry::instance().strategyProxy.reset();
        Tavrin::strategyServiceClientFactory() = nullptr;
    }
    // Runs the loop until the queue is empty (each step waits at most 0 ms).
    void drain() {
        while (proxy->queueSize() > 0 && !proxy->isStopped()) api->wait_for_shutdown(0);
    }
    // ASSERT_TRUE returns from this helper only: a refused event fails the test, but the test body
    // carries on.
    void push(const kiv::EventPtr& event) { ASSERT_TRUE(service->push(event)); }

    // Initialized in place because the constructor body already uses it, and declared before the
    // proxy so that it is released after it.
    std::shared_ptr<strategy_test::FakeService> service = std::make_shared<strategy_test::FakeService>();
    std::shared_ptr<strategy_test::FakeDataApi> data = std::make_shared<strategy_test::FakeDataApi>();
    std::shared_ptr<Tavrin::StrategyProxyCPlus> proxy;
    std::shared_ptr<Tavrin::StrategyApi> api;
};

// A span other than 0 makes the quote carry a bar. The trade date stays 20210104 whatever the
// time.
inline algo::Quote quote(const std::string& symbol, int64_t time, int32_t span = 0) {
    algo::Quote q;
    q.symbol = symbol;
    q.timeExch = time;
    q.timeSpan = span;
    q.tradeDate = 20210104;
    return q;
}

inline algo::KBar bar(const std::string& symbol, int64_t timeStop, int32_t span = 60) {
    algo::KBar b;
    b.symbol = symbol;
    b.timeStop = timeStop;
    b.timeSpan = span;
    return b;
}

inline algo::MarketDynamicInfo beforeOpen(int32_t date, int64_t stamp = 0) {
    algo::MarketDynamicInfo info;
    info.tradeDate = date;
    info.mst = algo::MST_BEFORE_OPEN;
    info.timeStamp = stamp;
    return info;
}

}  // namespace api_test

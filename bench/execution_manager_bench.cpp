// Target-position round trips through the execution manager: each round cancels one resting
// order and enters the new order of a PI_TARGET through the router (seven checks, the store) to
// an adaptor that cancels and fills at once, the 170s going back to the manager until the run is
// closed; against a hand-written path computing the same order and calling an adaptor directly.
// The "logic" logger stands at warn, as in production.
//
//   build/bench/bench_execution_manager

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/base/engine_env.h"
#include "engine/execution/paced_execution_manager.h"
#include "engine/market/market_session_manager.h"
#include "engine/order/down_stream_manager.h"
#include "engine/order/order_manager.h"
#include "engine/order/order_validator.h"
#include "engine/refdata/ref_data.h"
#include "engine/res/clock.h"
#include "engine/res/res_manager.h"
#include "engine/utils/ex_factor_util.h"
#include "framework/event/event_req_rsp.h"
#include "framework/event/object_factory_mgr.h"
#include "framework/event/remote_session_server.h"
#include "framework/log/rz_log.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"
#include "support/data/basedata_fixture.h"

namespace {

// Times turning a target position into a cancel and a new order, once through World and once by
// hand. World wires the hub, store, checks, router and manager between two stubs: BenchOwner
// answers the manager's questions and NullAdaptor plays the market. Reports go from NullAdaptor by
// way of the router and the hub to UpdateRelay, which drops the finished resting order and then
// calls the manager. One static World serves both benchmarks, the hand-written one using only its
// reference data and calendar.
constexpr const char* kRes = "bench-execution";
constexpr const char* kSymbol = "600000.CS";
constexpr int32_t kTradeDate = 20210104;
// 32768 rounds. Emptying the store this often keeps its orders from piling up in a long run, while
// the cost of a clear is spread over many rounds.
constexpr int kClearEvery = 1 << 15;

// Fills market orders, accepts limit orders and cancels at once, on the calling thread.
class NullAdaptor : public algo::IDownStreamAdaptor {
  public:
    void registerStrategy(const std::string&, const algo::StrategyStaticConf&) override {}
    bool init(const std::map<std::string, std::string>&, const std::string&) override { return true; }
    void uninit() override {}
    int32_t addTradeAccount(const algo::TradeAccount&) override { return 0; }
    int64_t getCurrentTime() override { return 0; }
    // Reports are sent from inside this call, so a market order is already filled when doNewOrder
    // returns; a limit order stays at OST_NEW.
    void doNewOrder(const algo::OrderWrapperPtr& order) override {
        order->order.ordStatus = algo::OST_NEW;
        notifyOrder(algo::EXEC_NEW, order, nullptr, "");
        if (order->order.orderType != algo::OT_MARKET) return;
        const algo::BaseOrder& base = order->order.baseOrder;
        // The fill is booked before the status changes and the report goes out, so a listener
        // already sees it. An order of 100 gives one execution of 100 at 10.0.
        order->addFill(base.qty, 10.0, 0);
        order->order.ordStatus = algo::OST_FILLED;
        notifyOrder(algo::EXEC_FILLED, order, std::make_shared<algo::ExecutionWrapper>(order, base.qty, 10.0, 0), "");
    }
    // Accepts the cancel whatever state the order is in and reports it before returning.
    void doCancelOrder(const algo::OrderWrapperPtr& order) override {
        order->order.ordStatus = algo::OST_CANCELED;
        notifyOrder(algo::EXEC_CANCELED, order, nullptr, "");
    }
    void doAmendOrder(const algo::OrderWrapperPtr&, double, double) override {}
    void setOrderVolumeRatio(double) override {}
    void onEvent(const kiv::EventPtr&) override {}
};

// The strategy side the manager sees: a flat position and the one resting order of the round.
class BenchOwner : public algo::ExecutionOwner {
  public:
    std::string strategyId() const override { return "S1"; }
    std::string userId() const override { return "u1"; }
    std::string resName() const override { return kRes; }
    int64_t currentTime() const override { return 0; }
    std::vector<std::string> instrumentSymbols() override { return {kSymbol}; }
    // Does not change after a fill, so each round starts from zero and a target of 100 asks for
    // 100 again.
    Position position(const std::string&, int32_t) override { return {}; }
    std::string symbolAccountId(const std::string&) override { return "u1-CS"; }
    algo::Account symbolAccount(const std::string&) override { return {}; }
    void collectOrders(std::vector<algo::OrderWrapperPtr>& out) override {
        if (resting) out.push_back(resting);
    }
    void collectSymbolOrders(const std::string&, int32_t, std::vector<algo::OrderWrapperPtr>& out) override {
        collectOrders(out);
    }
    void orderByExOrderId(const std::string&, std::vector<algo::OrderWrapperPtr>&) override {}
    void setError(const std::string&) override {}
    bool quote(const std::string&, algo::Quote&) override { return false; }
    algo::OrderWrapperPtr resting;
};

// Hands each 170 back to the manager, as the strategy does.
class UpdateRelay : public kiv::IEventListener {
  public:
    UpdateRelay() : kiv::IEventListener("bench-relay", false) {}
    void onEvent(const kiv::EventPtr& event) override {
        const algo::OrderUpdate& update = event->getObject<algo::OrderUpdate>();
        auto order = algo::makeOrderWrapper(update.order);
        // The id test matters because the fill of the new order is a final status too and must not
        // clear a different resting order. The order is dropped before the manager hears of the
        // cancel, so a collectOrders call made from within onOrder no longer finds it.
        if (owner != nullptr && owner->resting && algo::isFinalOrderStatus(update.order.ordStatus) &&
            update.order.baseOrder.id == owner->resting->order.baseOrder.id) {
            owner->resting.reset();
        }
        manager->onOrder(update.execType, order, nullptr);
    }
    // Neither pointer is owned. manager is used without a null test, so it must be set before the
    // relay is subscribed.
    algo::ExecutionManager* manager = nullptr;
    BenchOwner* owner = nullptr;
};

// Builds a buy of 100 at 9.0 that looks already accepted: OST_NEW is set by hand and the order
// does not pass through doNewOrder, so no entry report is sent for it.
algo::OrderWrapperPtr restingOrder() {
    auto order = algo::makeOrderWrapper(kSymbol, algo::OS_BUY, algo::PS_LONG, algo::PE_OPEN, algo::OT_LIMIT, 100, 9.0,
                                        "u1", "u1-CS", "S1", 0, kTradeDate, "");
    order->order.baseOrder.marketName = "CS";
    order->order.ordStatus = algo::OST_NEW;
    return order;
}

struct World {
    World() {
        algo::registerCatalogueEvents();
        algo::installEventNameConverters();
        algo::DataBase db = basedata_fixture::makeDataBase();
        for (algo::RefData& r : db.refDatas) {
            // Makes the target of 100 exactly one lot; it has to be set before the list goes to
            // setRefData.
            if (r.marketName == "CS") r.lotSize = 100;
        }
        algo::RefDataManager::getInstance()->setRefData(db.refDatas);
        algo::MarketSessionManager::getInstance()->setData(db.marketSessions, db.tradingDays);
        algo::ExFactorUtil::getInstance()->setData({}, db.mST, db.mStop, true);
        algo::ResManager::getInstance();
        hub.setSingleMode(true);
        // Any name gives this one hub. The lambda holds this, so World must stay in place for as
        // long as lookups are made.
        algo::setSessionServerLookup([this](const std::string&) -> kiv::EventSubscription* { return &hub; });
        algo::ResManager::getInstance()->add(kRes)->clock->setMode(algo::Clock::kSimulated);
        KIV_CATEGORY_SITE("logic").logger().setLevel(kiv::kLogWarn);
        checks.init();
        kiv::ObjectFactoryMgr<algo::IDownStreamAdaptor>::getInstance()->registerCreator(
            "CSBackTestDailyBarAdaptor", [] { return new NullAdaptor; });
        kiv::ObjectFactoryMgr<algo::ICommissionManager>::getInstance()->registerCreator("SimpleCommissionManager",
                                                                                         [] { return nullptr; });
        router.init(algo::DownStreamConf{{"CS"}, 86400});
        // Covers the case where init leaves the router without an adaptor. The router has to be
        // registered as the listener, or it would not receive the adaptor's reports.
        if (router.adaptors().empty()) {
            auto adaptor = std::make_shared<NullAdaptor>();
            adaptor->registerListener(&router);
            const_cast<std::map<std::string, algo::DownStreamManager::AdaptorPtr>&>(router.adaptors())["CS"] = adaptor;
        }
        auto bound = std::make_unique<BenchOwner>();
        // Taken before the move, which leaves bound empty. The benchmark and the relay use this
        // pointer to set and clear the resting order.
        owner = bound.get();
        manager.bindOwner(std::move(bound));
        relay->manager = &manager;
        relay->owner = owner;
        hub.subscribe(relay, algo::EN_ORDER_UPDATE, "S1", 0, "");
        position.id = "u1-CS_600000.CS";
        position.longAvailableQty = 1e9;
    }
    // Runs while checks and router are being constructed, before position exists. That works
    // because the lambdas only capture this and read the members when called, so overallPosition
    // must not be called until position has been built.
    algo::OrderServices services() {
        algo::OrderServices s;
        s.orders = [this]() -> algo::OrderKeeper* { return &store; };
        s.validator = [this] { return &checks; };
        s.overallPosition = [this](const std::string&, const std::string&, const std::string&) { return position; };
        s.updateAccountDynamicOnOrder = [](const std::string&) {};
        return s;
    }

    // Members are built in this order and destroyed in reverse. manager takes the address of
    // router, so router has to stay above it.
    kiv::RemoteSessionServer hub{kRes};
    algo::OrderManager store{kRes};
    algo::OrderValidator checks{kRes, services()};
    algo::DownStreamManager router{kRes, services()};
    algo::ExecutionManager manager{&router, nullptr};
    BenchOwner* owner = nullptr;
    kiv::RZ_AutoPtr<UpdateRelay> relay{new UpdateRelay};
    algo::OverallPosition position;
};

// Built on the first call and reused by later runs, so the global setup happens once and outside
// the timed loops.
World& world() {
    static World w;
    return w;
}

// With PI_TARGET, qty is the position wanted and not the amount to trade: with 0 held it takes
// 100, with 40 held it would take 60.
algo::PositionInstruction targetOf100() {
    algo::PositionInstruction i;
    i.symbol = kSymbol;
    i.piType = algo::PI_TARGET;
    i.positionSide = algo::PS_LONG;
    i.qty = 100;
    return i;
}

void BM_ManagerTargetRoundTrip(benchmark::State& state) {
    World& w = world();
    const std::vector<algo::PositionInstruction> instructions{targetOf100()};
    int n = 0;
    for (auto _ : state) {
        // Needed in each round, because the relay clears the order once its cancel has been
        // reported.
        w.owner->resting = restingOrder();
        benchmark::DoNotOptimize(w.manager.executePositionInstructions(instructions));
        if (++n % kClearEvery == 0) w.store.clear();
    }
    w.store.clear();
    // Checked once, after the loop: if the closing report had not reached the manager, the timing
    // would cover unfinished work, so the result is marked as an error.
    if (w.manager.hasPendingOrder(kSymbol, algo::PS_LONG)) state.SkipWithError("a run was left open");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ManagerTargetRoundTrip);

// ---- the hand-written path ------------------------------------------------------------------

// Counts reports; a refused cancel or amendment counts as one.
class CountingListener : public algo::IDownStreamListener {
  public:
    void onState(bool, algo::IDownStreamAdaptor*) override {}
    void onRequestRefused(const algo::OrderWrapperPtr&, int32_t, const std::string&) override { ++reports; }
    void onOrder(int32_t, const algo::OrderWrapperPtr&, const algo::ExecutionWrapperPtr&, const std::string&,
                 int32_t) override {
        ++reports;
    }
    int64_t reports = 0;
};

void BM_HandWrittenTargetRoundTrip(benchmark::State& state) {
    world();  // the same reference data and calendar
    NullAdaptor adaptor;
    CountingListener listener;
    adaptor.registerListener(&listener);
    const double posQty = 0;
    for (auto _ : state) {
        algo::OrderWrapperPtr resting = restingOrder();
        adaptor.doCancelOrder(resting);
        algo::RefData ref;
        algo::RefDataManager::getInstance()->getRefData(kSymbol, ref);
        const double qty = 100 - posQty;
        const int32_t tradeDate = algo::MarketSessionManager::getInstance()->getTradeDateByTime(0, ref.tradeMarket);
        // A market order, so NullAdaptor fills it at once. A round therefore makes three reports:
        // one for the cancel, then new and filled.
        algo::OrderWrapperPtr order = algo::makeOrderWrapper(kSymbol, algo::OS_BUY, algo::PS_LONG, algo::PE_OPEN,
                                                             algo::OT_MARKET, qty, 0, "u1", "u1-CS", "S1", 0,
                                                             tradeDate, "");
        order->order.tif = algo::TIF_IMMEDIATE_OR_CANCEL;
        order->order.baseOrder.marketName = ref.marketName;
        adaptor.doNewOrder(order);
        benchmark::DoNotOptimize(order);
    }
    benchmark::DoNotOptimize(listener.reports);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandWrittenTargetRoundTrip);

}  // namespace

// New orders through the router and its seven checks to an adaptor that accepts and fills at
// once (two reports: the store, the answers' bookkeeping and the 170s to one counting local
// subscriber), against a hand-written path doing the same checks inline, the same map inserts
// and the same events. The "logic" logger stands at warn, as in production.
//
//   build/bench/bench_order_entry

#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <unordered_map>

#include "engine/base/engine_env.h"
#include "engine/market/market_session_manager.h"
#include "engine/order/down_stream_manager.h"
#include "engine/order/order_manager.h"
#include "engine/order/order_validator.h"
#include "engine/refdata/ref_data.h"
#include "engine/res/clock.h"
#include "engine/res/res_manager.h"
#include "engine/utils/ex_factor_util.h"
#include "framework/event/event_req_rsp.h"
#include "framework/event/remote_session_server.h"
#include "framework/log/rz_log.h"
#include "include/tavrin/price_util.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"
#include "support/data/basedata_fixture.h"

namespace {

// Both benchmarks take their orders, store, event hub and position from one World, built on first
// use and kept until the program ends. One side hands each order to the router, the other to
// HandPath, which runs checkInline, writes the shared store and sends its events through the
// shared hub. Because the store is shared, each benchmark function empties it before it returns,
// so the next one starts with no orders left over.
constexpr const char* kRes = "bench-order-entry";
// Each order carries this date. For the hand-written checks to pass it must fall inside the
// symbol's listing dates and on a day without suspension, or that path would time refusals.
constexpr int32_t kTradeDate = 20210104;
constexpr int kClearEvery = 1 << 16;  // both sides drop their books as often

// Accepts and fills every order at once, on the calling thread.
class FillingAdaptor : public algo::IDownStreamAdaptor {
  public:
    void registerStrategy(const std::string&, const algo::StrategyStaticConf&) override {}
    bool init(const std::map<std::string, std::string>&, const std::string&) override { return true; }
    void uninit() override {}
    int32_t addTradeAccount(const algo::TradeAccount&) override { return 0; }
    int64_t getCurrentTime() override { return 0; }
    // Status and fill are written to the shared order before each notification, so a listener that
    // reads the order sees the state the report announces: first new, then filled with the full
    // quantity at the order's own price, 100 at 10.5 here.
    void doNewOrder(const algo::OrderWrapperPtr& order) override {
        order->order.ordStatus = algo::OST_NEW;
        notifyOrder(algo::EXEC_NEW, order, nullptr, "");
        const algo::BaseOrder& base = order->order.baseOrder;
        order->addFill(base.qty, base.price, 0);
        order->order.ordStatus = algo::OST_FILLED;
        notifyOrder(algo::EXEC_FILLED, order, std::make_shared<algo::ExecutionWrapper>(order, base.qty, base.price, 0),
                    "");
    }
    void doCancelOrder(const algo::OrderWrapperPtr&) override {}
    void doAmendOrder(const algo::OrderWrapperPtr&, double, double) override {}
    void setOrderVolumeRatio(double) override {}
    void onEvent(const kiv::EventPtr&) override {}
};

class Counter : public kiv::IEventListener {
  public:
    Counter() : kiv::IEventListener("bench-counter", false) {}
    void onEvent(const kiv::EventPtr&) override { ++count; }
    int64_t count = 0;
};

// Members are built in the order they are declared, before the constructor body loads any
// reference data. The store, checks and router therefore exist first, and the body fills in what
// they look up later.
struct World {
    World() {
        algo::registerCatalogueEvents();
        algo::installEventNameConverters();
        const algo::DataBase db = basedata_fixture::makeDataBase();
        algo::RefDataManager::getInstance()->setRefData(db.refDatas);
        algo::MarketSessionManager::getInstance()->setData(db.marketSessions, db.tradingDays);
        algo::ExFactorUtil::getInstance()->setData({}, db.mST, db.mStop, true);
        algo::ResManager::getInstance();
        hub.setSingleMode(true);
        // Whatever session name is asked for, the answer is this hub, so no second server is
        // needed.
        algo::setSessionServerLookup([this](const std::string&) -> kiv::EventSubscription* { return &hub; });
        algo::ResManager::getInstance()->add(kRes)->clock->setMode(algo::Clock::kSimulated);
        KIV_CATEGORY_SITE("logic").logger().setLevel(kiv::kLogWarn);
        checks.init();
        // The creator is registered before router.init so that the name can already be resolved to
        // a FillingAdaptor while the router sets itself up.
        kiv::ObjectFactoryMgr<algo::IDownStreamAdaptor>::getInstance()->registerCreator(
            "CSBackTestDailyBarAdaptor", [] { return new FillingAdaptor; });
        kiv::ObjectFactoryMgr<algo::ICommissionManager>::getInstance()->registerCreator("SimpleCommissionManager",
                                                                                         [] { return nullptr; });
        router.init(algo::DownStreamConf{{"CS"}, 86400});  // no commission manager: the adaptor is enough
        // Fallback for an init that leaves the router without adaptors. The router is registered
        // as listener here by hand, before the adaptor is stored under the market name.
        if (router.adaptors().empty()) {
            auto adaptor = std::make_shared<FillingAdaptor>();
            adaptor->registerListener(&router);
            const_cast<std::map<std::string, algo::DownStreamManager::AdaptorPtr>&>(router.adaptors())["CS"] = adaptor;
        }
        // The tag is the strategy id that order() puts into each order, so the counter matches the
        // events tagged by strategy, not those tagged by account.
        hub.subscribe(counter, algo::EN_ORDER_UPDATE, "S1", 0, "");
        position.id = "u1-CS_600000.CS";
        position.longAvailableQty = 1e9;
    }
    // The lambdas hold only the World pointer and read its members when called. That matters
    // because checks and router receive these services before position has been constructed.
    algo::OrderServices services() {
        algo::OrderServices s;
        s.orders = [this]() -> algo::OrderKeeper* { return &store; };
        s.validator = [this] { return &checks; };
        s.overallPosition = [this](const std::string&, const std::string&, const std::string&) { return position; };
        s.updateAccountDynamicOnOrder = [](const std::string&) {};
        return s;
    }
    // Called inside the timed loops of both benchmarks, so the cost of building an order counts
    // equally on each side. Buy, long and open is the combination that the stock rule in
    // checkInline lets through.
    algo::OrderWrapperPtr order() const {
        auto made = algo::makeOrderWrapper("600000.CS", algo::OS_BUY, algo::PS_LONG, algo::PE_OPEN, algo::OT_LIMIT, 100,
                                           10.5, "u1", "u1-CS", "S1", 0, kTradeDate, "");
        made->order.baseOrder.marketName = "CS";
        return made;
    }

    kiv::RemoteSessionServer hub{kRes};
    algo::OrderManager store{kRes};
    algo::OrderValidator checks{kRes, services()};
    algo::DownStreamManager router{kRes, services()};
    kiv::RZ_AutoPtr<Counter> counter{new Counter};
    algo::OverallPosition position;
};

World& world() {
    static World w;
    return w;
}

void BM_RouterNewOrder(benchmark::State& state) {
    // Fetched before the loop, so building the World stays out of the measured time.
    World& w = world();
    int n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(w.router.newOrder(w.order()));
        // The first clear comes after order 65536, the next after 131072. It runs inside the timed
        // loop, so its cost is spread over the orders.
        if (++n % kClearEvery == 0) w.store.clear();
    }
    w.store.clear();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RouterNewOrder);

// ---- the hand-written path ------------------------------------------------------------------

using Tavrin::PriceUtil;

// Returns the code of the first check that fails, or 0 when all pass, so the order of the checks
// decides which code an order with several faults gets.
int32_t checkInline(const algo::OrderWrapperPtr& wrapper, const algo::OverallPosition& position) {
    // Kept per thread so that its storage is reused from one order to the next.
    thread_local algo::RefData ref;
    const algo::BaseOrder& o = wrapper->order.baseOrder;
    if (algo::RefDataManager::getInstance()->getRefData(o.symbol, ref) != 0) return 50;
    const bool stock = ref.marketName == "CS";
    if (!PriceUtil::greater_than(o.qty, 0) || !std::isfinite(o.qty)) return 257;
    // Only limit orders need a positive price; other types may carry 0, but an infinite or NaN
    // price is refused for every type.
    if ((wrapper->order.orderType == algo::OT_LIMIT && !PriceUtil::greater_than(o.price, 0)) || !std::isfinite(o.price))
        return 258;
    // Stocks are long only: a buy must not close and a sell must not open.
    if (stock && (o.positionSide == algo::PS_SHORT || (o.side == algo::OS_SELL && o.positionEffect == algo::PE_OPEN) ||
                  (o.side == algo::OS_BUY && o.positionEffect == algo::PE_CLOSE)))
        return 275;
    if (ref.listDate != 0 && o.tradeDate < ref.listDate) return 276;
    // The last trade date is already closed to stocks but still open to other instruments: with
    // both dates at 20210104, a stock gets 277 and anything else passes. A date of 0 means no
    // limit.
    if (ref.lastTradeDate != 0 && (stock ? o.tradeDate >= ref.lastTradeDate : o.tradeDate > ref.lastTradeDate))
        return 277;
    if (stock && algo::ExFactorUtil::getInstance()->isSuspend(o.symbol, o.tradeDate)) return 273;
    double whole = 0;
    const double fraction = std::modf(o.qty / ref.lotSize, &whole);
    // Division can land just below a whole number, leaving a fraction near 1, so both ends count
    // as whole lots. With a lot size of 100, 150 gives 1.5 and is refused.
    if (!PriceUtil::is_zero(fraction) && !PriceUtil::is_zero(1 - fraction)) return 267;
    // Opening orders skip this, so the orders of this benchmark never reach the comparison.
    if (o.positionEffect != algo::PE_OPEN && PriceUtil::greater_than(o.qty, position.longAvailableQty)) return 264;
    return 0;
}

struct HandPath {
    // The store is updated before any event goes out, so a subscriber that queries it finds the
    // reported state. Each report sends three separately built events, so an accepted order sends
    // six.
    void report(int32_t execType, const algo::OrderWrapperPtr& order, const algo::ExecutionWrapperPtr& fill) {
        w.store.update(order, fill);
        if (algo::isFinalOrderStatus(order->order.ordStatus)) pending.erase(order->order.baseOrder.id);
        algo::OrderUpdate update;
        update.execType = execType;
        update.order = order->order;
        update.hasExecution = static_cast<bool>(fill);
        if (fill) update.execution = fill->execution;
        auto make = [&](const std::string& tag) {
            kiv::EventPtr event = kiv::createEvent(algo::EN_ORDER_UPDATE, tag, order->order.baseOrder.userId);
            event->setObject(update);
            return event;
        };
        w.hub.sendRemoteEvent(make(order->order.baseOrder.accountId));
        w.hub.sendRemoteEvent(make(order->order.baseOrder.strategyId));
        w.hub.sendEvent(make(order->order.baseOrder.strategyId));
    }
    int32_t newOrder(const algo::OrderWrapperPtr& order) {
        // Held until return, so checks, store updates and events of one order are not interleaved
        // with another's.
        kiv::RZ_ThreadRecMutex::Lock guard(mutex);
        pending[order->order.baseOrder.id] = order;
        order->setTradeAccount(algo::TC_SIM, "BACKTEST");
        // A refused order returns before the first store update and sends no events.
        if (const int32_t code = checkInline(order, w.position); code != 0) return code;
        // First of three store updates for an accepted order; the two reports make the others.
        w.store.update(order, nullptr);
        const algo::BaseOrder& base = order->order.baseOrder;
        order->order.ordStatus = algo::OST_NEW;
        report(algo::EXEC_NEW, order, nullptr);
        order->addFill(base.qty, base.price, 0);
        order->order.ordStatus = algo::OST_FILLED;
        report(algo::EXEC_FILLED, order, std::make_shared<algo::ExecutionWrapper>(order, base.qty, base.price, 0));
        return 0;
    }
    World& w = world();
    kiv::RZ_ThreadRecMutex mutex;
    std::unordered_map<std::string, algo::OrderWrapperPtr> pending;
};

void BM_HandWrittenNewOrder(benchmark::State& state) {
    // Static, so it survives repeated calls of this function by the benchmark library, and its
    // setup happens before timing starts.
    static HandPath path;
    int n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(path.newOrder(path.w.order()));
        if (++n % kClearEvery == 0) path.w.store.clear();
    }
    path.w.store.clear();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandWrittenNewOrder);

}  // namespace

// Instructions of any numbers through one engine strategy's execution manager and the real order
// router: each record of the input is one step, the first byte picks it (a position target or
// exit as 1004 carries it, a quantity 1010, a value 1011, a cancel 1013, a percent 1014, the
// adaptor's next outcome, a quote, a timer tick, a day end) and the following bytes its numbers.
// A scripted adaptor answers every order. Invariants: no order with a quantity at or below zero
// or not finite reaches the adaptor; no close above the strategy's available quantity reaches it
// except a force settlement; after a day end nothing is pending; only the strategy's own
// exceptions escape.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <sanitizer/lsan_interface.h>

#include "engine/base/engine_env.h"
#include "engine/execution/paced_execution_manager.h"
#include "engine/market/market_session_manager.h"
#include "engine/marketdata/market_data_manager.h"
#include "engine/order/down_stream_manager.h"
#include "engine/order/order_manager.h"
#include "engine/order/order_validator.h"
#include "engine/refdata/ref_data.h"
#include "engine/res/clock.h"
#include "engine/res/res_manager.h"
#include "engine/strategy/strategy.h"
#include "engine/strategy/strategy_container.h"
#include "engine/strategy/strategy_exception.h"
#include "engine/utils/ex_factor_util.h"
#include "framework/event/event_req_rsp.h"
#include "framework/event/object_factory_mgr.h"
#include "framework/log/rz_log.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"
#include "support/data/basedata_fixture.h"
#include "support/engine/strategy_books.h"

namespace {

// Index 0 is a CS symbol and index 1 a CF one, the two markets the router is set up with. The
// day-end check relies on this order: it asks about a short side for index 1 only.
const char* const kSymbols[] = {"600000.CS", "RB2103.CF"};

// Aborting, rather than throwing, keeps a broken invariant from being caught by the
// StrategyException handler in the entry point.
[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

// Not owned. The entry point sets it once the strategy is in the container and its manager is
// initialised, and clears it before terminating the strategy. While it is null, the adaptor skips
// the close check and the overall position keeps its default quantities.
algo::Strategy* currentStrategy = nullptr;

// Answers each order with the next scripted outcome: 0 accept, 1 fill, 2 half fill, 3 reject,
// 4 nothing. Cancels are always confirmed. Checks every order it is handed.
class ScriptedAdaptor : public algo::IDownStreamAdaptor {
  public:
    void registerStrategy(const std::string&, const algo::StrategyStaticConf&) override {}
    bool init(const std::map<std::string, std::string>&, const std::string&) override { return true; }
    void uninit() override {}
    int32_t addTradeAccount(const algo::TradeAccount&) override { return 0; }
    int64_t getCurrentTime() override { return 0; }
    // Checks the order first, then takes one outcome from the front of the queue; an empty queue
    // means accept. Each branch sets the order status before notifying, so whoever receives the
    // report sees the order already in its new state.
    void doNewOrder(const algo::OrderWrapperPtr& order) override {
        const algo::BaseOrder& base = order->order.baseOrder;
        // The finiteness test is needed besides the comparison: NaN compares false with
        // everything, so `qty <= 1e-6` alone would let it through.
        if (!std::isfinite(base.qty) || base.qty <= 1e-6) broken("an order without a positive finite quantity");
        if (base.positionEffect == algo::PE_CLOSE && order->order.orderType != algo::OT_FORCE_SETTLE &&
            currentStrategy != nullptr) {
            const double available =
                currentStrategy->getStrategyPostionWrapperPtr(base.symbol, base.positionSide)->getAvailableQty();
            if (base.qty - available > 1e-6) broken("a close above the available quantity");
        }
        const int outcome = outcomes.empty() ? 0 : outcomes.front();
        // Popped before any notification, so an order placed in answer to a report would take the
        // next outcome and not this one again.
        if (!outcomes.empty()) outcomes.pop_front();
        switch (outcome) {
            case 1:
            case 2: {
                order->order.ordStatus = algo::OST_NEW;
                notifyOrder(algo::EXEC_NEW, order, nullptr, "");
                // Half is rounded down to a whole number: 300 gives a fill of 150, while 1 gives
                // 0, and the order then stays accepted without a fill.
                const double qty = outcome == 1 ? base.qty : std::floor(base.qty / 2);
                if (qty <= 0) return;
                // An order without a positive price still needs one for its fill, so 10.0 stands
                // in; a NaN price also fails the comparison and ends up here.
                const double price = base.price > 0 ? base.price : 10.0;
                order->addFill(qty, price, 0);
                // Judged from the cumulative quantity after addFill, with a tolerance for
                // rounding. With a first fill of 150 on an order of 300, 150 is below 300 and the
                // report is a partial fill.
                const bool whole = order->order.cumQty >= base.qty - 1e-6;
                order->order.ordStatus = whole ? algo::OST_FILLED : algo::OST_PARTIALLY_FILLED;
                notifyOrder(whole ? algo::EXEC_FILLED : algo::EXEC_PARTIALLY_FILLED, order,
                            std::make_shared<algo::ExecutionWrapper>(order, qty, price, 0), "");
                return;
            }
            case 3:
                order->order.ordStatus = algo::OST_REJECTED;
                notifyOrder(algo::EXEC_REJECTED, order, nullptr, "rejected");
                return;
            // The order keeps the status it came with and no report goes out, which leaves it open
            // for a later cancel or day end to deal with.
            case 4:
                return;
            default:
                order->order.ordStatus = algo::OST_NEW;
                notifyOrder(algo::EXEC_NEW, order, nullptr, "");
        }
    }
    void doCancelOrder(const algo::OrderWrapperPtr& order) override {
        // An order that has already ended gets no second closing report.
        if (algo::isFinalOrderStatus(order->order.ordStatus)) return;
        order->order.ordStatus = algo::OST_CANCELED;
        notifyOrder(algo::EXEC_CANCELED, order, nullptr, "");
    }
    void doAmendOrder(const algo::OrderWrapperPtr&, double, double) override {}
    void setOrderVolumeRatio(double) override {}
    void onEvent(const kiv::EventPtr&) override {}
    std::deque<int> outcomes;
};

// Filled by the creators registered in World, one entry for each adaptor made. The pointers are
// kept across runs, so the adaptors must live as long as the router in World does.
std::vector<ScriptedAdaptor*> adaptors;

// Reads numbers off the input; past its end every read is 0.
struct Reader {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    uint8_t byte() { return pos < size ? data[pos++] : 0; }
    // Takes eight bytes as a double. With fewer left, say five, it drops them and returns 0, so
    // more() turns false and the step loop ends. The subtraction cannot wrap because pos never
    // passes size.
    double number() {
        double out = 0;
        if (size - pos < sizeof out) {
            pos = size;
            return 0;
        }
        // The bytes are copied as they are, so NaN, infinities, negative and tiny values all reach
        // the instructions. The copy also avoids reading a double from an unaligned address.
        std::memcpy(&out, data + pos, sizeof out);
        pos += sizeof out;
        return out;
    }
    bool more() const { return pos < size; }
};

struct World {
    World() {
        algo::registerCatalogueEvents();
        algo::installEventNameConverters();
        KIV_CATEGORY_SITE("logic").logger().setLevel(kiv::kLogWarn);
        algo::DataBase db = basedata_fixture::makeDataBase();
        // Fixes the trading units the orders are worked out with: lots of 100 for CS and a tick of
        // 0.01 for both markets, which is also the spread quote() puts between bid and ask.
        for (algo::RefData& r : db.refDatas) {
            if (r.marketName == "CS") r.lotSize = 100;
            r.priceTick = 0.01;
        }
        algo::RefDataManager::getInstance()->setRefData(db.refDatas);
        algo::MarketSessionManager::getInstance()->setData(db.marketSessions, db.tradingDays);
        algo::ExFactorUtil::getInstance()->setData({}, db.mST, db.mStop, true);
        res.accounts->addUser("u1", strategy_books::kAllMarkets);
        algo::getRemoteSessionServer(res.name)->setSingleMode(true);
        auto* made = kiv::ObjectFactoryMgr<algo::IDownStreamAdaptor>::getInstance();
        for (const std::string market : {"CS", "CF"}) {
            // Registered under names such as CSBackTestDailyBarAdaptor, and before router.init is
            // given the same two markets, so that the scripted adaptor is there to be created.
            made->registerCreator(market + "BackTestDailyBarAdaptor", [] {
                auto* adaptor = new ScriptedAdaptor;
                adaptors.push_back(adaptor);
                return adaptor;
            });
        }
        checks.init();
        router.init(algo::DownStreamConf{{"CS", "CF"}, 86400});
        algo::MarketDataConf quotes;
        quotes.adaptors = {algo::MarketAdaptorConf{"CS", "", "BackTestAdaptor", false, {}},
                           algo::MarketAdaptorConf{"CF", "", "BackTestAdaptor", false, {}}};
        res.record->marketDataManager->init(quotes);
        container = new algo::StrategySynContainer("container-" + res.name, res.name);
        container->init();
        __lsan_ignore_object(container);
    }
    // The lambdas capture this and look up their targets only when called. That lets the checks
    // and router members receive them while World is still being built, and it means a World must
    // not be moved or copied.
    algo::OrderServices services() {
        algo::OrderServices s;
        s.orders = [this]() -> algo::OrderKeeper* { return &store; };
        s.validator = [this] { return &checks; };
        // Answers for the whole account with the quantities of the one running strategy, so
        // account-level and strategy-level availability agree. The third argument is ignored.
        s.overallPosition = [](const std::string& account, const std::string& symbol, const std::string&) {
            algo::OverallPosition p;
            p.id = account + "_" + symbol;
            if (currentStrategy != nullptr) {
                p.longAvailableQty = currentStrategy->getStrategyPostionWrapperPtr(symbol, algo::PS_LONG)->getAvailableQty();
                p.shortAvailableQty = currentStrategy->getStrategyPostionWrapperPtr(symbol, algo::PS_SHORT)->getAvailableQty();
            }
            return p;
        };
        s.toAccountId = [this](const std::string& user, const std::string& symbol, std::string& out) {
            return res.accounts->toAccountId(user, symbol, out);
        };
        return s;
    }

    // Must stay the first member: members are initialised in declaration order, and store, checks
    // and router all read res.name.
    strategy_books::Resource res{"fuzz-execution"};
    algo::OrderManager store{res.name};
    algo::OrderValidator checks{res.name, services()};
    algo::DownStreamManager router{res.name, services()};
    algo::StrategySynContainer* container = nullptr;
};

World& world() {
    // The world lives as long as the process, as the registry's resources do.
    static World* w = [] {
        // Allocations made while World is built are left out of leak reports; checking is switched
        // on again afterwards so that the runs themselves are still covered.
        __lsan_disable();
        auto* made = new World;
        __lsan_enable();
        return made;
    }();
    return *w;
}

// Stores the quote before sending the event, so a handler that looks up market data finds the new
// price. The trade date stays the same even after day ends.
void quote(World& w, const std::string& symbol, double price) {
    algo::Quote q;
    q.symbol = symbol;
    q.bid = price;
    q.ask = price + 0.01;
    q.last = price;
    q.close = price;
    q.settle = price;
    q.tradeDate = 20210104;
    w.res.record->marketDataManager->setQuote(q);
    kiv::EventPtr event = kiv::createEvent(algo::EN_QUOTE, symbol, "");
    event->setObject(q);
    algo::getRemoteSessionServer(w.res.name)->sendEvent(event);
}

void dayEnd(World& w, algo::ExecutionManager& manager, int& day) {
    w.router.doDailySettlement();
    // Plain integer addition on the date, giving 20210104, 20210105 and 20210106. It holds only
    // because step() allows three day ends in a run.
    currentStrategy->doDailySettlement(std::to_string(20210104 + day));
    manager.reset();
    ++day;
    if (manager.hasPendingOrder(kSymbols[0], algo::PS_LONG) || manager.hasPendingOrder(kSymbols[1], algo::PS_LONG) ||
        manager.hasPendingOrder(kSymbols[1], algo::PS_SHORT)) {
        broken("work pending after a day end");
    }
}

// The operation, symbol and side bytes are read for every step, even where the operation ignores
// them. The order of the reads is the input format: changing it, or the modulus, gives saved
// inputs another meaning.
void step(World& w, algo::ExecutionManager& manager, Reader& in, int& day) {
    const uint8_t op = in.byte();
    const std::string symbol = kSymbols[in.byte() % 2];
    const int32_t side = 1 + in.byte() % 2;
    switch (op % 9) {
        case 0: {  // 1004
            algo::PositionInstruction i;
            i.symbol = symbol;
            i.piType = in.byte() % 3;
            i.positionSide = side;
            i.qty = in.number();
            i.price = in.number();
            i.tif = static_cast<algo::TimeInForce>(in.byte() % 9);
            const uint8_t level = in.byte();
            // Spreads one byte over two ranges: below 128 it gives 0 to 10, otherwise 101 to 110.
            // For example, 127 becomes 6 and 130 becomes 101.
            i.priceList = static_cast<algo::PriceList>(level < 128 ? level % 11 : 101 + level % 10);
            manager.executePositionInstructions({i});
            break;
        }
        case 1: {  // 1010
            algo::OrderQtyInstruction i;
            i.symbol = symbol;
            i.qty = in.number();
            i.price = in.number();
            i.orderSide = static_cast<algo::OrderSide>(in.byte() % 3);
            i.positionEffect = static_cast<algo::PositionEffect>(in.byte() % 5);
            // The cancel step builds its id with the same "x" prefix, so an equal byte there names
            // this order. Ids may repeat within a run.
            i.externalOrderID = "x" + std::to_string(in.byte());
            manager.excuteOrderQtyInstruction(i);
            break;
        }
        case 2: {  // 1011
            algo::OrderValueInstruction i;
            i.symbol = symbol;
            i.value = in.number();
            i.price = in.number();
            i.orderSide = static_cast<algo::OrderSide>(in.byte() % 3);
            i.positionEffect = static_cast<algo::PositionEffect>(in.byte() % 5);
            // The "v" prefix keeps these ids apart from the "x" ids that quantity orders and
            // cancels use.
            i.externalOrderID = "v" + std::to_string(in.byte());
            manager.excuteValueInstruction(i);
            break;
        }
        case 3: {  // 1013
            algo::OrderCancelInstruction i;
            i.cancelType = in.byte() % 5;
            i.symbol = symbol;
            i.positionSide = static_cast<algo::PositionSide>(side);
            i.externalOrderID = "x" + std::to_string(in.byte());
            manager.executeOrderCancelInstruction(i);
            break;
        }
        case 4: {  // 1014
            algo::PositionPercentInstruction i;
            i.symbol = symbol;
            i.positionSide = static_cast<algo::PositionSide>(side);
            i.percent = in.number();
            i.price = in.number();
            manager.executePositionPercentInstruction(i);
            break;
        }
        case 5:
            // Each adaptor takes a byte of its own, so the length of this step depends on how many
            // adaptors exist.
            for (ScriptedAdaptor* adaptor : adaptors) adaptor->outcomes.push_back(in.byte() % 5);
            break;
        case 6: {
            const double price = in.number();
            // Unlike the numbers in instructions, market prices are kept plausible; a rejected
            // price still uses up its bytes.
            if (std::isfinite(price) && price > 0 && price < 1e9) quote(w, symbol, price);
            break;
        }
        case 7:
            manager.checkOrder();
            break;
        default:
            // Further day ends in the same run do nothing.
            if (day < 3) dayEnd(w, manager, day);
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& w = world();
    // World outlives a run, so outcomes left by the previous input would make this one impossible
    // to reproduce alone. The clock is put back to the same start for the same reason.
    for (ScriptedAdaptor* adaptor : adaptors) adaptor->outcomes.clear();
    w.res.record->clock->setMode(algo::Clock::kSimulated);
    w.res.record->clock->setTime(strategy_books::kNowMs);
    algo::StrategyData books(w.res.name);
    algo::StrategyInfo info = strategy_books::internalInfo("u1", {kSymbols[0], kSymbols[1]});
    if (books.init(info, {}) != 0) return 0;
    auto* manager = new algo::ExecutionManager(&w.router, algo::bindStrategyOwner);
    auto* strategy = new algo::Strategy(books, w.container, manager);
    if (w.container->addStrategy(strategy) != 0) return 0;
    // Closes the loop between the two objects: the strategy is built with the manager, so the
    // manager can learn its strategy only afterwards.
    manager->init(strategy, 0, 0);
    currentStrategy = strategy;
    // Both symbols have a price before the first step, so instructions do not depend on the input
    // sending a quote first.
    quote(w, kSymbols[0], 10.0);
    quote(w, kSymbols[1], 4000.0);
    Reader in{data, size};
    int day = 0;
    try {
        while (in.more()) step(w, *manager, in, day);
        // Runs while currentStrategy is still set, so an order sent during this last settlement is
        // checked like the others. An exception from a step skips it, but the cleanup after the
        // handler still runs.
        w.router.doDailySettlement();
        manager->reset();
    } catch (const algo::StrategyException&) {
        // The strategy's own refusals (a symbol it does not keep) may leave here.
    }
    // Cleared first, so that nothing called during termination reaches a strategy that is going
    // away.
    currentStrategy = nullptr;
    w.container->terminateStrategy("S1");
    // The store is shared between runs; emptying it keeps this run's orders out of the next.
    w.store.clear();
    return 0;
}

/*
 * Builds a whole order path for each test, with helpers to feed quotes, script the market's
 * answers and read back what was sent. SetUp goes from reference data and accounts to the checks,
 * the router, the market data, the container and the strategy, and ends with a first quote per
 * symbol. An instruction given to the manager passes through the router to a recording adaptor,
 * whose scripted outcome comes back within the same call unless the adaptor reports on its own
 * thread. The store, the checks and the router reach each other through callbacks into the
 * fixture, which read its members at the time of the call.
 */
#pragma once
// The execution manager as the engine runs it: an engine strategy in a synchronous container on
// a hub delivering on the publishing thread, the real order router with its checks and a
// recording adaptor per market ("CS" stock lot 100 T+1, "CF" future T+0), the reference-data
// fixture, and the strategy's own books. After every test whose orders have all ended, the
// shared check asserts that nothing is left pending and no side is busy.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/engine_env.h"
#include "engine/execution/paced_execution_manager.h"
#include "engine/marketdata/market_data_manager.h"
#include "engine/order/down_stream_manager.h"
#include "engine/order/order_manager.h"
#include "engine/order/order_validator.h"
#include "engine/position/position_manager.h"
#include "engine/res/global_config.h"
#include "engine/strategy/books_test_util.h"
#include "engine/strategy/strategy.h"
#include "engine/strategy/strategy_container.h"
#include "engine/utils/ex_factor_util.h"
#include "framework/event/object_factory_mgr.h"
#include "support/engine/engine_fixture.h"
#include "support/engine/strategy_books.h"
#include "support/order/recording_adaptor.h"

namespace exec_test {

using order_test::Outcome;
using order_test::RecordingAdaptor;

// The text after the dot is the market name, the key under which createdAdaptors keeps that
// market's adaptor.
inline constexpr const char* kStock = "600000.CS";
inline constexpr const char* kFuture = "RB2103.CF";
inline constexpr int32_t kTradeDate = 20210104;

// One map for the whole test program, filled by the creators that SetUp registers. It holds plain
// pointers and owns nothing; indexing it with a market that has no recording adaptor yields null.
inline std::map<std::string, RecordingAdaptor*>& createdAdaptors() {
    static std::map<std::string, RecordingAdaptor*> adaptors;
    return adaptors;
}

// The quantity is the position to end up with, not the amount to trade: holding 100, a target of
// 300 buys 200. A price of 0 asks for a market order, and TIF_NONE leaves the time in force to the
// manager.
inline algo::PositionInstruction target(const std::string& symbol, int32_t side, double qty, double price = 0,
                                        int32_t tif = algo::TIF_NONE) {
    algo::PositionInstruction i;
    i.symbol = symbol;
    i.piType = algo::PI_TARGET;
    i.positionSide = side;
    i.qty = qty;
    i.price = price;
    i.tif = static_cast<algo::TimeInForce>(tif);
    return i;
}

// An exit names no quantity; what gets closed depends on what the side may sell. The price stays
// 0.
inline algo::PositionInstruction exitOf(const std::string& symbol, int32_t side) {
    algo::PositionInstruction i = target(symbol, side, 0);
    i.piType = algo::PI_EXIT;
    return i;
}

// The manager and the strategy are plain pointers, handed on to the strategy and the container and
// not deleted here. The other parts are members, so their order of declaration sets the order in
// which they are built and torn down.
class ExecutionFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        books_test::setUpLogging();
        algo::DataBase db = basedata_fixture::makeDataBase();
        for (algo::RefData& r : db.refDatas) {
            if (r.marketName == "CS") {
                r.lotSize = 100;
                r.tplus = 1;
            }
            // The tick is the step between price levels: with a bid of 10.00 the third bid level
            // is 9.98.
            r.priceTick = 0.01;
        }
        // The loop above edits a local copy, so loading has to come after it.
        engine_fixture::loadFixture(db);
        algo::ExFactorUtil::getInstance()->setData({}, db.mST, db.mStop, true);
        res.accounts->addUser("u1", strategy_books::kAllMarkets);
        // Delivery on the publishing thread lets a test check results right after a call, without
        // waiting.
        hub()->setSingleMode(true);
        auto* adaptors = kiv::ObjectFactoryMgr<algo::IDownStreamAdaptor>::getInstance();
        createdAdaptors().clear();  // the last test's adaptors went with its router
        for (const std::string market : {"CS", "CF"}) {
            const std::string name = market + "BackTestDailyBarAdaptor";
            // The captures are copies and the map is global, so a creator that stays registered
            // after this test refers to nothing of the fixture.
            adaptors->registerCreator(name, [name, market] {
                auto* adaptor = new RecordingAdaptor(name);
                createdAdaptors()[market] = adaptor;
                return adaptor;
            });
        }
        // Placed after the default creators, so that a test can replace one, and before the
        // router's init, which makes the adaptors.
        registerOwnAdaptors();
        ASSERT_TRUE(checks.init());
        ASSERT_TRUE(router.init(algo::DownStreamConf{{"CS", "CF"}, 86400}));
        stockAdaptor = createdAdaptors()["CS"];
        futureAdaptor = createdAdaptors()["CF"];
        // The stock's recording adaptor may be null when a test registered its own, so the router
        // is asked instead. The future's has to be a recording one.
        ASSERT_NE(router.getAdaptorByMarket("CS"), nullptr);
        ASSERT_NE(futureAdaptor, nullptr);
        algo::MarketDataConf quotes;
        quotes.adaptors = {algo::MarketAdaptorConf{"CS", "", "BackTestAdaptor", false, {}},
                           algo::MarketAdaptorConf{"CF", "", "BackTestAdaptor", false, {}}};
        ASSERT_TRUE(res.record->marketDataManager->init(quotes));
        container = std::make_unique<algo::StrategySynContainer>("container-" + res.name, res.name);
        container->init();
        makeStrategy({kStock, kFuture});
        // Quotes come last, when the strategy is in the container, so both it and the market data
        // know a price before the test body runs.
        quote(kStock, 10.00);
        quote(kFuture, 4000);
    }

    // A test may register the engine's own adaptor under a market's class name here: the router
    // then matches that market's orders for real, and its recording adaptor stays null.
    virtual void registerOwnAdaptors() {}

    void TearDown() override {
        // The strategy is null when SetUp broke off early. With an order still open, pending
        // entries are legitimate and the check is skipped.
        if (strategy != nullptr && allOrdersEnded()) expectNothingPending();
        // The container goes while the router and the store, which its strategy's manager works
        // with, still exist.
        container.reset();
    }

    void makeStrategy(const std::vector<std::string>& symbols) {
        algo::StrategyInfo info = strategy_books::internalInfo("u1", symbols);
        algo::StrategyData data(res.name);
        ASSERT_EQ(data.init(info, {}), 0);
        // The strategy takes the manager in its constructor and the manager needs the strategy, so
        // the manager is tied to it by init, after the container has accepted the strategy.
        manager = new algo::ExecutionManager(&router, algo::bindStrategyOwner);
        strategy = new algo::Strategy(data, container.get(), manager);
        ASSERT_EQ(container->addStrategy(strategy), 0);
        manager->init(strategy, 0, 0);
    }

    kiv::EventSubscription* hub() { return algo::getRemoteSessionServer(res.name); }
    algo::Clock* clock() { return res.record->clock; }

    // The quote reaches the market data and, as an event, the strategy.
    void quote(const std::string& symbol, double bid, double ask = 0, int64_t timeSpan = 0) {
        algo::Quote q = books_test::quote(symbol, bid);
        // An ask of 0 means "not given" and becomes one tick above the bid: 10.00 gives 10.01.
        q.ask = ask > 0 ? ask : bid + 0.01;
        q.timeSpan = timeSpan;
        // The market data is updated before the event goes out, so a strategy reacting to the
        // event already reads the new price.
        res.record->marketDataManager->setQuote(q);
        kiv::EventPtr event = kiv::createEvent(algo::EN_QUOTE, symbol, "");
        event->setObject(q);
        hub()->sendEvent(event);
    }

    algo::ExecutionOwner::Position position(const std::string& symbol, int32_t side) {
        return manager->owner()->position(symbol, side);
    }

    std::vector<algo::OrderWrapperPtr> working() {
        std::vector<algo::OrderWrapperPtr> out;
        strategy->collectOrders(out);
        return out;
    }

    std::vector<RecordingAdaptor*> recordingAdaptors() {
        std::vector<RecordingAdaptor*> out;
        for (RecordingAdaptor* adaptor : {stockAdaptor, futureAdaptor}) {
            if (adaptor != nullptr) out.push_back(adaptor);
        }
        return out;
    }
    // Every order the recording adaptors were handed, in order.
    std::vector<algo::OrderWrapperPtr> sentOrders() {
        // Rebuilt from the adaptors' call logs: "doNewOrder " is 11 characters long and the order
        // id follows it. The stock's orders come before the future's, whatever the order in time
        // between the two markets.
        std::vector<algo::OrderWrapperPtr> out;
        for (RecordingAdaptor* adaptor : recordingAdaptors()) {
            for (const std::string& call : adaptor->calls()) {
                if (call.rfind("doNewOrder ", 0) == 0) out.push_back(store.getOrder(call.substr(11)));
            }
        }
        return out;
    }
    // Counts calls that start with the prefix, over both markets, so "doNewOrder" matches whatever
    // id follows.
    int countCalls(const std::string& prefix) {
        int n = 0;
        for (RecordingAdaptor* adaptor : recordingAdaptors()) {
            for (const std::string& call : adaptor->calls()) n += call.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return n;
    }

    bool allOrdersEnded() {
        for (const algo::OrderWrapperPtr& order : sentOrders()) {
            // An id the store does not know gives a null wrapper, which is passed over.
            if (order && !algo::isFinalOrderStatus(order->order.ordStatus)) return false;
        }
        return working().empty();
    }

    void expectNothingPending() {
        EXPECT_TRUE(empty(manager->pendingNew())) << "pending new orders left";
        EXPECT_TRUE(empty(manager->pendingCancel())) << "pending cancels left";
        EXPECT_TRUE(empty(manager->pendingAmend())) << "pending amendments left";
        for (const char* symbol : {kStock, kFuture}) {
            for (int32_t side : {algo::PS_LONG, algo::PS_SHORT}) {
                EXPECT_FALSE(manager->hasPendingOrder(symbol, side)) << symbol << " side " << side;
            }
        }
    }
    template <class Map>
    static bool empty(const Map& bySymbol) {
        // A symbol may keep an entry whose inner container is empty; that counts as nothing
        // pending.
        for (const auto& entry : bySymbol) {
            if (!entry.second.empty()) return false;
        }
        return true;
    }

    algo::OrderServices services() {
        algo::OrderServices s;
        s.orders = [this]() -> algo::OrderKeeper* { return &store; };
        s.validator = [this] { return &checks; };
        s.overallPosition = [this](const std::string& account, const std::string& symbol,
                                   const std::string& tradeAccount) {
            // Read at each call, so a test may set positions after the router and the checks were
            // built.
            if (positions != nullptr) return positions->getOverallPosition(account, symbol, tradeAccount);
            algo::OverallPosition p;
            p.id = account + "_" + symbol;
            const auto found = available.find(symbol);
            // One figure serves both sides: 300 for a symbol means 300 of the long and 300 of the
            // short may be closed. A symbol not in the map has 0.
            p.longAvailableQty = found == available.end() ? 0 : found->second;
            p.shortAvailableQty = p.longAvailableQty;
            return p;
        };
        s.toAccountId = [this](const std::string& user, const std::string& symbol, std::string& out) {
            return res.accounts->toAccountId(user, symbol, out);
        };
        s.accountIdsOfUser = [](const std::string& user) {
            std::vector<std::string> ids;
            for (const std::string& market : strategy_books::kAllMarkets) ids.push_back(user + "-" + market);
            return ids;
        };
        return s;
    }
    algo::AccountLookup accounts() {
        algo::AccountLookup lookup;
        lookup.toAccountId = [this](const std::string& user, const std::string& symbol, std::string& out) {
            return res.accounts->toAccountId(user, symbol, out);
        };
        return lookup;
    }

    // Declared first and so destroyed last, after the parts that may read the global settings.
    algo::GlobalConfigGuard settings;
    // Has to precede the store, the checks and the router, whose initialisers take its name.
    strategy_books::Resource res{"execution"};
    // What the account may sell per symbol, as the router's checks see it, unless a test runs
    // a real position manager: then its overall positions are what the checks read.
    std::map<std::string, double> available;
    algo::PositionManager* positions = nullptr;
    // The router is declared further down, so it is wired in through a lambda that is called
    // later, not during construction.
    algo::OrderManager store{res.name, algo::OrderManager::Wiring{accounts(), [this] { return &router; }}};
    algo::OrderValidator checks{res.name, services()};
    algo::DownStreamManager router{res.name, services()};
    RecordingAdaptor* stockAdaptor = nullptr;
    RecordingAdaptor* futureAdaptor = nullptr;
    std::unique_ptr<algo::StrategySynContainer> container;
    algo::ExecutionManager* manager = nullptr;
    algo::Strategy* strategy = nullptr;
};

}  // namespace exec_test

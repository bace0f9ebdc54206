// Notices over real sessions: u1's external strategy S1 (bound to the owner's runtime) and internal
// strategy S2 share one container on the loopback servant's hub (run mode 2). Each row is a notice
// sent by another user's session (u2) or by a platform-service session (svc): from u2 the session
// server's intake drops it before publication (counted there; the strategies' notice filter
// behind it never sees it), nothing is booked, nothing changes and nothing reaches the owner;
// from svc the notice is taken. The owner's unforced EN_STRATEGY_TERMINATE_REQ shows what each strategy holds.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/eno_codes.h"
#include "engine/position/position_manager.h"
#include "engine/strategy/external/external_strategy.h"
#include "loopback_sessions.h"

namespace {

using loopback::Inbox;
using loopback::waitFor;
using strategy_test::RecordingExecutionManager;

constexpr const char* kSymbol = "600000.CS";
constexpr const char* kAccount = "u1-CS";
constexpr const char* kChannel = "et_notice_loopback";
const std::vector<std::string> kStrategies = {"S1", "S2"};  // external, internal

// Tags of a notice: one shared by both strategies, or one per strategy made from its id.
using Tags = std::function<std::vector<std::string>()>;
Tags sharedTag(const std::string& tag) {
    return [tag] { return std::vector<std::string>{tag}; };
}
Tags perStrategy(const std::string& suffix = "") {
    return [suffix] { return std::vector<std::string>{"S1" + suffix, "S2" + suffix}; };
}

algo::Quote forgedQuote() {
    algo::Quote quote = books_test::quote(kSymbol, 999);
    quote.timeSpan = 60000;  // a bar quote: the external strategy forwards it
    return quote;
}

algo::Account forgedAccount() {
    algo::Account account;
    account.id = kAccount;
    account.userId = "u1";
    account.market = "CS";
    account.cash = 1e12;
    account.cashAvailable = 1e12;
    return account;
}

algo::OverallPosition forgedPosition() {
    algo::OverallPosition position;
    position.accountId = kAccount;
    position.userId = "u1";
    position.symbol = kSymbol;
    position.tradeAccount = "T1";
    position.buyQty = 1000;
    position.buyPrice = 10;
    return position;
}

algo::OrderUpdate orderOf(const std::string& symbol, const std::string& id, int32_t status) {
    algo::OrderUpdate update;
    update.order.baseOrder.userId = "u1";
    update.order.baseOrder.symbol = symbol;
    update.order.baseOrder.id = id;
    update.order.baseOrder.externalOrderId = "ex-" + id;
    update.order.ordStatus = static_cast<decltype(update.order.ordStatus)>(status);
    return update;
}

algo::OrderUpdate forgedFill(const std::string& symbol) {
    algo::OrderUpdate update = orderOf(symbol, "F1", algo::OST_FILLED);
    update.hasExecution = true;
    update.execution = books_test::fill(symbol, algo::PS_LONG, algo::PE_OPEN, 1000, 10)->execution;
    update.execution.baseOrder.userId = "u1";
    return update;
}

algo::MarketDynamicInfo forgedTiming() {
    algo::MarketDynamicInfo info;
    info.marketName = "CS";
    info.tradeDate = 20210104;
    return info;
}

// One notice of the table: how it is sent, and what each strategy's EN_STRATEGY_TERMINATE_RSP
// answers and what reaches the owner once a platform session's copy is taken.
struct Row {
    std::string name;
    int32_t id;
    Tags tags;
    std::function<void(kiv::Event&)> fill;
    bool realWorkingOrder;            // an order O1 of the strategies' own is booked in process first
    std::vector<int32_t> takenCodes;  // S1, S2 after the platform's copy
    std::vector<int32_t> forwards;    // what the owner's runtime receives after the platform's copy
    std::vector<bool> changes = {true, true};  // whether the platform's copy changes S1's, S2's books
};

template <typename Payload>
std::function<void(kiv::Event&)> carrying(Payload payload) {
    return [payload](kiv::Event& event) { event.setObject(payload); };
}

const int32_t kHoldsOrders = Tavrin::ENO_STRATEGY_HOLD_UNCOMPLETE_ORDERS;
const int32_t kHoldsPosition = Tavrin::ENO_STRATEGY_STILL_HOLD_POSITION;
const int32_t kInError = Tavrin::ENO_STRATEGY_STILL_IN_ERROR_STATE;

std::vector<Row> rows() {
    const std::vector<int32_t> quoteForwards{algo::EN_EXTERNAL_OUT_FIRST_QUOTE, algo::EN_EXTERNAL_OUT_QUOTE};
    return {
        {"Quote", algo::EN_QUOTE, sharedTag(kSymbol), carrying(forgedQuote()), false, {0, 0}, quoteForwards},
        {"QuoteEx", algo::EN_QUOTE_EX, sharedTag(kSymbol), carrying(forgedQuote()), false, {0, 0}, quoteForwards},
        {"Account", algo::EN_ACCOUNT_UPDATE_ACCOUNT, sharedTag(kAccount), carrying(forgedAccount()), false, {0, 0},
         {algo::EN_EXTERNAL_OUT_ACCOUNT}},
        {"AccountDynamic", algo::EN_ACCOUNT_UPDATE_ACCOUNT_DYNAMIC, sharedTag(kAccount), carrying(forgedAccount()),
         false, {0, 0}, {algo::EN_EXTERNAL_OUT_ACCOUNT}},
        {"OverallPosition", algo::EN_POSITION_OVERALL_UPDATE_POSID,
         sharedTag(algo::OverallPositionWrapper::makeKey(kAccount, kSymbol)), carrying(forgedPosition()), false,
         {0, 0}, {algo::EN_EXTERNAL_OUT_OVERALL_POSITION}},
        {"OverallPositionDynamic", algo::EN_POSITION_OVERALL_UPDATE_DYNAMIC_POSID,
         sharedTag(algo::OverallPositionWrapper::makeKey(kAccount, kSymbol)), carrying(forgedPosition()), false,
         {0, 0}, {algo::EN_EXTERNAL_OUT_OVERALL_POSITION}},
        {"MarketDynamicInfo", algo::EN_MARKET_DYNAMIC_INFO, perStrategy("_MST_OPEN"), carrying(forgedTiming()),
         false, {0, 0}, {algo::EN_EXTERNAL_OUT_MARKET_DYNAMIC}, {false, false}},
        {"Timer", algo::EN_STRATEGY_TIMER, perStrategy(), carrying(kiv::EVEmpty()), false, {0, 0}, {}},
        {"FabricatedWorkingOrder", algo::EN_ORDER_UPDATE, perStrategy(),
         carrying(orderOf(kSymbol, "W1", algo::OST_NEW)), false, {kHoldsOrders, kHoldsOrders}, {}},
        {"ForgedFill", algo::EN_ORDER_UPDATE, perStrategy(), carrying(forgedFill(kSymbol)), false,
         {kHoldsPosition, kHoldsPosition}, {algo::EN_EXTERNAL_OUT_STRATEGY_DYNAMIC_RUN_EX}},
        {"ForgedCancelOfARealOrder", algo::EN_ORDER_UPDATE, perStrategy(),
         carrying(orderOf(kSymbol, "O1", algo::OST_CANCELED)), true, {0, 0}, {}},
        // The external strategy's entry catches the handler's failure; the internal one goes to SS_ERROR.
        {"UpdateOfASymbolNotTraded", algo::EN_ORDER_UPDATE, perStrategy(), carrying(forgedFill("000002.SJ")), false,
         {0, kInError}, {}, {false, true}},
    };
}

std::vector<int32_t> outIds() {
    std::vector<int32_t> ids;
    for (int32_t id = algo::EN_EXTERNAL_OUT_EXECUTE; id <= algo::EN_EXTERNAL_OUT_FIRST_QUOTE; ++id) ids.push_back(id);
    return ids;
}

// What a strategy holds and believes, as one text: its run (state, process state, PnL, its
// positions), accounts, overall positions, the last quote, its working orders and what it asked
// its execution manager.
std::string books(algo::Strategy& strategy, const RecordingExecutionManager& manager) {
    algo::StrategyData& data = strategy.getStrategyData();
    std::ostringstream out;
    out << std::as_const(data).getDynamicRun().writeToJsonString();
    for (const auto& [id, account] : data.getAccounts()) out << "|" << id << account.writeToJsonString();
    for (const auto& [symbol, positions] : data.getOverallPositions()) {
        for (const auto& [tradeAccount, position] : positions) out << "|" << symbol << position.writeToJsonString();
    }
    algo::Quote quote;
    if (data.getQuote(kSymbol, quote)) out << "|" << quote.writeToJsonString();
    std::vector<algo::OrderWrapperPtr> orders;
    strategy.collectOrders(orders);
    for (const auto& order : orders) out << "|" << order->order.baseOrder.id;
    out << "|checkOrder=" << manager.count("checkOrder");
    return out.str();
}

enum class Sender { otherUser, platform };

class StrategyNoticeLoopbackTest : public loopback::HubFixture,
                                   public ::testing::WithParamInterface<std::tuple<size_t, Sender>> {
  protected:
    StrategyNoticeLoopbackTest() : HubFixture("notice-loopback") {}

    void SetUp() override {
        HubFixture::SetUp();
        res.accounts->addUser("u1", strategy_books::kAllMarkets);
        container = std::make_unique<algo::StrategyContainer>(kChannel, res.name);
        container->init();
        external = addStrategy("S1", algo::ST_SINGLE_EXTERNAL, externalManager);
        internal = addStrategy("S2", algo::ST_SINGLE_INTERNAL, internalManager);
        ASSERT_TRUE(external != nullptr && internal != nullptr);
        servant->server().subscribe(local, algo::EN_STRATEGY_UPDATE_DYNAMIC_RUN, "S1", 0, "");

        owner = connect("u1");
        for (int32_t id : outIds()) owner->subscribe(ownerInbox, id, "S1", 0, "");
        for (const std::string& id : kStrategies) owner->subscribe(ownerInbox, algo::EN_STRATEGY_TERMINATE_RSP, id, 0, "");
        sender = connect(std::get<1>(GetParam()) == Sender::platform ? "svc" : "u2");
        waitSubscriptions(outIds().size() + kStrategies.size());

        // The owner's runtime binds the external strategy.
        algo::EVExternalReady ready;
        ready.processId = 4242;
        HubFixture::send(owner, algo::EN_EXTERNAL_IN_READY, "S1", ready);
        ASSERT_TRUE(waitFor([&] {
            for (const auto& e : local->of(algo::EN_STRATEGY_UPDATE_DYNAMIC_RUN)) {
                if (e->getObject<algo::StrategyDynamicRun>().procState == algo::SPS_RUNNING) return true;
            }
            return false;
        }));
    }
    void releaseEngine() override {
        drainChannel(kChannel);
        container.reset();
        servant->server().unsubscribe(local, algo::EN_STRATEGY_UPDATE_DYNAMIC_RUN, "S1", 0, "");
    }

    algo::Strategy* addStrategy(const std::string& id, int32_t type, RecordingExecutionManager*& manager) {
        algo::StrategyInfo info = strategy_books::internalInfo("u1", {kSymbol});
        info.staticConf.id = id;
        info.staticConf.type = type;
        info.staticConf.remoteMode = type == algo::ST_SINGLE_EXTERNAL;
        info.staticConf.timerInterval = 3600000;  // no timer of the container's own during a row
        algo::BarInterval tick;
        tick.barType = 4;  // EN_QUOTE_EX subscribed too
        info.staticConf.gran.push_back(tick);
        info.staticConf.prepareData.mstClockSec[0] = -300;  // EN_MARKET_DYNAMIC_INFO under <id>_MST_OPEN
        algo::StrategyData data(res.name);
        EXPECT_EQ(data.init(info, {}), 0);
        manager = new RecordingExecutionManager();
        algo::Strategy* strategy = type == algo::ST_SINGLE_EXTERNAL
                                       ? new algo::ExternalStrategy(data, container.get(), manager)
                                       : new algo::Strategy(data, container.get(), manager);
        strategy->start();  // before any event reaches it
        return container->addStrategy(strategy) == 0 ? strategy : nullptr;
    }

    // Books an order O1 of the strategies' own, published in process.
    void bookRealWorkingOrder() {
        for (const std::string& id : kStrategies) {
            kiv::EventPtr event = kiv::createEvent(algo::EN_ORDER_UPDATE, id, "u1");
            event->setObject(orderOf(kSymbol, "O1", algo::OST_NEW));
            servant->server().sendEvent(event);
        }
        drainChannel(kChannel);
        ASSERT_EQ(external->getOrderCount(), 1);
        ASSERT_EQ(internal->getOrderCount(), 1);
    }

    // The row's notice from the sender's session, once per tag; returns once both strategies
    // have handled every copy.
    void sendRow(const Row& row) {
        const std::vector<std::string> tags = row.tags();
        for (const std::string& tag : tags) {
            kiv::EventPtr event = kiv::createEvent(row.id, tag, "");
            row.fill(*event);
            sender->sendRemoteEvent(event);
        }
        waitTaken(row.id, tags.size());
        drainChannel(kChannel);
    }

    // The codes of the owner's unforced EN_STRATEGY_TERMINATE_REQ to S1 and S2.
    std::vector<int32_t> ownersTerminateCodes() {
        for (const std::string& id : kStrategies) {
            algo::StrategyId request;
            request.id = id;
            HubFixture::send(owner, algo::EN_STRATEGY_TERMINATE_REQ, id, request);
        }
        EXPECT_TRUE(ownerInbox->waitFor(algo::EN_STRATEGY_TERMINATE_RSP, kStrategies.size()));
        std::vector<int32_t> codes(kStrategies.size(), -1);
        for (const auto& answer : ownerInbox->of(algo::EN_STRATEGY_TERMINATE_RSP)) {
            for (size_t i = 0; i < kStrategies.size(); ++i) {
                if (answer->getTag() == kStrategies[i]) codes[i] = answer->getObject<kiv::EVRsp>().ret;
            }
        }
        return codes;
    }

    // What the owner's runtime received from `before` on, up to the first answer of its
    // EN_STRATEGY_TERMINATE_REQ: the row's forwards all come before it (one thread sends both),
    // what the termination itself forwards after it.
    std::multiset<int32_t> forwardedSince(size_t before) {
        const std::vector<int32_t> ids = ownerInbox->ids();
        std::multiset<int32_t> out;
        for (size_t i = before; i < ids.size() && ids[i] != algo::EN_STRATEGY_TERMINATE_RSP; ++i) out.insert(ids[i]);
        return out;
    }

    std::unique_ptr<algo::StrategyContainer> container;
    RecordingExecutionManager* externalManager = nullptr;
    RecordingExecutionManager* internalManager = nullptr;
    algo::Strategy* external = nullptr;
    algo::Strategy* internal = nullptr;
    kiv::RZ_AutoPtr<Inbox> local{new Inbox};
    kiv::RZ_AutoPtr<Inbox> ownerInbox{new Inbox};
    kiv::RemoteEventClient* owner = nullptr;
    kiv::RemoteEventClient* sender = nullptr;
};

TEST_P(StrategyNoticeLoopbackTest, ANoticeIsTakenOnlyFromAPlatformSession) {
    const Row row = rows().at(std::get<0>(GetParam()));
    const bool fromPlatform = std::get<1>(GetParam()) == Sender::platform;
    if (row.realWorkingOrder) bookRealWorkingOrder();
    const std::string externalBefore = books(*external, *externalManager);
    const std::string internalBefore = books(*internal, *internalManager);
    const size_t inboxBefore = ownerInbox->ids().size();
    const int64_t intakeDroppedBefore = servant->server().getDroppedEvents();

    sendRow(row);
    const int64_t intakeDropped = servant->server().getDroppedEvents() - intakeDroppedBefore;
    const std::string externalAfter = books(*external, *externalManager);
    const std::string internalAfter = books(*internal, *internalManager);
    const int64_t externalDropped = external->getDroppedNotices();
    const int64_t internalDropped = internal->getDroppedNotices();
    // The answers come after anything the strategies forwarded before them.
    const std::vector<int32_t> codes = ownersTerminateCodes();
    const std::multiset<int32_t> forwarded = forwardedSince(inboxBefore);

    if (!fromPlatform) {
        EXPECT_EQ(externalAfter, externalBefore);
        EXPECT_EQ(internalAfter, internalBefore);
        EXPECT_TRUE(forwarded.empty()) << algo::eventIdName(*forwarded.begin());
        EXPECT_EQ(intakeDropped, static_cast<int64_t>(row.tags().size()));
        EXPECT_EQ(externalDropped, 0);
        EXPECT_EQ(internalDropped, 0);
        const int32_t unchanged = row.realWorkingOrder ? kHoldsOrders : 0;
        EXPECT_EQ(codes, (std::vector<int32_t>{unchanged, unchanged}));
        return;
    }
    EXPECT_EQ(intakeDropped, 0);
    EXPECT_EQ(externalDropped, 0);
    EXPECT_EQ(internalDropped, 0);
    EXPECT_EQ(codes, row.takenCodes);
    std::string forwardedNames;
    for (int32_t id : forwarded) forwardedNames += algo::eventIdName(id) + " ";
    for (int32_t id : row.forwards) EXPECT_EQ(forwarded.count(id), 1u) << algo::eventIdName(id) << " of " << forwardedNames;
    EXPECT_EQ(externalAfter != externalBefore, row.changes[0]);
    EXPECT_EQ(internalAfter != internalBefore, row.changes[1]);
}

std::string rowName(const ::testing::TestParamInfo<std::tuple<size_t, Sender>>& info) {
    return rows().at(std::get<0>(info.param)).name +
           (std::get<1>(info.param) == Sender::platform ? "_FromPlatform" : "_FromOtherUser");
}

INSTANTIATE_TEST_SUITE_P(Notices, StrategyNoticeLoopbackTest,
                         ::testing::Combine(::testing::Range<size_t>(0, rows().size()),
                                            ::testing::Values(Sender::otherUser, Sender::platform)),
                         rowName);

}  // namespace

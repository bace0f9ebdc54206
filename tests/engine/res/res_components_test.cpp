// The components a resource is created with, before their stores exist: their identifier and
// text rules, and empty answers.

#include <gtest/gtest.h>

#include "engine/account/user_account_manager.h"
#include "engine/order/order_manager.h"
#include "engine/order/order_wrapper.h"
#include "engine/position/position_manager.h"
#include "engine/strategy/strategy_manager.h"
#include "support/engine/engine_fixture.h"

namespace {

TEST(ResComponentsTest, AccountIdentifiersAndEmptyKeeper) {
    engine_fixture::loadFixture();
    std::string id;
    // The id is the user, a dash and the market. The way back takes the text before the first
    // dash, so "u1-CS-2" still gives "u1", and a text with no dash gives an empty user.
    EXPECT_EQ(algo::UserAccountKeeper::makeAccountId("CS", "u1", id), 0);
    EXPECT_EQ(id, "u1-CS");
    EXPECT_EQ(algo::UserAccountKeeper::getUserIdByAccountId("u1-CS"), "u1");
    EXPECT_EQ(algo::UserAccountKeeper::getUserIdByAccountId("u1-CS-2"), "u1");
    EXPECT_EQ(algo::UserAccountKeeper::getUserIdByAccountId("u1"), "");

    algo::UserAccountManager accounts("res-x");
    EXPECT_EQ(accounts.getResName(), "res-x");
    // No user u1 exists in either call, so the 50 for NONE.CS shows that the symbol is judged
    // before the user; a symbol that passes gets as far as 101.
    EXPECT_EQ(accounts.toAccountId("u1", "NONE.CS", id), 50);
    EXPECT_EQ(accounts.toAccountId("u1", "600000.CS", id), 101);
    EXPECT_EQ(accounts.toAccountIdByMarket("CS", "u1", id), 101);
    algo::AccountWrapperPtr account;
    EXPECT_EQ(accounts.queryAccount("u1-CS", account), 101);  // no user u1
    EXPECT_EQ(account, nullptr);
    EXPECT_TRUE(accounts.getAccountsByUser("u1").empty());
    algo::Account record;
    record.id = "u1-CS";
    EXPECT_EQ(accounts.rebuildAccount(record), 101);
}

TEST(ResComponentsTest, PositionKeysAndEmptyKeeper) {
    EXPECT_EQ(algo::OverallPositionWrapper::makeKey("u1-CS", "600000.CS"), "u1-CS_600000.CS");
    algo::PositionManager positions("res-x");
    EXPECT_TRUE(positions.getAccountOverallPositions("u1-CS").overallPositions.empty());
    EXPECT_TRUE(positions.queryAccountSymbolOverallPositions("u1-CS", "600000.CS").empty());
}

TEST(ResComponentsTest, OrderStatusesAndTexts) {
    // Both outcomes are checked over 0 to 16, so a status wrongly added to the final set fails as
    // surely as one left out.
    for (int32_t status = 0; status <= 16; ++status) {
        const bool final = status == 3 || status == 4 || status == 5 || status == 9 || status == 12 || status == 13;
        EXPECT_EQ(algo::isFinalOrderStatus(status), final) << status;
    }
    // Channels 0 to 3 have a prefix; 4 and -1, just outside at both ends, keep the dash and the
    // account alone.
    const std::pair<int32_t, const char*> keys[] = {
        {0, "TC_SIM-acc"}, {1, "TC_CTP-acc"}, {2, "TC_UFX-acc"}, {3, "TC_HKFT-acc"}, {4, "-acc"}, {-1, "-acc"}};
    for (const auto& [channel, key] : keys) EXPECT_EQ(algo::makeTradeAccountKey(channel, "acc"), key);

    algo::Order order;
    order.baseOrder.id = "O1";
    order.baseOrder.symbol = "600000.CS";
    // The text shows six significant digits, as a stream does by default: 1234567 becomes
    // 1.23457e+06, while 10.125 fits whole.
    order.baseOrder.qty = 1234567;
    order.baseOrder.price = 10.125;
    order.baseOrder.side = 1;
    order.baseOrder.positionSide = 2;
    order.baseOrder.positionEffect = 1;
    order.ordStatus = 2;
    // 99 has no text, so the field is printed as an empty "tif=" and stays in the line.
    order.tif = 99;
    const algo::OrderWrapperPtr wrapper = algo::makeOrderWrapper(order);
    EXPECT_EQ(wrapper->toString(),
              "oid=O1,symbol=600000.CS,status=OST_PARTIALLY_FILLED,tif=,qty=1.23457e+06,price=10.125,os=1,"
              "ps=PS_SHORT,pef=PE_OPEN");
    EXPECT_EQ(wrapper->tradeChannel, 0);
    EXPECT_EQ(wrapper->statusTime, 0);

    algo::Execution fill;
    fill.orderId = "O1";
    const algo::ExecutionWrapperPtr execution = algo::makeExecutionWrapper(fill);
    EXPECT_EQ(execution->toString(), fill.writeToJsonString());
}

TEST(ResComponentsTest, StrategyManagerAndRouterAnswerEmpty) {
    algo::StrategyManager strategies("res-x");
    // Neither call returns anything to check: the test asks that they do not raise for an empty
    // record.
    strategies.updateStrategyInfo("u1", algo::StrategyInfo());
    strategies.associateStrategyWithAccount(algo::StrategyInfo());
    EXPECT_TRUE(strategies.resetAccountStrategy("u1-CS"));
    // The set goes in with an entry of its own, since the lookup may add to it but must not clear
    // it.
    std::set<std::string> ids{"kept"};
    strategies.getStrategyIdsByAccountId("u1-CS", ids);
    EXPECT_EQ(ids, std::set<std::string>{"kept"});
    algo::DownStreamManager router("res-x");
    router.registerStrategy("S1", algo::StrategyStaticConf());
    EXPECT_EQ(algo::OrderValidator("res-y").getResName(), "res-y");
    EXPECT_EQ(algo::OrderManager("res-z").getResName(), "res-z");
}

}  // namespace

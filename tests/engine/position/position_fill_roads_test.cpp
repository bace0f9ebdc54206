// The shortcuts of the fill path against the long roads they stand for: the stored overall
// position computed again with its keys kept, and the reference data a fill keeps between
// changes of the store.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/eno_codes.h"
#include "engine/account/user_account_keeper.h"
#include "engine/order/order_keeper.h"
#include "engine/position/position_manager.h"
#include "engine/refdata/ref_data.h"
#include "engine/utils/asset_util.h"
#include "support/engine/account_table.h"
#include "support/engine/position_fills.h"
#include "support/engine/engine_fixture.h"

namespace {

// Two properties are checked through one fixture that wires a position manager to a table of
// accounts and an order keeper. The first test opens two lots, makes the overall record from them
// as the reference, then spoils copies of that record and has each one remade from the same lots.
// The second fills, swaps the reference data in the shared manager and fills again through the
// same keeper, comparing each lot with what the asset functions give at that moment. Both rely on
// the reference store being loaded before the first fill.
constexpr const char* kSymbol = "600000.CS";
constexpr const char* kAccount = "u1-CS";
constexpr const char* kTradeAccount = "sim-ta1";
constexpr int32_t kDay1 = 20210104;

using AccountsStandIn = engine_fixture::AccountTable;

// Both the quantity and the commission of 2 are nonzero, so the sums of the record have something
// to carry.
algo::OrderUpdate openFill(double qty, double price, int64_t time) {
    return engine_fixture::orderUpdateOf(
        {kAccount, kSymbol, kTradeAccount, algo::OS_BUY, algo::PS_LONG, algo::PE_OPEN, qty, price, 2, kDay1, time});
}

// The record's text without the computation's wall-clock time.
std::string textOf(algo::OverallPosition p) {
    // The parameter is a copy, so clearing the time here leaves the caller's record as it was.
    p.updated = 0;
    return p.writeToJsonString();
}

// Every value of the record set to something no computation gives, the texts left alone.
void scramble(algo::OverallPosition& p) {
    // The values run 1.75, 3, 4.25 and so on, each different and none zero, so a field that is
    // skipped, or added to instead of set, shows in the text.
    double next = 0.5;
    for (double* value :
         {&p.buyPrice, &p.sellPrice, &p.buyQty, &p.sellQty, &p.PnL, &p.urPnL, &p.acUrPnL, &p.lastUrPnL,
          &p.acLastUrPnL, &p.longAvailableQty, &p.shortAvailableQty, &p.longQty, &p.shortQty, &p.longPrice,
          &p.shortPrice, &p.longLastUrPnL, &p.shortLastUrPnL, &p.commission, &p.execCount, &p.longMargin,
          &p.shortMargin, &p.longMarketValue, &p.shortMarketValue, &p.margin, &p.marketValue, &p.net, &p.lastPrice})
        *value = next += 1.25;
    // The text comparison blanks this time again, while the creation time set below it is left for
    // the remake to replace.
    p.updated = 77;
    p.created = 88;
}

class PositionFillRoadsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        engine_fixture::loadFixture();
        // The table and the fixture hold the same account object, so the account the keeper finds
        // by id is the one handed to the record functions.
        account = algo::AccountWrapper::create("u1", kAccount, "CS", "CNY", 1000000, 0);
        accounts.records[kAccount] = account;
        algo::PositionKeeperLinks links = engine_fixture::keeperLinks(accounts, orders);
        keeper = std::make_unique<algo::PositionManager>("pos-fill-roads");
        keeper->setLinks(links);
    }
    // The reference data manager is one instance for the whole process; loading the fixture again
    // keeps a changed record from reaching later tests.
    void TearDown() override { engine_fixture::loadFixture(); }
    int32_t apply(const algo::OrderUpdate& update, algo::PositionUpdateResult* out = nullptr) {
        algo::PositionUpdateResult result;
        const int32_t code = keeper->processOrderUpdate(update, result);
        if (out) *out = result;
        return code;
    }

    // Members are destroyed in reverse order, so the keeper goes before the accounts and orders
    // its links were built from. Keep it declared after them.
    AccountsStandIn accounts{"pos-fill-roads"};
    algo::OrderKeeper orders{"pos-fill-roads"};
    std::unique_ptr<algo::PositionManager> keeper;
    algo::AccountWrapperPtr account;
};

// A stored record computed again in place keeps its texts when they are the ones the account,
// symbol and trade account give, and writes them anew when any differs; either way every value
// is computed from nothing, and the record equals one made anew.
TEST_F(PositionFillRoadsTest, RemadeRecordEqualsOneMadeAnewWhateverItsKeysHeld) {
    // The two times are 3,600,000 ms apart, which leaves 5 when divided by 7, so the two prices
    // always differ and the average price is neither lot's own.
    for (int64_t time : {engine_fixture::at(kDay1, 10), engine_fixture::at(kDay1, 11)})
        ASSERT_EQ(apply(openFill(100, 10 + static_cast<double>(time % 7), time)), 0);
    algo::OpenPositionKeeperPtr lots;
    algo::ClosePositionKeeperPtr closed;
    ASSERT_EQ(keeper->getOpenPositionKeeper(kAccount, kSymbol, kTradeAccount, lots, false), Tavrin::ENO_SUCC);
    keeper->getClosePositionKeeper(kAccount, kSymbol, kTradeAccount, closed, true);
    // The same lots and closed positions go into this record and into each remake, so a difference
    // in the text can only come from the remaking.
    const std::string madeAnew =
        textOf(algo::OverallPositionWrapper::make(*account, kSymbol, kTradeAccount, lots, closed)->position);
    struct Case {
        const char* name;
        std::function<void(algo::OverallPosition&)> change;
    };
    // The id joins account and symbol with an underscore. The wrong ids cover an equal length with
    // one character changed, the right id as a mere prefix, and no text at all; the 40 characters
    // outgrow the buffer that common string implementations keep inside the object.
    const std::vector<Case> cases = {
        {"keys as made", [](algo::OverallPosition&) {}},
        {"id of another symbol", [](algo::OverallPosition& p) { p.id = "u1-CS_600001.CS"; }},
        {"id of another account", [](algo::OverallPosition& p) { p.id = "u2-CS_600000.CS"; }},
        {"id without its separator", [](algo::OverallPosition& p) { p.id = "u1-CS-600000.CS"; }},
        {"id longer", [](algo::OverallPosition& p) { p.id += "0"; }},
        {"id empty", [](algo::OverallPosition& p) { p.id.clear(); }},
        {"user id", [](algo::OverallPosition& p) { p.userId = "u9"; }},
        {"account id", [](algo::OverallPosition& p) { p.accountId = "u2-CS"; }},
        {"symbol", [](algo::OverallPosition& p) { p.symbol = "600000.CF"; }},
        {"trade account", [](algo::OverallPosition& p) { p.tradeAccount = "sim-ta2"; }},
        {"a long text", [](algo::OverallPosition& p) { p.userId = std::string(40, 'u'); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a new record, so a key spoiled by one case cannot hide in the
        // next.
        auto overall = algo::OverallPositionWrapper::make(*account, kSymbol, kTradeAccount, lots, closed);
        c.change(overall->position);
        scramble(overall->position);
        ASSERT_TRUE(overall->remake(*account, kSymbol, kTradeAccount, lots, closed));
        EXPECT_EQ(textOf(overall->position), madeAnew);
    }
}

// A fill reads its symbol's reference data once and keeps it until the store changes: the lot
// of a fill after a change is valued with the new data.
TEST_F(PositionFillRoadsTest, FillAfterAReferenceDataChangeValuesItsLotWithTheNewData) {
    struct Case {
        const char* name;
        std::function<void(algo::RefData&)> change;
    };
    // Each change moves its value from what the fixture holds: a value per unit of 1 becomes 11, a
    // margin rate of 1 becomes 0.625, and the T+N rule flips between 0 and 1. A rate of 0.25 would
    // be left unchanged by its formula.
    const std::vector<Case> cases = {
        {"value per unit", [](algo::RefData& ref) { ref.valuePerUnit = ref.valuePerUnit * 10 + 1; }},
        {"margin rate", [](algo::RefData& ref) { ref.marginRate = ref.marginRate / 2 + 0.125; }},
        {"T+N rule", [](algo::RefData& ref) { ref.tplus = ref.tplus == 0 ? 1 : 0; }},
    };
    // The clock lives outside the loop, so fill times keep rising across the cases.
    int64_t time = engine_fixture::at(kDay1, 10);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Loading the fixture undoes the previous case's change and is itself a change of the
        // store, so from the second case on the first fill also has to notice new data.
        engine_fixture::loadFixture();
        keeper->clearAccountPosition(kAccount);
        // The expected values are read from the store as it stands at the call, so this must run
        // after the fill and before the next change. The comparison is exact.
        const auto expectValuedNow = [&](const algo::OpenPositionWrapperPtr& lot) {
            ASSERT_TRUE(lot);
            const algo::OpenPosition& p = lot->position;
            EXPECT_EQ(p.marketValue, algo::AssetUtil::calculateMarketValue(kSymbol, p.qty, p.price));
            EXPECT_EQ(p.margin, algo::AssetUtil::calculateMarginValue(kSymbol, p.qty, p.price));
            // The copy carries the lot's own fields, and its trade day is then worked out afresh
            // from the current rule.
            algo::OpenPositionWrapper fresh;
            fresh.position = p;
            fresh.calcAvailableTradeDay();
            EXPECT_EQ(lot->availableTradeDay, fresh.availableTradeDay);
        };
        algo::PositionUpdateResult before;
        ASSERT_EQ(apply(openFill(100, 10, time += 1000), &before), 0);
        expectValuedNow(before.openPosition);
        // Taken by value, so nothing done to the first lot later can move the baseline.
        const algo::OpenPosition was = before.openPosition->position;
        const int32_t wasDay = before.openPosition->availableTradeDay;

        algo::DataBase db = basedata_fixture::makeDataBase();
        for (algo::RefData& ref : db.refDatas)
            if (ref.symbol == kSymbol) c.change(ref);
        // Only the reference data is replaced; the keeper lives on with whatever it kept from the
        // first fill.
        algo::RefDataManager::getInstance()->setRefData(db.refDatas);
        algo::PositionUpdateResult after;
        ASSERT_EQ(apply(openFill(100, 10, time += 1000), &after), 0);
        expectValuedNow(after.openPosition);
        const algo::OpenPosition& now = after.openPosition->position;
        // Without this the test would also pass if the change had no effect. Quantity and price
        // are those of the first fill, so any difference comes from the reference data; one of the
        // three is enough, since each case aims at a different value.
        EXPECT_TRUE(now.marketValue != was.marketValue || now.margin != was.margin ||
                    after.openPosition->availableTradeDay != wasDay)
            << "the change shows in the new lot";
    }
}

}  // namespace

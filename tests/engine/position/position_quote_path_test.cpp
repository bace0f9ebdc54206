// The keeper's quote path and symbol list: a quote revalues with reference data read before its
// lock only while the reference data stayed, and the held symbols come out sorted whatever
// symbols come and go.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/eno_codes.h"
#include "engine/account/user_account_keeper.h"
#include "engine/order/order_keeper.h"
#include "engine/position/position_manager.h"
#include "engine/refdata/ref_data.h"
#include "framework/util/rz_symbol_ids.h"
#include "support/engine/account_table.h"
#include "support/engine/position_fills.h"
#include "support/engine/engine_fixture.h"

namespace {

constexpr const char* kTradeAccount = "sim-ta1";
constexpr int32_t kDay1 = 20210104;

using AccountsStandIn = engine_fixture::AccountTable;

// The quote path with the reference data handed in, as the day end hands it.
class QuotedKeeper : public algo::PositionManager {
  public:
    using algo::PositionManager::PositionManager;
    using algo::PositionKeeper::processQuote;
};

algo::OrderUpdate fill(const std::string& accountId, const std::string& symbol, int32_t side, int32_t effect,
                       double qty, double price, int64_t time) {
    return engine_fixture::orderUpdateOf(
        {accountId, symbol, kTradeAccount, side, algo::PS_LONG, effect, qty, price, 0, kDay1, time});
}

class PositionQuotePathTest : public ::testing::Test {
  protected:
    void SetUp() override {
        algo::DataBase db = basedata_fixture::makeDataBase();
        const auto model = std::find_if(db.refDatas.begin(), db.refDatas.end(),
                                        [](const algo::RefData& ref) { return ref.symbol == "600000.CS"; });
        ASSERT_NE(model, db.refDatas.end());
        symbols = engine_fixture::addLikeSymbols(db, algo::RefData(*model), 3);
        engine_fixture::loadFixture(db);
        for (const char* id : {"u1-CS", "u2-CS"})
            accounts.records[id] = algo::AccountWrapper::create(std::string(id).substr(0, 2), id, "CS", "CNY", 1e7, 0);
        algo::PositionKeeperLinks links = engine_fixture::keeperLinks(accounts, orders);
        keeper = std::make_unique<QuotedKeeper>("pos-quote-path");
        keeper->setLinks(links);
    }
    void book(const std::string& accountId, const std::string& symbol, int32_t side, int32_t effect) {
        algo::PositionUpdateResult result;
        time += 1000;
        ASSERT_EQ(keeper->processOrderUpdate(fill(accountId, symbol, side, effect, 100, 10, time), result), 0);
    }

    AccountsStandIn accounts{"pos-quote-path"};
    algo::OrderKeeper orders{"pos-quote-path"};
    std::unique_ptr<QuotedKeeper> keeper;
    std::vector<std::string> symbols;
    int64_t time = engine_fixture::at(kDay1, 10);
};

// Reference data read by the caller is used only while its change count is the one it was read
// at; after a change, or for another symbol, the quote reads its own.
TEST_F(PositionQuotePathTest, HandedReferenceDataIsUsedOnlyWhileItHasNotChanged) {
    const std::string& symbol = symbols[1];
    book("u1-CS", symbol, algo::OS_BUY, algo::PE_OPEN);
    const algo::SymbolAssetRates current = algo::LotPricing::of(symbol).rates;
    struct Case {
        const char* name;
        bool countMoved;
        bool otherSymbol;
        bool handedUsed;
    };
    const Case cases[] = {{"unchanged", false, false, true},
                          {"changed since", true, false, false},
                          {"another symbol's", false, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        algo::LotPricing handed = algo::LotPricing::of(c.otherSymbol ? symbols[2] : symbol);
        handed.rates.marginRate = current.marginRate + 0.25;  // not what the reference data says
        const uint64_t count = algo::RefDataManager::getInstance()->changeCount();
        algo::Quote quote;
        quote.symbol = symbol;
        quote.tradeDate = kDay1;
        quote.close = quote.last = 12;
        std::vector<algo::OverallPositionWrapperPtr> changed;
        std::set<std::string> ids;
        std::vector<algo::AccountWrapperPtr> quoted;
        keeper->processQuote(changed, quote, ids, quoted, &handed, c.countMoved ? count - 1 : count);
        ASSERT_EQ(changed.size(), 1u);
        const auto lots = keeper->getAccountSymbolOpenPositions("u1-CS", symbol);
        ASSERT_EQ(lots.size(), 1u);
        const algo::SymbolAssetRates& expected = c.handedUsed ? handed.rates : current;
        EXPECT_EQ(lots[0]->position.margin, expected.marginValue(symbol, 100, 12));
    }
}

// A replayed quote carries its symbol's id, by which the keeper keeps the symbol's last quote,
// level and pricing: a change of the reference data is read at the next quote, and a last quote
// cleared at a day end is stored again by the next one.
TEST_F(PositionQuotePathTest, QuotesFoundBySymbolIdFollowTheReferenceDataAndTheDayEnd) {
    const std::string& symbol = symbols[1];
    book("u1-CS", symbol, algo::OS_BUY, algo::PE_OPEN);
    const auto quoteAt = [&](double price) {
        algo::Quote quote;
        quote.symbol = symbol;
        quote.symbolId = kiv::RZ_SymbolIds::idOf(symbol);
        quote.tradeDate = kDay1;
        quote.close = quote.last = price;
        std::vector<algo::OverallPositionWrapperPtr> changed;
        std::set<std::string> ids;
        std::vector<algo::AccountWrapperPtr> quoted;
        keeper->processQuote(changed, quote, ids, quoted);
        EXPECT_EQ(changed.size(), 1u);
    };
    const auto lotMargin = [&] {
        const auto lots = keeper->getAccountSymbolOpenPositions("u1-CS", symbol);
        return lots.size() == 1 ? lots[0]->position.margin : -1.0;
    };
    quoteAt(12);
    const algo::SymbolAssetRates before = algo::LotPricing::of(symbol).rates;
    EXPECT_EQ(lotMargin(), before.marginValue(symbol, 100, 12));

    algo::DataBase db = basedata_fixture::makeDataBase();
    const auto model = std::find_if(db.refDatas.begin(), db.refDatas.end(),
                                    [](const algo::RefData& ref) { return ref.symbol == "600000.CS"; });
    ASSERT_NE(model, db.refDatas.end());
    algo::RefData changedModel = *model;
    changedModel.marginRate = before.marginRate + 0.25;
    ASSERT_EQ(engine_fixture::addLikeSymbols(db, changedModel, 3), symbols);
    engine_fixture::loadFixture(db);
    quoteAt(13);
    const algo::SymbolAssetRates after = algo::LotPricing::of(symbol).rates;
    ASSERT_NE(after.marginRate, before.marginRate);
    EXPECT_EQ(lotMargin(), after.marginValue(symbol, 100, 13));

    algo::Quote last;
    ASSERT_TRUE(keeper->getLastQuote(symbol, last));
    EXPECT_EQ(last.close, 13);
    keeper->clearSymbolQuote(symbol);
    EXPECT_FALSE(keeper->getLastQuote(symbol, last));
    quoteAt(14);
    ASSERT_TRUE(keeper->getLastQuote(symbol, last));
    EXPECT_EQ(last.close, 14);
}

// The held symbols, sorted, as positions open, close and go with their account, also when the
// number held stays and the symbols change.
TEST_F(PositionQuotePathTest, HeldSymbolsFollowEveryChangeInOrder) {
    const std::string& a = symbols[0];
    const std::string& b = symbols[1];
    const std::string& c = symbols[2];
    struct Step {
        const char* name;
        std::function<void()> change;
        std::vector<std::string> held;
    };
    const Step steps[] = {
        {"none", [] {}, {}},
        {"u1 opens the last", [&] { book("u1-CS", c, algo::OS_BUY, algo::PE_OPEN); }, {c}},
        {"u2 opens the first", [&] { book("u2-CS", a, algo::OS_BUY, algo::PE_OPEN); }, {a, c}},
        {"u1 goes", [&] { keeper->clearAccountPosition("u1-CS"); }, {a}},
        {"u1 opens another: as many as before", [&] { book("u1-CS", b, algo::OS_BUY, algo::PE_OPEN); }, {a, b}},
        {"u2 closes its symbol", [&] { book("u2-CS", a, algo::OS_SELL, algo::PE_CLOSE); }, {b}},
        {"u2 opens it again", [&] { book("u2-CS", a, algo::OS_BUY, algo::PE_OPEN); }, {a, b}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        EXPECT_EQ(keeper->getSymbolList(), step.held);
        EXPECT_EQ(keeper->getSymbolSet(), std::set<std::string>(step.held.begin(), step.held.end()));
    }
}

}  // namespace

// The position keeper over the fixture's calendar: lots under T+1, closes oldest first with
// the excess of an over-close booked nowhere, and one hand-checked pair of days.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <random>

#include "common/eno_codes.h"
#include "engine/account/user_account_keeper.h"
#include "engine/order/order_keeper.h"
#include "engine/order/order_wrapper.h"
#include "engine/position/position_manager.h"
#include "engine/refdata/ref_data.h"
#include "engine/utils/asset_util.h"
#include "framework/log/rz_log.h"
#include "support/engine/account_table.h"
#include "support/engine/position_fills.h"
#include "support/engine/engine_fixture.h"

namespace {

constexpr const char* kSymbol = "600000.CS";
constexpr const char* kAccount = "u1-CS";
constexpr const char* kTradeAccount = "sim-ta1";
constexpr int32_t kDay1 = 20210104;  // Monday
constexpr int32_t kDay2 = 20210105;

using AccountsStandIn = engine_fixture::AccountTable;

// Where a fill lands: account, symbol and trade account.
struct Book {
    std::string accountId = kAccount;
    std::string symbol = kSymbol;
    std::string tradeAccount = kTradeAccount;
};

algo::OrderUpdate fill(int32_t side, int32_t positionSide, int32_t effect, double qty, double price, int32_t date,
                       int64_t time, double commission = 0, const Book& book = {}) {
    return engine_fixture::orderUpdateOf({book.accountId, book.symbol, book.tradeAccount, side, positionSide, effect,
                                          qty, price, commission, date, time});
}

algo::Quote quote(int32_t date, double close, double preClose, int64_t time, const std::string& symbol = kSymbol) {
    algo::Quote q;
    q.symbol = symbol;
    q.tradeDate = date;
    q.close = q.last = close;
    q.preClose = preClose;
    q.timeExch = time;
    return q;
}

class PositionKeeperTest : public ::testing::Test {
  protected:
    void SetUp() override {
        algo::DataBase db = basedata_fixture::makeDataBase();
        for (algo::RefData& ref : db.refDatas) {
            if (ref.symbol != kSymbol) continue;
            ref.tplus = 1;
            ref.lotSize = 100;
        }
        engine_fixture::loadFixture(db);
        account = algo::AccountWrapper::create("u1", kAccount, "CS", "CNY", 1000000, 0);
        accounts.records[kAccount] = account;
        algo::PositionKeeperLinks links = engine_fixture::keeperLinks(accounts, orders);
        keeper = std::make_unique<algo::PositionManager>("pos-test");
        keeper->setLinks(links);
    }
    int32_t apply(const algo::OrderUpdate& update, algo::PositionUpdateResult* out = nullptr) {
        algo::PositionUpdateResult result;
        const int32_t code = keeper->processOrderUpdate(update, result);
        if (out) *out = result;
        return code;
    }
    void applyQuote(const algo::Quote& q) {
        std::vector<algo::OverallPositionWrapperPtr> changed;
        std::set<std::string> ids;
        keeper->processQuote(changed, q, ids);
    }
    algo::OverallPosition overall() { return keeper->getOverallPosition(kAccount, kSymbol, kTradeAccount); }

    AccountsStandIn accounts{"pos-test"};
    algo::OrderKeeper orders{"pos-test"};
    std::unique_ptr<algo::PositionManager> keeper;
    algo::AccountWrapperPtr account;
};

TEST_F(PositionKeeperTest, TPlusOneLotBecomesAvailableOnTheNextTradingDayAfterMoreThanAnHour) {
    const int64_t open = engine_fixture::at(kDay1, 10);
    ASSERT_EQ(apply(fill(algo::OS_BUY, algo::PS_LONG, algo::PE_OPEN, 100, 10, kDay1, open)), 0);
    const auto lot = keeper->getAccountOpenPositions(kAccount).at(0);
    EXPECT_EQ(lot->availableTradeDay, kDay2);
    EXPECT_EQ(lot->position.availableQty, 0);
    applyQuote(quote(kDay1, 10, 10, engine_fixture::at(kDay1, 14)));
    EXPECT_EQ(lot->position.availableQty, 0) << "same trade date";
    // The re-check time is the last quote's; exactly an hour later does not re-check.
    const int64_t checked = lot->lastCalcAvailableQtyTime;
    lot->calcAvailableQty(checked + 3600000 + engine_fixture::at(kDay2, 10) - engine_fixture::at(kDay1, 14) -
                          3600000);  // day 2, 10:00
    EXPECT_EQ(lot->position.availableQty, 100);
    const auto exact = algo::OpenPositionWrapper::makeCopy(lot->position);
    exact->availableTradeDay = kDay2;
    exact->position.availableQty = 0;
    exact->lastCalcAvailableQtyTime = engine_fixture::at(kDay2, 9);
    exact->calcAvailableQty(engine_fixture::at(kDay2, 10));
    EXPECT_EQ(exact->position.availableQty, 0) << "exactly 3,600,000 ms";
    exact->calcAvailableQty(engine_fixture::at(kDay2, 10) + 1);
    EXPECT_EQ(exact->position.availableQty, 100);
    EXPECT_EQ(overall().longAvailableQty, 0) << "the overall position is refreshed by quotes, not by the lot";
}

// A lot made from a fill reads the symbol's reference data once for its available trade day,
// its T+N quantity, its value and its margin: each as the record (or its absence) gives it.
TEST_F(PositionKeeperTest, LotFromAFillTakesDayQuantityValueAndMarginFromTheReferenceData) {
    std::vector<algo::RefData> refs = basedata_fixture::makeDataBase().refDatas;
    for (algo::RefData& ref : refs) {
        if (ref.symbol == kSymbol) ref.tplus = 1;
        if (ref.symbol == "RB2103.CF") ref.valuePerUnit = 10, ref.marginRate = 0.1;
    }
    algo::RefDataManager::getInstance()->setRefData(refs);
    struct Case {
        const char* symbol;
        int32_t availableTradeDay;
        double availableQty, marketValue, margin;
    };
    const Case cases[] = {
        {kSymbol, kDay2, 0, 100 * 10.0, 100 * 10.0},                        // T+1: held until the next day
        {"RB2103.CF", kDay1, 100, 10 * 100 * 10.0, 100 * 10.0 * 10 * 0.1},  // T+0, value per unit, margin rate
        {"NOREF.CS", 0, 0, 100 * 10.0, 0},                                  // no record: no T+N, no margin
    };
    for (const Case& c : cases) {
        Book book;
        book.symbol = c.symbol;
        const algo::OrderUpdate update =
            fill(algo::OS_BUY, algo::PS_LONG, algo::PE_OPEN, 100, 10, kDay1, engine_fixture::at(kDay1, 10), 0, book);
        const auto lot = algo::OpenPositionWrapper::makeFromExecution(algo::ExecutionWrapper(update.execution),
                                                                      engine_fixture::at(kDay1, 10));
        EXPECT_EQ(lot->availableTradeDay, c.availableTradeDay) << c.symbol;
        EXPECT_EQ(lot->position.availableQty, c.availableQty) << c.symbol;
        EXPECT_DOUBLE_EQ(lot->position.marketValue, c.marketValue) << c.symbol;
        EXPECT_DOUBLE_EQ(lot->position.margin, c.margin) << c.symbol;
        EXPECT_EQ(lot->position.marketValue, algo::AssetUtil::calculateMarketValue(c.symbol, 100, 10)) << c.symbol;
        EXPECT_EQ(lot->position.margin, algo::AssetUtil::calculateMarginValue(c.symbol, 100, 10)) << c.symbol;
    }
}

TEST_F(PositionKeeperTest, SplitTakesItsShareOfCommissionAndRefusesMoreThanTheLot) {
    ASSERT_EQ(apply(fill(algo::OS_BUY, algo::PS_LONG, algo::PE_OPEN, 100, 10, kDay1, engine_fixture::at(kDay1, 10),
                         5)),
              0);
    const auto lot = keeper->getAccountOpenPositions(kAccount).at(0);
    const auto whole = algo::OpenPositionWrapper::makeCopy(lot->position);
    EXPECT_NO_THROW(whole->split(100 + 1e-7));
    EXPECT_NEAR(whole->position.qty, -1e-7, 1e-12);
    EXPECT_NEAR(whole->position.commission, 0, 1e-8);
    try {
        lot->split(101);
        FAIL() << "split larger than the lot";
    } catch (const algo::PositionException& e) {
        EXPECT_EQ(e.getErrCode(), Tavrin::ENO_POSITION_CONFLICT_PARAM);
        EXPECT_STREQ(e.what(), "error qty !");
    }
    EXPECT_EQ(lot->position.qty, 100) << "unchanged";
    const auto part = lot->split(40);
    EXPECT_EQ(part->position.qty, 40);
    EXPECT_DOUBLE_EQ(part->position.commission, 2);
    EXPECT_EQ(lot->position.qty, 60);
    EXPECT_DOUBLE_EQ(lot->position.commission, 3);
}

// Two long lots of 100 (at 10, then 12) closed by one sell at 13.
TEST_F(PositionKeeperTest, ClosesOldestFirstAndBooksNoLotForTheExcess) {
    struct Case {
        double closeQty;
        size_t closed;
        double longQty;
        double unmatched;
        double pnl;
    };
    const Case cases[] = {
        {100, 1, 100, 0, 300},       // "Just enough": the first lot
        {150, 2, 50, 0, 300 + 50},   // the first lot and half of the second
        {250, 2, 0, 50, 300 + 100},  // both lots; 50 unmatched
        {0.0000005 + 200, 2, 0, 0, 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.closeQty);
        SetUp();  // a fresh keeper and account
        ASSERT_EQ(apply(fill(algo::OS_BUY, algo::PS_LONG, algo::PE_OPEN, 100, 10, kDay1, 1000)), 0);
        ASSERT_EQ(apply(fill(algo::OS_BUY, algo::PS_LONG, algo::PE_OPEN, 100, 12, kDay1, 2000)), 0);
        algo::PositionUpdateResult result;
        ASSERT_EQ(apply(fill(algo::OS_SELL, algo::PS_LONG, algo::PE_CLOSE, c.closeQty, 13, kDay1, 3000), &result),
                  0);
        EXPECT_EQ(result.closedPositions.size(), c.closed);
        EXPECT_NEAR(result.unmatchedQty, c.unmatched, 1e-9);
        EXPECT_NEAR(overall().longQty, c.longQty, 1e-6);
        EXPECT_EQ(overall().shortQty, 0) << "an over-close never opens the other way";
        EXPECT_NEAR(overall().PnL, c.pnl, 1e-6);
        EXPECT_NEAR(account->account.cash, 1000000 + c.pnl, 1e-6);
    }
}

// A fill finds its lots, closed positions and overall position by symbol and trade account:
// books whose two texts run together alike, or differ only in the trade account, stay apart
// over repeated opens and closes.
TEST_F(PositionKeeperTest, BooksOfLikeSymbolAndTradeAccountTextsStayApart) {
    struct Case {
        Book book;
        double opened;  // in lots of 100, one fill each; then one lot closed
    };
    const Case cases[] = {
        {{kAccount, "600000.CS", "sim-ta1"}, 3},
        {{kAccount, "600000.C", "Ssim-ta1"}, 1},   // the same text run together
        {{kAccount, "600000.CSs", "im-ta1"}, 2},   // and again, split the other way
        {{kAccount, "600000.CS", "sim-ta2"}, 4},   // another trade account of the same symbol
        {{"u2-CS", "600000.CS", "sim-ta1"}, 5},    // another account of the same book
    };
    accounts.records["u2-CS"] = algo::AccountWrapper::create("u2", "u2-CS", "CS", "CNY", 1000000, 0);
    int64_t time = engine_fixture::at(kDay1, 10);
    const auto trade = [&](int32_t side, int32_t effect, const Book& book) {
        time += 1000;
        return apply(fill(side, algo::PS_LONG, effect, 100, effect == algo::PE_OPEN ? 10 : 11, kDay1, time, 0, book));
    };
    for (int round = 0; round < 2; ++round)
        for (const Case& c : cases)
            for (int i = 0; i < c.opened; ++i) ASSERT_EQ(trade(algo::OS_BUY, algo::PE_OPEN, c.book), 0);
    for (const Case& c : cases) ASSERT_EQ(trade(algo::OS_SELL, algo::PE_CLOSE, c.book), 0);
    for (const Case& c : cases) {
        const Book& b = c.book;
        SCOPED_TRACE(b.accountId + " " + b.symbol + " " + b.tradeAccount);
        const algo::OverallPosition held = keeper->getOverallPosition(b.accountId, b.symbol, b.tradeAccount);
        EXPECT_EQ(held.longQty, 100 * (2 * c.opened - 1));
        EXPECT_EQ(held.symbol, b.symbol);
        EXPECT_EQ(held.tradeAccount, b.tradeAccount);
        algo::OpenPositionKeeperPtr lots;
        ASSERT_EQ(keeper->getOpenPositionKeeper(b.accountId, b.symbol, b.tradeAccount, lots, false), Tavrin::ENO_SUCC);
        EXPECT_EQ(lots->longPositions.size(), static_cast<size_t>(2 * c.opened - 1));
        algo::ClosePositionKeeperPtr closed;
        ASSERT_EQ(keeper->getClosePositionKeeper(b.accountId, b.symbol, b.tradeAccount, closed, false),
                  Tavrin::ENO_SUCC);
        ASSERT_EQ(closed->longPositions.size(), 1u);
        EXPECT_EQ(closed->longPositions[0]->position.tradeAccount, b.tradeAccount);
    }
}

TEST_F(PositionKeeperTest, CloseWithoutLotsAndBadFillsChangeNothing) {
    algo::PositionUpdateResult result;
    ASSERT_EQ(apply(fill(algo::OS_SELL, algo::PS_LONG, algo::PE_CLOSE, 100, 10, kDay1, 1000), &result), 0);
    EXPECT_EQ(result.unmatchedQty, 100);
    EXPECT_TRUE(keeper->getAccountOpenPositions(kAccount).empty());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (auto [qty, price] : {std::pair{nan, 10.0}, {100.0, nan}, {inf, 10.0}, {0.0, 10.0}, {-5.0, 10.0}}) {
        EXPECT_EQ(apply(fill(algo::OS_BUY, algo::PS_LONG, algo::PE_OPEN, qty, price, kDay1, 2000)),
                  Tavrin::ENO_POSITION_CONFLICT_PARAM);
    }
    EXPECT_TRUE(keeper->getAccountOpenPositions(kAccount).empty());
    EXPECT_EQ(account->account.cash, 1000000);
    algo::OrderUpdate stranger = fill(algo::OS_BUY, algo::PS_LONG, algo::PE_OPEN, 100, 10, kDay1, 3000);
    stranger.execution.baseOrder.accountId = "nobody-CS";
    EXPECT_EQ(apply(stranger), Tavrin::ENO_ACCOUNT_NOT_EXISTS);
    EXPECT_EQ(keeper->getOverallPosition("nobody-CS", kSymbol, kTradeAccount).id, "");
}

// A quote's prices revalue every lot and account holding the symbol: one NaN would poison them all.
TEST_F(PositionKeeperTest, QuoteWithAPriceThatIsNotFiniteIsRefused) {
    ASSERT_EQ(apply(fill(algo::OS_BUY, algo::PS_LONG, algo::PE_OPEN, 100, 10, kDay1, engine_fixture::at(kDay1, 10))),
              0);
    applyQuote(quote(kDay1, 11, 10, engine_fixture::at(kDay1, 11)));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    algo::Quote bad[4];
    for (algo::Quote& q : bad) q = quote(kDay1, 12, 10, engine_fixture::at(kDay1, 12));
    bad[0].close = nan;
    bad[1].last = inf;
    bad[2].preClose = nan;
    bad[3].preSettle = -inf;
    for (const algo::Quote& q : bad) applyQuote(q);
    algo::Quote kept;
    ASSERT_TRUE(keeper->getLastQuote(kSymbol, kept));
    EXPECT_EQ(kept.close, 11) << "the last good quote stays";
    EXPECT_DOUBLE_EQ(overall().urPnL, 100);
    EXPECT_DOUBLE_EQ(account->account.urPnL, 100);
    EXPECT_TRUE(std::isfinite(account->account.cashAvailable));
}

// Buy 1,000 at 10 on day 1, quotes at 10.5 (day 1) and 11 (day 2), sell 400 at 11.2 on day 2.
TEST_F(PositionKeeperTest, HandCheckedTwoDays) {
    ASSERT_EQ(apply(fill(algo::OS_BUY, algo::PS_LONG, algo::PE_OPEN, 1000, 10, kDay1, engine_fixture::at(kDay1, 10),
                         3)),
              0);
    // Day 1: no lot value is held back by reference data rates (marginRate 1): cashAvailable =
    // 1,000,000 - 1000 x 10 (open credit) - 3 (commission) = 989,997.
    EXPECT_DOUBLE_EQ(account->account.cashAvailable, 989997);
    EXPECT_DOUBLE_EQ(account->account.totalCommission, 3);
    applyQuote(quote(kDay1, 10.5, 10, engine_fixture::at(kDay1, 14)));
    algo::OverallPosition o = overall();
    EXPECT_EQ(o.longQty, 1000);
    EXPECT_EQ(o.longAvailableQty, 0) << "T+1";
    EXPECT_DOUBLE_EQ(o.urPnL, 500);            // 1000 x (10.5 - 10)
    EXPECT_DOUBLE_EQ(o.longMarketValue, 10500);
    EXPECT_DOUBLE_EQ(account->account.urPnL, 500);
    EXPECT_DOUBLE_EQ(account->account.marketValue, 10500);
    EXPECT_DOUBLE_EQ(account->account.margin, 10500);

    applyQuote(quote(kDay2, 11, 10.5, engine_fixture::at(kDay2, 10)));
    o = overall();
    EXPECT_EQ(o.longAvailableQty, 1000) << "day 2";
    EXPECT_DOUBLE_EQ(o.urPnL, 1000);

    algo::PositionUpdateResult result;
    ASSERT_EQ(apply(fill(algo::OS_SELL, algo::PS_LONG, algo::PE_CLOSE, 400, 11.2, kDay2,
                         engine_fixture::at(kDay2, 11), 2),
                    &result),
              0);
    ASSERT_EQ(result.closedPositions.size(), 1u);
    const algo::ClosedPosition& c = result.closedPositions[0]->position;
    EXPECT_DOUBLE_EQ(c.buyPrice, 10);
    EXPECT_DOUBLE_EQ(c.sellPrice, 11.2);
    EXPECT_DOUBLE_EQ(c.buyCommission, 1.2);   // 400/1000 of the opening 3
    EXPECT_DOUBLE_EQ(c.sellCommission, 2);
    EXPECT_NEAR(c.PnL, 480, 1e-9);            // 400 x 1.2
    // Cross-day: the day's PnL counts from preClose 10.5: 400 x 0.7 = 280; cash takes 480.
    EXPECT_NEAR(account->account.PnL, 280, 1e-9);
    EXPECT_NEAR(account->account.cash, 1000480, 1e-9);
    EXPECT_DOUBLE_EQ(account->account.totalCommission, 5);
    o = overall();
    EXPECT_EQ(o.longQty, 600);
    EXPECT_EQ(o.longAvailableQty, 600);
    EXPECT_NEAR(o.commission, 1.8 + 1.2 + 2, 1e-9);
    EXPECT_DOUBLE_EQ(o.buyQty, 1000);
    EXPECT_DOUBLE_EQ(o.sellQty, 400);
    EXPECT_DOUBLE_EQ(o.urPnL, 600);           // 600 x (11 - 10), revalued at the kept quote
    // 1,000,480 - 600 x 10 (open credit) - 5 (commission)
    EXPECT_NEAR(account->account.cashAvailable, 994475, 1e-9);
}

// A full recompute adds the symbols' parts in symbol order, whatever order the symbols arrived
// in, also after the account was cleared and filled again with others: one part of 1e16 and
// two of 1 give 1e16 only when the big one comes first.
TEST_F(PositionKeeperTest, FullRecomputeAddsSymbolsInSymbolOrderWhateverTheyArrivedIn) {
    struct Round {
        std::vector<std::string> arrival;  // the big one is the first in symbol order
        double big;
    };
    const std::vector<Round> rounds = {{{"600002.CS", "000300.CS", "600001.CS"}, 1e14},
                                       {{"600002.CS", "600001.CS", "600000.CS"}, 1e14},
                                       {{"600000.CS", "600002.CS", "000300.CS", "600001.CS"}, 1e14}};
    int64_t time = engine_fixture::at(kDay1, 10);
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.arrival.front() + " first of " + std::to_string(round.arrival.size()));
        keeper->clearAccountPosition(kAccount);
        std::vector<std::string> sorted = round.arrival;
        std::sort(sorted.begin(), sorted.end());
        for (const std::string& symbol : round.arrival) {
            time += 1000;
            Book book;
            book.symbol = symbol;
            ASSERT_EQ(apply(fill(algo::OS_BUY, algo::PS_LONG, algo::PE_OPEN, 100, 10, kDay1, time, 0, book)), 0);
            applyQuote(quote(kDay1, symbol == sorted.front() ? round.big : 0.01, 10, time, symbol));
        }
        keeper->updateAccountDynamic(account);
        std::map<std::string, double> values;
        for (const algo::OverallPosition& p : keeper->getAccountOverallPositions(kAccount).overallPositions)
            values[p.symbol] += p.longMarketValue + p.shortMarketValue;
        ASSERT_EQ(values.size(), round.arrival.size());
        double inOrder = 0, reversed = 0;
        for (const auto& [symbol, value] : values) inOrder += value;
        for (auto at = values.rbegin(); at != values.rend(); ++at) reversed += at->second;
        ASSERT_NE(inOrder, reversed) << "the order shows in the sum";
        EXPECT_EQ(account->account.marketValue, inOrder);
    }
}

// A fill or a quote recomputes only its symbol's part of the account; after any sequence of
// fills, quotes and pending orders the account's values equal those of a full recompute, to
// the last bit. With a few symbols, and with enough that the sums kept along the symbols are
// taken up again from the middle.
TEST_F(PositionKeeperTest, AccountValuesKeptPerSymbolEqualAFullRecompute) {
    const std::vector<std::string> accountIds = {kAccount, "u2-CS"};
    const std::vector<std::string> few = {"600000.CS", "600001.CS", "600002.CS", "000300.CS", "RB2103.CF"};
    std::vector<std::string> many = few;
    algo::DataBase db = basedata_fixture::makeDataBase();
    const algo::RefData model = engine_fixture::refData("600001.CS");
    for (const std::string& symbol : engine_fixture::addLikeSymbols(db, model, 40)) many.push_back(symbol);
    engine_fixture::loadFixture(db);
    const std::vector<std::string> tradeAccounts = {"sim-ta1", "sim-ta2"};
    accounts.records["u2-CS"] = algo::AccountWrapper::create("u2", "u2-CS", "CS", "CNY", 500000, 0);
    const engine_fixture::LogicAtInfo logicAtInfo;  // the incremental road, not the full one
    auto fields = [](const algo::Account& a) {
        return std::vector<double>{a.urPnL, a.urLastPnL, a.cashAvailable, a.freezeCash, a.margin, a.marketValue};
    };
    struct Run {
        const std::vector<std::string>& symbols;
        uint32_t seed;
        int steps;
    };
    const std::vector<Run> runs = {{few, 1, 400},    {few, 7, 400},     {few, 42, 400}, {few, 2024, 400},
                                   {few, 99991, 400}, {many, 5, 1500}, {many, 314, 1500}};
    for (const Run& run : runs) {
        const std::vector<std::string>& symbols = run.symbols;
        SCOPED_TRACE("seed " + std::to_string(run.seed) + ", symbols " + std::to_string(symbols.size()));
        std::mt19937 random(run.seed);
        auto pick = [&random](size_t n) { return static_cast<size_t>(random() % n); };
        auto price = [&random] { return 5 + static_cast<double>(random() % 1000) / 100; };
        std::vector<algo::OrderWrapperPtr> working;
        int64_t time = engine_fixture::at(kDay1, 10);
        size_t checksHoldingAndPending = 0;  // of kAccount
        for (int step = 0; step < run.steps; ++step) {
            time += 1000;
            Book book{accountIds[pick(2)], symbols[pick(symbols.size())], tradeAccounts[pick(2)]};
            const bool isLong = pick(2) == 0;
            switch (pick(5)) {
                case 0:
                case 1:  // an opening fill of either side
                    apply(fill(isLong ? algo::OS_BUY : algo::OS_SELL, isLong ? algo::PS_LONG : algo::PS_SHORT,
                               algo::PE_OPEN, 100.0 * static_cast<double>(1 + pick(5)), price(), kDay1, time,
                               static_cast<double>(pick(4)), book));
                    break;
                case 2:  // a close, sometimes more than is held
                    apply(fill(isLong ? algo::OS_SELL : algo::OS_BUY, isLong ? algo::PS_LONG : algo::PS_SHORT,
                               algo::PE_CLOSE, 50.0 * static_cast<double>(1 + pick(6)), price(), kDay1, time, 1, book));
                    break;
                case 3:
                    applyQuote(quote(kDay1, price(), 10, time, book.symbol));
                    break;
                default:  // a pending opening limit order enters or ends
                    if (!working.empty() && pick(2) == 0) {
                        const size_t i = pick(working.size());
                        working[i]->order.ordStatus = algo::OST_CANCELED;
                        orders.update(working[i], nullptr);
                        book.accountId = working[i]->order.baseOrder.accountId;
                        working.erase(working.begin() + static_cast<std::ptrdiff_t>(i));
                    } else {
                        auto order = algo::makeOrderWrapper(book.symbol, algo::OS_BUY, algo::PS_LONG, algo::PE_OPEN,
                                                            algo::OT_LIMIT, 100, price(), "u", book.accountId, "S1",
                                                            time, kDay1, "");
                        order->order.ordStatus = algo::OST_NEW;
                        orders.update(order, nullptr);
                        working.push_back(order);
                    }
                    // The order side refreshes the account as the router does.
                    keeper->updateAccountDynamicOnOrder(book.accountId);
                    break;
            }
            if (step % 10 != 9) continue;
            for (const std::string& accountId : accountIds) {
                const algo::AccountWrapperPtr& held = accounts.records[accountId];
                const std::vector<double> kept = fields(held->account);
                keeper->updateAccountDynamic(held);
                const std::vector<double> full = fields(held->account);
                ASSERT_EQ(kept, full) << accountId << " at step " << step;
                if (accountId == kAccount) checksHoldingAndPending += full[5] != 0 && full[3] != 0;
            }
        }
        EXPECT_GT(checksHoldingAndPending, 5u) << "the sequence held positions and pending orders";
        for (const auto& order : working) {
            order->order.ordStatus = algo::OST_CANCELED;
            orders.update(order, nullptr);
        }
        for (const std::string& accountId : accountIds) {
            keeper->clearAccountPosition(accountId);
            keeper->updateAccountDynamic(accounts.records[accountId]);
        }
    }
}

// Every fill rebuilds its overall position from all closed positions, carrying on from sums
// kept for the start the lots gave: after appends, removals and repeated or new starts the
// sums equal those of adding every closed position again, to the last bit.
TEST(ClosePositionKeeperTest, CarriedSumsEqualAddingEveryClosedPositionAgain) {
    const auto bitsOf = [](const algo::ClosedPositionSums& s) {
        return std::vector<double>{s.PnL, s.commission, s.buyQty, s.buyPrice, s.sellQty, s.sellPrice,
                                   static_cast<double>(s.created)};
    };
    for (const uint32_t seed : {3u, 11u, 512u, 40503u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        auto pick = [&random](size_t n) { return static_cast<size_t>(random() % n); };
        auto number = [&random] { return static_cast<double>(random() % 100000) / 97; };
        // Starts repeat as a closing and an opening fill's lots do; now and then a new one.
        std::vector<algo::ClosedPositionSums> starts(3);
        starts[1] = {0, 3, 100, 10.5, 0, 0, 1000};
        starts[2] = {0.25, 1.5, 200, 11.25, 100, 12, 900};
        algo::ClosePositionKeeper kept;
        size_t carriedOver = 0;
        for (int step = 0; step < 600; ++step) {
            switch (pick(6)) {
                case 0:
                case 1: {  // a position closed: either side, some of zero quantity
                    auto closed = std::make_shared<algo::ClosedPositionWrapper>();
                    algo::ClosedPosition& c = closed->position;
                    c.qty = pick(8) == 0 ? 0 : 100.0 * static_cast<double>(1 + pick(3));
                    c.buyPrice = number();
                    c.sellPrice = number();
                    c.PnL = number() - 500;
                    c.buyCommission = number() / 1000;
                    c.sellCommission = number() / 1000;
                    c.buyTime = static_cast<int64_t>(pick(5000));
                    c.sellTime = static_cast<int64_t>(pick(5000));
                    (pick(3) == 0 ? kept.shortPositions : kept.longPositions).push_back(closed);
                    break;
                }
                case 2:  // the oldest removed, or a side dropped: the terms are made anew
                    if (!kept.longPositions.empty() && pick(2) == 0) {
                        kept.longPositions.erase(kept.longPositions.begin());
                    } else if (pick(4) == 0) {
                        kept.shortPositions.clear();
                    }
                    break;
                case 3:
                    starts[pick(3)] = {number(), number(), number(), number(), 0, 0, static_cast<int64_t>(pick(3000))};
                    break;
                default: {
                    const algo::ClosedPositionSums& start = starts[pick(starts.size())];
                    algo::ClosePositionKeeper fresh;
                    fresh.longPositions = kept.longPositions;
                    fresh.shortPositions = kept.shortPositions;
                    ASSERT_EQ(bitsOf(kept.addTo(start)), bitsOf(fresh.addTo(start))) << "step " << step;
                    for (const int64_t updated : {int64_t{0}, int64_t{-7}, int64_t{2500}})
                        ASSERT_EQ(kept.latestUpdate(updated), fresh.latestUpdate(updated)) << "step " << step;
                    // The fill's form, both in one look over the records, gives the same.
                    for (const int64_t updated : {int64_t{0}, int64_t{-7}, int64_t{2500}}) {
                        int64_t folded = updated;
                        ASSERT_EQ(bitsOf(kept.addTo(start, folded)), bitsOf(fresh.addTo(start))) << "step " << step;
                        ASSERT_EQ(folded, fresh.latestUpdate(updated)) << "step " << step;
                    }
                    carriedOver += kept.longPositions.size() + kept.shortPositions.size() > 0;
                    break;
                }
            }
        }
        EXPECT_GT(carriedOver, 100u) << "the sums were carried over closed positions";
    }
}

// A fill computes the stored overall position again in place only while the keeper's maps are
// its sole holders: a record someone holds keeps its values, a new one is stored instead; either
// way the stored one equals a record made anew from the same lots. A lot of an unknown side
// makes the computation throw: the stored record stays as it was.
TEST_F(PositionKeeperTest, StoredOverallPositionChangesInPlaceOnlyWhileNobodyHoldsIt) {
    const auto textOf = [](algo::OverallPosition p) {
        p.updated = 0;  // the computation's wall-clock time
        return p.writeToJsonString();
    };
    const auto stored = [&] {
        algo::OverallPositionWrapperPtr out;
        EXPECT_EQ(keeper->getOverallPositionWrapperPtr(kAccount, kSymbol, kTradeAccount, out), Tavrin::ENO_SUCC);
        return out;
    };
    const auto madeAnew = [&] {
        algo::OpenPositionKeeperPtr lots;
        algo::ClosePositionKeeperPtr closed;
        keeper->getOpenPositionKeeper(kAccount, kSymbol, kTradeAccount, lots, false);
        keeper->getClosePositionKeeper(kAccount, kSymbol, kTradeAccount, closed, false);
        return algo::OverallPositionWrapper::make(*account, kSymbol, kTradeAccount, lots, closed)->position;
    };
    struct Step {
        int32_t side, effect;
        double qty, price;
        bool held;  // a wrapper of the stored record is held across the fill
    };
    const Step steps[] = {
        {algo::OS_BUY, algo::PE_OPEN, 300, 10, false},  {algo::OS_BUY, algo::PE_OPEN, 200, 11, false},
        {algo::OS_SELL, algo::PE_CLOSE, 100, 12, true}, {algo::OS_SELL, algo::PE_CLOSE, 250, 13, false},
        {algo::OS_BUY, algo::PE_OPEN, 100, 9, true},    {algo::OS_SELL, algo::PE_CLOSE, 250, 14, false},
        {algo::OS_BUY, algo::PE_OPEN, 100, 10, false},
    };
    int64_t time = engine_fixture::at(kDay1, 10);
    for (const Step& step : steps) {
        SCOPED_TRACE(std::to_string(step.effect) + " " + std::to_string(step.qty) + (step.held ? " held" : ""));
        time += 1000;
        algo::OverallPositionWrapperPtr held = step.held ? stored() : nullptr;
        const std::string before = held ? textOf(held->position) : "";
        ASSERT_EQ(apply(fill(step.side, algo::PS_LONG, step.effect, step.qty, step.price, kDay1, time, 1)), 0);
        if (held) {
            EXPECT_EQ(textOf(held->position), before) << "a held record never changes";
            EXPECT_NE(stored(), held);
        }
        EXPECT_EQ(textOf(stored()->position), textOf(madeAnew()));
        EXPECT_EQ(textOf(keeper->getAccountOverallPositions(kAccount).overallPositions.at(0)), textOf(madeAnew()))
            << "the index by account holds the same record";
    }
    // A lot of no order side, as a rebuild could file it: the computation refuses it.
    algo::OpenPositionKeeperPtr lots;
    ASSERT_EQ(keeper->getOpenPositionKeeper(kAccount, kSymbol, kTradeAccount, lots, false), Tavrin::ENO_SUCC);
    auto odd = algo::OpenPositionWrapper::makeCopy(lots->longPositions.front()->position);
    odd->position.orderSide = algo::OS_NONE;
    lots->longPositions.push_back(odd);
    const std::string before = textOf(stored()->position);
    EXPECT_THROW(apply(fill(algo::OS_BUY, algo::PS_LONG, algo::PE_OPEN, 100, 10, kDay1, time + 1000)),
                 algo::PositionException);
    EXPECT_EQ(textOf(stored()->position), before);
}

// Round trips at repeated prices (the same lots again and again) and at new ones, with
// commissions: the overall position the keeper made equals one made from the same lots and
// closed positions anew.
TEST_F(PositionKeeperTest, OverallPositionEqualsOneMadeAnewAfterManyRoundTrips) {
    std::mt19937 random(17);
    auto pick = [&random](size_t n) { return static_cast<size_t>(random() % n); };
    int64_t time = engine_fixture::at(kDay1, 10);
    const auto sums = [](const algo::OverallPosition& o) {
        return std::vector<double>{o.PnL,      o.commission, o.buyQty,    o.buyPrice,
                                   o.sellQty,  o.sellPrice,  o.longQty,   o.longPrice,
                                   o.shortQty, o.shortPrice, static_cast<double>(o.created)};
    };
    for (int step = 0; step < 300; ++step) {
        time += 1000;
        const bool isLong = pick(4) != 0;
        const double price = pick(3) == 0 ? 10 + static_cast<double>(pick(500)) / 100 : 10;
        const bool open = pick(2) == 0;
        apply(fill(open == isLong ? algo::OS_BUY : algo::OS_SELL, isLong ? algo::PS_LONG : algo::PS_SHORT,
                   open ? algo::PE_OPEN : algo::PE_CLOSE, 100.0 * static_cast<double>(1 + pick(2)), price, kDay1,
                   open ? engine_fixture::at(kDay1, 10) : time, static_cast<double>(pick(3)) / 3));
        if (pick(4) == 0) applyQuote(quote(kDay1, price + 0.5, 10, time));
        algo::OpenPositionKeeperPtr lots;
        algo::ClosePositionKeeperPtr closed;
        ASSERT_EQ(keeper->getOpenPositionKeeper(kAccount, kSymbol, kTradeAccount, lots, false), Tavrin::ENO_SUCC);
        if (keeper->getClosePositionKeeper(kAccount, kSymbol, kTradeAccount, closed, false) != Tavrin::ENO_SUCC)
            continue;
        auto fresh = std::make_shared<algo::ClosePositionKeeper>();
        fresh->longPositions = closed->longPositions;
        fresh->shortPositions = closed->shortPositions;
        const auto anew = algo::OverallPositionWrapper::make(*account, kSymbol, kTradeAccount, lots, fresh);
        ASSERT_EQ(sums(overall()), sums(anew->position)) << "step " << step;
    }
    algo::ClosePositionKeeperPtr closed;
    keeper->getClosePositionKeeper(kAccount, kSymbol, kTradeAccount, closed, false);
    EXPECT_GT(closed->longPositions.size(), 50u);
    EXPECT_GT(closed->shortPositions.size(), 5u);
}

}  // namespace

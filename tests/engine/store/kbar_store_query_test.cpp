// Last and settle quotes, daily symbols and statistics.

#include <gtest/gtest.h>

#include "common/eno_codes.h"
#include "engine/store/kbar_rocks_proxy.h"
#include "store_test_util.h"

namespace {

using namespace store_test;

// Gives each test its own empty database and a proxy over it in the compressed layout. The db
// member must stay above store: the proxy's initializer takes db's handle, and the proxy is
// destroyed before the database closes.
class KBarStoreQuery : public ::testing::Test {
  protected:
    // Sets high and settle over the values tick() fills in, so a tick carries no settle price
    // unless the test passes one. The ASSERT leaves just this helper on failure, not the calling
    // test.
    void saveTick(int32_t hour, int32_t minute, int32_t second, int32_t millis, double high, double settle = 0) {
        algo::Quote q = tick("S", kThirdDay, at(kThirdDay, hour, minute, second, millis), 5);
        q.high = high;
        q.settle = settle;
        ASSERT_EQ(store.saveTick(q), 0);
    }

    TempStore db;
    algo::KBarRocksProxy store{db.handle(), true};
};

TEST_F(KBarStoreQuery, LastQuoteIsTheNewestUsableTickOfTheWindow) {
    saveTick(9, 30, 0, 0, 10.5);
    saveTick(14, 59, 59, 0, 10.6);
    // Past the window, which ends at 16:59:59.000, so the 14:59:59 tick is the answer although
    // this one is newer.
    saveTick(17, 0, 0, 0, 10.7);
    algo::Quote quote;
    quote.sequenceNo = 9;
    ASSERT_EQ(store.getLastQuote(kThirdDay, "S", quote), 0);
    EXPECT_EQ(quote.timeExch, at(kThirdDay, 14, 59, 59));
    EXPECT_EQ(quote.high, 10.6);
    EXPECT_EQ(quote.symbol, "S");
    EXPECT_EQ(quote.bids.size(), 5u);
    EXPECT_EQ(quote.sequenceNo, 9);  // not in a tick record: the caller's

    // The newest has no usable high: the one before it.
    saveTick(14, 59, 59, 0, 0);
    // The zero-high tick has the same moment, hence the same key, as the 10.6 one and replaced it.
    // That leaves 9:30 as the newest usable tick inside the window.
    ASSERT_EQ(store.getLastQuote(kThirdDay, "S", quote), 0);
    EXPECT_EQ(quote.timeExch, at(kThirdDay, 9, 30));

    // No tick carries a settle price: 15, the caller's quote as it was.
    quote = algo::Quote();
    quote.close = 3;
    EXPECT_EQ(store.getSettleQuote(kThirdDay, "S", quote), Tavrin::ENO_DATA_NOT_EXSIT);
    EXPECT_EQ(quote.writeToJsonString(), [] {
        algo::Quote q;
        q.close = 3;
        return q.writeToJsonString();
    }());
}

TEST_F(KBarStoreQuery, WindowEdgesAndMissingData) {
    const struct {
        int32_t h, m, s, ms;
        bool inside;
    } edges[] = {{16, 59, 59, 0, true}, {16, 59, 59, 1, false}, {0, 0, 0, 0, true}};
    for (const auto& e : edges) {
        TempStore fresh;
        algo::KBarRocksProxy s(fresh.handle(), true);
        algo::Quote q = tick("S", kThirdDay, at(kThirdDay, e.h, e.m, e.s, e.ms), 0);
        ASSERT_EQ(s.saveTick(q), 0);
        algo::Quote out;
        EXPECT_EQ(s.getLastQuote(kThirdDay, "S", out), e.inside ? 0 : Tavrin::ENO_DATA_NOT_EXSIT)
            << e.h << ":" << e.m << ":" << e.s << "." << e.ms;
        EXPECT_EQ(s.getSettleQuote(kThirdDay, "S", out), e.inside ? 0 : Tavrin::ENO_DATA_NOT_EXSIT);
    }

    saveTick(10, 0, 0, 0, 10.5, 10.1);
    algo::Quote quote;
    LogWatch log;
    // A day without a tick table is a read exception with a log line; a day that has the table but
    // no tick of the symbol is plain missing data.
    EXPECT_EQ(store.getLastQuote(kAfterHoliday, "S", quote), Tavrin::ENO_DATA_RD_EXCEPTION);
    EXPECT_EQ(log.logicCount("t_tick_20210104 not exist!"), 1);
    EXPECT_EQ(store.getLastQuote(kThirdDay, "T", quote), Tavrin::ENO_DATA_NOT_EXSIT);
    // "S1" sorts after "S_": its ticks are never taken for S's.
    algo::Quote other = tick("S1", kThirdDay, at(kThirdDay, 11), 0);
    ASSERT_EQ(store.saveTick(other), 0);
    // Both ticks have a settle of 10.1 and the S1 tick is an hour later, so the symbol is what
    // shows whose tick came back.
    ASSERT_EQ(store.getSettleQuote(kThirdDay, "S", quote), 0);
    EXPECT_EQ(quote.symbol, "S");
    EXPECT_EQ(quote.settle, 10.1);
}

TEST_F(KBarStoreQuery, BadTickRecordsArePassedOver) {
    saveTick(9, 30, 0, 0, 10.5);
    // Written past the proxy under a well-formed key at 10:00, newer than the good tick, so the
    // result can be 9:30 only if this record is skipped.
    ASSERT_EQ(db.handle()->set("S_20210105-100000-000", "short", "t_tick_20210105"), 0);
    ASSERT_EQ(db.handle()->set("S_", "no time", "t_tick_20210105"), 0);
    algo::Quote quote;
    LogWatch log;
    ASSERT_EQ(store.getLastQuote(kThirdDay, "S", quote), 0);
    EXPECT_EQ(quote.timeExch, at(kThirdDay, 9, 30));
    EXPECT_EQ(log.logicCount("csvformat error|"), 1);
}

TEST_F(KBarStoreQuery, DailySymbolsAndStatistics) {
    for (const std::string symbol : {"600001.CS", "00700.HK", "600000.CS", "NOMARKET"}) {
        algo::KBarGroup group;
        group.key = symbol;
        group.timeSpan = 86400;
        group.bars.push_back(bar(symbol, kThirdDay, at(kThirdDay, 15)));
        ASSERT_EQ(store.saveBarGroup(kThirdDay, group), 0);
        ASSERT_EQ(store.saveBarGroup(kAfterHoliday, group), 0);
    }
    std::vector<std::string> symbols{"kept"};
    EXPECT_EQ(store.getDailySymbols(kThirdDay, algo::kBarKindDay, 0, symbols), 0);
    EXPECT_EQ(symbols, (std::vector<std::string>{"kept", "00700.HK", "600000.CS", "600001.CS", "NOMARKET"}));
    // A table never written: still 0, nothing added.
    EXPECT_EQ(store.getDailySymbols(kThirdDay, algo::kBarKindMinute, 5, symbols), 0);
    EXPECT_EQ(symbols.size(), 5u);

    std::map<std::string, int32_t> counts{{"CS", 10}};
    LogWatch log;
    ASSERT_EQ(store.getStatics(kThirdDay, {"CS", "XX"}, counts), 0);
    // The two CS symbols are added to the caller's 10, which gives 12. XX matches nothing and gets
    // no entry, and HK was not asked for.
    EXPECT_EQ(counts, (std::map<std::string, int32_t>{{"CS", 12}}));
    EXPECT_EQ(log.logicCount("travelRecord success| [CS]=[12] "), 1);
    EXPECT_EQ(log.logicCount("invalid symbol style: NOMARKET"), 1);

    TempStore fresh;
    // With no daily table at all this call passes on the store's code, where getDailySymbols
    // answers 0.
    EXPECT_EQ(algo::KBarRocksProxy(fresh.handle(), true).getStatics(kThirdDay, {"CS"}, counts), tsb::kNoTable);
}

}  // namespace

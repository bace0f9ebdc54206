// The ex-rights store: dividend arithmetic, look-ups by instant and by date, the ST and
// suspension rules, and the price limits built from them.

#include "engine/utils/ex_factor_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "utils_fixture.h"

namespace {

using algo::ExFactor;
using algo::ExFactorUtil;
using basedata_fixture::dateMs;

// Amounts are per share held. The fixed exPrice of 9.5 lets the test see that it is handed through
// unchanged.
ExFactor dividend(double divCash, double divShare, double trabShare, double placeRate = 0, double placePrice = 0) {
    ExFactor e;
    e.symbol = "600000.CS";
    e.exDate = dateMs(20210111);
    e.divCash = divCash;
    e.divShare = divShare;
    e.trabShare = trabShare;
    e.placeRate = placeRate;
    e.placePrice = placePrice;
    e.exPrice = 9.5;
    return e;
}

// Sets the ratio alone; the dividend fields keep their defaults, so such a record leaves a
// quantity as it is.
ExFactor ratioOn(const std::string& symbol, int32_t date, double ratio) {
    ExFactor e;
    e.symbol = symbol;
    e.exDate = dateMs(date);
    e.exFactor = ratio;
    return e;
}

class ExFactorUtilTest : public ::testing::Test {
  protected:
    void SetUp() override {
        utils_fixture::load();
        // An entry holds a day and the state that starts on it and lasts until the next entry:
        // 600001.CS is ST from 20200601 up to and including 20200930.
        ExFactorUtil::History st;
        st["600001.CS"] = {{20200601, true}, {20201001, false}};
        ExFactorUtil::History stop;
        // The histories are chosen for the suspension rules: one that stops and resumes, one that
        // begins after the day asked for, and one each for two markets that treat a history
        // differently.
        stop["600002.CS"] = {{20200102, false}, {20210111, true}, {20210118, false}};
        stop["600004.CS"] = {{20200106, false}};
        stop["00700.HK"] = {{20210104, true}};
        stop["S1.SJ"] = {{20210104, true}};
        store.setData({ratioOn("600000.CS", 20210111, 0.9), ratioOn("600000.CS", 20210120, 1.5),
                       ratioOn("600001.CS", 20210111, 0.8)},
                      st, stop, true);
    }

    ExFactorUtil store;
};

TEST_F(ExFactorUtilTest, DividendArithmetic) {
    struct Case {
        const char* what;
        ExFactor exFactor;
        double qty;
        bool withPlacement;
        double newQty;
        double cash;
    };
    // For 1000 shares, 0.3 + 0.2 adds 500 and 0.5 cash pays 500. Taking the placement adds 1000 x
    // 0.1 = 100 more shares, which cost 100 x 8 = 800, so cash becomes 500 - 800 = -300.
    const Case cases[] = {
        {"cash and two kinds of shares", dividend(0.5, 0.3, 0.2), 1000, false, 1500, 500},
        {"placement taken", dividend(0.5, 0.3, 0.2, 0.1, 8), 1000, true, 1600, -300},
        {"placement not asked for", dividend(0.5, 0.3, 0.2, 0.1, 8), 1000, false, 1500, 500},
        {"2.5 added shares round to 3", dividend(0, 0.25, 0), 10, false, 13, 0},
        {"-2.5 rounds away from zero", dividend(0, 0.25, 0), -10, false, -13, 0},
        {"nothing", dividend(0, 0, 0), 1000, true, 1000, 0},
    };
    for (const Case& c : cases) {
        double newQty = 0, exPrice = 0, cash = 0;
        EXPECT_EQ(ExFactorUtil::calcDiviByExFactor(c.exFactor, c.qty, newQty, exPrice, cash, c.withPlacement), 0);
        EXPECT_EQ(newQty, c.newQty) << c.what;
        EXPECT_EQ(cash, c.cash) << c.what;
        EXPECT_EQ(exPrice, 9.5) << c.what;
    }
}

// Added shares are rounded to whole numbers, but NaN and 1e300 fit no integer type, and converting
// them to one is undefined in C++. They must come through as doubles: 1e300 plus as many again is
// 2e300.
TEST_F(ExFactorUtilTest, UnrepresentableQuantitiesStayDoubles) {
    double newQty = 0, exPrice = 0, cash = 0;
    ExFactorUtil::calcDiviByExFactor(dividend(0, 0.5, 0), std::numeric_limits<double>::quiet_NaN(), newQty, exPrice,
                                     cash, false);
    EXPECT_TRUE(std::isnan(newQty));
    ExFactorUtil::calcDiviByExFactor(dividend(0, 1, 0), 1e300, newQty, exPrice, cash, false);
    EXPECT_EQ(newQty, 2e300);
}

TEST_F(ExFactorUtilTest, LookUpsByInstantAndByDate) {
    ExFactor found;
    EXPECT_EQ(store.getExFactor("600000.CS", dateMs(20210120), found), 0);
    EXPECT_EQ(found.exFactor, 1.5);
    // The instant must match exactly; one past it is already a miss. An unknown date and an
    // unknown symbol give the same code, 60.
    EXPECT_EQ(store.getExFactor("600000.CS", dateMs(20210120) + 1, found), 60);
    EXPECT_EQ(store.getExFactor("NONE.CS", dateMs(20210120), found), 60);

    // The -1 values show that a miss leaves the outputs untouched.
    double newQty = -1, exPrice = -1, cash = -1;
    EXPECT_EQ(store.calcDivi("600000.CS", dateMs(20210112), 100, newQty, exPrice, cash, true), 60);
    EXPECT_EQ(newQty, -1);
    EXPECT_EQ(store.calcDivi("600000.CS", dateMs(20210111), 100, newQty, exPrice, cash, true), 0);
    EXPECT_EQ(newQty, 100);

    // Starts with a stale element to prove that the call replaces the vector's content and does
    // not append to it.
    std::vector<ExFactor> onDate{ExFactor()};
    EXPECT_EQ(store.getExFactorsByDate(20210111, onDate), 0);
    // Must stop the test on failure, since the next lines index both elements.
    ASSERT_EQ(onDate.size(), 2u);
    EXPECT_EQ(onDate[0].symbol, "600000.CS");
    EXPECT_EQ(onDate[1].symbol, "600001.CS");
    EXPECT_EQ(store.getExFactorsByDate(20210112, onDate), 0);
    EXPECT_TRUE(onDate.empty());
    // Asking again finds no entry left behind by the first question.
    EXPECT_EQ(store.getExFactorsByDate(20210112, onDate), 0);
    EXPECT_TRUE(onDate.empty());

    EXPECT_EQ(store.getExFactorRatio("600000.CS", 20210111), 0.9);
    // A missing ratio reads as 1.0, which changes nothing when a price is multiplied by it.
    EXPECT_EQ(store.getExFactorRatio("600000.CS", 20210112), 1.0);
    EXPECT_EQ(store.getExFactorRatio("NONE.CS", 20210111), 1.0);
}

TEST_F(ExFactorUtilTest, SetDataReplacesOrAdds) {
    ExFactor later = ratioOn("600000.CS", 20210111, 0.7);
    ExFactor unnamed = ratioOn("", 20210111, 0.5);
    store.setData({later, unnamed}, {}, {}, false);
    EXPECT_EQ(store.getExFactorRatio("600000.CS", 20210111), 0.7);  // same exDate: overwritten
    EXPECT_EQ(store.getExFactorRatio("600000.CS", 20210120), 1.5);  // kept without replace
    std::vector<ExFactor> onDate;
    store.getExFactorsByDate(20210111, onDate);
    // Two entries from SetUp plus the new one make three: the list by date keeps the old 0.9
    // record beside the new 0.7, while the look-up by symbol holds one ratio for each date.
    EXPECT_EQ(onDate.size(), 3u);  // appended; the one without a symbol is not stored
    EXPECT_FALSE(store.isST("600001.CS", 20200701));  // histories are replaced either way

    // With replace, the ratio of 20210120 is gone and falls back to 1.0, and the list by date
    // holds the single new record.
    store.setData({later}, {}, {}, true);
    EXPECT_EQ(store.getExFactorRatio("600000.CS", 20210120), 1.0);
    store.getExFactorsByDate(20210111, onDate);
    EXPECT_EQ(onDate.size(), 1u);
}

TEST_F(ExFactorUtilTest, SpecialTreatmentByLatestEntryOnOrBefore) {
    struct Case {
        const char* symbol;
        int32_t date;
        bool st;
    };
    // The dates sit on the edges: before the first entry, on it, the last day of the period, and
    // the day that ends it. A symbol without a history is not ST.
    const Case cases[] = {
        {"600001.CS", 20200529, false}, {"600001.CS", 20200601, true},  {"600001.CS", 20200930, true},
        {"600001.CS", 20201001, false}, {"600000.CS", 20200701, false},
    };
    for (const Case& c : cases) EXPECT_EQ(store.isST(c.symbol, c.date), c.st) << c.symbol << " " << c.date;
}

TEST_F(ExFactorUtilTest, SuspensionRules) {
    struct Case {
        const char* what;
        const char* symbol;
        int32_t date;
        bool suspended;
    };
    // Suspended here means not tradable, so unknown symbols and closed days count too. A CS symbol
    // without a history is judged by its listing and last trade days; once it has one, a day
    // before the first entry is suspended, even though that entry of 600004.CS says trading. The
    // other markets ignore both history and listing day and check the last trade day, which itself
    // still trades.
    const Case cases[] = {
        {"no reference data", "NONE.CS", 20210104, true},
        {"not a trading day", "600000.CS", 20210102, true},
        {"CS, no history, before listing", "600010.CS", 20200529, true},
        {"CS, no history, listed", "600010.CS", 20200701, false},
        {"CS, no history, last trade day", "600010.CS", 20201130, false},
        {"CS, no history, after last trade", "600010.CS", 20201201, true},
        {"CS, history: suspended", "600002.CS", 20210112, true},
        {"CS, history: trading again", "600002.CS", 20210118, false},
        {"CS, history: every entry later", "600004.CS", 20200103, true},
        {"kind-1 market follows its history", "00700.HK", 20210105, true},
        {"kind-1 market before its history", "00700.HK", 20201231, true},
        {"other market ignores a history", "S1.SJ", 20210105, false},
        {"other market, before listing", "RB2103.CF", 20200302, false},
        {"other market, after last trade", "RB2103.CF", 20210316, true},
    };
    for (const Case& c : cases) EXPECT_EQ(store.isSuspend(c.symbol, c.date), c.suspended) << c.what;
}

TEST_F(ExFactorUtilTest, PriceLimits) {
    struct Case {
        const char* what;
        const char* symbol;
        int32_t date;
        double ceil;
        double floor;
    };
    // From a price of 10 the band is 10 percent, or 5 percent under ST, and a suspended symbol
    // gets the price itself as both limits. The ex-factor scales the price first: 10 x 0.9 = 9,
    // giving 9.9 and 8.1. On 20210111 the ST period of 600001.CS is over, so 8 gets the 10 percent
    // band again.
    const Case cases[] = {
        {"normal", "600000.CS", 20210104, 11, 9},
        {"ST", "600001.CS", 20200701, 10.5, 9.5},
        {"suspended", "600002.CS", 20210112, 10, 10},
        {"ex-factor 0.9", "600000.CS", 20210111, 9.9, 8.1},
        {"ex-factor 0.8 after the ST years", "600001.CS", 20210111, 8.8, 7.2},
    };
    for (const Case& c : cases) {
        const auto [ceil, floor] = store.getCeilFloorPrice(c.symbol, 10.00, c.date);
        // Compared exactly, so a limit must be the same double as the literal, with no residue
        // from the multiplication.
        EXPECT_EQ(ceil, c.ceil) << c.what;
        EXPECT_EQ(floor, c.floor) << c.what;
    }
}

// Readers keep asking while the store is replaced; each answer comes from one whole content.
TEST(ExFactorUtilConcurrency, SetDataUnderReaders) {
    utils_fixture::load();
    ExFactorUtil store;
    const std::vector<ExFactor> first{ratioOn("600000.CS", 20210111, 0.9)};
    const std::vector<ExFactor> second{ratioOn("600000.CS", 20210111, 0.5)};
    ExFactorUtil::History st;
    // ST goes only with the second content, so a mix shows in the prices: 0.5 without ST would
    // give (5.5, 4.5), and 0.9 with ST (9.45, 8.55).
    st["600000.CS"] = {{20200101, true}};
    // Filled before the readers start, because an empty store would give neither of the two
    // accepted pairs.
    store.setData(first, {}, {}, true);

    std::atomic<bool> stop{false};
    std::atomic<int> mixed{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                const auto [ceil, floor] = store.getCeilFloorPrice("600000.CS", 10, 20210111);
                // 0.9 without ST: (9.9, 8.1); 0.5 with ST: (5.25, 4.75).
                const bool whole = (ceil == 9.9 && floor == 8.1) || (ceil == 5.25 && floor == 4.75);
                if (!whole) mixed.fetch_add(1);
                std::vector<ExFactor> onDate;
                store.getExFactorsByDate(20210111, onDate);
                // Both contents have one record on this date, so no record or two would mean a
                // replacement seen half done.
                if (onDate.size() != 1) mixed.fetch_add(1);
            }
        });
    }
    // Replacing with true matters: adding would lengthen the list by date on each round and break
    // the readers' count of one.
    for (int i = 0; i < 2000; ++i) {
        if (i % 2 == 0) {
            store.setData(second, st, {}, true);
        } else {
            store.setData(first, {}, {}, true);
        }
    }
    // The readers loop until this is set, so it has to come before the joins. The tally is final
    // only after them.
    stop = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(mixed.load(), 0);
}

}  // namespace

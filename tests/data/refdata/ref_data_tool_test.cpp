/*
 * Checks the instrument look-ups against the shared in-memory record: symbols, listing and
 * suspension states, nearest trading days, report quarters, set members and contract names. Each
 * test starts from a new record, a session tool built from it and a reference-data tool built from
 * both, so no test sees another's changes. The expected dates and counts come from that record,
 * and a change to it has to be matched here. Unknown input is told apart by outcome: some look-ups
 * answer with something empty or zero, others raise.
 */
#include "data/refdata/ref_data_tool.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "data/refdata/wex_exception.h"
#include "support/data/basedata_fixture.h"

namespace {

using Tavrin::MarketSessionTool;
using Tavrin::RefDataTool;
using V = std::vector<std::string>;

class RefDataToolTest : public ::testing::Test {
  protected:
    // Declaration order matters: members are initialised from top to bottom, the session tool
    // reads the record, and the reference-data tool takes both.
    algo::DataBase db = basedata_fixture::makeDataBase();
    std::shared_ptr<const MarketSessionTool> sessions = std::make_shared<MarketSessionTool>(db);
    RefDataTool tool{db, sessions};
};

TEST_F(RefDataToolTest, InstrumentsBySymbolAndMarket) {
    EXPECT_EQ(tool.get_ref_data("600000.CS").trade_market, "CS");
    EXPECT_TRUE(tool.get_ref_data("NOPE").symbol.empty());
    EXPECT_EQ(tool.get_ref_data_by_market("CS").size(), 5u);
    EXPECT_TRUE(tool.get_ref_data_by_market("XX").empty());
    // The extra entry goes into a copy, so the fixture's tool is unaffected. With one symbol
    // recorded twice, the look-up by symbol gives the later entry, while the market listing keeps
    // both, going from 5 to 6.
    algo::DataBase dup = db;
    dup.refDatas.push_back(basedata_fixture::instrument("600000.CS", "CS", "SSE", 20200101, 0));
    dup.refDatas.back().name = "later";
    RefDataTool dupTool{dup, sessions};
    EXPECT_EQ(dupTool.get_ref_data("600000.CS").name, "later");
    EXPECT_EQ(dupTool.get_ref_data_by_market("CS").size(), 6u);
}

TEST_F(RefDataToolTest, ListedSuspendedAndSpecialTreatment) {
    struct Case {
        const char* symbol;
        int32_t date;
        bool listed, suspended, st;
    };
    // Suspension and listing are separate answers: 600002.CS stays listed while suspended from
    // 20210111 until it trades again on 20210118. A delisted or unknown symbol is the reverse, not
    // listed and reported as suspended.
    const Case cases[] = {
        {"600000.CS", 20210105, true, false, false},
        {"600000.CS", 20210102, true, true, false},    // not a trading day
        {"600001.CS", 20200529, true, false, false},
        {"600001.CS", 20200601, true, false, true},
        {"600001.CS", 20201009, true, false, false},
        {"600001.CS", 20200102, true, false, false},
        {"600002.CS", 20210108, true, false, false},
        {"600002.CS", 20210111, true, true, false},
        {"600002.CS", 20210115, true, true, false},
        {"600002.CS", 20210118, true, false, false},
        {"600003.CS", 20210301, true, false, false},
        {"600003.CS", 20210302, false, true, false},   // delisted
        {"NOPE", 20210105, false, true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tool.is_listed(c.symbol, c.date), c.listed) << c.symbol << " " << c.date;
        EXPECT_EQ(tool.is_suspend(c.symbol, c.date), c.suspended) << c.symbol << " " << c.date;
        EXPECT_EQ(tool.is_ST(c.symbol, c.date), c.st) << c.symbol << " " << c.date;
    }
    // A date before the first flag of a special-treatment history.
    EXPECT_FALSE(tool.is_ST("600001.CS", 20100101));
    EXPECT_THROW(tool.is_suspend("600000.CS", 20220103), WexException);  // outside the calendar
}

TEST_F(RefDataToolTest, NearestTradeDate) {
    struct Case {
        const char* symbol;
        int32_t date;
        // True searches back and false searches ahead. The date itself is the answer when the
        // instrument trades on it, and 0 means that no day was found.
        bool before;
        int32_t expected;
    };
    const Case cases[] = {
        {"600000.CS", 20210102, true, 20201231},
        {"600000.CS", 20210102, false, 20210104},
        {"600002.CS", 20210113, true, 20210108},   // suspended since 20210111
        {"600002.CS", 20210113, false, 20210118},  // trading resumes
        {"600002.CS", 20210108, false, 20210108},
        {"600002.CS", 20210109, false, 20210118},  // the next trading day is suspended
        {"600002.CS", 20210107, false, 20210107},
        {"600002.CS", 20210120, true, 20210120},
        {"600003.CS", 20210310, true, 20210301},   // after delisting: from the last trade date
        {"600003.CS", 20210310, false, 0},
        {"RB2203.CF", 20210201, true, 0},          // before listing
        {"NOPE", 20210105, true, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tool.get_nearest_trade_date(c.date, c.symbol, c.before), c.expected)
            << c.symbol << " " << c.date << " " << c.before;
}

TEST_F(RefDataToolTest, Reports) {
    EXPECT_EQ(tool.get_nearest_report(20210430, "CS"), (V{"Q4"}));
    // One day moves the answer from the last quarter alone to two quarters, in the order Q1, Q4. A
    // symbol is accepted as well as a market. The parentheses around the list keep its commas from
    // splitting the macro's arguments.
    EXPECT_EQ(tool.get_nearest_report(20210501, "600000.CS"), (V{"Q1", "Q4"}));
    EXPECT_EQ(tool.get_nearest_report(20210901, "CS"), (V{"Q2"}));
    EXPECT_EQ(tool.get_nearest_report(20211101, "CS"), (V{"Q3"}));
    EXPECT_THROW(tool.get_nearest_report(20211101, "RB2103.CF"), std::logic_error);
    EXPECT_THROW(tool.get_nearest_report(20211101, ""), std::logic_error);
}

TEST_F(RefDataToolTest, SetMembers) {
    // Membership follows dated changes: 600001.CS is in on 20201231, and by 20210104 600002.CS has
    // taken its place. Dates 0 and -1 give the latest members, and the flag set to true gives
    // every symbol that was ever a member.
    EXPECT_EQ(tool.get_symbols_by_set("000300.CS", 20201231, false), (V{"600000.CS", "600001.CS"}));
    EXPECT_EQ(tool.get_symbols_by_set("000300.CS", 20210104, false), (V{"600000.CS", "600002.CS"}));
    EXPECT_EQ(tool.get_symbols_by_set("000300.CS", 0, false), (V{"600000.CS", "600002.CS"}));
    EXPECT_EQ(tool.get_symbols_by_set("000300.CS", 20210104, true), (V{"600000.CS", "600001.CS", "600002.CS"}));
    EXPECT_EQ(tool.get_symbols_by_set("000300.CS", -1, false), (V{"600000.CS", "600002.CS"}));
    EXPECT_TRUE(tool.get_symbols_by_set("NOPE", 20210104, false).empty());
    V visited;
    // Unlike the list look-up above, the visitor does not read -1 as the latest date: it reports
    // success and visits nothing. An unknown set gets a nonzero code here, where the list look-up
    // only comes back empty.
    EXPECT_EQ(tool.visitSetMembers("000300.CS", -1, [&](const std::string& s) { visited.push_back(s); return true; }), 0);
    EXPECT_TRUE(visited.empty());
    EXPECT_EQ(tool.visitSetMembers("NOPE", 20210104, [&](const std::string&) { return true; }), 20);
    EXPECT_EQ(tool.get_continuous_symbol("RBZ0.CF", 20200315), "RB2005.CF");
    EXPECT_EQ(tool.get_continuous_symbol("RBZ0.CF", 20200316), "RB2103.CF");
    EXPECT_EQ(tool.get_continuous_symbol("NOPE", 20200316), "");
}

TEST_F(RefDataToolTest, AppointedContracts) {
    EXPECT_EQ(tool.get_appointed_symbols("Z0", 20210104), (V{"RBZ0.CF"}));
    EXPECT_EQ(tool.get_appointed_symbols("M1", 20210104), (V{"RBM1.CF"}));
    EXPECT_EQ(tool.get_appointed_symbols("Y3", 20210310), (V{"RB2103.CF"}));
    // The same name moves on to the next year's contract once the current one has expired. Y4 is a
    // valid name without a contract and gives an empty list, whereas Y13 and Y0 are refused.
    EXPECT_EQ(tool.get_appointed_symbols("Y3", 20210316), (V{"RB2203.CF"}));  // 2103 expired
    EXPECT_TRUE(tool.get_appointed_symbols("Y4", 20210310).empty());
    for (const char* bad : {"Y13", "Q1", "Y0", ""}) {
        // The exception is caught by hand because its message, with the refused name in quotes, is
        // compared too.
        try {
            tool.get_appointed_symbols(bad, 20210310);
            FAIL() << bad;
        } catch (const WexException& e) {
            EXPECT_EQ(std::string(e.what()), std::string("appointed contract set not exist: '") + bad + "'");
        }
    }
}

}  // namespace

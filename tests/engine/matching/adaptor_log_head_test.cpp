// The log head of the back-test adaptors: each class names itself, not the shared body. The
// function field of a line is "algo::" + class + "::" + operation; the file field is the class's
// own file ("CSBackTestTickAdaptor.cpp"), but for the volume and cash operations, whose lines
// differ only in the function, the shared source "back_test_adaptor.cpp". Texts and levels are
// unchanged. Lines are read back from the category logs (order_test::LogTail).

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "matching_test_util.h"
#include "tests/engine/order/order_test_util.h"

namespace {

using namespace matching_test;

// One log line taken apart: "<time>|<LEVEL>|[<file>::<function>::<line>]|<message>" (the level
// is shown while the fixture runs).
struct Line {
    std::string level;
    std::string file;
    std::string function;
    std::string message;
};

std::vector<Line> parse(const std::string& text) {
    std::vector<Line> out;
    std::istringstream in(text);
    for (std::string raw; std::getline(in, raw);) {
        const size_t open = raw.find("|[");
        const size_t close = raw.find("]|", open == std::string::npos ? 0 : open);
        if (open == std::string::npos || close == std::string::npos) continue;
        const size_t levelStart = raw.rfind('|', open - 1);
        Line line;
        line.level = raw.substr(levelStart == std::string::npos ? 0 : levelStart + 1,
                                open - (levelStart == std::string::npos ? 0 : levelStart + 1));
        const std::string head = raw.substr(open + 2, close - open - 2);  // file::function::line
        const size_t firstSep = head.find("::");
        const size_t lastSep = head.rfind("::");
        if (firstSep == std::string::npos || lastSep == firstSep) continue;
        line.file = head.substr(0, firstSep);
        line.function = head.substr(firstSep + 2, lastSep - firstSep - 2);
        line.message = raw.substr(close + 2);
        out.push_back(line);
    }
    return out;
}

// The lines whose message holds the text.
std::vector<Line> withMessage(const std::vector<Line>& lines, const std::string& text) {
    std::vector<Line> out;
    for (const Line& line : lines) {
        if (line.message.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
}

// A limit buy below the quote: it waits in the waiting-order table.
algo::OrderWrapperPtr waitingBuy(const std::string& id, const std::string& symbol = "600000.CS") {
    return order(id, algo::OS_BUY, algo::OT_LIMIT, algo::TIF_DAY, 100, 9.0, symbol);
}

using Adaptor = algo::BackTestMatchingAdaptor;

struct Row {
    std::string operation;  // the function field is "algo::" + class + "::" + operation
    std::string message;    // a text that only this line's message holds
    std::string level;      // on "logic"
    bool alsoOnError;       // a failure: the same message on "error" at ANY
    bool sharedFile;        // a volume or cash operation: the file is the shared source
    std::function<void(Adaptor&)> act;
};

class AdaptorLogHeadTest : public MatchingTest {
  protected:
    // The level's name shown in the heads of the two loggers for the test, as the SDK's
    // set_logger_level shows it; the loggers' flags restored after.
    void SetUp() override {
        MatchingTest::SetUp();
        order_test::LogTail{};  // the logs under the test's directory first
        logicFlags = KIV_CATEGORY_SITE("logic").logger().getFlags();
        errorFlags = KIV_CATEGORY_SITE("error").logger().getFlags();
        KIV_CATEGORY_SITE("logic").logger().addFlags(kiv::RemoteTimeLogger::TimeLogger::HEAD_LEVEL);
        KIV_CATEGORY_SITE("error").logger().addFlags(kiv::RemoteTimeLogger::TimeLogger::HEAD_LEVEL);
    }
    void TearDown() override {
        KIV_CATEGORY_SITE("logic").logger().setFlags(logicFlags);
        KIV_CATEGORY_SITE("error").logger().setFlags(errorFlags);
        MatchingTest::TearDown();
    }
    void cancel(Adaptor& adaptor, const algo::OrderWrapperPtr& o) {
        checker.expect(order_test::ContractChecker::kCancel, o);
        adaptor.cancelOrder(o);
    }
    static void quoted(Adaptor& a) { a.setLastQuoteForTest(quoteAt(a, 10, 100000), 100000); }

    uint32_t logicFlags = 0;
    uint32_t errorFlags = 0;

    std::vector<Row> rows() {
        return {
            {"doNewOrder", "lh-enter|enter order=", "INFO", false, false,
             [this](Adaptor& a) {
                 quoted(a);
                 enter(a, waitingBuy("lh-enter"));
             }},
            {"removeOrder", "remove_order_succ|id=lh-cancel|", "DEBUG", false, false,
             [this](Adaptor& a) {
                 quoted(a);
                 const auto o = waitingBuy("lh-cancel");
                 enter(a, o);
                 cancel(a, o);
             }},
            {"removeOrder", "no_order_removed|id=lh-absent|", "ERROR", true, false,
             [this](Adaptor& a) {
                 quoted(a);
                 enter(a, waitingBuy("lh-held"));  // the symbol has an entry, the id none
                 a.removeOrder(waitingBuy("lh-absent"), Adaptor::Table::kWaiting);
             }},
            {"matchOrder", "match_order_succ|id=lh-fill|", "DEBUG", false, false,
             [this](Adaptor& a) {
                 quoted(a);
                 enter(a, order("lh-fill", algo::OS_BUY, algo::OT_MARKET, algo::TIF_IMMEDIATE_OR_CANCEL, 100, 0));
             }},
            {"matchOrder", "symbol not found!symbol=600001.CS", "ERROR", false, false,
             [](Adaptor& a) { a.matchOrder(waitingBuy("lh-nolast", "600001.CS")); }},
            {"matchForceSettleOrder", "force settle order! ", "ANY", false, false,
             [this](Adaptor& a) {
                 enter(a, order("lh-force", algo::OS_SELL, algo::OT_FORCE_SETTLE, algo::TIF_DAY, 100, 10.0));
             }},
            {"hasEnoughMoney", "account cash available:", "DEBUG", false, true,
             [](Adaptor& a) { a.hasEnoughMoney(kAccount, "S1", 100, 10.0, "600000.CS"); }},
            {"hasEnoughMoney", "can not find account by accountid:lh-nobody", "ERROR", false, true,
             [](Adaptor& a) { a.hasEnoughMoney("lh-nobody", "S1", 100, 10.0, "600000.CS"); }},
            {"getMaxQtyLimit", "|maxQtyLimit: ", "DEBUG", false, true,
             [](Adaptor& a) {
                 quoted(a);
                 a.getMaxQtyLimit(quoteAt(a, 10, 100000), "S1");
             }},
            {"getMaxQtyLimit", "|symbol: NOREF.CSno refdata", "ERROR", true, true,
             [](Adaptor& a) {
                 algo::Quote q = quoteAt(a, 10, 100000);
                 q.symbol = "NOREF.CS";
                 a.getMaxQtyLimit(q, "S1");
             }},
            {"getRemainQty", "Not find|strategyId=S1|symbol=600000.CS", "DEBUG", false, true,
             [](Adaptor& a) { a.getMaxQtyLimit(quoteAt(a, 10, 100000), "S1"); }},
            {"addMoney", "can not find account by accountid:lh-nobody", "ERROR", false, true,
             [](Adaptor& a) { a.addMoney("lh-nobody", 1.0); }},
            {"checkCeilFloor", "symbol: NOREF.CS no refdata", "ERROR", true, false,
             [](Adaptor& a) {
                 bool breach = false;
                 a.checkCeilFloor(waitingBuy("lh-noref", "NOREF.CS"), quoteAt(a, 10, 100000), 10.0, breach);
             }},
            {"calcOrderPriceAfterSlippage", "|symbol: NOREF.CSno refdata", "ERROR", true, false,
             [](Adaptor& a) {
                 a.slippageTicks = 1;  // nothing sets it in a back-test: the step is shown alone
                 a.calcOrderPriceAfterSlippage("NOREF.CS", algo::OS_BUY, algo::OT_MARKET, 10.0);
             }},
            {"doDailySettlement", "CSDailyBarAdaptor do daily settlement.", "DEBUG", false, false,
             [](Adaptor& a) { a.doDailySettlement(); }},
        };
    }
};

TEST_F(AdaptorLogHeadTest, EachClassNamesItselfInTheHeadOfEveryOperationsLines) {
    for (const std::string& cls : kClasses) {
        for (const Row& row : rows()) {
            SCOPED_TRACE(cls + " " + row.operation + " \"" + row.message + "\"");
            auto adaptor = make(cls);
            order_test::LogTail tail;
            row.act(*adaptor);
            const std::vector<Line> logic = withMessage(parse(tail.logic()), row.message);
            ASSERT_EQ(logic.size(), 1u);
            const std::string file = row.sharedFile ? "back_test_adaptor.cpp" : cls + ".cpp";
            EXPECT_EQ(logic[0].function, "algo::" + cls + "::" + row.operation);
            EXPECT_EQ(logic[0].file, file);
            EXPECT_EQ(logic[0].level, row.level);
            const std::vector<Line> error = withMessage(parse(tail.error()), row.message);
            if (row.alsoOnError) {
                ASSERT_EQ(error.size(), 1u);
                EXPECT_EQ(error[0].function, "algo::" + cls + "::" + row.operation);
                EXPECT_EQ(error[0].file, file);
                EXPECT_EQ(error[0].level, "ANY");
            } else {
                EXPECT_TRUE(error.empty());
            }
            EXPECT_TRUE(checker.violations().empty()) << checker.violations().front();
            adaptor->doDailySettlement();
        }
    }
}

// No line an adaptor writes names the shared body or its file with the body's name.
TEST_F(AdaptorLogHeadTest, NoLineOfAnAdaptorNamesTheSharedBody) {
    for (const std::string& cls : kClasses) {
        SCOPED_TRACE(cls);
        order_test::LogTail tail;
        for (const Row& row : rows()) {
            auto adaptor = make(cls);
            row.act(*adaptor);
            adaptor->setLastQuoteForTest(quoteAt(*adaptor, 10, 100000), 100000);
            adaptor->onQuote(quoteAt(*adaptor, 10, 100000));  // the quote step's lines too
            adaptor->doDailySettlement();
        }
        const std::string logic = tail.logic();
        const std::string error = tail.error();
        EXPECT_EQ(logic.find("algo::BackTestMatchingAdaptor::"), std::string::npos);
        EXPECT_EQ(error.find("algo::BackTestMatchingAdaptor::"), std::string::npos);
        size_t own = 0;
        for (const Line& line : parse(logic)) {
            if (line.function.compare(0, 6 + cls.size(), "algo::" + cls) == 0) ++own;
        }
        EXPECT_GT(own, 20u);
        for (const std::string& other : kClasses) {
            if (other == cls) continue;
            EXPECT_EQ(logic.find("algo::" + other + "::"), std::string::npos) << other;
        }
    }
}

}  // namespace

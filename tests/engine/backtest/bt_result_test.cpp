// The run's results: closed-position profits, the orders kept through a day, the day records,
// the win ratio, and the four result files written once the run is closed.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api/eno_registry.h"
#include "engine/backtest/bt_result.h"
#include "framework/codec/zel_stream.h"
#include "framework/log/log_test_util.h"
#include "framework/util/rz_file.h"
#include "support/engine/engine_fixture.h"
#include "tests/engine/order/order_test_util.h"

namespace {

using order_test::LogTail;

// Drives a BTResult the way a run does and checks what it returns, keeps and saves. Order updates
// and closed positions are handed over during a day, onBTResultDetail then gathers them into that
// day's records, and onBTResultTotal closes the run and writes the files under result/. The small
// builders make the inputs, with numbers that let profits and totals be worked out by hand. The
// file tests move to a scratch working directory because the result paths are relative.
constexpr int64_t kDay1 = 1609430400000;  // 2021-01-01 00:00 at UTC+8
constexpr int64_t kDay = 86400000;

// The prices give a long 100 x (11 - 10) = 100, less the commissions 1 and 2: a net 97. PnL is set
// apart from them, so a test can choose gains and losses for the win ratio without changing the
// profit figures.
algo::ClosedPosition closed(int32_t side, double pnl = 0) {
    algo::ClosedPosition position;
    position.symbol = "NOREF.XX";  // no reference data: valued at 1 per unit
    position.positionSide = side;
    position.qty = 100;
    position.buyPrice = 10;
    position.sellPrice = 11;
    position.buyCommission = 1;
    position.sellCommission = 2;
    position.PnL = pnl;
    return position;
}

algo::ClosedPositionList listOf(std::vector<algo::ClosedPosition> positions) {
    algo::ClosedPositionList list;
    list.closedPositions = std::move(positions);
    return list;
}

algo::OrderUpdate update(const std::string& id, int32_t status, double cumQty = 0) {
    algo::OrderUpdate u;
    u.order.baseOrder.id = id;
    u.order.ordStatus = status;
    u.order.cumQty = cumQty;
    return u;
}

// quoteCount and costTime grow with the day (10 then 20, 5 then 10), so a test can tell the latest
// day's figure from a sum over the days.
algo::BTResultDetail detail(int32_t day, int32_t progress) {
    algo::BTResultDetail d;
    d.backTestId = "bt-1";
    d.progress = progress;
    d.date = kDay1 + day * kDay;
    d.totalAsset = 1000000 + day;
    d.cashAvailable = 900000;
    d.quoteCount = 10 * (day + 1);
    d.costTime = 5 * (day + 1);
    return d;
}

// One entry whose long quantity the caller picks, and one with nothing set. The margins stay
// non-zero even when longQty is 0, which shows that the quantity, not the margin, decides whether
// an entry is kept.
algo::BTResult::Positions positionsWith(double longQty) {
    algo::SymbolPositionList entry;
    entry.longPosition.posQty = longQty;
    entry.longPosition.posMargin = 1234;
    entry.shortPosition.posMargin = 7;
    return {{"NOREF.XX", entry}, {"FLAT.XX", algo::SymbolPositionList{}}};
}

class BTResultTest : public ::testing::Test {
  protected:
    void SetUp() override { engine_fixture::loadFixture(); }
    algo::BTResult result{"bt-1"};
};

TEST_F(BTResultTest, ClosedPositionProfitsFollowTheWorkedExamples) {
    // One position's profit is in percent of its opening value, the daily figure is a plain
    // fraction. A long opens with the purchase, 100 x 10 = 1000; a short opens with the sale, 100
    // x 11 = 1100, so the same net 97 gives it about 8.82.
    EXPECT_DOUBLE_EQ(result.calcClosedPositionProfit(closed(algo::PS_LONG)), 9.7);  // 97 / 1000
    EXPECT_DOUBLE_EQ(result.calcClosedPositionProfit(closed(algo::PS_SHORT)), 9700.0 / 1100);
    EXPECT_DOUBLE_EQ(result.calcDailyClosePositionProfit({closed(algo::PS_LONG)}), 0.097);

    LogTail log;
    // Without a side it is not known which price opened the position, so the profit is 0 and the
    // position is logged.
    EXPECT_EQ(result.calcClosedPositionProfit(closed(0)), 0);
    EXPECT_EQ(LogTail::count(log.logic(), "bt-1illegal close position, no position side: {"), 1u);
    // The side-0 position adds its commissions only: (100 - 3 - 3) / 1000.
    EXPECT_DOUBLE_EQ(result.calcDailyClosePositionProfit({closed(algo::PS_LONG), closed(0)}), 0.094);
    EXPECT_EQ(LogTail::count(log.logic(), "bt-1|invalid closeposition: {"), 1u);

    algo::ClosedPosition free = closed(algo::PS_LONG);
    free.buyPrice = 0;
    EXPECT_EQ(result.calcClosedPositionProfit(free), 0);  // no cost, no division
}

TEST_F(BTResultTest, OrdersKeepTheirPartialFillsAndUnfinishedOnesExpire) {
    // Three endings in one day: a is partly filled and then waits for a cancel, b never gets past
    // PENDING_NEW, c is filled in full.
    result.onOrderUpdate(update("a", algo::OST_NEW));
    result.onOrderUpdate(update("a", algo::OST_PARTIALLY_FILLED, 40));
    result.onOrderUpdate(update("a", algo::OST_PENDING_CANCEL, 40));
    result.onOrderUpdate(update("b", algo::OST_PENDING_NEW));
    result.onOrderUpdate(update("c", algo::OST_NEW));
    result.onOrderUpdate(update("c", algo::OST_FILLED, 100));

    LogTail log;
    const algo::BackTestDailyUpdate day = result.onBTResultDetail(detail(0, 50), {}, 777);
    const auto& orders = day.orderDaily.orders;
    ASSERT_EQ(orders.size(), 3u);
    EXPECT_EQ(day.orderDaily.date, kDay1);
    // The later PENDING_CANCEL does not hide the partial fill, and the end of the day does not
    // expire it. The records follow the order in which the ids first came in: a, b, c.
    EXPECT_EQ(orders[0].order.ordStatus, algo::OST_PARTIALLY_FILLED);
    EXPECT_EQ(orders[0].order.cumQty, 40);
    EXPECT_EQ(LogTail::count(log.logic(), "|is order ready!\n"), 1u);
    // b was still pending when the day ended, so it is recorded as expired and stamped with the
    // time given as the third argument, 777.
    EXPECT_EQ(orders[1].order.ordStatus, algo::OST_EXPIRED);
    EXPECT_EQ(orders[1].order.modified, 777);
    EXPECT_EQ(orders[1].order.failureReason, "undef eno!eno=295");
    EXPECT_EQ(orders[2].order.ordStatus, algo::OST_FILLED);
    ASSERT_EQ(result.getOrderDailyRsp().data.size(), 1u);

    // The next day starts with no orders: no order record.
    result.onBTResultDetail(detail(1, 100), {}, 778);
    EXPECT_EQ(result.getOrderDailyRsp().data.size(), 1u);
}

TEST_F(BTResultTest, EveryDayKeepsItsPositionsAndOnlyBusyDaysKeepOrdersOrClosedPositions) {
    // No entry holds a quantity, so the position list is empty, but the day's record is still kept
    // with its asset and cash.
    const algo::BackTestDailyUpdate flatDay = result.onBTResultDetail(detail(0, 33), positionsWith(0), 1);
    EXPECT_TRUE(flatDay.positionDaily.symbolPositionList.empty());
    EXPECT_EQ(flatDay.positionDaily.totalAsset, 1000000);
    EXPECT_EQ(flatDay.positionDaily.cashAvailable, 900000);
    EXPECT_EQ(flatDay.backTestId, "bt-1");
    EXPECT_EQ(flatDay.detail.progress, 33);
    EXPECT_TRUE(result.getOrderDailyRsp().data.empty());
    EXPECT_TRUE(result.getClosedPositionDailyRsp().data.empty());

    // Closed positions have to arrive before the day's detail, because that call is what takes
    // them into the day's record.
    result.onClosedPositions(listOf({closed(algo::PS_LONG, 97)}));
    const algo::BackTestDailyUpdate busy = result.onBTResultDetail(detail(1, 66), positionsWith(200), 2);
    ASSERT_EQ(busy.positionDaily.symbolPositionList.size(), 1u);
    const algo::SymbolPositionList& kept = busy.positionDaily.symbolPositionList.at("NOREF.XX");
    // positionsWith leaves posAsset unset; the day record takes it from posMargin, on the long and
    // the short side alike.
    EXPECT_EQ(kept.longPosition.posAsset, 1234);
    EXPECT_EQ(kept.shortPosition.posAsset, 7);
    ASSERT_EQ(busy.closedPositionDaily.closedPositions.size(), 1u);
    EXPECT_DOUBLE_EQ(busy.closedPositionDaily.closedPositions[0].profit, 9.7);
    EXPECT_DOUBLE_EQ(busy.closedPositionDaily.profit, 0.097);
    EXPECT_EQ(busy.closedPositionDaily.date, kDay1 + kDay);

    EXPECT_EQ(result.getPositionDailyRsp().data.size(), 2u);
    EXPECT_EQ(result.getClosedPositionDailyRsp().data.size(), 1u);
    const algo::BackTestRecord& record = result.getRecord();
    // The state is 4 as long as days are coming in; onBTResultTotal turns it into 5.
    EXPECT_EQ(record.runInfo.state, 4);
    EXPECT_EQ(record.runInfo.progress, 66);
    // The totals hold the latest day's values, 20 and 10, not the sums 30 and 15: the details are
    // taken as running totals.
    EXPECT_EQ(record.total.quoteCount, 20);
    EXPECT_EQ(record.total.costTime, 10);
    EXPECT_EQ(record.data.size(), 2u);
}

TEST_F(BTResultTest, TheWinRatioCountsGainsOverAllDays) {
    // With no closed position yet the ratio is 0 rather than 0 / 0.
    EXPECT_EQ(result.calcWinRatio(), 0);
    result.onClosedPositions(listOf({closed(algo::PS_LONG, 5), closed(algo::PS_LONG, -3)}));
    result.onBTResultDetail(detail(0, 33), {}, 1);
    result.onClosedPositions(listOf({closed(algo::PS_LONG, 0), closed(algo::PS_SHORT, 10), closed(algo::PS_LONG, 1e-7)}));
    result.onBTResultDetail(detail(1, 66), {}, 2);
    // Two gains, 5 and 10, out of five positions: 2 / 5. A PnL of 0 or 1e-7 is no gain but still
    // counts in the divisor. Averaging the two daily ratios, 1/2 and 1/3, would give about 0.417
    // instead.
    EXPECT_DOUBLE_EQ(result.calcWinRatio(), 0.4);
}

// The result files, written in a scratch working directory.
class ResultFilesTest : public BTResultTest {
  protected:
    // The working directory belongs to the whole process, so these tests must not run beside
    // others in the same process. The base set-up comes first, while the original directory is
    // still current.
    void SetUp() override {
        BTResultTest::SetUp();
        previous = std::filesystem::current_path();
        std::filesystem::current_path(dir.path());
    }
    // Goes back before dir is destroyed: gtest calls TearDown ahead of the fixture's destructor,
    // so the process does not stay in the scratch folder.
    void TearDown() override { std::filesystem::current_path(previous); }

    // The first day has an order, a closed position and a holding, the second has none of them.
    // That makes two day records and two position records, but one order record and one
    // closed-position record.
    void runTwoDays() {
        result.onOrderUpdate(update("a", algo::OST_FILLED, 100));
        result.onClosedPositions(listOf({closed(algo::PS_LONG, 97)}));
        result.onBTResultDetail(detail(0, 50), positionsWith(100), 1);
        result.onBTResultDetail(detail(1, 99), positionsWith(0), 2);  // never exactly 100
    }

    // Gives the serialised bytes of a message, so two messages can be compared in whatever writeTo
    // covers without an equality operator.
    template <typename T>
    static std::string encode(const T& value) {
        kiv::ZelOutputStream<kiv::BufferWriterString> os;
        value.writeTo(os);
        return os.takeBuffer();
    }
    // The file decoded by the generated reader, then written again.
    template <typename T>
    static std::string roundTrip(const std::string& path, T& decoded) {
        // The bytes stay in a named local because the input stream is handed only their pointer
        // and length.
        const std::string bytes = kiv::RZ_File::readAll(path);
        kiv::ZelInputStream is(bytes.data(), bytes.size());
        decoded.readFrom(is);
        return encode(decoded);
    }

    kiv_test::TempDir dir;
    std::filesystem::path previous;
};

TEST_F(ResultFilesTest, TheFourFilesHoldTheClosedRunEvenWhenProgressNeverReachedAHundred) {
    runTwoDays();
    EXPECT_FALSE(std::filesystem::exists("result"));  // nothing before the close
    algo::BTResultTotal total;
    total.backTestId = "bt-1";
    total.dayCount = 2;
    total.winRatio = 1;
    total.quoteCount = 20;
    // The 100 given here lifts the progress from the 99 of the last day, and the same call writes
    // the files.
    result.onBTResultTotal(total, 100);

    algo::BackTestRecord record;
    EXPECT_EQ(roundTrip("result/backtest_record.zdat", record), encode(result.getRecord()));
    EXPECT_EQ(record.runInfo.state, 5);
    EXPECT_EQ(record.runInfo.progress, 100);
    EXPECT_GT(record.runInfo.stopTime, 0);
    EXPECT_EQ(record.total.dayCount, 2);
    EXPECT_EQ(record.total.winRatio, 1);
    EXPECT_EQ(record.data.size(), 2u);
    algo::BackTestClosedPositionDailyRsp closedDays;
    EXPECT_EQ(roundTrip("result/close_position.zdat", closedDays), encode(result.getClosedPositionDailyRsp()));
    EXPECT_EQ(closedDays.data.size(), 1u);
    algo::BackTestPositionDailyRsp positionDays;
    EXPECT_EQ(roundTrip("result/daily_position.zdat", positionDays), encode(result.getPositionDailyRsp()));
    EXPECT_EQ(positionDays.data.size(), 2u);
    algo::BackTestOrderDailyRsp orderDays;
    EXPECT_EQ(roundTrip("result/daily_order.zdat", orderDays), encode(result.getOrderDailyRsp()));
    EXPECT_EQ(orderDays.backTestId, "bt-1");
    EXPECT_EQ(orderDays.data.size(), 1u);

    std::vector<std::string> entries;
    kiv::RZ_File::listDirectory("result", entries, false);
    EXPECT_EQ(entries.size(), 4u);  // no temporary file left
}

TEST_F(ResultFilesTest, AnUnwritableFolderIsReportedAndLeavesNoFile) {
    // A plain file takes the name of the folder, so the folder cannot be made and each of the four
    // saves fails.
    kiv::RZ_File::writeAll("result", "a file where the folder should be");
    runTwoDays();
    LogTail log;
    result.onBTResultTotal(algo::BTResultTotal{}, 100);
    // The failure is logged for each file by itself, once in each of the two logs. The run is
    // closed all the same, as the state 5 below shows.
    for (const char* file : {"backtest_record", "close_position", "daily_position", "daily_order"}) {
        const std::string line = "bt-1|save result file failed: result/" + std::string(file) + ".zdat\n";
        EXPECT_EQ(LogTail::count(log.logic(), line), 1u) << file;
        EXPECT_EQ(LogTail::count(log.error(), line), 1u) << file;
    }
    EXPECT_EQ(kiv::RZ_File::readAll("result"), "a file where the folder should be");
    EXPECT_EQ(result.getRecord().runInfo.state, 5);
}

// Each way a file can fail: the save answers the first file with the system's reason, and none
// of the four is left, the ones written before it included. (Permissions would not stop root.)
TEST_F(ResultFilesTest, TheSaveNamesTheFileThatFailedAndLeavesNone) {
    // The cases fail at the second, third and fourth file, so there are earlier files to take
    // back. A file is written under a .tmp name and then renamed: a folder at the .tmp name stops
    // the open, a link to /dev/full opens but fails the write, and a folder at the final name
    // stops the rename.
    struct Case {
        const char* what;
        const char* blocker;  // made under result/ before the save
        bool directory;       // a folder there; otherwise a link to /dev/full
        const char* line;
    };
    const Case cases[] = {
        {"open", "close_position.zdat.tmp", true, "result/close_position.zdat: Is a directory"},
        {"write", "daily_position.zdat.tmp", false, "result/daily_position.zdat: No space left on device"},
        {"rename", "daily_order.zdat", true, "result/daily_order.zdat: Is a directory"},
    };
    // One run serves all the cases, since a failed save leaves the results in memory ready for the
    // next try.
    runTwoDays();
    for (const Case& c : cases) {
        // Removes the blocker of the case before, so that just one step fails at a time.
        std::filesystem::remove_all("result");
        std::filesystem::create_directory("result");
        const std::string blocker = std::string("result/") + c.blocker;
        if (c.directory) {
            std::filesystem::create_directory(blocker);
        } else {
            std::filesystem::create_symlink("/dev/full", blocker);
        }
        EXPECT_EQ(result.saveResultFiles(), std::string("cannot write the result file ") + c.line) << c.what;
        std::vector<std::string> entries;
        kiv::RZ_File::listDirectory("result", entries, false);
        // The link was the temporary file, removed with it.
        EXPECT_EQ(entries, c.directory ? std::vector<std::string>{blocker} : std::vector<std::string>{}) << c.what;
    }
    std::filesystem::remove_all("result");
    kiv::RZ_File::writeAll("result", "a file where the folder should be");
    EXPECT_EQ(result.saveResultFiles(),
              "cannot write the result file result/backtest_record.zdat: cannot make the folder result: "
              "Not a directory");
    // Once the obstacle is gone the same object saves, making the folder itself. An empty answer
    // means success.
    std::filesystem::remove("result");
    EXPECT_EQ(result.saveResultFiles(), "");
}

}  // namespace

#include "engine/store/csv_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "store_test_util.h"

namespace {

using algo::CSVFormat;
using store_test::LogWatch;

std::string toHex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

double doubleAt(const std::string& record, size_t index) {
    double v = 0;
    std::memcpy(&v, record.data() + index * sizeof v, sizeof v);
    return v;
}

TEST(CsvFormat, BarRecordGoldenBytes) {
    algo::KBar bar;
    bar.symbol = "S";
    bar.tradeDate = 20200103;
    bar.timeStop = 1;
    bar.timeSpan = 60;
    bar.isSuspended = 1;
    bar.high = 1.5;
    bar.low = 0.5;
    bar.open = 1;
    bar.close = 1.25;
    bar.volume = 100;
    bar.turnover = 125;
    bar.totalVolume = 200;
    bar.totalTurnover = 250;
    bar.preClose = 1;
    bar.settle = 1.25;
    bar.preSettle = 1;
    const std::string record = CSVFormat::bar2DoubleString(bar);
    EXPECT_EQ(toHex(record),
              "00000070aa437341000000000000f83f000000000000e03f000000000000f03f000000000000f43f0000000000005940"
              "0000000000405f4000000000000069400000000000406f40000000000000f03f0000000000000000000000000000f43f"
              "000000000000f03f");

    algo::KBar back;
    back.timeSpan = 5;  // not stored: kept
    ASSERT_TRUE(CSVFormat::doubleString2Bar(record, "20200103-150000-000", "S", back));
    EXPECT_EQ(back.symbol, "S");
    EXPECT_EQ(back.timeStop, store_test::at(20200103, 15));
    EXPECT_EQ(back.timeSpan, 5);
    EXPECT_EQ(back.isSuspended, 0);
    bar.timeStop = back.timeStop;
    bar.timeSpan = 5;
    bar.isSuspended = 0;
    EXPECT_TRUE(store_test::sameBar(back, bar));

    algo::KBar fractional = bar;
    fractional.volume = 100.75;  // volume passes through a 32-bit integer
    ASSERT_TRUE(CSVFormat::doubleString2Bar(CSVFormat::bar2DoubleString(fractional), "20200103-150000-000", "S", back));
    EXPECT_EQ(back.volume, 100);
}

TEST(CsvFormat, TickRecordsCarryTheirLevels) {
    const algo::Quote flat = store_test::tick("S", 20200103, store_test::at(20200103, 10), 0);
    const std::string flatRecord = CSVFormat::quote2DoubleString(flat);
    ASSERT_EQ(flatRecord.size(), 23 * sizeof(double));
    EXPECT_EQ(doubleAt(flatRecord, 13), static_cast<double>(flat.timeStamp));
    EXPECT_EQ(doubleAt(flatRecord, 14), 20200103.0);
    EXPECT_EQ(doubleAt(flatRecord, 18), 0.0);  // N
    EXPECT_EQ(doubleAt(flatRecord, 19), 0.0);  // M
    EXPECT_EQ(doubleAt(flatRecord, 22), flat.settle);

    const algo::Quote deep = store_test::tick("S", 20200103, store_test::at(20200103, 10), 5);
    const std::string deepRecord = CSVFormat::quote2DoubleString(deep);
    ASSERT_EQ(deepRecord.size(), 43 * sizeof(double));
    EXPECT_EQ(doubleAt(deepRecord, 18), 5.0);
    EXPECT_EQ(doubleAt(deepRecord, 19), deep.bids[0].quantity);
    EXPECT_EQ(doubleAt(deepRecord, 20), deep.bids[0].price);
    EXPECT_EQ(doubleAt(deepRecord, 29), 5.0);
    EXPECT_EQ(doubleAt(deepRecord, 39), deep.asks[4].price);
    EXPECT_EQ(doubleAt(deepRecord, 40), deep.preClose);

    algo::Quote back;
    back.sequenceNo = 77;  // not stored: kept
    ASSERT_TRUE(CSVFormat::doubleString2Quote(deepRecord, "20200103-100000-000", "S", back));
    EXPECT_EQ(back.symbol, "S");
    EXPECT_EQ(back.timeExch, deep.timeExch);
    EXPECT_EQ(back.timeStamp, deep.timeStamp);
    EXPECT_EQ(back.timeSent, deep.timeStamp);
    EXPECT_EQ(back.sequenceNo, 77);
    algo::Quote expected = deep;
    expected.timeSent = deep.timeStamp;
    expected.sequenceNo = 77;
    EXPECT_EQ(back.writeToJsonString(), expected.writeToJsonString());

    // An older record ends before preClose, preSettle and settle: those stay as they were.
    algo::Quote older;
    older.settle = 3.5;
    ASSERT_TRUE(CSVFormat::doubleString2Quote(flatRecord.substr(0, 20 * sizeof(double)), "20200103-100000-000", "S",
                                              older));
    EXPECT_EQ(older.settle, 3.5);
    EXPECT_EQ(older.high, flat.high);
}

TEST(CsvFormat, InvalidRecordsAreRefusedWholeWithOneLine) {
    const std::string bar = CSVFormat::bar2DoubleString(store_test::bar("S", 20200103, 0));
    const std::string tick = CSVFormat::quote2DoubleString(store_test::tick("S", 20200103, 0, 1));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto replaced = [](std::string record, size_t index, double value) {
        std::memcpy(record.data() + index * sizeof value, &value, sizeof value);
        return record;
    };
    struct Case {
        const char* what;
        std::string record;
        bool isBar;
    };
    const Case cases[] = {
        {"empty bar", "", true},
        {"bar one byte short", bar.substr(0, bar.size() - 1), true},
        {"bar of garbage", "garbage", true},
        {"tradeDate NaN", replaced(bar, 0, nan), true},
        {"tradeDate past int32", replaced(bar, 0, 2147483648.0), true},
        {"volume below int32", replaced(bar, 5, -2147483649.0), true},
        {"volume infinite", replaced(bar, 5, std::numeric_limits<double>::infinity()), true},
        {"tick before the counts", tick.substr(0, 18 * sizeof(double)), false},
        {"bid count beyond the bytes", replaced(tick, 18, 1e9), false},
        {"bid count negative", replaced(tick, 18, -1), false},
        {"bid count fractional", replaced(tick, 18, 0.5), false},
        {"bid count NaN", replaced(tick, 18, nan), false},
        {"ask count beyond the bytes", replaced(tick, 21, 4), false},
        {"timeStamp NaN", replaced(tick, 13, nan), false},
        {"tradeDate huge", replaced(tick, 14, 1e300), false},
    };
    for (const Case& c : cases) {
        LogWatch log;
        bool ok = true;
        if (c.isBar) {
            algo::KBar out;
            out.close = 42;
            ok = CSVFormat::doubleString2Bar(c.record, "20200103-150000-000", "S", out);
            EXPECT_EQ(out.close, 42) << c.what;
            EXPECT_EQ(out.symbol, "") << c.what;
        } else {
            algo::Quote out;
            out.close = 42;
            ok = CSVFormat::doubleString2Quote(c.record, "20200103-150000-000", "S", out);
            EXPECT_EQ(out.close, 42) << c.what;
            EXPECT_TRUE(out.bids.empty()) << c.what;
        }
        EXPECT_FALSE(ok) << c.what;
        EXPECT_EQ(log.logicCount("csvformat error|"), 1) << c.what;
    }
}

}  // namespace

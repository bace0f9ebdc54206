/*
 * Pins the stored form of bars and quotes, which is not text but a flat run of eight-byte doubles.
 * The record leaves out the symbol and the bar's stop time or the quote's exchange time; the
 * decoder gets those from its caller, as a symbol and a time text, and fills the stored fields
 * from the bytes. Literal hex is compared as well as the round trip, because two fields swapped in
 * both directions would still come back right. The last test feeds short and damaged records and
 * asks that the decoder refuse them with the output untouched.
 */
#include "engine/store/csv_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "store_test_util.h"

namespace {

using algo::CSVFormat;
using store_test::LogWatch;

// The bytes come out in memory order, so 1.5 reads 000000000000f83f on a little-endian machine.
// The unsigned char matters: a signed 0xf8 would shift to a negative index.
std::string toHex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// index counts doubles, not bytes, and nothing checks it, so callers assert the record's size
// first. The copy avoids reading a double through a pointer that may not be aligned.
double doubleAt(const std::string& record, size_t index) {
    double v = 0;
    std::memcpy(&v, record.data() + index * sizeof v, sizeof v);
    return v;
}

TEST(CsvFormat, BarRecordGoldenBytes) {
    algo::KBar bar;
    bar.symbol = "S";
    bar.tradeDate = 20200103;
    // The stop time, span and suspended flag get values that must not come back, which shows that
    // the record does not hold them.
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
    // Thirteen doubles, 104 bytes: tradeDate, high, low, open, close, volume, turnover, the two
    // totals, preClose, a zero, settle and preSettle. High and low come before open, unlike the
    // usual order.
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
    // The three fields outside the record are set to what decoding leaves, so that sameBar judges
    // the stored ones.
    bar.timeStop = back.timeStop;
    bar.timeSpan = 5;
    bar.isSuspended = 0;
    EXPECT_TRUE(store_test::sameBar(back, bar));

    algo::KBar fractional = bar;
    fractional.volume = 100.75;  // volume passes through a 32-bit integer
    ASSERT_TRUE(CSVFormat::doubleString2Bar(CSVFormat::bar2DoubleString(fractional), "20200103-150000-000", "S", back));
    // The fraction is cut, not rounded, which would give 101.
    EXPECT_EQ(back.volume, 100);
}

// A quote whose fields all have short exact binary forms, so that its bytes can be read here.
algo::Quote goldenQuote(size_t levels) {
    algo::Quote q;
    q.symbol = "S";
    q.bid = 10.5;
    q.ask = 10.75;
    q.bidVol = 300;
    q.askVol = 400;
    q.last = 10.625;
    q.lastVolume = 5;
    q.lastTurnover = 53.125;
    q.totalVolume = 1000;
    q.totalTurnover = 10625;
    q.high = 11;
    q.low = 10;
    q.open = 10.25;
    q.close = 10.5;
    q.timeStamp = 1704159000507;
    // Decoding fills timeSent from timeStamp and timeExch from the time text, so the quote is
    // given values that can survive the round trip. timeStamp and timeExch differ by 7 ms, so a
    // mix-up shows.
    q.timeSent = q.timeStamp;
    q.timeExch = 1704159000500;
    q.tradeDate = 20240102;
    q.ceil = 11.5;
    q.floor = 9.5;
    q.position = 123456;
    for (size_t i = 0; i < levels; ++i) {
        algo::QtyPrice bid, ask;
        // Level 0 is 100 at 10.5 against 200 at 10.75; level 4 is 500 at 9.5 against 1000 at
        // 11.75. Steps of a quarter are exact in binary, so no rounding blurs the bytes.
        bid.quantity = 100.0 * static_cast<double>(i + 1);
        bid.price = 10.5 - 0.25 * static_cast<double>(i);
        ask.quantity = 200.0 * static_cast<double>(i + 1);
        ask.price = 10.75 + 0.25 * static_cast<double>(i);
        q.bids.push_back(bid);
        q.asks.push_back(ask);
    }
    q.preClose = 10.25;
    q.settle = 10.5;
    return q;
}

// The eighteen doubles before the level counts, little-endian, one field a line.
const std::string kQuoteHead =
    "0000000000002540"  // bid 10.5
    "0000000000802540"  // ask 10.75
    "0000000000c07240"  // bidVol 300
    "0000000000007940"  // askVol 400
    "0000000000402540"  // last 10.625
    "0000000000001440"  // lastVolume 5
    "0000000000904a40"  // lastTurnover 53.125
    "0000000000408f40"  // totalVolume 1000
    "0000000080c0c440"  // totalTurnover 10625
    "0000000000002640"  // high 11
    "0000000000002440"  // low 10
    "0000000000802440"  // open 10.25
    "0000000000002540"  // close 10.5
    "00b07bab7ccc7842"  // timeStamp 1704159000507 (20240102-093000-507)
    "000000606e4d7341"  // tradeDate 20240102
    "0000000000002740"  // ceil 11.5
    "0000000000002340"  // floor 9.5
    "000000000024fe40";  // position 123456

TEST(CsvFormat, QuoteRecordGoldenBytes) {
    // The size is 18 head fields, 2 counts, two doubles for each level and 3 closing prices: 23 *
    // 8 = 184 with no levels, and (23 + 20) * 8 = 344 with five on each side.
    struct Case {
        size_t levels;
        size_t bytes;
        std::string hex;
    } const cases[] = {
        {0, 184,
         kQuoteHead +
             "0000000000000000"  // 0 bid levels
             "0000000000000000"  // 0 ask levels
             "0000000000802440"  // preClose 10.25
             "0000000000000000"  // preSettle 0
             "0000000000002540"  // settle 10.5
        },
        {5, 344,
         kQuoteHead +
             "0000000000001440"  // 5 bid levels
             "0000000000005940" "0000000000002540"  // 100 at 10.5
             "0000000000006940" "0000000000802440"  // 200 at 10.25
             "0000000000c07240" "0000000000002440"  // 300 at 10
             "0000000000007940" "0000000000802340"  // 400 at 9.75
             "0000000000407f40" "0000000000002340"  // 500 at 9.5
             "0000000000001440"  // 5 ask levels
             "0000000000006940" "0000000000802540"  // 200 at 10.75
             "0000000000007940" "0000000000002640"  // 400 at 11
             "0000000000c08240" "0000000000802640"  // 600 at 11.25
             "0000000000008940" "0000000000002740"  // 800 at 11.5
             "0000000000408f40" "0000000000802740"  // 1000 at 11.75
             "0000000000802440"  // preClose 10.25
             "0000000000000000"  // preSettle 0
             "0000000000002540"  // settle 10.5
        },
    };
    for (const Case& c : cases) {
        const algo::Quote quote = goldenQuote(c.levels);
        const std::string record = CSVFormat::quote2DoubleString(quote);
        EXPECT_EQ(record.size(), c.bytes);
        EXPECT_EQ(toHex(record), c.hex) << c.levels << " levels";

        algo::Quote back;
        ASSERT_TRUE(CSVFormat::doubleString2Quote(record, "20240102-093000-500", "S", back)) << c.levels;
        EXPECT_EQ(back.writeToJsonString(), quote.writeToJsonString()) << c.levels << " levels";
    }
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
    // With N bid levels the ask count sits at 19 + 2N, here 29, and preClose right after the asks
    // at 30 + 2 * 5 = 40. Quantity comes before price in each level, so the last ask price is at
    // 30 + 2 * 4 + 1 = 39.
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
    // Two fields are not restored from deep: timeSent repeats timeStamp, and sequenceNo is the one
    // already in the output.
    algo::Quote expected = deep;
    expected.timeSent = deep.timeStamp;
    expected.sequenceNo = 77;
    EXPECT_EQ(back.writeToJsonString(), expected.writeToJsonString());

    // An older record ends before preClose, preSettle and settle: those stay as they were.
    algo::Quote older;
    older.settle = 3.5;
    // Twenty doubles end right after the two zero counts, the shortest quote record that holds
    // both of them.
    ASSERT_TRUE(CSVFormat::doubleString2Quote(flatRecord.substr(0, 20 * sizeof(double)), "20200103-100000-000", "S",
                                              older));
    EXPECT_EQ(older.settle, 3.5);
    EXPECT_EQ(older.high, flat.high);
}

TEST(CsvFormat, InvalidRecordsAreRefusedWholeWithOneLine) {
    const std::string bar = CSVFormat::bar2DoubleString(store_test::bar("S", 20200103, 0));
    // One level a side makes 27 doubles: bid count at 18, its level at 19 and 20, ask count at 21,
    // its level at 22 and 23, three prices from 24.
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
    // 2147483648 and -2147483649 are the first whole numbers outside int32, where a cast from
    // double is undefined, so the range has to be checked before it. NaN compares false with every
    // bound and slips through a test for too small or too large. An ask count of 4 needs eight
    // doubles after index 21, and only five are left.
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
            // 42 marks the output: a decoder that wrote fields before finding the fault would
            // leave it changed.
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

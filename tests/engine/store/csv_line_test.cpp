// The CSV tick line and the time text, with the packed forms' round trips of whole-number fields.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <locale>

#include "engine/store/csv_format.h"
#include "store_test_util.h"
#include "tavrin/time_util.h"

namespace {

using algo::CSVFormat;
using store_test::LogWatch;

constexpr int64_t kOpenMs = 1704159000500;  // 2024-01-02 09:30:00.500 market time

algo::QtyPrice level(double quantity, double price) {
    algo::QtyPrice l;
    l.quantity = quantity;
    l.price = price;
    return l;
}

algo::Quote oneLevelQuote() {
    algo::Quote q;
    q.timeExch = kOpenMs;
    q.symbol = "600000.CS";
    q.bid = 10.01;
    q.ask = 10.02;
    q.bidVol = 300;
    q.askVol = 400;
    q.last = 10.015;
    q.lastVolume = 5;
    q.lastTurnover = 50.075;
    q.totalVolume = 1000;
    q.totalTurnover = 10010.5;
    q.high = 10.5;
    q.low = 9.5;
    q.open = 10;
    q.close = 10.25;
    q.timeStamp = kOpenMs + 7;
    q.timeSent = kOpenMs + 100;
    q.tradeDate = 20240102;
    q.stale = true;
    q.ceil = 11.01;
    q.floor = 9.01;
    q.bids = {level(300, 10.01)};
    q.asks = {level(400, 10.02)};
    q.sequenceNo = 42;
    q.preClose = 9.99;
    q.settle = 12345.678;
    return q;
}

const char* const kGoldenLine =
    "20240102-093000-500,600000.CS,10.01,10.02,300,400,10.015,5,50.075,1000,10010.5,10.5,9.5,10,10.25,"
    "20240102-093000-507,20240102-093000-600,20240102,20240102-093000-500,1,11.01,9.01,0,"
    "1,300,10.01,1,400,10.02,42,9.99,0,12345.7,0,";

// A locale whose decimal point is a comma, as a script may set for the whole process.
struct CommaPoint : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
};

class CommaLocale {
  public:
    CommaLocale() : saved_(std::locale::global(std::locale(std::locale::classic(), new CommaPoint))) {
        const char* c = std::setlocale(LC_NUMERIC, nullptr);
        savedC_ = c ? c : "C";
        cSet_ = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    }
    ~CommaLocale() {
        std::locale::global(saved_);
        std::setlocale(LC_NUMERIC, savedC_.c_str());
    }
    bool cSet() const { return cSet_; }

  private:
    std::locale saved_;
    std::string savedC_;
    bool cSet_ = false;
};

TEST(CsvLine, GoldenLineAndRoundTripWhateverTheLocale) {
    const algo::Quote q = oneLevelQuote();
    EXPECT_EQ(CSVFormat::serialize(q), kGoldenLine);
    {
        CommaLocale comma;
        EXPECT_EQ(CSVFormat::serialize(q), kGoldenLine) << "C locale switched too: " << comma.cSet();
        algo::Quote back;
        int64_t timeMs = 0;
        ASSERT_TRUE(CSVFormat::deserialize(kGoldenLine, back, timeMs));
        EXPECT_EQ(back.bid, 10.01);
        EXPECT_EQ(back.settle, 12345.7);
    }

    algo::Quote back;
    int64_t timeMs = 0;
    ASSERT_TRUE(CSVFormat::deserialize(kGoldenLine, back, timeMs));
    EXPECT_EQ(timeMs, kOpenMs);
    algo::Quote expected = q;
    expected.settle = 12345.7;  // "%g": six significant digits
    EXPECT_EQ(back.writeToJsonString(), expected.writeToJsonString());
}

TEST(CsvLine, PackedWholeNumbersRoundTrip) {
    algo::KBar bar;
    bar.tradeDate = 20240102;
    bar.volume = 1234.7;
    algo::KBar barBack;
    ASSERT_TRUE(CSVFormat::doubleString2Bar(CSVFormat::bar2DoubleString(bar), "20240102-093000-500", "S", barBack));
    EXPECT_EQ(barBack.volume, 1234);
    EXPECT_EQ(barBack.timeStop, kOpenMs);

    algo::Quote q = oneLevelQuote();
    q.timeStamp = kOpenMs;
    algo::Quote back;
    ASSERT_TRUE(CSVFormat::doubleString2Quote(CSVFormat::quote2DoubleString(q), "20240102-093000-600", "S", back));
    EXPECT_EQ(back.timeStamp, kOpenMs);
    EXPECT_EQ(back.timeSent, kOpenMs);
    EXPECT_EQ(back.timeExch, kOpenMs + 100);
}

TEST(CsvLine, TimeTexts) {
    struct Case {
        const char* text;
        int64_t ms;
    } const cases[] = {
        {"20240102-093000-500", kOpenMs},
        {"20240102-093000-0x1f4", kOpenMs},
        {"20240102093000500", -1},
        {"", -1},
        {"garbage-500", 500},
        {"20240102-093000-", kOpenMs - 500},
        {"20240229-093000-500", 1709170200500},
        {"20230229-093000-000", 1677634200000},  // no such day: read as March 1
        {"20240102-093060-000", 1704159060000},  // second 60: the next minute
        {"20240102-235959-999", 1704211199999},
        {"20240102-240000-000", 0},  // hour 24 does not parse: the date part reads as 0
        {"19700101-080000-000", 0},
        {"19690101-000000-000", -31564800000},
        {"99991231-235959-999", 253402271999999},
    };
    for (const Case& c : cases) EXPECT_EQ(CSVFormat::timeTextToMs(c.text), c.ms) << c.text;
}

// The line's own renderings against the C library's: "%f" trimmed and the shared time text.
TEST(CsvLine, RenderingsMatchTheCLibrary) {
    auto fieldOf = [](const std::string& line, size_t index) {
        size_t at = 0;
        for (size_t i = 0; i < index; ++i) at = line.find(',', at) + 1;
        return line.substr(at, line.find(',', at) - at);
    };
    auto printfDecimal = [](double v) {
        char buf[400];
        std::snprintf(buf, sizeof buf, "%f", v);
        std::string text = buf;
        if (text.find('.') != std::string::npos) {
            while (text.back() == '0') text.pop_back();
            if (text.back() == '.') text.pop_back();
        }
        return text;
    };
    std::vector<double> values = {0.1,    1e-7,  5e-7,          15e-7, 25e-7,        -1e-9,          -0.0,   1e20,
                                  10.015, 50.075, 4294967295.5, 4294967296.25, 123456.1234565, 0.0000005000001};
    uint64_t seed = 42;
    for (int i = 0; i < 20000; ++i) {  // a spread of magnitudes with long fractions
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        const double unit = static_cast<double>(seed >> 11) / 9007199254740992.0;
        values.push_back((i % 2 ? -1 : 1) * unit * std::pow(10.0, i % 14 - 4));
    }
    algo::Quote q;
    for (double v : values) {
        q.bid = v;
        ASSERT_EQ(fieldOf(CSVFormat::serialize(q), 2), printfDecimal(v)) << v;
    }

    for (int64_t ms : {int64_t{0}, int64_t{-1}, int64_t{-28800001}, kOpenMs, int64_t{253402271999999},
                       int64_t{253402300799999}, int64_t{253402300800000}, int64_t{1709170200500}}) {
        q.timeExch = ms;
        const std::string text = fieldOf(CSVFormat::serialize(q), 0);
        EXPECT_EQ(text, Tavrin::TimeUtil::ms_to_time_string(ms)) << ms;
        if (text.size() == 19) {
            EXPECT_EQ(CSVFormat::timeTextToMs(text), ms) << text;
        }
    }
}

TEST(CsvLine, EdgeCases) {
    const std::string golden = kGoldenLine;
    const std::string head = golden.substr(0, golden.find("42,"));  // ends after the asks
    algo::Quote q;
    int64_t timeMs = 0;

    // A line that ends after the asks leaves the optional fields as they were.
    q.sequenceNo = 9;
    q.timeSpan = 60;
    ASSERT_TRUE(CSVFormat::deserialize(head, q, timeMs));
    EXPECT_EQ(q.sequenceNo, 9);
    EXPECT_EQ(q.timeSpan, 60);
    EXPECT_EQ(q.asks.size(), 1u);

    // An empty field vanishes: every later field moves one place forward.
    std::string doubled = golden;
    doubled.insert(doubled.find(",10.02,"), ",");
    ASSERT_TRUE(CSVFormat::deserialize(doubled, q = {}, timeMs));
    EXPECT_EQ(q.ask, 10.02);

    // Unequal level counts: a line on standard output, the quote reset, time 0.
    std::string twoBids = head.substr(0, head.find(",1,300,")) + ",2,300,10.01,1,10.0,1,400,10.02,";
    q = oneLevelQuote();
    timeMs = 5;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(CSVFormat::deserialize(twoBids, q, timeMs));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "deserialize3 error ! uiAskSize=1|uiBidSize=2\n");
    EXPECT_EQ(timeMs, 0);
    EXPECT_EQ(q.writeToJsonString(), algo::Quote().writeToJsonString());

    // A line that stops among the thirteen doubles: one error line with the line.
    const std::string shortLine = golden.substr(0, golden.find("10.5,"));
    LogWatch log;
    EXPECT_FALSE(CSVFormat::deserialize(shortLine, q, timeMs));
    EXPECT_EQ(kiv_test::countOf(log.error(), "parse quote token error:" + shortLine), 1);
}

TEST(CsvLine, HostileCountsFailWithoutAllocating) {
    const std::string golden = kGoldenLine;
    const std::string before = golden.substr(0, golden.find(",1,300,") + 1);
    for (const char* count : {"4294967295", "-1", "0xffffffff", "3"}) {
        algo::Quote q;
        int64_t timeMs = 0;
        LogWatch log;
        EXPECT_FALSE(CSVFormat::deserialize(before + count + ",300,10.01,1,400,10.02,", q, timeMs)) << count;
        EXPECT_TRUE(q.bids.empty()) << count;
        EXPECT_EQ(kiv_test::countOf(log.error(), "beyond the fields left"), 1) << count;
    }

    const std::string tick = CSVFormat::quote2DoubleString(oneLevelQuote());
    for (double count : {1e18, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
        std::string record = tick;
        std::memcpy(record.data() + 18 * sizeof count, &count, sizeof count);
        algo::Quote q;
        EXPECT_FALSE(CSVFormat::doubleString2Quote(record, "20240102-093000-500", "S", q)) << count;
        EXPECT_TRUE(q.bids.empty());
    }
}

}  // namespace

// The replay sources over real stores: a local cache filled by its own writer, the engine's tick
// store opened in a temporary folder, and a group record.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

#include "engine/replay/replay_sources.h"
#include "engine/store/csv_format.h"
#include "engine/store/kbar_rocks_manager.h"
#include "framework/codec/zel_stream.h"
#include "replay_test_util.h"
#include "store/table_keys.h"
#include "store/table_manager.h"
#include "store_test_util.h"
#include "tavrin/time_util.h"

namespace {

using market_fixture::kStockA;
using market_fixture::sessionMs;
using replay_test::decodeQuote;
using store_test::LogWatch;

constexpr int32_t kDay = 20240102;

// Each getLine consumes one record, while peekTime only shows the time of the next one. After the
// first getLine returns minute 1, the peek must already give minute 2 and the next getLine must
// return that same minute.
TEST(ReplaySources, BarSourceWalksTheDayWithLookAhead) {
    replay_test::FilledCache cache;
    algo::FileTsbSDK source(kStockA, 60, kDay, cache.table());
    ASSERT_TRUE(source.init(""));
    EXPECT_TRUE(source.hasMore());
    int64_t t = 0;
    std::string line;
    ASSERT_TRUE(source.peekTime(t));
    EXPECT_EQ(t, sessionMs(kDay, 1));  // 09:31
    ASSERT_TRUE(source.getLine(line, t));
    EXPECT_EQ(t, sessionMs(kDay, 1));
    ASSERT_TRUE(source.peekTime(t));
    EXPECT_EQ(t, sessionMs(kDay, 2));
    ASSERT_TRUE(source.getLine(line, t));
    EXPECT_EQ(t, sessionMs(kDay, 2));
    ASSERT_TRUE(source.getLine(line, t));
    EXPECT_EQ(t, sessionMs(kDay, 3));

    // Only the third line is decoded, since each getLine overwrote the one before. A bar has no
    // order book, so bid, ask and last all carry its close, lastVolume carries its volume and the
    // depth lists stay empty.
    const algo::Quote quote = decodeQuote(line);
    const algo::KBar bar = market_fixture::bar(kStockA, kDay, sessionMs(kDay, 3));
    EXPECT_EQ(quote.symbol, kStockA);
    EXPECT_EQ(quote.tradeDate, kDay);
    EXPECT_EQ(quote.timeSpan, 60);
    EXPECT_EQ(quote.timeExch, sessionMs(kDay, 3));
    EXPECT_EQ(quote.close, bar.close);
    EXPECT_EQ(quote.bid, bar.close);
    EXPECT_EQ(quote.ask, bar.close);
    EXPECT_EQ(quote.last, bar.close);
    EXPECT_EQ(quote.lastVolume, bar.volume);
    EXPECT_TRUE(quote.bids.empty() && quote.asks.empty());

    // Starts at 3 for the lines already taken above, so the loop has to add 237 to reach the full
    // day of 240.
    int count = 3;
    while (source.getLine(line, t)) ++count;
    EXPECT_EQ(count, 240);  // the day ends at the next day's first key
    EXPECT_FALSE(source.getLine(line, t));
    EXPECT_FALSE(source.peekTime(t));
}

// Random bytes over the middle half of the cache's table file: every bar source either gives its
// whole day with no failure, or stops early and says why, naming the table and the store's error.
// None ends short in silence.
TEST(ReplaySources, ABarSourceOverADamagedTableSaysItStoppedEarly) {
    replay_test::FilledCache cache;
    // The damage is done inside reopen because the rows are flushed to table files first and the
    // store is closed while they are overwritten.
    cache.reopen([](const std::string& folder) {
        std::filesystem::path largest;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
            // The empty check has to come first: file_size throws on a path that does not exist,
            // and largest is empty until the first .sst is found.
            if (entry.path().extension() == ".sst" &&
                (largest.empty() || entry.file_size() > std::filesystem::file_size(largest))) {
                largest = entry.path();
            }
        }
        // A failed ASSERT leaves only this lambda; reopen would still go on to open the cache.
        ASSERT_FALSE(largest.empty());
        const std::uintmax_t size = std::filesystem::file_size(largest);
        // Opening for both in and out keeps the existing bytes, where out alone would truncate the
        // file. With 4000 bytes, 1000 to 2999 are overwritten, and the end of the file, where an
        // .sst keeps its footer, stays whole so the store can still be opened.
        std::fstream io(largest, std::ios::in | std::ios::out | std::ios::binary);
        io.seekp(static_cast<std::streamoff>(size / 4));
        // The fixed seed writes the same byte sequence on every run.
        std::mt19937 random(6);
        for (std::uintmax_t i = 0; i < size / 2; ++i) io.put(static_cast<char>(random()));
    });
    LogWatch log;
    int failed = 0;
    for (const std::string& symbol : {kStockA, market_fixture::kStockB, replay_test::kShortLong}) {
        for (int32_t day : market_fixture::tradeDates()) {
            // Suspended days are left out because the 240-bar count below is asked of traded days
            // only.
            if (market_fixture::isSuspended(symbol, day)) continue;
            SCOPED_TRACE(symbol + " " + std::to_string(day));
            algo::FileTsbSDK source(symbol, 60, day, cache.table());
            // The result is left unchecked because the damage may already show on the first read.
            // In that case given stays 0 and readFailure decides which branch below applies.
            source.init("");
            int given = 0;
            std::string line;
            int64_t t = 0;
            while (source.getLine(line, t)) ++given;
            if (source.readFailure().empty()) {
                EXPECT_EQ(given, 240);
                continue;
            }
            ++failed;
            EXPECT_LT(given, 240);
            // rfind with position 0 can match only at the very start, so this is a prefix test:
            // the text must begin with the table name followed by the store's error.
            EXPECT_EQ(source.readFailure().rfind("table=" + replay_test::kMinuteTable + "|Corruption", 0), 0u)
                << source.readFailure();
            EXPECT_FALSE(source.peekTime(t)) << "a failed source stays failed";
        }
    }
    // Without this the test would also pass if no source had met a damaged block, and the failure
    // branch would never have been checked.
    EXPECT_GT(failed, 0) << "the damage reached no row";
    // One log line per failed source: the peekTime call made after the failure must not log it a
    // second time.
    EXPECT_EQ(kiv_test::countOf(log.error(), "bar read failed|"), failed);
}

TEST(ReplaySources, BarSourceKeysAndBadRows) {
    replay_test::FilledCache cache;
    // A 17-byte symbol reads the rows of its first 16 bytes.
    algo::FileTsbSDK longSymbol(market_fixture::kLongSymbol, 60, kDay, cache.table());
    ASSERT_TRUE(longSymbol.init(""));
    std::string line;
    int64_t t = 0;
    ASSERT_TRUE(longSymbol.getLine(line, t));
    // The key holds only 16 bytes of the symbol, but the quote must carry all 17, so the source
    // has to take the symbol from its constructor argument and not from the row's key.
    EXPECT_EQ(decodeQuote(line).symbol, market_fixture::kLongSymbol);

    // No table, a symbol without rows, a day without rows.
    algo::FileTsbSDK noTable(kStockA, 60, kDay, nullptr);
    // A null table makes init fail, and the calls after it must still answer false instead of
    // reaching through the pointer.
    EXPECT_FALSE(noTable.init(""));
    EXPECT_FALSE(noTable.hasMore());
    EXPECT_FALSE(noTable.getLine(line, t));
    EXPECT_FALSE(noTable.peekTime(t));
    EXPECT_FALSE(algo::FileTsbSDK("000001.SZ", 60, kDay, cache.table()).init(""));
    EXPECT_FALSE(algo::FileTsbSDK(kStockA, 60, market_fixture::kHoliday, cache.table()).init(""));

    // A short value in front of the day's first bar is skipped with one line.
    auto table = cache.table();
    // The key is the prefix for table, symbol and day, then the time as eight big-endian bytes.
    // Big-endian makes byte order equal time order, so this row at minute 0 sorts before the first
    // real bar at minute 1.
    const std::string key = algo::FileTsbSDK::keyPrefix(table->getTableInfo().id, kStockA, kDay) +
                            tsb::toBigEndian64(static_cast<uint64_t>(sessionMs(kDay, 0)));
    auto writer = tsb::TableManager(cache.cache()->get_store()).getMutTableHelper(replay_test::kMinuteTable);
    ASSERT_TRUE(writer);
    ASSERT_EQ(writer->set(tsb::KvRecord{key, std::string(50, '\1')}), 0);
    LogWatch log;
    algo::FileTsbSDK source(kStockA, 60, kDay, table);
    ASSERT_TRUE(source.init(""));
    ASSERT_TRUE(source.getLine(line, t));
    EXPECT_EQ(t, sessionMs(kDay, 1));
    EXPECT_EQ(kiv_test::countOf(log.error(), "bad bar row skipped"), 1);
    EXPECT_EQ(decodeQuote(line).bids.size(), 0u);
}

// Every double of a quote by its bits: -0.0 and 0.0 differ, NaN equals NaN.
std::vector<uint64_t> doubleBits(const algo::Quote& q) {
    std::vector<uint64_t> bits;
    for (double v : {q.bid, q.ask, q.bidVol, q.askVol, q.last, q.lastVolume, q.lastTurnover, q.totalVolume,
                     q.totalTurnover, q.high, q.low, q.open, q.close, q.ceil, q.floor, q.position, q.preClose,
                     q.preSettle, q.settle}) {
        bits.push_back(std::bit_cast<uint64_t>(v));
    }
    return bits;
}

// Encodes a quote the way the bar lines are encoded, so that a quote handed over decoded can be
// compared with a line byte for byte.
std::string encoded(const algo::Quote& q) {
    kiv::ZelOutputStream<kiv::BufferWriterString> os;
    q.writeTo(os);
    return os.takeBuffer();
}

// A source's quotes handed over decoded equal those its lines decode to, across read-ahead runs,
// a bad row among them and values the tagged-binary codec leaves out (below 1e-6 in magnitude).
TEST(ReplaySources, BarSourceQuotesEqualItsLines) {
    replay_test::FilledCache cache;
    auto table = cache.table();
    auto writer = tsb::TableManager(cache.cache()->get_store()).getMutTableHelper(replay_test::kMinuteTable);
    ASSERT_TRUE(writer);
    // The rows written below must be the only ones under this symbol, or the final count of kRows
    // - 1 would not hold.
    const std::string symbol = "600009.SH";
    const std::string prefix = algo::FileTsbSDK::keyPrefix(table->getTableInfo().id, symbol, kDay);
    const double odd[] = {1e-7, -0.0, -9e-7, 1e-6, std::nan(""), -3.25, 1e300, HUGE_VAL, 5e-7, 0.0, 123456.789, -1e-6};
    constexpr int kRows = 70;  // more than two read-ahead runs
    for (int n = 0; n < kRows; ++n) {
        double values[12];
        // The list is rotated by one place per row, so within 12 rows each value has stood in each
        // column. Row 5, column 9 gets odd[14 % 12], which is -9e-7.
        for (int i = 0; i < 12; ++i) values[i] = odd[(n + i) % 12];
        const std::string key = prefix + tsb::toBigEndian64(static_cast<uint64_t>(sessionMs(kDay, n)));
        // A good row is 12 raw doubles, 96 bytes. Row 33 has only 40, so both sources must skip it
        // and stay in step.
        const std::string value = n == 33 ? std::string(40, '\1')
                                          : std::string(reinterpret_cast<const char*>(values), sizeof values);
        ASSERT_EQ(writer->set(tsb::KvRecord{key, value}), 0);
    }
    LogWatch log;
    algo::FileTsbSDK byLine(symbol, 60, kDay, table), byQuote(symbol, 60, kDay, table);
    ASSERT_TRUE(byLine.init(""));
    ASSERT_TRUE(byQuote.init(""));
    int given = 0;
    bool moreAfterLast = false;
    for (;; ++given) {
        int64_t peekLine = 0, peekQuote = 0;
        // Peeking on every third round only means records are taken both with and without a
        // look-ahead before them. On the other rounds both times stay 0 and compare equal.
        if (given % 3 == 0) {
            ASSERT_EQ(byLine.peekTime(peekLine), byQuote.peekTime(peekQuote));
        }
        EXPECT_EQ(peekLine, peekQuote);
        std::string line;
        int64_t lineTime = 0, quoteTime = 0;
        const bool lineTaken = byLine.getLine(line, lineTime);
        // Both sources must end on the same round; this is an ASSERT because everything after it
        // compares the same record from each.
        ASSERT_EQ(lineTaken, byQuote.takeRecord(quoteTime));
        EXPECT_EQ(byLine.hasMore(), byQuote.hasMore()) << given;
        if (!lineTaken) break;
        // Updated only after a successful take, so when the loop ends it still holds the answer
        // given right after the last record.
        moreAfterLast = byQuote.hasMore();
        EXPECT_EQ(lineTime, quoteTime);
        algo::Quote quote;
        // fillQuote takes no position of its own: it fills the record that the preceding
        // takeRecord moved to.
        byQuote.fillQuote(quote);
        const algo::Quote fromLine = decodeQuote(line);
        EXPECT_EQ(encoded(quote), line) << given;
        // The byte comparison alone cannot tell 1e-7 from 0.0, as the codec leaves both out.
        // Comparing bits proves that fillQuote gives the same value a reader of the line would
        // get.
        EXPECT_EQ(doubleBits(quote), doubleBits(fromLine)) << given;
        EXPECT_EQ(quote.symbol, fromLine.symbol);
        EXPECT_EQ(quote.timeExch, fromLine.timeExch);
        EXPECT_EQ(quote.tradeDate, fromLine.tradeDate);
        EXPECT_EQ(quote.timeSpan, fromLine.timeSpan);
        EXPECT_EQ(quote.precision, fromLine.precision);
    }
    // 70 rows less the short one at 33 gives 69; the break on the failed take skips the increment.
    EXPECT_EQ(given, kRows - 1);
    EXPECT_TRUE(moreAfterLast);  // the last record taken, as if the iterator still stood on it
    EXPECT_EQ(kiv_test::countOf(log.error(), "bad bar row skipped"), 2);  // once per source
    int64_t t = 0;
    EXPECT_FALSE(byQuote.peekTime(t));
    EXPECT_FALSE(byQuote.hasMore());
}

// The tick sources are given only a symbol and a day, so the fixture puts its store into the
// shared manager's tick slot before any source is made.
class TickStore : public ::testing::Test {
  protected:
    void SetUp() override {
        auto* manager = algo::KBarRocksManager::getInstance();
        // The manager is one instance for the whole process, so slots left open by earlier tests
        // are closed first.
        manager->closeAll();
        ASSERT_EQ(manager->open(algo::KBarRocksManager::kTickSlot, dir_ / "ticks", tsb::RocksConfig()), 0);
        store_ = manager->getHandle(algo::KBarRocksManager::kTickSlot);
    }
    void TearDown() override { algo::KBarRocksManager::getInstance()->closeAll(); }

    // The trade date goes into the stored quote while the key is built from the time, so a test
    // can make the two disagree. Keys sort by symbol, then by time.
    void put(const std::string& symbol, int64_t timeMs, int32_t tradeDate, const std::string& table) {
        algo::Quote q = store_test::tick(symbol, tradeDate, timeMs, 1);
        ASSERT_EQ(store_->set(symbol + "_" + Tavrin::TimeUtil::ms_to_time_string(timeMs),
                              algo::CSVFormat::quote2DoubleString(q), table),
                  0);
    }

    // Declared before store_ and so destroyed after it: the handle is released before the folder
    // goes.
    kiv_test::TempDir dir_;
    tsb::RocksWrapperPtr store_;
};

TEST_F(TickStore, TickSourceGivesOneSymbolsDay) {
    const std::string table = "t_tick_20240102";
    ASSERT_EQ(store_->createTable(table), 0);
    put("A", sessionMs(kDay, 0), kDay, table);
    put("A", sessionMs(kDay, 1), kDay, table);
    put("A", sessionMs(kDay, 2), 20240103, table);  // another day's tick stops the source
    put("B", sessionMs(kDay, 0), kDay, table);

    algo::FileRocksDBTick a("A", "20240102");
    ASSERT_TRUE(a.init(""));
    EXPECT_TRUE(a.hasMore());
    EXPECT_TRUE(a.isTick());
    std::string line;
    int64_t t = 0;
    ASSERT_TRUE(a.getLine(line, t));
    EXPECT_EQ(t, sessionMs(kDay, 0));
    algo::Quote q;
    int64_t lineTime = 0;
    ASSERT_TRUE(algo::CSVFormat::deserialize(line, q, lineTime));
    EXPECT_EQ(q.symbol, "A");
    EXPECT_EQ(lineTime, sessionMs(kDay, 0));
    ASSERT_TRUE(a.getLine(line, t));
    // The third row is still A's, but its quote carries trade date 20240103, which ends the
    // source.
    EXPECT_FALSE(a.getLine(line, t));

    algo::FileRocksDBTick b("B", "20240102");
    ASSERT_TRUE(b.init(""));
    ASSERT_TRUE(b.getLine(line, t));
    LogWatch log;
    EXPECT_FALSE(b.getLine(line, t));  // past the table's last key

    // A 100-byte value.
    store_->set("C_" + Tavrin::TimeUtil::ms_to_time_string(sessionMs(kDay, 0)), std::string(100, '\0'), table);
    algo::FileRocksDBTick c("C", "20240102");
    // init succeeds because a key for C exists; the wrong size only shows once getLine reads the
    // value.
    ASSERT_TRUE(c.init(""));
    EXPECT_FALSE(c.getLine(line, t));
    EXPECT_EQ(log.logicCount("size incorrect!!value.size()=100"), 1);

    algo::FileRocksDBTick noDay("A", "20240105");
    // No table was created for this day, so init itself fails.
    EXPECT_FALSE(noDay.init(""));
    EXPECT_FALSE(noDay.hasMore());
}

TEST(ReplaySources, GroupOfThreeRecords) {
    algo::KBarGroupBin group;
    group.groupKey = kStockA;
    for (int i = 1; i <= 3; ++i) {
        algo::TimeStampKBar record;
        record.timeStamp = sessionMs(kDay, i);
        record.barBin = "bar" + std::to_string(i);
        group.bars.push_back(record);
    }
    kiv::ZelOutputStream<kiv::BufferWriterString> os;
    group.writeTo(os);
    algo::FileGroupBin source;
    // This source reads no store: init receives the whole encoded group, where the other sources
    // are passed an empty string.
    ASSERT_TRUE(source.init(os.takeBuffer()));
    EXPECT_EQ(source.getSymbol(), kStockA);
    int64_t t = 0;
    std::string line;
    ASSERT_TRUE(source.peekTime(t));
    // The second peek must not advance, or the loop below would start at bar2.
    ASSERT_TRUE(source.peekTime(t));
    EXPECT_EQ(t, sessionMs(kDay, 1));
    for (int i = 1; i <= 3; ++i) {
        EXPECT_TRUE(source.hasMore());
        ASSERT_TRUE(source.getLine(line, t));
        EXPECT_EQ(line, "bar" + std::to_string(i));
        EXPECT_EQ(t, sessionMs(kDay, i));
    }
    EXPECT_FALSE(source.getLine(line, t));
    EXPECT_FALSE(source.hasMore());
    EXPECT_FALSE(source.peekTime(t));
}

}  // namespace

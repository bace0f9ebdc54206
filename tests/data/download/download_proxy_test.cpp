// The download manager over a real cache with a recording adaptor: planning, the three runs,
// bookkeeping, clearing and release.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

#include "data/download/download_proxy.h"
#include "data/download/sync_runs.h"
#include "tests/data/cache/cache_fixture.h"

namespace {

using Tavrin::DownloadInterface;
using Tavrin::DownloadProxy;

constexpr int kToday = 20240110;

// Serves the tables whose names start with its prefix; answers per call from `codes`.
class RecordingAdaptor : public DownloadInterface {
  public:
    enum Way { ByDay, ByRange, BySymbols };
    RecordingAdaptor(std::string prefix, Way way) : prefix_(std::move(prefix)), way_(way) {}

    int download_one_day(const std::string& table, int date) override { return answer(table, date, 1); }
    int download_by_range(const std::string& table, int start, int end) override {
        windows.emplace_back(start, end);
        return answer(table, start, 1);
    }
    int download_min_kbar(const std::string& table, const std::vector<std::string>& symbols, int date) override {
        chunks.push_back(symbols.size());
        return answer(table, date, symbols.size());
    }
    bool is_support_table(const std::string& table) override { return table.starts_with(prefix_); }
    bool is_download_by_range(const std::string&) override { return way_ == ByRange; }
    bool is_download_by_symbols(const std::string&) override { return way_ == BySymbols; }
    void resolve_tables(std::vector<std::string>&) override {}
    void set_failed_attempt_listener(std::function<void(const FailedAttempt&)> listener) override {
        listener_ = std::move(listener);
    }

    std::vector<std::pair<std::string, int>> calls;
    int exhaustOn = 0;  // a date whose request fails both of its two tries with 13
    std::vector<std::pair<int, int>> windows;
    std::vector<size_t> chunks;
    std::map<int, int> codes;  // by date (range: by window start)
    int failCall = -1;         // index of a call that fails with 13
    int throwCall = -1;        // index of a call that throws

  private:
    int answer(const std::string& table, int date, size_t) {
        const int index = static_cast<int>(calls.size());
        calls.emplace_back(table, date);
        if (index == failCall) return Tavrin::ENO_DATA_RD_EXCEPTION;
        if (index == throwCall) throw std::runtime_error("adaptor broke");
        if (date == exhaustOn) {
            for (int attempt = 1; attempt <= 2; ++attempt) listener_({"svc", attempt, 2, Tavrin::ENO_DATA_RD_EXCEPTION});
            return Tavrin::ENO_DATA_RD_EXCEPTION;
        }
        const auto it = codes.find(date);
        return it == codes.end() ? 0 : it->second;
    }
    std::string prefix_;
    Way way_;
    std::function<void(const FailedAttempt&)> listener_;
};

class Progress : public Tavrin::DownloadSpi {
  public:
    bool on_progress(const std::string& title, double progress, double) override {
        reports.emplace_back(title, progress);
        return true;
    }
    std::vector<std::pair<std::string, double>> reports;
};

class DownloadProxyTest : public cache_test::CacheTest {
  protected:
    void SetUp() override {
        cache = openCache();
        start(cache);
    }
    void start(const std::shared_ptr<Tavrin::LocalCacheProxy>& opened) {
        proxy = std::make_shared<DownloadProxy>();
        proxy->set_today([] { return kToday; });
        proxy->set_trade_calendar([](int day) { return day != 20240106 && day != 20240107; });  // a week-end
        proxy->register_spi(progress);
        ASSERT_EQ(proxy->init(opened), 0);
        for (const auto& adaptor : {daily, range, minute}) proxy->add_adaptor(adaptor);
    }
    int sync(const std::string& table, int start, int end, std::vector<std::string> symbols = {}, bool force = false) {
        return proxy->sync_data(table, start, end, symbols, force);
    }
    std::set<int> dates(const std::string& table) { return proxy->get_cache_dates(table); }

    std::shared_ptr<Tavrin::LocalCacheProxy> cache;
    std::shared_ptr<Progress> progress = std::make_shared<Progress>();
    std::shared_ptr<RecordingAdaptor> daily = std::make_shared<RecordingAdaptor>("BAR_DAY_", RecordingAdaptor::ByDay);
    std::shared_ptr<RecordingAdaptor> range = std::make_shared<RecordingAdaptor>("f", RecordingAdaptor::ByRange);
    std::shared_ptr<RecordingAdaptor> minute =
        std::make_shared<RecordingAdaptor>("BAR_MIN_", RecordingAdaptor::BySymbols);
    std::shared_ptr<DownloadProxy> proxy;
};

TEST(SyncNames, ChunkSizesAndRecordNames) {
    const std::pair<const char*, int> sizes[] = {{"BAR_MIN_1_SH", 100},  {"BAR_MIN_5_SH", 150}, {"BAR_MIN_15_SZ", 500},
                                                 {"BAR_MIN_30_SH", 800}, {"BAR_MIN_60_SH", 2000}, {"BAR_MIN_2_SH", 1},
                                                 {"BAR_DAY_1", 1},       {"f1", 1}};
    for (const auto& [table, size] : sizes) EXPECT_EQ(Tavrin::get_symbol_chunk_size(table), size) << table;
    EXPECT_EQ(Tavrin::get_symbol_sync_name("BAR_MIN_1_SH", "600000.SH"), "BAR_MIN_1_600000_SH");
    EXPECT_EQ(Tavrin::get_symbol_sync_name("BAR_TICK_SH", "600000.SH"), "BAR_TICK__600000_SH");
    EXPECT_EQ(Tavrin::get_symbol_sync_name("BAR_DAY_1", "600000.SH"), "");
    // Record names that stand for one symbol, and the tables they are not.
    const std::pair<const char*, bool> records[] = {
        {"BAR_MIN_1_600000_SH", true}, {"BAR_MIN_15_000001_SZ", true}, {"BAR_TICK__600000_SH", true},
        {"BAR_MIN_1_SH", false},       {"BAR_MIN_1_600000", false},    {"BAR_TICK_SH", false},
        {"BAR_DAY_1_SH", false},       {"XBAR_MIN_1_600000_SH", false}, {"f1", false}};
    for (const auto& [name, symbol] : records) EXPECT_EQ(Tavrin::is_symbol_sync_name(name), symbol) << name;
    EXPECT_TRUE(Tavrin::is_calendar_date(20240229));
    for (int bad : {20230229, 20241301, 20240100, 0, -20240101}) EXPECT_FALSE(Tavrin::is_calendar_date(bad)) << bad;
}

// Whatever breaks underneath, the caller gets a code; the days done before stay recorded.
TEST_F(DownloadProxyTest, AnAdaptorThatThrowsGivesACode) {
    daily->throwCall = 1;
    EXPECT_EQ(sync("BAR_DAY_1", 20240102, 20240104), Tavrin::ENO_DATA_RD_EXCEPTION);
    EXPECT_EQ(daily->calls.size(), 2u);
    EXPECT_EQ(dates("BAR_DAY_1"), (std::set<int>{20240102}));
}

TEST(PrintSpi, BarCells) {
    const std::string line = Tavrin::DownloadPrintSpi::progressLine("download min bar", 0.5);
    EXPECT_EQ(line, "   download min bar:[" + std::string(35, '=') + ">" + std::string(34, ' ') + "] 50 %\r");
    EXPECT_EQ(Tavrin::DownloadPrintSpi::progressLine("x", 2.0).substr(20, 72), "[" + std::string(70, '=') + "]");
}

TEST_F(DownloadProxyTest, ByDayPlanTable) {
    EXPECT_EQ(sync("BAR_DAY_1", 20240105, 20240104), Tavrin::ENO_PARAM_UNSUPPORTED);
    EXPECT_EQ(sync("BAR_DAY_1", 20240105, 20240132), Tavrin::ENO_PARAM_UNVALID);
    EXPECT_EQ(sync("nobody", 20240101, 20240102), Tavrin::ENO_PARAM_UNVALID);  // no table of that name
    // A record name must fit the key's 48 bytes; a longer one is refused, never cut to share one.
    EXPECT_EQ(sync("BAR_DAY_" + std::string(41, 'x'), 20240102, 20240102), Tavrin::ENO_PARAM_UNVALID);
    EXPECT_TRUE(daily->calls.empty());

    // The end after today is clamped, with a note (plain text off a terminal); today is fetched
    // but never recorded.
    testing::internal::CaptureStdout();
    const int clamped = sync("BAR_DAY_1", 20240108, 20240120);
    const std::string note = testing::internal::GetCapturedStdout();
    ASSERT_EQ(clamped, 0);
    EXPECT_EQ(note, "sync end date must less than today, use end_date=20240110[now]\n\n");
    EXPECT_EQ(daily->calls.size(), 3u);
    EXPECT_EQ(dates("BAR_DAY_1"), (std::set<int>{20240108, 20240109}));
    EXPECT_EQ(progress->reports.front().first, "initialize");
    EXPECT_EQ(progress->reports.back(), std::make_pair(std::string("download daily data"), 1.0));

    daily->calls.clear();
    ASSERT_EQ(sync("BAR_DAY_1", 20240108, 20240109), 0);  // nothing to do
    EXPECT_TRUE(daily->calls.empty());
    ASSERT_EQ(sync("BAR_DAY_1", 20240108, 20240110), 0);  // today is planned again
    EXPECT_EQ(daily->calls.size(), 1u);
    daily->calls.clear();
    ASSERT_EQ(sync("BAR_DAY_1", 20240108, 20240109, {}, true), 0);
    EXPECT_EQ(daily->calls.size(), 2u);
}

TEST_F(DownloadProxyTest, FailuresAreReportedAndDaysStayMissing) {
    daily->codes = {{20240103, Tavrin::ENO_DATA_NOT_EXSIT}, {20240106, Tavrin::ENO_DATA_NOT_EXSIT}};
    daily->failCall = 2;  // 20240104
    EXPECT_EQ(sync("BAR_DAY_1", 20240102, 20240106), Tavrin::ENO_DATA_NOT_EXSIT);
    // A trade day without data and a failed day stay missing; an empty week-end day is held.
    EXPECT_EQ(dates("BAR_DAY_1"), (std::set<int>{20240102, 20240105, 20240106}));
    daily->calls.clear();
    daily->codes.clear();
    daily->failCall = -1;
    EXPECT_EQ(sync("BAR_DAY_1", 20240102, 20240106), 0);
    EXPECT_EQ(daily->calls, (std::vector<std::pair<std::string, int>>{{"BAR_DAY_1", 20240103}, {"BAR_DAY_1", 20240104}}));
}

// A request whose tries ran out ends the whole run with its code and a line naming the service;
// the retry before shows on the progress line.
TEST_F(DownloadProxyTest, ARequestWhoseTriesRanOutStopsTheRun) {
    daily->exhaustOn = 20240103;
    EXPECT_EQ(sync("BAR_DAY_1", 20240102, 20240105), Tavrin::ENO_DATA_RD_EXCEPTION);
    EXPECT_EQ(daily->calls, (std::vector<std::pair<std::string, int>>{{"BAR_DAY_1", 20240102}, {"BAR_DAY_1", 20240103}}));
    EXPECT_EQ(proxy->tries_ran_out(), "svc did not answer: 2 tries failed (data_failure_retry_times is 1)");
    const std::pair<std::string, double> retrying{"retrying: svc did not answer (try 2 of 2)", 0.25};
    EXPECT_NE(std::find(progress->reports.begin(), progress->reports.end(), retrying), progress->reports.end());
    EXPECT_EQ(dates("BAR_DAY_1"), (std::set<int>{20240102}));
    // The next call starts afresh.
    daily->exhaustOn = 0;
    EXPECT_EQ(sync("BAR_DAY_1", 20240102, 20240105), 0);
    EXPECT_EQ(proxy->tries_ran_out(), "");
}

// A run refused or failed on a table it stored nothing of leaves no record of it: a later sync
// of every recorded table, in this process or the next, does not plan it again.
TEST_F(DownloadProxyTest, AFailedRunLeavesNoRecordOfATableItStoredNothingOf) {
    ASSERT_EQ(sync("BAR_DAY_1", 20240102, 20240102), 0);
    daily->codes = {{20240103, Tavrin::ENO_DO_NOT_SUPPORT}, {20240104, Tavrin::ENO_DO_NOT_SUPPORT}};
    EXPECT_EQ(sync("BAR_DAY_2", 20240103, 20240104), Tavrin::ENO_DO_NOT_SUPPORT);
    EXPECT_EQ(sync("BAR_DAY_1", 20240103, 20240104), Tavrin::ENO_DO_NOT_SUPPORT);  // recorded before: kept
    proxy->release();
    start(cache = openCache());
    daily->calls.clear();
    daily->codes.clear();
    EXPECT_EQ(proxy->sync_all(20240102, 20240104), 0);
    EXPECT_EQ(daily->calls, (std::vector<std::pair<std::string, int>>{{"BAR_DAY_1", 20240103}, {"BAR_DAY_1", 20240104}}));
}

TEST_F(DownloadProxyTest, RangeWindowsAndReplanning) {
    ASSERT_EQ(sync("f1", 20231201, 20231205), 0);
    ASSERT_FALSE(range->windows.empty());
    EXPECT_EQ(range->windows.front(), std::make_pair(19800101, 19800331));
    EXPECT_GT(range->windows.back().second, 20231215);
    Tavrin::TableSyncInfo record = proxy->get_sync_record("f1");
    EXPECT_EQ(record.min_date, 19800101);
    EXPECT_EQ(record.max_date, 20231205);

    range->windows.clear();
    ASSERT_EQ(sync("f1", 20231201, 20231205), 0);  // cur_date reached the end: nothing to do
    EXPECT_TRUE(range->windows.empty());
    ASSERT_EQ(sync("f1", 20231201, 20231220), 0);  // re-planned while cur_date is before the end
    ASSERT_FALSE(range->windows.empty());
    EXPECT_EQ(range->windows.front().first, 20231101);  // 30 days before the start
    const Tavrin::TableSyncInfo widened = proxy->get_sync_record("f1");
    EXPECT_EQ(widened.max_date, 20231220);

    // A failing second window leaves the record as it was.
    range->windows.clear();
    range->calls.clear();
    range->failCall = 1;
    EXPECT_EQ(sync("f1", 20230601, 20231231), Tavrin::ENO_DATA_RD_EXCEPTION);
    EXPECT_EQ(range->windows.size(), 2u);
    const Tavrin::TableSyncInfo unchanged = proxy->get_sync_record("f1");
    EXPECT_EQ(unchanged.max_date, widened.max_date);
    EXPECT_EQ(unchanged.cur_date, widened.cur_date);

    // A range reaching today records at most yesterday, so today is planned again.
    range->failCall = -1;
    ASSERT_EQ(sync("f1", 20240101, 20240110), 0);
    EXPECT_EQ(proxy->get_sync_record("f1").max_date, 20240109);
    range->windows.clear();
    ASSERT_EQ(sync("f1", 20240101, 20240110), 0);
    EXPECT_FALSE(range->windows.empty());
}

TEST_F(DownloadProxyTest, MinuteBarChunksAndSymbolRecords) {
    std::vector<std::string> symbols;
    for (int i = 0; i < 4500; ++i) symbols.push_back(std::to_string(600000 + i) + ".SH");
    ASSERT_EQ(sync("BAR_MIN_60_SH", 20240109, 20240109, symbols), 0);
    EXPECT_EQ(minute->chunks, (std::vector<size_t>{2000, 2000, 500}));
    EXPECT_EQ(dates("BAR_MIN_60_600000_SH"), (std::set<int>{20240109}));

    minute->chunks.clear();
    ASSERT_EQ(sync("BAR_MIN_2_SH", 20240109, 20240110, {"600000.SH", "600001.SH", "000001.SZ"}), 0);
    EXPECT_EQ(minute->chunks.size(), 6u);  // 2 days, one symbol per request
    EXPECT_EQ(minute->calls.back().first, "BAR_MIN_2_SZ");  // the market table of the symbol
    EXPECT_EQ(dates("BAR_MIN_2_600000_SH"), (std::set<int>{20240109}));  // not today

    // Clearing the minute table forgets its symbols' records; the next sync plans them again.
    for (const char* reserved : {"t_table_sync_info", "meta_table", "BAR_MIN_2_SH,props_table"}) {
        EXPECT_EQ(proxy->clear_data(reserved), Tavrin::ENO_PARAM_UNVALID) << reserved;
    }
    EXPECT_EQ(dates("BAR_MIN_2_600000_SH"), (std::set<int>{20240109}));  // nothing dropped
    EXPECT_EQ(proxy->clear_data("BAR_MIN_2_SH"), 0);
    EXPECT_TRUE(dates("BAR_MIN_2_600000_SH").empty());
    EXPECT_EQ(dates("BAR_MIN_2_000001_SZ"), (std::set<int>{20240109}));
    // Gone from the store too: a manager started afresh over the cache does not see them.
    proxy->flush();
    start(cache);
    EXPECT_TRUE(dates("BAR_MIN_2_600000_SH").empty());
    EXPECT_TRUE(dates("BAR_MIN_2_600001_SH").empty());
    EXPECT_EQ(dates("BAR_MIN_2_000001_SZ"), (std::set<int>{20240109}));
    EXPECT_EQ(dates("BAR_MIN_60_600000_SH"), (std::set<int>{20240109}));
    minute->chunks.clear();
    ASSERT_EQ(sync("BAR_MIN_2_SH", 20240109, 20240109, {"600000.SH"}), 0);
    EXPECT_EQ(minute->chunks.size(), 1u);
}

TEST_F(DownloadProxyTest, RecordsSurviveRestartAndRelease) {
    ASSERT_EQ(sync("BAR_DAY_1", 20240102, 20240105), 0);
    ASSERT_EQ(sync("BAR_DAY_2", 20240102, 20240102), 0);
    ASSERT_EQ(proxy->clear_data("BAR_DAY_2"), 0);
    proxy->release();
    proxy->release();
    EXPECT_EQ(sync("BAR_DAY_1", 20240102, 20240105), Tavrin::ENO_DATA_NOT_EXIST);
    EXPECT_EQ(proxy->clear_data(""), Tavrin::ENO_DATA_NOT_EXIST);
    EXPECT_EQ(proxy->download_data("BAR_DAY_1", 20240102, 20240102, {}), Tavrin::ENO_DATA_NOT_EXIST);
    EXPECT_TRUE(dates("BAR_DAY_1").empty());

    cache = openCache();
    start(cache);
    EXPECT_EQ(dates("BAR_DAY_1"), (std::set<int>{20240102, 20240103, 20240104, 20240105}));
    EXPECT_TRUE(dates("BAR_DAY_2").empty());
    daily->calls.clear();
    ASSERT_EQ(sync("", 20240102, 20240106), 0);  // every recorded table
    EXPECT_EQ(std::count(daily->calls.begin(), daily->calls.end(), std::make_pair(std::string("BAR_DAY_1"), 20240106)), 1);
    EXPECT_EQ(daily->calls.size(), 6u);  // and BAR_DAY_2, whose empty record the look-up above made
    proxy->release();
}

TEST_F(DownloadProxyTest, DownloadDataReturnsFirstFailure) {
    EXPECT_EQ(proxy->download_data("nobody", 20240102, 20240102, {}), Tavrin::ENO_DATA_NOT_EXIST);
    daily->failCall = 1;
    EXPECT_EQ(proxy->download_data("BAR_DAY_1", 20240102, 20240104, {}), Tavrin::ENO_DATA_RD_EXCEPTION);
    EXPECT_EQ(daily->calls.size(), 3u);
    EXPECT_TRUE(dates("BAR_DAY_1").empty());
    std::vector<std::string> symbols(250, "600000.SH");
    EXPECT_EQ(proxy->download_data("BAR_MIN_1_SH", 20240102, 20240103, symbols), 0);
    EXPECT_EQ(minute->chunks, (std::vector<size_t>{100, 100, 50, 100, 100, 50}));
}

// Callers on several threads (a download server's worker beside the owner's threads) share one
// manager: its lock keeps one operation at a time inside the adaptors and the records.
class OneAtATimeAdaptor : public RecordingAdaptor {
  public:
    OneAtATimeAdaptor() : RecordingAdaptor("BAR_DAY_", ByDay) {}
    int download_one_day(const std::string& table, int date) override {
        if (inside_.fetch_add(1) != 0) overlapped = true;
        for (int i = 0; i < 50; ++i) std::this_thread::yield();  // widens the window an overlap needs
        const int rc = RecordingAdaptor::download_one_day(table, date);
        inside_.fetch_sub(1);
        return rc;
    }
    std::atomic<bool> overlapped{false};

  private:
    std::atomic<int> inside_{0};
};

class DownloadProxyThreadTest : public DownloadProxyTest {};

TEST_F(DownloadProxyThreadTest, ConcurrentCallersSerialised) {
    auto shared = std::make_shared<DownloadProxy>();
    shared->set_today([] { return kToday; });
    shared->set_trade_calendar([](int) { return true; });
    shared->register_spi(nullptr);
    ASSERT_EQ(shared->init(cache), 0);
    auto adaptor = std::make_shared<OneAtATimeAdaptor>();
    shared->add_adaptor(adaptor);
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&, t] {
            const std::string table = "BAR_DAY_" + std::to_string(t);
            for (int round = 0; round < 20; ++round) {
                EXPECT_EQ(shared->sync_data(table, 20230101, 20230131, {}, round % 5 == 0), 0);
                EXPECT_FALSE(shared->get_cache_dates(table).empty());
            }
        });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_FALSE(adaptor->overlapped);
    for (int t = 0; t < 4; ++t) EXPECT_EQ(shared->get_cache_dates("BAR_DAY_" + std::to_string(t)).size(), 31u);
    shared->release();
}

}  // namespace

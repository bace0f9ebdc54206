// A process owning the cache is killed (SIGKILL) while it synchronises minute bars and a daily
// table; the cache must reopen with every day it records as held fully stored, every checkpoint
// it acknowledged recorded, and a re-run must end equal to an uninterrupted run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "data/download/download_proxy.h"
#include "data/download/sync_runs.h"
#include "tests/data/cache/cache_fixture.h"

namespace {

constexpr int kBarsPerDay = 4;
const std::vector<int> kDays{20240102, 20240103, 20240104};

std::vector<std::string> symbols() {
    std::vector<std::string> out;
    for (int i = 0; i < 250; ++i) out.push_back(std::to_string(600000 + i) + ".SH");
    return out;
}

// Writes kBarsPerDay bars per symbol and day into the cache, slowly.
class SlowAdaptor : public Tavrin::DownloadInterface {
  public:
    explicit SlowAdaptor(std::shared_ptr<Tavrin::DataCacheProxy> cache, int delayMs)
        : cache_(std::move(cache)), delayMs_(delayMs) {}
    int download_one_day(const std::string& table, int date) override { return store(table, {"000001.SH"}, date); }
    int download_by_range(const std::string&, int, int) override { return Tavrin::ENO_DO_NOT_SUPPORT; }
    int download_min_kbar(const std::string& table, const std::vector<std::string>& list, int date) override {
        return store(table, list, date);
    }
    bool is_support_table(const std::string&) override { return true; }
    bool is_download_by_range(const std::string&) override { return false; }
    bool is_download_by_symbols(const std::string& table) override { return table.starts_with("BAR_MIN_"); }
    void resolve_tables(std::vector<std::string>&) override {}

  private:
    int store(const std::string& table, const std::vector<std::string>& list, int date) {
        algo::KBarGroup group;
        for (const std::string& symbol : list) {
            for (int i = 0; i < kBarsPerDay; ++i) {
                algo::KBar bar;
                bar.symbol = symbol;
                bar.tradeDate = date;
                bar.timeStop = int64_t{date} * 100 + i;
                bar.close = date + i;
                group.bars.push_back(bar);
            }
        }
        // Half the rows, a pause, the rest: a kill can land between them.
        const size_t half = group.bars.size() / 2;
        algo::KBarGroup first;
        first.bars.assign(group.bars.begin(), group.bars.begin() + static_cast<std::ptrdiff_t>(half));
        group.bars.erase(group.bars.begin(), group.bars.begin() + static_cast<std::ptrdiff_t>(half));
        if (int rc = cache_->save_data(table, 2, 1, first); rc != 0) return rc;
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_));
        return cache_->save_data(table, 2, 1, group);
    }
    std::shared_ptr<Tavrin::DataCacheProxy> cache_;
    int delayMs_;
};

// Forwards to the cache and reports each record write on a pipe: "B <name>" before it, and
// "A <name> <dates>" once the cache acknowledged it.
class ReportingCache : public Tavrin::DataCacheProxy {
  public:
    ReportingCache(std::shared_ptr<Tavrin::LocalCacheProxy> inner, int fd) : inner_(std::move(inner)), fd_(fd) {}
    int save_data(const std::string& t, uint32_t k, uint32_t c, const algo::KBar& b) override {
        return inner_->save_data(t, k, c, b);
    }
    int save_data(const std::string& t, uint32_t k, uint32_t c, const algo::KBarGroup& g) override {
        return inner_->save_data(t, k, c, g);
    }
    int save_data(const std::string& t, const std::map<std::string, algo::SeriesField>& s) override {
        return inner_->save_data(t, s);
    }
    int save_data(const std::string& t, const std::map<std::string, algo::TableField>& s) override {
        return inner_->save_data(t, s);
    }
    int clear_sync_info(const std::string& t) override { return inner_->clear_sync_info(t); }
    int list_tables(std::vector<Tavrin::TableSyncInfo>& t) override { return inner_->list_tables(t); }
    int update_sync_info(const Tavrin::TableSyncInfo& info) override {
        say("B " + info.name + "\n");
        const int rc = inner_->update_sync_info(info);
        std::string line = "A " + info.name;
        for (int d : info.dates) line += " " + std::to_string(d);
        if (rc == 0) say(line + "\n");
        return rc;
    }
    void flush() override { inner_->flush(); }
    void close() override { inner_->close(); }

  private:
    void say(const std::string& text) {
        if (fd_ >= 0 && ::write(fd_, text.data(), text.size()) < 0) fd_ = -1;
    }
    std::shared_ptr<Tavrin::LocalCacheProxy> inner_;
    int fd_;
};

class DownloadKillThreadTest : public cache_test::CacheTest {
  protected:
    // One full synchronisation over the cache in `dir`; reports on fd when not -1.
    void syncAll(const std::string& dir, int fd, int delayMs) {
        CacheOption option = option_;
        option.path = dir;
        auto local = std::make_shared<Tavrin::LocalCacheProxy>(market_fixture::factors(), option);
        if (local->open() != 0) return;
        auto cache = std::make_shared<ReportingCache>(local, fd);
        Tavrin::DownloadProxy proxy;
        proxy.set_today([] { return 20240110; });
        proxy.set_trade_calendar([](int) { return true; });
        proxy.register_spi(nullptr);
        proxy.init(cache);
        proxy.add_adaptor(std::make_shared<SlowAdaptor>(cache, delayMs));
        proxy.sync_data("BAR_MIN_1_SH", kDays.front(), kDays.back(), symbols(), false);
        proxy.sync_data("BAR_DAY_1_SH", kDays.front(), kDays.back(), {}, false);
        proxy.release();
    }

    // Rows per (symbol, date) of a bar table.
    static std::map<std::pair<std::string, int>, int> dayRows(const tsb::RocksWrapperPtr& store,
                                                              const std::string& table) {
        std::map<std::pair<std::string, int>, int> out;
        for (const auto& [key, value] : rows(store, table)) {
            const std::string symbol = key.substr(4, 16).c_str();
            uint32_t date = 0;
            for (int i = 0; i < 4; ++i) date = (date << 8) | static_cast<unsigned char>(key[20 + i]);
            ++out[{symbol, static_cast<int>(date ^ 0x80000000u)}];
        }
        return out;
    }

    // Opens the cache left behind and checks the bookkeeping against the rows and the reports.
    void checkCache(const std::string& dir, const std::vector<std::string>& acknowledged) {
        CacheOption option = option_;
        option.path = dir;
        auto cache = openCache(option);
        std::vector<Tavrin::TableSyncInfo> records;
        cache->list_tables(records);
        std::map<std::string, std::set<int>> held;
        for (const auto& record : records) held[record.name] = record.dates;
        const auto minute = dayRows(cache->get_store(), "BAR_MIN_1_SH");
        const auto daily = dayRows(cache->get_store(), "BAR_DAY_1_SH");
        for (const auto& [name, dates] : held) {
            for (int day : dates) {
                if (name == "BAR_DAY_1_SH") {
                    EXPECT_EQ(daily.count({"000001.SH", day}) ? daily.at({"000001.SH", day}) : 0, kBarsPerDay);
                    continue;
                }
                // BAR_MIN_1_600123_SH -> 600123.SH
                std::string symbol = name.substr(std::string("BAR_MIN_1_").size());
                symbol[symbol.rfind('_')] = '.';
                const auto it = minute.find({symbol, day});
                EXPECT_EQ(it == minute.end() ? 0 : it->second, kBarsPerDay) << name << " " << day;
            }
        }
        for (const std::string& line : acknowledged) {
            std::istringstream in(line);
            std::string tag, name;
            in >> tag >> name;
            for (int day; in >> day;) EXPECT_TRUE(held[name].contains(day)) << line;
        }
        cache->close();
    }

    // Child: syncs with reports on a pipe; parent: kills it at the chosen report.
    std::vector<std::string> runAndKill(const std::string& dir, const std::function<bool(const std::string&, int)>& killAt) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        const pid_t child = fork();
        if (child < 0) {
            ADD_FAILURE() << "fork failed";
            return {};
        }
        if (child == 0) {
            ::close(fds[0]);
            syncAll(dir, fds[1], 5);
            _exit(0);
        }
        ::close(fds[1]);
        std::vector<std::string> acknowledged;
        std::string buffer;
        int acks = 0;
        char chunk[4096];
        bool killed = false;
        for (ssize_t n; !killed && (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) {
            buffer.append(chunk, static_cast<size_t>(n));
            for (size_t end; !killed && (end = buffer.find('\n')) != std::string::npos;) {
                const std::string line = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                if (line.starts_with("A ")) {
                    acknowledged.push_back(line);
                    ++acks;
                }
                if (killAt(line, acks)) {
                    ::kill(child, SIGKILL);
                    killed = true;
                }
            }
        }
        ::close(fds[0]);
        int status = 0;
        waitpid(child, &status, 0);
        return acknowledged;
    }
};

TEST_F(DownloadKillThreadTest, KilledSyncKeepsHonestRecordsAndReRunsEqual) {
    const std::vector<std::pair<std::string, std::function<bool(const std::string&, int)>>> points = {
        {"after the first checkpoint", [](const std::string&, int acks) { return acks == 1; }},
        {"during a checkpoint", [](const std::string& line, int acks) { return acks >= 300 && line.starts_with("B "); }},
        {"late in the daily table", [](const std::string& line, int) { return line.starts_with("A BAR_DAY_1_SH"); }},
    };
    // Every child is forked before this process opens a store: a fork must not inherit store threads.
    std::vector<std::vector<std::string>> acknowledged;
    for (size_t i = 0; i < points.size(); ++i) {
        acknowledged.push_back(runAndKill(dir_ + "/killed" + std::to_string(i), points[i].second));
    }
    const std::string reference = dir_ + "/reference";
    syncAll(reference, -1, 0);
    CacheOption refOption = option_;
    refOption.path = reference;
    for (size_t i = 0; i < points.size(); ++i) {
        SCOPED_TRACE(points[i].first);
        EXPECT_FALSE(acknowledged[i].empty());
        const std::string dir = dir_ + "/killed" + std::to_string(i);
        checkCache(dir, acknowledged[i]);
        syncAll(dir, -1, 0);  // the re-run
        CacheOption option = option_;
        option.path = dir;
        auto again = openCache(option);
        auto ref = openCache(refOption);
        for (const char* table : {"BAR_MIN_1_SH", "BAR_DAY_1_SH", "t_table_sync_info"}) {
            EXPECT_EQ(rows(again->get_store(), table), rows(ref->get_store(), table)) << table;
        }
        again->close();
        ref->close();
    }
}

}  // namespace

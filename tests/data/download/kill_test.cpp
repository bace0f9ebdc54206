// A process owning the cache is killed (SIGKILL) while it synchronises three days of 1-minute
// bars and the factors from the loopback bar and factor services (the bar service slowed). The
// cache must reopen with every day it records as held fully stored and every checkpoint it
// acknowledged recorded, and a re-run must end equal to an uninterrupted run.
//
// The synchronising process is this test program started again (posix_spawn, so no threads are
// forked) with the child variable set; it reports each row save and each record write on a pipe
// and waits for the parent's go before carrying on, so the parent kills it at an exact point.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>

#include "data/bar/kbar_zel_adapter.h"
#include "data/download/download_proxy.h"
#include "data/factor/factor_service.h"
#include "framework/rpc/communicator.h"
#include "store/table_keys.h"
#include "store/table_manager.h"
#include "tests/data/factor/factor_env.h"
#include "tests/support/bar/bar_market.h"
#include "tests/support/bar/bar_servant.h"
#include "tests/support/factor/factor_fixture.h"
#include "tests/support/factor/factor_stand_in.h"
#include "tests/support/market/market_fixture.h"

extern char** environ;

namespace {

constexpr const char* kChildVariable = "TAVRIN_SYNC_KILL_CHILD";
constexpr int kFirstDay = 20240102;
constexpr int kLastDay = 20240105;
constexpr int kToday = 20240110;
constexpr size_t kListed = 250;  // three requests of the 1-minute chunk per day
const std::string kMinuteTable = "BAR_MIN_1_SH";
const std::string kMinuteRecordPrefix = "BAR_MIN_1_";
const std::string kDailyFactor = "pe_daily";

std::vector<std::string> factorTables() {
    std::vector<std::string> tables;
    const algo::CompactFactorField data = factor_fixture::serviceData();
    for (const auto& [name, series] : data.seriesFields) tables.push_back(name);
    for (const auto& [name, rows] : data.tableFields) tables.push_back(name);
    return tables;
}

using factor_test::cacheOption;

// The market's listing but the fixture's long symbol, whose extra dot names another table.
std::vector<std::string> syncedSymbols() {
    std::vector<std::string> symbols = bar_test::listedSymbols(market_fixture::kMarket, kListed);
    std::erase(symbols, market_fixture::kLongSymbol);
    return symbols;
}

bool isTradeDay(int date) { return date != market_fixture::kHoliday; }

// ---- the synchronising child --------------------------------------------------------------

struct ChildArgs {
    std::string dir;
    int reportFd = -1;
    int goFd = -1;
    std::string barServant;
    std::string factorEndpoint;
};

// Forwards to the cache; says "S <table>" before a save, "B <name>" before a record write and
// "A <name> <dates>" once the cache acknowledged it, each time waiting for the parent's go.
class ReportingCache : public Tavrin::DataCacheProxy {
  public:
    ReportingCache(std::shared_ptr<Tavrin::LocalCacheProxy> inner, int reportFd, int goFd)
        : inner_(std::move(inner)), reportFd_(reportFd), goFd_(goFd) {}
    int save_data(const std::string& t, uint32_t k, uint32_t c, const algo::KBar& b) override {
        say("S " + t);
        return inner_->save_data(t, k, c, b);
    }
    int save_data(const std::string& t, uint32_t k, uint32_t c, const algo::KBarGroup& g) override {
        say("S " + t);
        return inner_->save_data(t, k, c, g);
    }
    int save_data(const std::string& t, const std::map<std::string, algo::SeriesField>& s) override {
        say("S " + t);
        return inner_->save_data(t, s);
    }
    int save_data(const std::string& t, const std::map<std::string, algo::TableField>& s) override {
        say("S " + t);
        return inner_->save_data(t, s);
    }
    int clear_sync_info(const std::string& t) override { return inner_->clear_sync_info(t); }
    int list_tables(std::vector<Tavrin::TableSyncInfo>& t) override { return inner_->list_tables(t); }
    int update_sync_info(const Tavrin::TableSyncInfo& info) override {
        say("B " + info.name);
        const int rc = inner_->update_sync_info(info);
        std::string line = "A " + info.name;
        for (int d : info.dates) line += " " + std::to_string(d);
        if (rc == 0) say(line);
        return rc;
    }
    void flush() override { inner_->flush(); }
    void close() override { inner_->close(); }

  private:
    void say(const std::string& text) {
        const std::string line = text + "\n";
        char go = 0;
        // A parent that went away ends the child: nobody is left to check what it writes.
        if (::write(reportFd_, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
            ::read(goFd_, &go, 1) != 1) {
            _exit(3);
        }
    }
    std::shared_ptr<Tavrin::LocalCacheProxy> inner_;
    int reportFd_;
    int goFd_;
};

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ",") + name;
    return text;
}

int runChild(const ChildArgs& args) {
    auto local = std::make_shared<Tavrin::LocalCacheProxy>(factor_fixture::factors(), cacheOption(args.dir));
    if (local->open() != 0) return 2;
    auto cache = std::make_shared<ReportingCache>(local, args.reportFd, args.goFd);

    const auto barHost = bar_test::makeHost(kListed);
    kiv::ServantProxy* servant = kiv::Communicator::getInstance()->stringToProxy(args.barServant);
    auto bars = std::make_shared<Tavrin::KBarZelProxyAdapter>(
        cache, barHost, std::make_shared<Tavrin::KBarObjProxy>(servant), Tavrin::BarContextMap{});
    bars->set_sleeper([](int) {});
    Tavrin::BarDownloadRefs refs;
    refs.market_symbols = [](const std::string& market, int) { return bar_test::listedSymbols(market, kListed); };
    refs.ref_data = [barHost](const std::string& symbol) { return barHost->get_ref_data(symbol); };
    refs.is_trade_date = [](int date, const std::string&) { return isTradeDay(date); };
    refs.known_market = [barHost](const std::string& market) { return barHost->knows_market(market); };
    bars->set_download_refs(refs);

    const factor_test::Host factorHost;
    auto factors = std::make_shared<Tavrin::FactorDataZelProvider>(factorHost.host);
    GlobalOption option;
    option.user = "tester";
    option.endpoints.timeout_ms = 30000;
    bool isHttp = false;
    if (!parseEndpointCommand(args.factorEndpoint, isHttp, option.endpoints.factor.endpoint)) return 2;
    option.endpoints.factor.servant = "algo.FactorTsbReadServer.FDataServerObj";
    factors->init(cache, option);
    factors->set_sleeper([](int) {});

    Tavrin::DownloadProxy manager;
    manager.set_today([] { return kToday; });
    manager.set_trade_calendar(isTradeDay);
    manager.register_spi(nullptr);
    manager.init(cache);
    manager.add_adaptor(bars);
    manager.add_adaptor(factors);
    const int minuteRc = manager.sync_data(kMinuteTable, kFirstDay, kLastDay, syncedSymbols(), false);
    const int factorRc = manager.sync_data(joined(factorTables()), kFirstDay, kLastDay, {}, false);
    manager.release();
    return minuteRc == 0 && factorRc == 0 ? 0 : 1;
}

// Runs the child in place of the tests when this program was started as one; before any test.
class ChildEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        const char* text = std::getenv(kChildVariable);
        if (!text) return;
        // dir|report fd|go fd|bar servant|factor endpoint (the last two hold spaces)
        std::vector<std::string> fields;
        std::istringstream in(text);
        for (std::string field; std::getline(in, field, '|');) fields.push_back(field);
        if (fields.size() != 5) _exit(2);
        ChildArgs args;
        args.dir = fields[0];
        args.reportFd = std::atoi(fields[1].c_str());
        args.goFd = std::atoi(fields[2].c_str());
        args.barServant = fields[3];
        args.factorEndpoint = fields[4];
        std::fflush(nullptr);
        _exit(runChild(args));
    }
};
const auto* const kChildEnvironment = ::testing::AddGlobalTestEnvironment(new ChildEnvironment);

// ---- the parent ---------------------------------------------------------------------------

using Rows = std::vector<std::pair<std::string, std::string>>;

Rows tableRows(const tsb::RocksWrapperPtr& store, const std::string& table) {
    Rows out;
    tsb::TableManager manager(store);
    if (const auto reader = manager.getTableHelper(table)) {
        reader->travelRecord(tsb::makeTableKeyPrefix(reader->getTableInfo()), [&](const tsb::TableRecord& row) {
            out.emplace_back(std::string(row.keyView()), std::string(row.valueView()));
            return true;
        });
    }
    return out;
}

uint32_t bigEndian32(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// The rows of one held day: a bar row's key is id, symbol (16), date with bit 31 flipped; a
// date-keyed factor row's id, date, symbol.
Rows minuteDay(const Rows& rows, const std::string& symbol, int day) {
    Rows out;
    for (const auto& row : rows) {
        if (std::string(row.first.substr(4, 16).c_str()) == symbol &&
            static_cast<int>(bigEndian32(row.first, 20) ^ 0x80000000u) == day) {
            out.push_back(row);
        }
    }
    return out;
}

Rows factorDay(const Rows& rows, int day) {
    Rows out;
    for (const auto& row : rows) {
        if (row.first.size() == 20 && static_cast<int>(bigEndian32(row.first, 4)) == day) out.push_back(row);
    }
    return out;
}

// BAR_MIN_1_600000_SH -> 600000.SH
std::string recordSymbol(const std::string& name) {
    std::string symbol = name.substr(kMinuteRecordPrefix.size());
    symbol[symbol.rfind('_')] = '.';
    return symbol;
}

struct Pipe {
    Pipe() {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        in = fds[0];
        out = fds[1];
    }
    ~Pipe() {
        if (in >= 0) ::close(in);
        if (out >= 0) ::close(out);
    }
    void closeIn() {
        ::close(in);
        in = -1;
    }
    void closeOut() {
        ::close(out);
        out = -1;
    }
    int in = -1;
    int out = -1;
};

// Decides at each report line of the child whether to kill it there.
using KillPoint = std::function<bool(const std::vector<std::string>& lines)>;

struct RunResult {
    std::vector<std::string> lines;
    std::vector<std::string> acknowledged;  // "A ..." lines the child got past
    bool killed = false;
    int exitCode = -1;
};

class DownloadKillThreadTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        bars_ = new bar_test::BarServant();
        bars_->start();
        bar_test::holdFixtureBars(*bars_);
        bars_->setDelayMs(2);
        factors_ = new factor_fixture::FactorStandIn(factor_fixture::serviceData(), factor_fixture::factors());
    }
    static void TearDownTestSuite() {
        delete factors_;
        delete bars_;
    }

    DownloadKillThreadTest() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kill_test_XXXXXX").string();
        dir_ = mkdtemp(pattern.data());
    }
    ~DownloadKillThreadTest() override { std::filesystem::remove_all(dir_); }

    // Starts the child over the cache in `dir` and follows its reports, acknowledging each one
    // until `killAt` picks one; then it kills the child there.
    RunResult run(const std::string& dir, const KillPoint& killAt) {
        RunResult result;
        Pipe report;
        Pipe go;
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.push_back(std::string(kChildVariable) + "=" + dir + "|" + std::to_string(report.out) + "|" +
                      std::to_string(go.in) + "|" + bars_->servantText() + "|" + factors_->endpoint());
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        std::string filter = "--gtest_filter=DownloadKillThreadTest.*";
        char* argv[] = {self.data(), filter.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, report.in);
        posix_spawn_file_actions_addclose(&actions, go.out);
        pid_t child = 0;
        const int spawned = posix_spawn(&child, self.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            ADD_FAILURE() << "posix_spawn failed: " << spawned;
            return result;
        }
        report.closeOut();
        go.closeIn();
        follow(child, report.in, go.out, killAt, result);
        int status = 0;
        waitpid(child, &status, 0);
        if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
        return result;
    }

    static void follow(pid_t child, int reportFd, int goFd, const KillPoint& killAt, RunResult& result) {
        std::string buffer;
        char chunk[4096];
        for (ssize_t n; (n = ::read(reportFd, chunk, sizeof chunk)) > 0;) {
            buffer.append(chunk, static_cast<size_t>(n));
            for (size_t end; (end = buffer.find('\n')) != std::string::npos;) {
                result.lines.push_back(buffer.substr(0, end));
                buffer.erase(0, end + 1);
                if (killAt && killAt(result.lines)) {
                    ::kill(child, SIGKILL);
                    result.killed = true;
                    return;
                }
                if (result.lines.back().starts_with("A ")) result.acknowledged.push_back(result.lines.back());
                if (::write(goFd, "g", 1) != 1) return;
            }
        }
    }

    std::shared_ptr<Tavrin::LocalCacheProxy> open(const std::string& dir) {
        auto cache = std::make_shared<Tavrin::LocalCacheProxy>(factor_fixture::factors(), cacheOption(dir));
        EXPECT_EQ(cache->open(), 0) << dir;
        return cache;
    }

    static std::vector<std::string> tables() {
        std::vector<std::string> all = factorTables();
        all.push_back(kMinuteTable);
        return all;
    }

    // The cache left behind: it opens, each held day has the rows of an uninterrupted run, each
    // acknowledged write is recorded.
    void checkKilledCache(const std::string& dir, const std::string& reference, const RunResult& run) {
        auto cache = open(dir);
        auto ref = open(reference);
        std::vector<Tavrin::TableSyncInfo> records;
        ASSERT_EQ(cache->list_tables(records), 0);
        std::map<std::string, Tavrin::TableSyncInfo> held;
        for (const auto& record : records) held[record.name] = record;
        const Rows minutes = tableRows(cache->get_store(), kMinuteTable);
        const Rows refMinutes = tableRows(ref->get_store(), kMinuteTable);
        size_t heldDays = 0;
        for (const auto& [name, record] : held) {
            if (name.starts_with(kMinuteRecordPrefix)) {
                for (int day : record.dates) {
                    const std::string symbol = recordSymbol(name);
                    EXPECT_EQ(minuteDay(minutes, symbol, day), minuteDay(refMinutes, symbol, day)) << name << " " << day;
                    ++heldDays;
                }
                continue;
            }
            const Rows factorRows = tableRows(cache->get_store(), name);
            const Rows refRows = tableRows(ref->get_store(), name);
            if (record.dates.empty()) {
                // A range table claims the whole window it recorded.
                if (record.max_date > 0) {
                    EXPECT_EQ(factorRows, refRows) << name;
                }
                continue;
            }
            for (int day : record.dates) {
                EXPECT_EQ(factorDay(factorRows, day), factorDay(refRows, day)) << name << " " << day;
                ++heldDays;
            }
        }
        EXPECT_GT(heldDays, 0u);
        for (const std::string& line : run.acknowledged) {
            std::istringstream in(line);
            std::string tag, name;
            in >> tag >> name;
            ASSERT_TRUE(held.contains(name)) << line;
            for (int day; in >> day;) EXPECT_TRUE(held[name].dates.contains(day)) << line;
        }
        cache->close();
        ref->close();
    }

    void expectEqualCaches(const std::string& dir, const std::string& reference) {
        auto cache = open(dir);
        auto ref = open(reference);
        std::vector<std::string> all = tables();
        all.push_back(Tavrin::kSyncInfoTable);
        for (const std::string& table : all) {
            EXPECT_EQ(tableRows(cache->get_store(), table), tableRows(ref->get_store(), table)) << table;
        }
        cache->close();
        ref->close();
    }

    static bar_test::BarServant* bars_;
    static factor_fixture::FactorStandIn* factors_;
    std::string dir_;
};

bar_test::BarServant* DownloadKillThreadTest::bars_ = nullptr;
factor_fixture::FactorStandIn* DownloadKillThreadTest::factors_ = nullptr;

size_t countPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
    size_t n = 0;
    for (const std::string& line : lines) n += line.starts_with(prefix) ? 1 : 0;
    return n;
}

bool isFactorSave(const std::string& line) { return line.starts_with("S ") && !line.starts_with("S BAR_"); }

TEST_F(DownloadKillThreadTest, KilledSyncKeepsHonestRecordsAndReRunsEqual) {
    const std::string reference = dir_ + "/reference";
    const RunResult whole = run(reference, nullptr);
    ASSERT_EQ(whole.exitCode, 0);
    ASSERT_FALSE(whole.killed);
    ASSERT_GT(countPrefix(whole.lines, "S " + kMinuteTable), 0u);
    {
        // The uninterrupted run holds every planned day: three trade days of both stocks' bars.
        auto ref = open(reference);
        EXPECT_EQ(minuteDay(tableRows(ref->get_store(), kMinuteTable), market_fixture::kStockA, kLastDay).empty(),
                  false);
        ref->close();
    }

    struct Point {
        const char* what;
        KillPoint at;
    };
    const std::vector<Point> points = {
        // The second day's first bars are being saved: the first day is checkpointed, the second not.
        {"saving the second day's bars",
         [](const std::vector<std::string>& lines) {
             return lines.back() == "S " + kMinuteTable && countPrefix(lines, "A " + kMinuteRecordPrefix) == syncedSymbols().size();
         }},
        // A checkpoint writes one record per symbol: killed after the first of them.
        {"during a checkpoint",
         [](const std::vector<std::string>& lines) { return lines.back().starts_with("B ") && countPrefix(lines, "A ") == 1; }},
        {"saving the factors",
         [](const std::vector<std::string>& lines) {
             return isFactorSave(lines.back()) &&
                    std::count_if(lines.begin(), lines.end(), isFactorSave) == 2;
         }},
        {"saving the by-day factor table's first day",
         [](const std::vector<std::string>& lines) { return lines.back() == "S " + kDailyFactor; }},
        // The by-day factor table's rows are all stored, its record not yet.
        {"before the by-day factor table's record",
         [](const std::vector<std::string>& lines) { return lines.back() == "B " + kDailyFactor; }},
    };
    for (size_t i = 0; i < points.size(); ++i) {
        SCOPED_TRACE(points[i].what);
        const std::string dir = dir_ + "/killed" + std::to_string(i);
        const RunResult killed = run(dir, points[i].at);
        ASSERT_TRUE(killed.killed) << "the kill point was never reached";
        checkKilledCache(dir, reference, killed);
        const RunResult again = run(dir, nullptr);
        EXPECT_EQ(again.exitCode, 0);
        expectEqualCaches(dir, reference);
    }
}

}  // namespace

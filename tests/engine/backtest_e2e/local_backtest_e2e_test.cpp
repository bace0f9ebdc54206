// The whole local back-test in a process of its own: the console program loads a strategy
// library built for the test and runs it against the platform's stand-ins, which run here on
// 127.0.0.1 over a small generated market (one stock, three back-test days). Every figure the
// strategy, the stand-in and the result files see is compared with a hand computation from the
// generated bars; runs whose parameters cannot be adopted end with their code and the program
// exits.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "framework/event/framework_events.h"
#include "framework/util/compress_util.h"
#include "protocol/backtest_result.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"
#include "support/bar/bar_market.h"
#include "support/bar/bar_servant.h"
#include "support/data/basedata_fixture.h"
#include "support/factor/factor_fixture.h"
#include "support/factor/factor_stand_in.h"
#include "support/market/generated_market.h"
#include "support/process/program_run.h"
#include "support/startup/platform_standin.h"
#include "support/strategy/bar_signal_standin.h"
#include "support/strategy/strategy_service_standin.h"
#include "tests/framework/log/log_test_util.h"

namespace {

constexpr const char* kUser = "e2e";
constexpr const char* kToken = "e2e-token";
constexpr const char* kRunInstance = "E2ERUNBI";
constexpr const char* kCloseInstance = "E2ECLOSEBI";  // ends a day before the market's last
constexpr const char* kEmptyGranInstance = "E2EEMPTYGRANBI";
constexpr const char* kBadRatioInstance = "E2EBADRATIOBI";
constexpr double kStartCash = 1000000;
constexpr double kRate = 3;  // per ten thousand of the traded value
constexpr double kShares = 1000;
constexpr int kSellBar = 120;  // the library's rule: sell at this bar of its second day
constexpr int kBars = generated_market::kBarsPerDay;

generated_market::Options marketOptions() {
    generated_market::Options options;
    options.days = 10;  // six days of history before three back-test days and a day after them
    options.symbols = 1;
    return options;
}

// ---- the stand-ins, wired as tools/standin wires them ----------------------------------------

algo::DataBase standInDataBase(const generated_market::Options& generated) {
    algo::DataBase db = basedata_fixture::makeDataBase();
    const algo::DataBase extra = generated_market::dataBase(generated);
    db.refDatas.insert(db.refDatas.end(), extra.refDatas.begin(), extra.refDatas.end());
    db.tradingDays.insert(db.tradingDays.end(), extra.tradingDays.begin(), extra.tradingDays.end());
    // Only factors of the kinds the kit serves: the shared reference data's own factor is of
    // none of them, and the kit would refuse it at every start.
    db.factors = factor_fixture::factors();
    return db;
}

algo::BarInterval oneMinute() {
    algo::BarInterval minute;
    minute.barType = 2;
    minute.interval = 1;
    return minute;
}

// The three back-test days: the market's last three, or those ending daysAfter trade days before
// its last.
std::vector<int32_t> runDates(size_t daysAfter = 0) {
    const std::vector<int32_t> all = generated_market::tradeDates(marketOptions());
    return std::vector<int32_t>(all.end() - 3 - static_cast<std::ptrdiff_t>(daysAfter),
                                all.end() - static_cast<std::ptrdiff_t>(daysAfter));
}

// Three trade days, 1-minute bars, 1,000,000 in CS at the run's commission rate.
strategy_test::StrategyServiceStandIn::Instance backTestInstance(const std::string& id, size_t daysAfter = 0) {
    auto out = strategy_test::StrategyServiceStandIn::fixtureInstance(id, kUser);
    const std::vector<int32_t> dates = runDates(daysAfter);
    const size_t first = 0;
    out.initInfo.tradeDate = dates[first];
    algo::StrategyStaticConf& conf = out.initInfo.strategyInfo.staticConf;
    conf.type = algo::ST_SINGLE_EXTERNAL;
    conf.lang = algo::SL_CPLUS_EXTERNAL;
    conf.remoteMode = true;
    conf.gran = {oneMinute()};
    algo::BackTestParam& param = out.backTestParam;
    param.gran = {oneMinute()};
    param.startDate = std::to_string(dates[first]);
    param.endDate = std::to_string(dates.back());
    param.pointNum = 3;
    param.startTimestamp = generated_market::sessionMs(dates[first], 0);
    param.endTimestamp = generated_market::sessionMs(dates.back(), 330);
    param.marketCash["CS"] = kStartCash;
    param.commission = kRate;
    return out;
}

class StandIns {
  public:
    StandIns() : factors(factor_fixture::serviceData(), factor_fixture::factors()),
                 platform(kUser, kToken, standInDataBase(marketOptions())), service(kUser) {
        const generated_market::Options options = marketOptions();
        bars.start();
        std::vector<algo::KBar> minutes;
        std::vector<algo::KBar> days;
        for (const std::string& symbol : generated_market::symbols(options)) {
            const auto m = generated_market::minuteBars(options, symbol);
            const auto d = generated_market::dailyBars(options, symbol);
            minutes.insert(minutes.end(), m.begin(), m.end());
            days.insert(days.end(), d.begin(), d.end());
        }
        bars.setBars(2, 1, std::move(minutes));
        bars.setBars(0, 1, std::move(days));
        platform.start();
        service.setInstance(kRunInstance, backTestInstance(kRunInstance));
        service.setInstance(kCloseInstance, backTestInstance(kCloseInstance, 1));
        auto emptyGran = backTestInstance(kEmptyGranInstance);
        emptyGran.backTestParam.gran.clear();
        emptyGran.initInfo.strategyInfo.staticConf.gran.clear();
        service.setInstance(kEmptyGranInstance, emptyGran);
        auto badRatio = backTestInstance(kBadRatioInstance);
        badRatio.backTestParam.extendParams["order_volume_ratio"] = "abc";
        service.setInstance(kBadRatioInstance, badRatio);
        service.start();
        barSignal.start();
        platform.setRouter(route());
    }
    ~StandIns() {
        barSignal.stop();
        service.stop();
        platform.stop();
        bars.stop();
    }

    bar_test::BarServant bars;
    factor_fixture::FactorStandIn factors;
    standin::PlatformStandIn platform;
    strategy_test::StrategyServiceStandIn service;
    strategy_test::BarSignalStandIn barSignal;

  private:
    algo::UserRouter route() const {
        algo::UserRouter router = platform.defaultRouter();
        auto& endpoints = router.backTestNode.endpoints;
        for (const std::string prefix : {"", "kiv_", "intranet_"}) {
            endpoints[prefix + "kbar_endpoint"] = bars.servantText();
            endpoints[prefix + "data_endpoint"] = "algo.FactorTsbReadServer.FDataServerObj@" + factors.endpoint();
        }
        router.backTestNode.intranetHost = "127.0.0.1";
        router.backTestNode.intranetPort = service.endpoint().getPort();
        router.backTestNode.intranetProtocol = "tcp://127.0.0.1:" + std::to_string(barSignal.endpoint().getPort());
        return router;
    }
};

// ---- the console program -----------------------------------------------------------------------

struct Outcome : program_run::Outcome {
    std::vector<std::vector<std::string>> lines;  // the library's lines, split into words
    std::vector<std::vector<std::string>> of(const std::string& kind) const {
        std::vector<std::vector<std::string>> found;
        for (const auto& words : lines) {
            if (words.at(0) == kind) found.push_back(words);
        }
        return found;
    }
};

// The back-test section as the demo writes it: the run's commission rate reaches the runner
// only through it.
void writeConfig(const std::string& dir, const std::string& login, const std::string& instance,
                 size_t daysAfter) {
    const std::vector<int32_t> dates = runDates(daysAfter);
    std::ofstream out(dir + "/backtest.json");
    out << "{\"user\": \"" << kUser << "\", \"token\": \"" << kToken << "\", \"broker\": \"" << login
        << "\", \"cache\": \"file://" << dir << "/cache\", \"force_intranet\": true, \"logpath\": \"" << dir
        << "/log\", \"loglevel\": \"INFO\", \"instance_id\": \"" << instance << "\", \"local_replay\": true, "
        << "\"initialize\": {\"symbols\": [\"" << generated_market::symbols(marketOptions()).at(0)
        << "\"], \"mode\": \"both\", \"bars\": [{\"interval\": \"1min\", \"count\": 20}], \"commission\": " << kRate
        << ", \"backtest\": {\"start_date\": " << dates.front() << ", \"end_date\": " << dates.back()
        << ", \"cash\": {\"CS\": " << kStartCash << "}}}}";
}

Outcome runBackTest(const StandIns& standIns, const std::string& instance, const std::string& dir,
                    const std::string& library = LOCKSTEP_STRATEGY, size_t daysAfter = 0) {
    writeConfig(dir, standIns.platform.loginUrl(), instance, daysAfter);
    Outcome outcome;
    static_cast<program_run::Outcome&>(outcome) =
        program_run::run(TAVRIN_CLI,
                         {"tavrin_cli", "--user=" + std::string(kUser), "--token=unused",
                          "--strategy=" + library, "--config=backtest.json"},
                         dir);
    std::istringstream text(outcome.out);
    for (std::string line; std::getline(text, line);) {
        if (line.rfind("e2e ", 0) != 0) continue;
        std::istringstream split(line.substr(4));
        std::vector<std::string> words;
        for (std::string word; split >> word;) words.push_back(word);
        if (!words.empty()) outcome.lines.push_back(words);
    }
    return outcome;
}

// ---- the hand computation ----------------------------------------------------------------------

algo::KBar barAt(int32_t date, int bar) {
    const generated_market::Options options = marketOptions();
    const std::string symbol = generated_market::symbols(options).at(0);
    const int64_t stop = generated_market::sessionMs(date, bar <= 120 ? bar : bar + 90);
    for (const algo::KBar& k : generated_market::minuteBars(options, symbol)) {
        if (k.timeStop == stop) return k;
    }
    ADD_FAILURE() << "no bar " << bar << " on " << date;
    return algo::KBar();
}

double closeAt(int32_t date, int bar) { return barAt(date, bar).close; }

struct Hand {
    std::vector<int32_t> dates;
    double buyPrice = 0, sellPrice = 0, buyCommission = 0, sellCommission = 0;
    std::vector<double> cash, quantity, asset;  // at each day's close

    Hand() {
        dates = runDates();
        buyPrice = closeAt(dates[0], 1);
        sellPrice = closeAt(dates[1], kSellBar);
        buyCommission = buyPrice * kShares * kRate / 10000;
        sellCommission = sellPrice * kShares * kRate / 10000;
        const double afterBuy = kStartCash - buyPrice * kShares - buyCommission;
        const double afterSell = afterBuy + sellPrice * kShares - sellCommission;
        cash = {afterBuy, afterSell, afterSell};
        quantity = {kShares, 0, 0};
        for (size_t day = 0; day < 3; ++day) asset.push_back(cash[day] + quantity[day] * closeAt(dates[day], kBars));
    }
    // What the fills gained at the day's close, less the commissions paid so far.
    double gainsLessCommissions(size_t day) const {
        const double held = day == 0 ? (closeAt(dates[0], kBars) - buyPrice) * kShares : (sellPrice - buyPrice) * kShares;
        return held - buyCommission - (day == 0 ? 0 : sellCommission);
    }
};

double number(const std::string& text) { return std::stod(text); }

// The number after "name": in a JSON text (NaN when absent).
double field(const std::string& json, const std::string& name) {
    const std::string key = "\"" + name + "\": ";
    const size_t at = json.find(key);
    return at == std::string::npos ? std::nan("") : std::stod(json.substr(at + key.size()));
}

// ---- the three-day run, run once for the suite --------------------------------------------------

// A suite whose tests read one back-test run, made once for the suite (Suite: the suite's class,
// so that each suite has a run of its own).
template <typename Suite>
class OneRunSuite : public ::testing::Test {
  protected:
    static void startRun(const std::string& instance, const std::string& library = LOCKSTEP_STRATEGY,
                         size_t daysAfter = 0) {
        kiv::registerFrameworkEvents();
        algo::registerCatalogueEvents();
        standIns = new StandIns;
        dir = new kiv_test::TempDir;
        startedMs = wallMs();
        run = new Outcome(runBackTest(*standIns, instance, dir->path(), library, daysAfter));
        endedMs = wallMs();
    }
    static int64_t wallMs() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    static void TearDownTestSuite() {
        delete run;
        delete dir;
        delete standIns;
    }
    void SetUp() override {
        ASSERT_EQ(run->status, 0) << run->out << run->err;
    }
    static inline StandIns* standIns = nullptr;
    static inline kiv_test::TempDir* dir = nullptr;
    static inline Outcome* run = nullptr;
    static inline int64_t startedMs = 0, endedMs = 0;  // the wall clock around the program's run
};

class LocalBackTestConcurrency : public OneRunSuite<LocalBackTestConcurrency> {
  protected:
    static void SetUpTestSuite() { startRun(kRunInstance); }
    const Hand hand;
};

// Each day opens before its first bar, its 240 bars come one group at a time in time order,
// and the next day opens only after the last bar of the one before.
TEST_F(LocalBackTestConcurrency, EachDayOpensThenReplaysItsBarsOneGroupAtATime) {
    std::vector<int32_t> opened;
    std::map<int32_t, std::vector<int64_t>> stops;
    std::map<int32_t, std::vector<int64_t>> clocks;
    int32_t current = 0;
    for (const auto& words : run->lines) {
        if (words[0] == "open") {
            current = std::stoi(words[1]);
            opened.push_back(current);
        } else if (words[0] == "bar") {
            EXPECT_EQ(std::stoi(words[1]), current) << "a bar outside its day";
            stops[current].push_back(std::stoll(words[2]));
            clocks[current].push_back(std::stoll(words[4]));
        }
    }
    EXPECT_EQ(opened, hand.dates);
    for (int32_t date : hand.dates) {
        std::vector<int64_t> want;
        for (int bar = 1; bar <= kBars; ++bar) want.push_back(generated_market::sessionMs(date, bar <= 120 ? bar : bar + 90));
        EXPECT_EQ(stops[date], want) << date;
        // The strategy's clock at each bar is the bar's own time: the run waited for the answer.
        EXPECT_EQ(clocks[date], want) << date;
    }
}

TEST_F(LocalBackTestConcurrency, FillsAtTheBarsCloseWithTheRunsCommission) {
    std::vector<std::vector<std::string>> filled;
    for (const auto& words : run->of("order")) {
        if (number(words[3]) == kShares) filled.push_back(words);
    }
    ASSERT_EQ(filled.size(), 2u) << run->out;
    const auto& buy = filled.front();
    const auto& sell = filled.back();
    EXPECT_EQ(buy[1], "buy");
    EXPECT_NEAR(number(buy[4]), hand.buyPrice, 1e-6);
    EXPECT_NEAR(number(buy[5]), hand.buyCommission, 1e-6);
    EXPECT_EQ(sell[1], "sell");
    EXPECT_NEAR(number(sell[4]), hand.sellPrice, 1e-6);
    EXPECT_NEAR(number(sell[5]), hand.sellCommission, 1e-6);
}

// At every day's close: cash plus the holdings at the close is the start cash plus what the
// fills gained at that close less the commissions paid.
TEST_F(LocalBackTestConcurrency, EveryDayEndBalancesCashHoldingsGainsAndCommissions) {
    const auto ends = run->of("dayend");
    ASSERT_EQ(ends.size(), 3u) << run->out;
    for (size_t day = 0; day < 3; ++day) {
        EXPECT_EQ(std::stoi(ends[day][1]), hand.dates[day]);
        // The account's available cash: the fills and their commissions are booked on it at once.
        const double cash = number(ends[day][4]);
        const double quantity = number(ends[day][3]);
        EXPECT_NEAR(cash, hand.cash[day], 1e-4) << day;
        EXPECT_EQ(quantity, hand.quantity[day]) << day;
        const double held = quantity * closeAt(hand.dates[day], kBars);
        EXPECT_NEAR(cash + held, kStartCash + hand.gainsLessCommissions(day), 1e-4) << day;
        EXPECT_NEAR(number(ends[day][5]), held, 1e-4) << day;                  // market value
        EXPECT_NEAR(number(ends[day][6]), cash + held, 1e-4) << day;           // total assets
        EXPECT_NEAR(number(ends[day][7]), hand.buyCommission + (day == 0 ? 0 : hand.sellCommission), 1e-9) << day;
    }
}

// The daily details at the service (2066) and in the saved record (2009): asset, the return
// since the start in percent, the drawdown below the earlier days' high, progress 33/66/100.
TEST_F(LocalBackTestConcurrency, DailyDetailsMatchTheHandComputation) {
    const auto updates = standIns->service.received(algo::EN_BACKTEST_DYNAMIC_UPDATE);
    ASSERT_EQ(updates.size(), 3u);
    const auto records = standIns->service.received(algo::EN_BACKTEST_SAVE_RECORD);
    ASSERT_EQ(records.size(), 1u);
    const auto& saved = records[0]->getObject<algo::BackTestRecord>();
    ASSERT_EQ(saved.data.size(), 3u);
    const int progress[] = {33, 66, 100};
    double peak = 0;
    for (size_t day = 0; day < 3; ++day) {
        const double asset = hand.asset[day];
        const double ratio = (asset - kStartCash) / kStartCash * 100;
        const double drawdown = day == 0 || asset >= peak ? 0 : 1 - asset / peak;
        peak = std::max(peak, asset);
        for (const algo::BTResultDetail& detail :
             {updates[day]->getObject<algo::BackTestDailyUpdate>().detail, saved.data[day]}) {
            EXPECT_NEAR(detail.asset, asset, 1e-4) << day;
            EXPECT_NEAR(detail.strategyReturn, ratio, 1e-9) << day;
            EXPECT_NEAR(detail.drawdown, drawdown, 1e-12) << day;
            EXPECT_EQ(detail.progress, progress[day]) << day;
        }
    }
    EXPECT_EQ(saved.backTestId, kRunInstance);
    EXPECT_GE(standIns->service.count(algo::EN_BACKTEST_RECORD_REQ), 1u);
}

// 2003's figures reach on_terminate with the exit code 0.
TEST_F(LocalBackTestConcurrency, TheFinalResultAndExitZeroReachOnTerminate) {
    const auto exits = run->of("exit");
    ASSERT_EQ(exits.size(), 1u) << run->out;
    const auto& exit = exits[0];
    EXPECT_EQ(exit[1], "0");
    EXPECT_EQ(std::stoi(exit[2]), 3);
    EXPECT_NEAR(number(exit[3]), (hand.asset[2] - kStartCash) / kStartCash * 100, 1e-6);
    double peak = 0, worst = 0;
    for (size_t day = 0; day < 3; ++day) {
        if (day > 0) worst = std::min(worst, hand.asset[day] / peak - 1);
        peak = std::max(peak, hand.asset[day]);
    }
    EXPECT_NEAR(number(exit[4]), std::fabs(worst) * 100, 1e-6);
    const double profit = (hand.sellPrice - hand.buyPrice) * kShares - hand.buyCommission - hand.sellCommission;
    EXPECT_NEAR(number(exit[5]), profit > 0 ? 1 : 0, 1e-9) << "one closed position, profit " << profit;
    EXPECT_EQ(std::stoll(exit[6]), 3 * kBars);
}

// The daily records at the service: binData gunzips to the records' JSON texts joined by "|".
TEST_F(LocalBackTestConcurrency, DailyRecordsAtTheServiceGunzipToTheJoinedTexts) {
    struct Case {
        int32_t id;
        size_t pieces;
    };
    for (const Case& c : {Case{algo::EN_BACKTEST_POSITION_DAILY_UPDATE, 3},
                          Case{algo::EN_BACKTEST_ORDER_DAILY_UPDATE, 0},
                          Case{algo::EN_BACKTEST_CLOSED_POSITION_DAILY_UPDATE, 0}}) {
        const auto sent = standIns->service.received(c.id);
        ASSERT_EQ(sent.size(), 1u) << c.id;
        std::string binData;
        if (c.id == algo::EN_BACKTEST_POSITION_DAILY_UPDATE) {
            binData = sent[0]->getObject<algo::BackTestPositionDailyRsp>().binData;
        } else if (c.id == algo::EN_BACKTEST_ORDER_DAILY_UPDATE) {
            binData = sent[0]->getObject<algo::BackTestOrderDailyRsp>().binData;
        } else {
            binData = sent[0]->getObject<algo::BackTestClosedPositionDailyRsp>().binData;
        }
        std::string unpacked;
        ASSERT_TRUE(kiv::CompressUtil::uncompress(kiv::CompressUtil::kGzip, binData.data(), binData.size(), unpacked))
            << c.id;
        ASSERT_FALSE(unpacked.empty()) << c.id;
        std::vector<std::string> pieces;
        std::istringstream split(unpacked);
        for (std::string piece; std::getline(split, piece, '|');) pieces.push_back(piece);
        for (const std::string& piece : pieces) {
            EXPECT_EQ(piece.front(), '{') << c.id << ": " << piece;
            EXPECT_EQ(piece.back(), '}') << c.id << ": " << piece;
        }
        if (c.pieces > 0) {
            // One record a day: its market midnight, the day's available cash and total assets.
            ASSERT_EQ(pieces.size(), c.pieces) << unpacked;
            for (size_t day = 0; day < c.pieces; ++day) {
                const int64_t midnight = generated_market::sessionMs(hand.dates[day], 0) - (9 * 60 + 30) * 60000LL;
                EXPECT_NE(pieces[day].find("\"date\": " + std::to_string(midnight) + ","), std::string::npos)
                    << pieces[day];
                EXPECT_NEAR(field(pieces[day], "cashAvailable"), hand.cash[day], 1e-4) << pieces[day];
                EXPECT_NEAR(field(pieces[day], "totalAsset"), hand.asset[day], 1e-4) << pieces[day];
            }
        }
    }
}

TEST_F(LocalBackTestConcurrency, TheFourResultFilesAreWritten) {
    for (const char* file : {"backtest_record", "close_position", "daily_position", "daily_order"}) {
        const std::filesystem::path path = std::filesystem::path(dir->path()) / "result" / (std::string(file) + ".zdat");
        ASSERT_TRUE(std::filesystem::exists(path)) << path;
        EXPECT_GT(std::filesystem::file_size(path), 0u) << path;
    }
}

// The run record, decoded: the run started after the program did, ran its cost time, and
// stopped before the program ended.
TEST_F(LocalBackTestConcurrency, TheRunRecordHoldsTheRunsStartAndStopTimes) {
    const std::string bytes = kiv_test::readFile(std::string(dir->path()) + "/result/backtest_record.zdat");
    ASSERT_FALSE(bytes.empty());
    kiv::ZelInputStream in(bytes.data(), bytes.size());
    algo::BackTestRecord record;
    record.readFrom(in);
    EXPECT_EQ(record.runInfo.state, 5);
    EXPECT_GE(record.runInfo.startTime, startedMs);
    EXPECT_GE(record.runInfo.stopTime, record.runInfo.startTime + record.total.costTime);
    EXPECT_LE(record.runInfo.stopTime, endedMs);
}

// ---- orders on the day's last bar ---------------------------------------------------------------

// The library built to trade on the close: a market buy of 1,000 on the first day's 15:00 bar
// and a limit buy of 1,000 more, 5 % above the close, on the second day's. Each is dated the next
// trade day, waits through the day end and fills at that day's first bar's open. Its market sell
// of 1,000 on the last day's 15:00 bar would be dated the market's next day, which the run does
// not replay: it is refused at entry.
class LocalBackTestOnTheClose : public OneRunSuite<LocalBackTestOnTheClose> {
  protected:
    static void SetUpTestSuite() { startRun(kCloseInstance, CLOSE_STRATEGY, 1); }
    void SetUp() override {
        OneRunSuite::SetUp();
        if (HasFatalFailure()) return;
        dates = runDates(1);
        marketPrice = barAt(dates[1], 1).open;
        limitPrice = std::ceil(closeAt(dates[1], kBars) * 1.05 * 100 - 1e-6) / 100;
        limitFill = barAt(dates[2], 1).open;
    }
    double commission(double price) const { return price * kShares * kRate / 10000; }

    std::vector<int32_t> dates;
    double marketPrice = 0, limitPrice = 0, limitFill = 0;
};

// Each fill comes after its day opened and before that day's first bar reaches the strategy:
// it traded on the first quote, at its open.
TEST_F(LocalBackTestOnTheClose, EachOrderFillsAtTheNextDaysFirstOpen) {
    ASSERT_LT(limitFill, limitPrice) << "the generated open must reach the limit";
    struct Fill {
        int32_t day = 0;          // the trade date open when the fill arrived
        bool beforeFirstBar = false;
        std::vector<std::string> words;
    };
    std::vector<Fill> fills;
    int32_t current = 0;
    bool barSeen = false;
    for (const auto& words : run->lines) {
        if (words[0] == "open") {
            current = std::stoi(words[1]);
            barSeen = false;
        } else if (words[0] == "bar") {
            barSeen = true;
        } else if (words[0] == "order" && number(words[3]) > 0) {
            fills.push_back(Fill{current, !barSeen, words});
        }
    }
    ASSERT_EQ(fills.size(), 2u) << run->out;
    const auto orders = run->of("order");
    ASSERT_FALSE(orders.empty());
    EXPECT_EQ(orders.back()[1], "sell");
    EXPECT_EQ(std::stoi(orders.back()[2]), algo::OST_REJECTED) << "the sell of the run's last close";
    EXPECT_EQ(number(orders.back()[3]), 0);
    const double want[] = {marketPrice, limitFill};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(fills[i].day, dates[i + 1]);
        EXPECT_TRUE(fills[i].beforeFirstBar);
        EXPECT_EQ(fills[i].words[1], "buy");
        EXPECT_EQ(std::stoi(fills[i].words[2]), algo::OST_FILLED);
        EXPECT_EQ(number(fills[i].words[3]), kShares);
        EXPECT_NEAR(number(fills[i].words[4]), want[i], 1e-6);
        EXPECT_NEAR(number(fills[i].words[5]), commission(want[i]), 1e-6);
    }
    for (size_t i = 0; i + 1 < orders.size(); ++i) EXPECT_NE(std::stoi(orders[i][2]), algo::OST_EXPIRED) << run->out;
}

// At each day's close: the position, the cash and the assets the fills at the opens leave.
TEST_F(LocalBackTestOnTheClose, EachDayEndHoldsWhatTheOpensBought) {
    const auto ends = run->of("dayend");
    ASSERT_EQ(ends.size(), 3u) << run->out;
    const double afterFirst = kStartCash - marketPrice * kShares - commission(marketPrice);
    const double afterSecond = afterFirst - limitFill * kShares - commission(limitFill);
    const double cash[] = {kStartCash, afterFirst, afterSecond};
    const double quantity[] = {0, kShares, 2 * kShares};
    const double commissions[] = {0, commission(marketPrice), commission(marketPrice) + commission(limitFill)};
    for (size_t day = 0; day < 3; ++day) {
        SCOPED_TRACE(day);
        EXPECT_EQ(std::stoi(ends[day][1]), dates[day]);
        EXPECT_EQ(number(ends[day][3]), quantity[day]);
        // Before its first order's update the runtime has no account to show.
        if (day == 0 && std::isnan(number(ends[day][4]))) continue;
        EXPECT_NEAR(number(ends[day][4]), cash[day], 1e-4);
        const double held = quantity[day] * closeAt(dates[day], kBars);
        EXPECT_NEAR(number(ends[day][5]), held, 1e-4);
        EXPECT_NEAR(number(ends[day][6]), cash[day] + held, 1e-4);
        EXPECT_NEAR(number(ends[day][7]), commissions[day], 1e-9);
    }
    // The saved daily details carry the same assets.
    const auto records = standIns->service.received(algo::EN_BACKTEST_SAVE_RECORD);
    ASSERT_EQ(records.size(), 1u);
    const auto& saved = records[0]->getObject<algo::BackTestRecord>();
    ASSERT_EQ(saved.data.size(), 3u);
    for (size_t day = 0; day < 3; ++day) {
        EXPECT_NEAR(saved.data[day].asset, cash[day] + quantity[day] * closeAt(dates[day], kBars), 1e-4) << day;
    }
}

// ---- a damaged local cache ------------------------------------------------------------------------

// The largest table file of the cache: the one that holds the 1-minute bars.
std::filesystem::path largestTableFile(const std::string& cache) {
    std::filesystem::path largest;
    std::uintmax_t size = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(cache)) {
        if (entry.path().extension() != ".sst" || entry.file_size() <= size) continue;
        size = entry.file_size();
        largest = entry.path();
    }
    return largest;
}

// Random bytes over the middle half of the file: data blocks (the back-test days' among them),
// not the index, properties and footer at its end, so that the table opens and only reading the
// bars finds the damage.
void damageTheMiddle(const std::filesystem::path& file) {
    const std::uintmax_t size = std::filesystem::file_size(file);
    std::fstream io(file, std::ios::in | std::ios::out | std::ios::binary);
    io.seekp(static_cast<std::streamoff>(size / 4));
    std::mt19937 random(82);
    for (std::uintmax_t i = 0; i < size / 2; ++i) io.put(static_cast<char>(random()));
}

// A cache table file damaged after a first run: the second run of the same back-test fails with
// the data read code, the console names the table and the day, the program exits 1 and no
// result file is written.
TEST(LocalBackTestEnding, ADamagedCacheFailsTheRunNamingTheTableAndTheDay) {
    kiv::registerFrameworkEvents();
    algo::registerCatalogueEvents();
    StandIns standIns;
    kiv_test::TempDir dir;
    const Outcome first = runBackTest(standIns, kRunInstance, dir.path());
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    const std::filesystem::path table = largestTableFile(dir.path() + "/cache");
    ASSERT_FALSE(table.empty());
    ASSERT_GT(std::filesystem::file_size(table), 16384u) << "a table file of several blocks";
    damageTheMiddle(table);
    std::filesystem::remove_all(std::filesystem::path(dir.path()) / "result");

    const Outcome second = runBackTest(standIns, kRunInstance, dir.path());
    const std::string both = second.out + second.err;
    EXPECT_EQ(second.status, 1) << both;
    EXPECT_NE(second.err.find("market data read failed|date="), std::string::npos) << both;
    EXPECT_NE(second.err.find("|table=BAR_MIN_1_CS|"), std::string::npos) << both;
    const auto exits = second.of("exit");
    ASSERT_EQ(exits.size(), 1u) << both;
    EXPECT_EQ(std::stoi(exits[0][1]), 13);
    EXPECT_LT(std::stoi(exits[0][2]), 3) << "the run did not reach its end";
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir.path()) / "result" / "backtest_record.zdat"));
}

// ---- runs that end before their first day --------------------------------------------------------

// The service's parameters cannot be adopted: the program ends (it never waits for a run that
// cannot start), with no bar replayed. Without a match interval the start-up refuses the
// parameters before any run is made; a volume ratio that is not a number ends the run with 406
// in on_terminate. Either way the program exits 1: the run failed.
TEST(LocalBackTestEnding, RunsThatCannotStartEndAndTheProgramExits) {
    kiv::registerFrameworkEvents();
    algo::registerCatalogueEvents();
    StandIns standIns;
    struct Case {
        const char* instance;
        int exitCode;      // in on_terminate; -1: the run never started, no on_terminate
        std::string text;  // on either stream
        int status;
    };
    const Case cases[] = {
        {kEmptyGranInstance, -1, "[ENO_SDK_LOST_CONFIG_PARAM]", 1},
        {kBadRatioInstance, 406, "code=406", 1},
    };
    for (const Case& c : cases) {
        kiv_test::TempDir dir;
        const Outcome outcome = runBackTest(standIns, c.instance, dir.path());  // returns: the program exited
        const std::string both = outcome.out + outcome.err;
        EXPECT_EQ(outcome.status, c.status) << c.instance << "\n" << both;
        EXPECT_NE(both.find(c.text), std::string::npos) << c.instance << "\n" << both;
        EXPECT_TRUE(outcome.of("bar").empty()) << c.instance;
        const auto exits = outcome.of("exit");
        if (c.exitCode < 0) {
            EXPECT_TRUE(exits.empty()) << c.instance;
        } else {
            ASSERT_EQ(exits.size(), 1u) << c.instance << "\n" << both;
            EXPECT_EQ(std::stoi(exits[0][1]), c.exitCode) << c.instance;
            EXPECT_EQ(std::stoi(exits[0][2]), 0) << c.instance;  // no day finished
        }
    }
}

}  // namespace

// A strategy library run end to end: the console program loads it with dlopen and starts it
// against the platform's stand-ins, which run here on 127.0.0.1 and push what the platform
// pushes; the library writes a line per callback. A live run and a remote back-test, each with
// the configuration's token nowhere in the program's output, logs or files.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "framework/event/framework_events.h"
#include "protocol/backtest_result.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"
#include "support/market/generated_market.h"
#include "support/process/program_run.h"
#include "support/strategy/strategy_env.h"
#include "support/strategy/strategy_platform.h"
#include "tests/framework/log/log_test_util.h"

namespace {

constexpr const char* kUser = "e2e";
// The token checks search for this exact text, so it has to be a string that no ordinary output
// could contain by chance.
constexpr const char* kToken = "tok-e2e-4b7d91c3-secret";
// Used twice when the program is spawned: as the name after "env:" in the -c argument and as the
// key of the child's environment entry. The two have to match for the configuration to be found.
constexpr const char* kConfigVariable = "TAVRIN_E2E_CONFIG";

class Environment : public ::testing::Environment {
  public:
    void SetUp() override {
        kiv::registerFrameworkEvents();
        algo::registerCatalogueEvents();
    }
};
// The initializer runs before main, so the environment is registered before the tests start.
// GoogleTest owns the object, and nothing here may delete it.
[[maybe_unused]] const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Environment);

// The configuration, the quotes, the bars and the expected lines all take their instrument from
// here, so they cannot disagree. An empty market makes at(0) throw.
std::string symbol() { return generated_market::symbols(strategy_test::StrategyPlatform::market()).at(0); }

// The configuration passes through the environment, so that no file of the run's holds it.
// `bars` is the initialize section's bar list.
std::string configuration(const std::string& dir, const std::string& url, const std::string& instance,
                          const std::string& bars) {
    // The text is joined without JSON escaping, so the arguments must hold no quotes or
    // backslashes. bars is inserted unquoted and has to be a complete JSON array.
    return "{\"user\": \"" + std::string(kUser) + "\", \"token\": \"" + kToken + "\", \"broker\": \"" + url +
           "\", \"cache\": \"file://" + dir + "/cache\", \"force_intranet\": true, \"logpath\": \"" + dir +
           "/log\", \"loglevel\": \"DEBUG\", \"instance_id\": \"" + instance +
           "\", \"initialize\": {\"symbols\": [\"" + symbol() + "\"], \"mode\": \"both\", \"bars\": " + bars + "}}";
}

// The default for the back-test. The live run passes its own list, which adds "match": 1.
constexpr const char* kMinuteBars = "[{\"interval\": \"1min\", \"count\": 5}]";

// The console program running the recording library in a folder of the test's.
class StrategyProgram {
  public:
    // A failed spawn does not throw, it only shows in started(). Tests assert that first, before
    // they wait for events or lines.
    StrategyProgram(const std::string& dir, const std::string& url, const std::string& instance,
                    const std::string& bars = kMinuteBars)
        : dir_(dir) {
        pid_ = program_run::spawn(TAVRIN_CLI,
                                  {"tavrin_cli", "-u", kUser, "-p", "unused", "-s", RECORDING_STRATEGY, "-c",
                                   std::string("env:") + kConfigVariable},
                                  dir, dir + "/cli.out", dir + "/cli.err",
                                  {std::string(kConfigVariable) + "=" + configuration(dir, url, instance, bars)});
    }
    // Covers a test that leaves early through a failed ASSERT: the program is killed and then
    // reaped, so no process outlives the test. After finish() the pid is -1 and nothing is left to
    // do.
    ~StrategyProgram() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        program_run::exitStatusOf(pid_);
    }
    // A copy would hold the same pid, and both destructors would then kill and reap it.
    StrategyProgram(const StrategyProgram&) = delete;
    StrategyProgram& operator=(const StrategyProgram&) = delete;

    bool started() const { return pid_ > 0; }
    // The file is read anew on each call, so a polling caller sees what the running program has
    // written since the last one.
    std::string out() const { return program_run::readWhole(dir_ + "/cli.out"); }
    std::string err() const { return program_run::readWhole(dir_ + "/cli.err"); }
    // The run's logic and error logs, for the message of a failed step.
    std::string logs() const {
        std::string text;
        // With the error code a log folder that does not exist gives an empty text instead of an
        // exception, so a failure message can be built even when the program stopped before
        // logging.
        std::error_code error;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_ + "/log", error)) {
            const std::string name = entry.path().filename().string();
            if (name.find("_logic_") != std::string::npos || name.find("_error_") != std::string::npos)
                text += program_run::readWhole(entry.path().string());
        }
        return text;
    }
    // The library's lines so far, without their "e2e " head.
    std::vector<std::string> lines() const {
        std::vector<std::string> found;
        std::istringstream in(out());
        for (std::string line; std::getline(in, line);) {
            // "e2e open 20240103" becomes "open 20240103". Whatever else the program prints to the
            // same stream, such as the back-test's result table, is dropped here and does not
            // disturb the exact comparisons.
            if (line.rfind("e2e ", 0) == 0) found.push_back(line.substr(4));
        }
        return found;
    }
    int count(const std::string& head) const {
        const std::vector<std::string> all = lines();
        // Matches by prefix, so "group" counts the group lines whatever time stamp follows.
        return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const std::string& line) {
            return line.rfind(head, 0) == 0;
        }));
    }
    // n is the total since the program started, not the number of new lines: to wait for a second
    // group line, pass 2.
    bool waitLines(const std::string& head, int n) const {
        return strategy_test::waitFor([&] { return count(head) >= n; }, 60000);
    }
    // The exit status once the program ends by itself.
    int finish() {
        const int status = program_run::exitStatusOf(pid_);
        // The process is already reaped and the system may reuse its pid, so the destructor must
        // not signal it any more.
        pid_ = -1;
        return status;
    }

  private:
    std::string dir_;
    pid_t pid_ = -1;
};

// Nothing ties the id to the payload type. The caller has to pair them, as EN_EXTERNAL_OUT_QUOTE
// with algo::Quote.
template <typename Payload>
void push(strategy_test::StrategyPlatform& platform, int32_t id, const std::string& instance, const Payload& payload) {
    platform.service.push(id, instance, payload);
}

algo::MarketDynamicInfo beforeOpen(int32_t date) {
    algo::MarketDynamicInfo info;
    info.tradeDate = date;
    info.mst = algo::MST_BEFORE_OPEN;
    // On the same session clock the bars and quotes use minutes 1 and 2, so -60 lies an hour
    // before minute 0.
    info.timeStamp = generated_market::sessionMs(date, -60);
    return info;
}

algo::Quote quoteAt(int32_t date, int32_t minute, int32_t span) {
    algo::Quote quote;
    quote.symbol = symbol();
    quote.tradeDate = date;
    quote.timeExch = generated_market::sessionMs(date, minute);
    quote.timeSpan = span;
    // The price follows the minute: minute 1 gives 10.01 and minute 2 gives 10.02.
    quote.close = 10 + minute * 0.01;
    quote.last = quote.close;
    return quote;
}

algo::KBar barAt(int32_t date, int32_t minute) {
    algo::KBar bar;
    bar.symbol = symbol();
    bar.timeStop = generated_market::sessionMs(date, minute);
    // Sixty seconds, the span that the "_60" tag awaited in barMinutes names.
    bar.timeSpan = 60;
    bar.close = 10 + minute * 0.01;
    return bar;
}

bool barTagged(strategy_test::StrategyPlatform& platform, const std::string& tag) {
    const std::vector<std::string> tags = platform.barSignal.barTags();
    return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

// Every file the run left under its folder, and its streams, are free of the token.
void expectTokenNowhere(const kiv_test::TempDir& dir, const StrategyProgram& program) {
    EXPECT_EQ(program.out().find(kToken), std::string::npos);
    EXPECT_EQ(program.err().find(kToken), std::string::npos);
    std::error_code error;
    int files = 0;
    // The cache, the logs and the two stream files all lie under this folder, so one walk covers
    // them. Call this after finish(), when the program can write nothing more.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path(), error)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        EXPECT_EQ(kiv_test::readFile(entry.path().string()).find(kToken), std::string::npos) << entry.path();
    }
    // Also guards the walk itself: if the folder could not be opened, the loop would check nothing
    // and pass silently.
    EXPECT_GT(files, 2);  // the streams and at least one log
}

// A live run matched on 1-minute bars: the bar signal's bars to on_bar, each completed group
// once to on_handle_data. Two minutes of bars; the lines they make.
std::vector<std::string> barMinutes(strategy_test::StrategyPlatform& platform, const StrategyProgram& program,
                                    int32_t date) {
    // The first bar waits until the program's tag for this symbol and span is known to the bar
    // signal, since a bar pushed earlier might have no receiver. EXPECT is used because ASSERT
    // cannot stand in a function that returns a value.
    EXPECT_TRUE(strategy_test::waitFor([&] { return barTagged(platform, symbol() + "_60"); }, 60000));
    std::vector<std::string> lines;
    for (const int32_t minute : {1, 2}) {
        platform.barSignal.pushBar(barAt(date, minute));
        // The minute doubles as the running total of group lines: one after minute 1, two after
        // minute 2. Waiting between the bars fixes the order as bar, group, bar, group.
        EXPECT_TRUE(program.waitLines("group", minute)) << program.out();
        // The same value barAt puts in timeStop, so the expected lines carry the time of the
        // pushed bar.
        const std::string at = std::to_string(generated_market::sessionMs(date, minute));
        lines.push_back("bar " + symbol() + " " + at);
        lines.push_back("group " + at);
    }
    return lines;
}

// Each step waits for the program's answer to the one before: ready, market opening, focus list,
// bars, position instruction, order update, exit. That makes the order of the library's lines
// predictable, so they can be compared as a whole.
TEST(StrategyEndToEnd, LiveRunFromReadyToExit) {
    constexpr const char* kInstance = "E2ES";
    const int32_t date = generated_market::tradeDates(strategy_test::StrategyPlatform::market()).at(6);
    strategy_test::StrategyPlatform platform(kUser, kToken);
    // The instance is set before the program is spawned, so its definition is there whenever the
    // program asks. The program is also declared after the platform and the folder, so it is
    // destroyed, and if need be killed, before them.
    platform.service.setInstance(kInstance, platform.liveInstance(kInstance, date));
    kiv_test::TempDir dir;
    StrategyProgram program(dir.path(), platform.loginUrl(), kInstance,
                            "[{\"interval\": \"1min\", \"count\": 5, \"match\": 1}]");
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(platform.service.waitCount(algo::EN_EXTERNAL_IN_READY, 1, 60000))
        << program.out() << program.err();
    ASSERT_TRUE(program.waitLines("init live", 1)) << program.out() << program.err();

    push(platform, algo::EN_EXTERNAL_OUT_MARKET_DYNAMIC, kInstance, beforeOpen(date));
    // The end event closes the focus list, so once it has arrived the list can be read below
    // without a further wait.
    ASSERT_TRUE(platform.service.waitCount(algo::EN_EXTERNAL_IN_FOCUS_SYMBOL_END, 1, 60000))
        << program.out() << program.err() << program.logs();
    ASSERT_GE(platform.service.count(algo::EN_EXTERNAL_IN_FOCUS_SYMBOL), 1u);
    const auto focus = platform.service.received(algo::EN_EXTERNAL_IN_FOCUS_SYMBOL).back();
    EXPECT_EQ(focus->getObject<algo::StrategyFocusInstruments>().symbols, std::vector<std::string>{symbol()});

    std::vector<std::string> expected{"init live", "open " + std::to_string(date)};
    for (std::string& line : barMinutes(platform, program, date)) expected.push_back(std::move(line));
    ASSERT_TRUE(platform.service.waitCount(algo::EN_EXTERNAL_IN_POSITION_INSTRUCTION, 1, 60000)) << program.logs();
    const auto target = platform.service.received(algo::EN_EXTERNAL_IN_POSITION_INSTRUCTION).at(0);
    EXPECT_EQ(target->getObject<algo::PositionInstruction>().symbol, symbol());

    algo::OrderUpdate update;
    // Only the symbol is filled in, as the expected order line shows nothing else.
    update.order.baseOrder.symbol = symbol();
    push(platform, algo::EN_EXTERNAL_OUT_ORDER_UPDATE, kInstance, update);
    ASSERT_TRUE(program.waitLines("order", 1)) << program.out();
    push(platform, algo::EN_EXTERNAL_OUT_EXIT, kInstance, algo::ExternalStrategyExit());
    EXPECT_EQ(program.finish(), 0) << program.out() << program.err();
    expected.push_back("order " + symbol());
    expected.push_back("terminate 0");

    // Comparing the whole list also catches a repeated, extra or misplaced callback, which the
    // prefix waits above would let through.
    EXPECT_EQ(program.lines(), expected) << program.out() << program.err();
    // Two bars were pushed but one instruction is expected, so a second one from the later bar
    // would fail here.
    EXPECT_EQ(platform.service.count(algo::EN_EXTERNAL_IN_POSITION_INSTRUCTION), 1u);
    EXPECT_EQ(platform.service.count(algo::EN_BACKTEST_FINISH_QUOTE_GROUP), 0u);  // live: no acknowledgement
    expectTokenNowhere(dir, program);
}

// The test itself plays the replay: for each day it pushes the opening, then two quotes, each
// followed by its group end, and finally the result and the exit.
TEST(StrategyEndToEnd, RemoteBackTestOverThreeTradeDaysAndAHoliday) {
    constexpr const char* kInstance = "E2EREMOTEBI";
    const generated_market::Options market = strategy_test::StrategyPlatform::market();
    const std::vector<int32_t> trade = generated_market::tradeDates(market);
    const int32_t holiday = generated_market::holiday(market);
    // The window runs over a holiday: the replay opens only the three trade days.
    const std::vector<int32_t> days{trade.at(0), trade.at(1), trade.at(2)};
    // Guards the setup: with the holiday outside the second and third trade days, the window would
    // no longer run over it and the test would prove less than its name says.
    ASSERT_TRUE(days[1] < holiday && holiday < days[2]);
    strategy_test::StrategyPlatform platform(kUser, kToken);
    platform.service.setInstance(kInstance, platform.backTestInstance(kInstance, days.front(), days.back()));
    kiv_test::TempDir dir;
    StrategyProgram program(dir.path(), platform.loginUrl(), kInstance);
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(platform.service.waitCount(algo::EN_EXTERNAL_IN_READY, 1, 60000)) << program.out() << program.err();
    // Counted without waiting, because the three requests are expected to come before the ready
    // event, and each exactly once.
    for (const int32_t request : {algo::EN_BACKTEST_CREATE_START_REQ, algo::EN_BACKTEST_GET_PARAM_BY_ID_REQ,
                                  algo::EN_BACKTEST_START_REQ})
        EXPECT_EQ(platform.service.count(request), 1u) << request;

    // The replay waits for each group's acknowledgement before it sends the next.
    size_t groups = 0;
    std::vector<std::string> expected{"init backtest"};
    for (const int32_t day : days) {
        push(platform, algo::EN_EXTERNAL_OUT_MARKET_DYNAMIC, kInstance, beforeOpen(day));
        expected.push_back("open " + std::to_string(day));
        for (const int32_t minute : {1, 2}) {
            push(platform, algo::EN_EXTERNAL_OUT_QUOTE, kInstance, quoteAt(day, minute, 60));
            algo::QuoteGroupEnd end;
            // The group end carries the time of the quote just pushed. Both expected lines of this
            // minute, bar and group, use that time.
            end.timeExch = generated_market::sessionMs(day, minute);
            push(platform, algo::EN_EXTERNAL_OUT_QUOTE_GROUP_END, kInstance, end);
            // The total runs on across days, as the service's count does: the first minute of the
            // second day waits for acknowledgement 3.
            ++groups;
            ASSERT_TRUE(platform.service.waitCount(algo::EN_BACKTEST_FINISH_QUOTE_GROUP, groups, 60000))
                << program.out() << program.err();
            const std::string at = std::to_string(end.timeExch);
            expected.push_back("bar " + symbol() + " " + at);
            expected.push_back("group " + at);
        }
    }
    algo::BTResultTotal result;
    result.backTestId = kInstance;
    result.dayCount = 3;
    // The printed table is expected to show "-0.125%", so the value counts as a percentage already
    // and is not multiplied by 100.
    result.strategyReturn = -0.125;
    push(platform, algo::EN_BACKTEST_RESULT_UPDATE, kInstance, result);
    algo::ExternalStrategyExit exit;
    // The exit goes last, after the result, because the program ends on it and the table has to be
    // printed before that.
    push(platform, algo::EN_EXTERNAL_OUT_EXIT, kInstance, exit);
    EXPECT_EQ(program.finish(), 0) << program.out() << program.err();
    expected.push_back("terminate 0");

    EXPECT_EQ(program.lines(), expected) << program.out() << program.err();
    // Three days of two minutes each make six groups, with one acknowledgement apiece.
    EXPECT_EQ(platform.service.count(algo::EN_BACKTEST_FINISH_QUOTE_GROUP), 6u);
    const std::string out = program.out();
    EXPECT_NE(out.find("【回测结果】"), std::string::npos) << out;
    // The label is written in full-width characters and ends in a full-width space, followed by
    // five ordinary ones. The search compares bytes, so an edit that normalizes these characters
    // breaks it.
    EXPECT_NE(out.find(std::string("回测ＩＤ　") + "     " + kInstance), std::string::npos) << out;
    EXPECT_NE(out.find("-0.125%"), std::string::npos) << out;
    // Focus ends once per opened day.
    EXPECT_EQ(platform.service.count(algo::EN_EXTERNAL_IN_FOCUS_SYMBOL_END), days.size());
    expectTokenNowhere(dir, program);
}

}  // namespace

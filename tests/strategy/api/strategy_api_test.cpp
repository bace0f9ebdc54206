// The strategy API over a strategy started for real (registry wiring, start-up exchanges with an
// in-process service, the queue, the loop and the handlers) and a recording analyzer: modes,
// groups, match dates, the exit and the banner, reconnection, and the 52 operations' rules.

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "api_fixture.h"
#include "common/eno_codes.h"
#include "framework/log/rz_log.h"
#include "framework/util/rz_util.h"
#include "strategy/data/strategy_exception.h"

namespace {

// Initialized at namespace scope, so the registration runs before any test starts; nothing reads
// the pointer afterwards.
[[maybe_unused]] const auto* const kEnv = strategy_test::registerEnvironment();

using namespace api_test;
using strategy_test::makeEvent;

// A time an hour ahead: the group timer of a bar at it does not fire during a test.
int64_t ahead() { return kiv::RZ_Util::nowMs() + 3600000; }

// The same three events, a quote, a bar and a group end, go through each mode, and the table says
// how many callbacks of each sort must come out.
TEST(StrategyApiRun, ModesDecideWhatReachesTheUser) {
    struct Case {
        int32_t mode;
        int depth, bar, group;
    };
    // Columns after the mode are the expected depth, bar and group counts: group-only hears just
    // the group, single-only hears the quote and the bar, and both hears all three.
    const Case cases[] = {{Tavrin::StrategyOption::kGroupOnly, 0, 0, 1},
                          {Tavrin::StrategyOption::kSingleOnly, 1, 1, 0},
                          {Tavrin::StrategyOption::kBoth, 1, 1, 1}};
    for (const Case& c : cases) {
        RecordingAnalyzer analyzer;
        RunSetup setup;
        setup.mode = c.mode;
        StrategyRun run(setup, &analyzer);
        ASSERT_TRUE(run.proxy->init());
        run.api->set_focus_symbols({"600000.CS"});
        run.push(makeEvent(algo::EN_EXTERNAL_OUT_QUOTE, quote("600000.CS", 1609723800000)));
        // Put straight into the proxy's queue, unlike the quote and the group end, which arrive
        // through the service.
        run.proxy->pushEvent(makeEvent(algo::EN_EXTERNAL_OUT_BAR, bar("600000.CS", 1609723800000)));
        algo::QuoteGroupEnd end;
        end.timeExch = 1609723800000;
        run.push(makeEvent(algo::EN_EXTERNAL_OUT_QUOTE_GROUP_END, end));
        run.drain();
        EXPECT_EQ(analyzer.count("depth"), c.depth) << c.mode;
        EXPECT_EQ(analyzer.count("bar"), c.bar) << c.mode;
        EXPECT_EQ(analyzer.count("group"), c.group) << c.mode;
        // Quotes update the data manager in every mode.
        EXPECT_EQ(run.proxy->nowMs() >= 1609723800000, true);
        EXPECT_EQ(run.service->sentCount(algo::EN_BACKTEST_FINISH_QUOTE_GROUP), 0u);  // live: no 2055
    }
}

// A group for time t is complete once each focus symbol has a bar ending at t. One of two symbols
// is not enough, the second fills it, and later events for the same t must not call the user
// again.
TEST(StrategyApiRun, TwoFocusSymbolsFillAGroupOnceThenTheTimerPasses) {
    // The timer's pass-over is a line per quote group, written at debug.
    auto& logic = KIV_CATEGORY_SITE("logic").logger();
    // decltype(logic) is a reference type, so the guard acts on the shared logger and not on a
    // copy. Its destructor puts the level back even when an ASSERT leaves the test early.
    struct Restore {
        decltype(logic) logger;
        const int32_t level;
        ~Restore() { logger.setLevel(level); }
    } restore{logic, logic.getLevel()};
    logic.setLevel(kiv::kLogDebug);
    RecordingAnalyzer analyzer;
    RunSetup setup;
    StrategyRun run(setup, &analyzer);
    ASSERT_TRUE(run.proxy->init());
    run.api->set_focus_symbols({"600000.CS", "600001.CS"});
    strategy_test::LogWatch log;
    const int64_t t = ahead();
    run.proxy->onNewBar(bar("600000.CS", t));
    EXPECT_EQ(log.logicCount("group_fill!"), 0);
    run.proxy->onNewBar(bar("600001.CS", t));
    run.proxy->onNewBar(bar("600001.CS", t));  // a late copy pushes another 1517
    run.drain();
    // One group callback but three bar callbacks: the repeated bar of 600001.CS still reaches
    // on_bar, and only the group is held to once per time.
    EXPECT_EQ(analyzer.count("group " + std::to_string(t)), 1);
    EXPECT_EQ(analyzer.count("bar"), 3);
    // The time-out's event comes second and is passed over.
    algo::QuoteGroupTimer timer;
    // Same t as the finished group. The real timer is an hour away, so the time-out is pushed by
    // hand.
    timer.timeExch = t;
    run.proxy->pushEvent(makeEvent(algo::EN_EXTERNAL_OUT_QUOTE_GROUP_TIMER, timer));
    run.drain();
    EXPECT_EQ(analyzer.count("group"), 1);
    // Two at least, since the late copy's extra event is passed over as well as the timer pushed
    // above.
    EXPECT_GE(log.logicCount("group_pass!quoteGroupTimer="), 2);
    EXPECT_TRUE(run.proxy->isGroupFinished(t));
    // An older bar is refused and a bar of another length is not queued.
    run.proxy->onNewBar(bar("600000.CS", t - 60000));
    // Read after the older bar, so the comparison below measures the 300-span bar alone.
    const uint64_t pending = run.proxy->queueSize();
    run.proxy->onNewBar(bar("600000.CS", t + 60000, 300));
    // Exactly one line, from the bar ending at t - 60000; the 300-span bar is dropped without this
    // message.
    EXPECT_EQ(log.logicCount("bar timestop error!kbar="), 1);
    EXPECT_EQ(run.proxy->queueSize(), pending);  // another length is not queued
}

// With a weekly period only the week's first trade day is a match date. On other days plain quotes
// still reach the user, while the morning call, first quote, bar and group callbacks are held
// back.
TEST(StrategyApiRun, NoMatchDateClosesTheDayButQuotes) {
    RecordingAnalyzer analyzer;
    RunSetup setup;
    StrategyRun run(setup, &analyzer);
    // Changed in place before init, so start-up already sees the weekly period. The next
    // StrategyRun makes a fresh option, so the setting does not carry over to other tests.
    Tavrin::GlobalRegistry::instance().option->strategy.match_period = 'W';  // each week's first trade day
    ASSERT_TRUE(run.proxy->init());
    run.api->set_focus_symbols({"600000.CS"});
    // Start-up and the focus call may already have sent some, so the check below is on the
    // difference: the morning of a day without matching adds exactly one.
    const size_t ends = run.service->sentCount(algo::EN_EXTERNAL_IN_FOCUS_SYMBOL_END);
    run.push(makeEvent(algo::EN_EXTERNAL_OUT_MARKET_DYNAMIC, beforeOpen(20210105)));  // the week's second day
    run.drain();
    EXPECT_TRUE(run.proxy->noMatchDate());
    EXPECT_EQ(run.api->date_now(), 20210105);
    EXPECT_EQ(run.service->sentCount(algo::EN_EXTERNAL_IN_FOCUS_SYMBOL_END), ends + 1);
    algo::StrategyFirstQuote first;
    first.quote = quote("600000.CS", 1609723800000);
    // The new day dropped the focus set before it, and without focus the quote below would be
    // filtered out for a different reason than the one under test.
    run.api->set_focus_symbols({"600000.CS"});
    run.push(makeEvent(algo::EN_EXTERNAL_OUT_FIRST_QUOTE, first));
    run.proxy->pushEvent(makeEvent(algo::EN_EXTERNAL_OUT_BAR, bar("600000.CS", 1609723800000)));
    algo::QuoteGroupEnd end;
    end.timeExch = 1609723800000;
    run.push(makeEvent(algo::EN_EXTERNAL_OUT_QUOTE_GROUP_END, end));
    run.push(makeEvent(algo::EN_EXTERNAL_OUT_QUOTE, quote("600000.CS", 1609723800000)));
    run.drain();
    // The single depth line comes from the plain quote pushed last. No "open", "first", "bar" or
    // "group" line may appear, although an event for each was sent.
    EXPECT_EQ(analyzer.calls(), (std::vector<std::string>{"init", "depth 600000.CS"}));

    // Every day a match date again (reloaded each morning): the morning callback once.
    Tavrin::GlobalRegistry::instance().option->strategy.match_period = 'D';
    run.push(makeEvent(algo::EN_EXTERNAL_OUT_MARKET_DYNAMIC, beforeOpen(20210106)));
    run.drain();
    EXPECT_FALSE(run.proxy->noMatchDate());
    EXPECT_EQ(analyzer.count("open 20210106"), 1);
    run.api->set_focus_symbols({"600000.CS"});  // the new day cleared them
    // The same first-quote event that was held back the day before now gets through, so the match
    // date alone makes the difference.
    run.push(makeEvent(algo::EN_EXTERNAL_OUT_FIRST_QUOTE, first));
    run.drain();
    EXPECT_EQ(analyzer.count("first 600000.CS"), 1);
}

// In a back test a quote carrying a bar is delivered as a bar, and the service is sent one
// acknowledgement for each group end, even when the user's callback fails.
TEST(StrategyApiRun, BackTestBarQuoteGoesToOnBarAndEveryGroupIsAcknowledged) {
    RecordingAnalyzer analyzer;
    RunSetup setup;
    setup.instanceId = "S1BI";
    setup.kind = Tavrin::StrategyOption::kBackTest;
    // Keeps that client's failed connection from ending the run before the events are handled.
    setup.autoReconnect = true;  // the bar-signal client has no service here
    StrategyRun run(setup, &analyzer);
    ASSERT_TRUE(run.proxy->init());
    run.api->set_focus_symbols({"600000.CS"});
    EXPECT_TRUE(run.api->is_back_test());
    EXPECT_FALSE(run.api->is_real_env());
    // Span 60 here ends in on_bar, span 0 on the next line in on_depth, which gives the one call
    // of each counted below.
    run.push(makeEvent(algo::EN_EXTERNAL_OUT_QUOTE, quote("600000.CS", 1609723800000, 60)));
    run.push(makeEvent(algo::EN_EXTERNAL_OUT_QUOTE, quote("600000.CS", 1609723860000, 0)));
    algo::QuoteGroupEnd end;
    end.timeExch = 1609723860000;
    run.push(makeEvent(algo::EN_EXTERNAL_OUT_QUOTE_GROUP_END, end));
    // A group end whose callback throws is acknowledged all the same.
    analyzer.during = [](const std::string& call, const std::shared_ptr<Tavrin::StrategyApi>&) {
        if (call.rfind("group", 0) == 0) throw std::runtime_error("user fault");
    };
    // The user's exception passes out through wait_for_shutdown and drain to the caller. The group
    // event is already off the queue by then, so a later drain does not repeat it.
    EXPECT_THROW(run.drain(), std::runtime_error);
    analyzer.during = nullptr;
    EXPECT_EQ(run.service->sentCount(algo::EN_BACKTEST_FINISH_QUOTE_GROUP), 1u);
    EXPECT_EQ(run.api->time_now(), 1609723860000);  // simulated: the group's time
    EXPECT_EQ(analyzer.count("bar 600000.CS"), 1);
    EXPECT_EQ(analyzer.count("depth 600000.CS"), 1);
    // The next call goes on.
    end.timeExch = 1609723920000;
    // The loop stays usable after the fault: this second group end is handled normally and brings
    // the acknowledgements to 2.
    run.push(makeEvent(algo::EN_EXTERNAL_OUT_QUOTE_GROUP_END, end));
    run.drain();
    EXPECT_EQ(run.service->sentCount(algo::EN_BACKTEST_FINISH_QUOTE_GROUP), 2u);
}

// Counterpart of the back-test case: live, the same span-60 quote goes to on_depth and makes no
// "bar" line.
TEST(StrategyApiRun, LiveQuoteCarryingABarGoesToOnDepth) {
    RecordingAnalyzer analyzer;
    StrategyRun run(RunSetup(), &analyzer);
    ASSERT_TRUE(run.proxy->init());
    run.api->set_focus_symbols({"600000.CS"});
    run.push(makeEvent(algo::EN_EXTERNAL_OUT_QUOTE, quote("600000.CS", 1609723800000, 60)));
    run.push(makeEvent(algo::EN_EXTERNAL_OUT_QUOTE, quote("600009.CS", 1609723800000)));  // not focused
    run.drain();
    EXPECT_EQ(analyzer.calls(), (std::vector<std::string>{"init", "depth 600000.CS"}));
    // Although on_bar was not called, the bar carried by the quote was stored and can be read
    // back.
    EXPECT_EQ(run.api->get_bar_current("600000.CS").symbol, "600000.CS");
}

// Code 0 ends the run silently and any text on standard output would fail; 337 prints one line
// with its error text. Both reach on_terminate with code and message.
TEST(StrategyApiRun, ExitCodesOnStandardOutputAndTheTerminateCallback) {
    for (const int32_t code : {0, 337}) {
        RecordingAnalyzer analyzer;
        StrategyRun run(RunSetup(), &analyzer);
        ASSERT_TRUE(run.proxy->init());
        algo::ExternalStrategyExit exit;
        exit.code = code;
        exit.msg = "bye";
        run.push(makeEvent(algo::EN_EXTERNAL_OUT_EXIT, exit));
        testing::internal::CaptureStdout();
        // With -1 the call stays in the loop until the run stops. It returns 0 for 337 too, so the
        // exit code is seen only in the callback and the output.
        EXPECT_EQ(run.api->wait_for_shutdown(-1), 0);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(run.proxy->isStopped());
        EXPECT_EQ(analyzer.count("terminate " + std::to_string(code) + " bye"), 1);
        if (code == 0) {
            EXPECT_EQ(out, "");
        } else {
            EXPECT_EQ(out, "Strategy exit exception !!!code=337[" + Tavrin::StrategyApi::error_code_to_string(337) + "]\n");
        }
    }
}

// Compares the whole banner byte for byte, so a changed label, pad, unit or line order fails here.
// The function writes to the stream it is given, so no strategy has to be started.
TEST(StrategyApiRun, BackTestBannerGoldenBytes) {
    algo::BTResultTotal result;
    result.backTestId = "S1BI";
    result.annualizedReturn = 12.5;
    result.maximumDrawdown = 12.5;  // a percentage, as the runner records it
    result.dayCount = 3;
    result.quoteCount = 720;
    result.costTime = 1500;
    result.sharpeRatio = 1.25;
    // Printed as 0.5%, not 50%: the sign is appended to the stored number without scaling.
    // Volatility and win ratio get no sign at all.
    result.strategyReturn = 0.5;
    result.urAsset = -100;
    result.volatility = 0.2;
    result.winRatio = 0.75;
    std::ostringstream out;
    Tavrin::StrategyProxy::writeBackTestBanner(out, result);
    const std::string title = "【回测结果】" + std::string(22, '-') + "\n";
    const std::string pad(5, ' ');
    EXPECT_EQ(out.str(), title + "回测ＩＤ　" + pad + "S1BI\n" + "年化收益率" + pad + "12.5%\n" + "最大回测　" + pad +
                             "12.5%\n" + "交易日数　" + pad + "3\n" + "行情条数　" + pad + "720\n" + "总耗时　　" +
                             pad + "1500毫秒\n" + "夏普比　　" + pad + "1.25\n" + "总收益率　" + pad + "0.5%\n" +
                             "总盈亏　　" + pad + "-100\n" + "波动率　　" + pad + "0.2\n" + "胜率　　　" + pad +
                             "0.75\n" + title);
    // Labels are filled up to five full-width characters with ideographic spaces. At 3 bytes each
    // in UTF-8 that makes 15 bytes, which keeps the values in one column.
    EXPECT_EQ(std::string("回测ＩＤ　").size(), 15u);
}

// The result comes in two steps: its own event prints the banner and stores the numbers, and the
// later exit event calls on_terminate. The stored result must still be readable after that.
TEST(StrategyApiRun, BackTestResultReachesOnTerminate) {
    RecordingAnalyzer analyzer;
    RunSetup setup;
    setup.instanceId = "S1BI";
    setup.kind = Tavrin::StrategyOption::kBackTest;
    setup.autoReconnect = true;
    StrategyRun run(setup, &analyzer);
    ASSERT_TRUE(run.proxy->init());
    algo::BTResultTotal result;
    result.backTestId = "S1BI";
    result.dayCount = 3;
    run.push(makeEvent(algo::EN_BACKTEST_RESULT_UPDATE, result));
    // Capture has to be on before the drain, because the banner is printed while the event is
    // handled.
    testing::internal::CaptureStdout();
    run.drain();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("交易日数　     3"), std::string::npos);
    algo::ExternalStrategyExit exit;
    run.push(makeEvent(algo::EN_EXTERNAL_OUT_EXIT, exit));
    run.drain();
    EXPECT_EQ(run.proxy->dataManager()->getBackTestResult().day_count, 3);
    EXPECT_EQ(analyzer.count("terminate 0"), 1);
}

// A live run waits after a lost connection and sends ready again when it returns; a back test with
// reconnection off ends at the first close.
TEST(StrategyApiRun, ReconnectionResendsReadyAndABackTestEndsWithoutIt) {
    {
        // This run sits in its own block so that its destructor clears the registry before the
        // back test below fills it again.
        RecordingAnalyzer analyzer;
        StrategyRun run(RunSetup(), &analyzer);
        ASSERT_TRUE(run.proxy->init());
        strategy_test::LogWatch log;
        EXPECT_EQ(run.service->sentCount(algo::EN_EXTERNAL_IN_READY), 1u);
        run.service->connection(true);  // the first connection: start-up sent ready already
        EXPECT_EQ(run.service->sentCount(algo::EN_EXTERNAL_IN_READY), 1u);
        // Two rounds show that the resend is not a one-time step: the total goes from 1 to 2 and
        // then to 3.
        for (int round = 1; round <= 2; ++round) {
            run.service->connection(false);
            run.service->connection(true);
            EXPECT_EQ(run.service->sentCount(algo::EN_EXTERNAL_IN_READY), 1u + round);
        }
        EXPECT_EQ(log.logicCount("onClose! wait for reconnect.."), 2);
        EXPECT_FALSE(run.proxy->isStopped());
    }
    RecordingAnalyzer analyzer;
    RunSetup setup;
    // autoReconnect keeps its default of false, as in the live run above, so the different outcome
    // comes from the back-test kind.
    setup.instanceId = "S1BI";
    setup.kind = Tavrin::StrategyOption::kBackTest;
    StrategyRun run(setup, &analyzer);
    // Captured from the start: the bar-signal client, which has no service here, may end the run
    // before the service's close below.
    testing::internal::CaptureStdout();
    const bool started = run.proxy->init();
    // GoogleTest allows one standard-output capture at a time, so it must be released before the
    // ASSERT below leaves the test, or the next capture would abort the program.
    if (!started) testing::internal::GetCapturedStdout();
    ASSERT_TRUE(started);
    run.service->connection(false);
    EXPECT_EQ(run.api->wait_for_shutdown(-1), 0);
    // Whichever close comes first ends the run and says so.
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(said.find("connect to servers fail, please try again later!\n") != std::string::npos ||
                said.find("connect signal proxy failed!") != std::string::npos)
        << said;
    // Both closes may happen, yet the user is told only once, with code -1.
    EXPECT_EQ(analyzer.count("terminate -1"), 1);
}

TEST(StrategyApiRun, OrderUpdatesTargetsAndBadSides) {
    RecordingAnalyzer analyzer;
    StrategyRun run(RunSetup(), &analyzer);
    ASSERT_TRUE(run.proxy->init());
    run.api->set_focus_symbols({"600000.CS"});
    algo::OrderUpdate update;
    update.order.baseOrder.symbol = "600000.CS";
    run.push(makeEvent(algo::EN_EXTERNAL_OUT_ORDER_UPDATE, update));
    run.drain();
    EXPECT_EQ(analyzer.count("order 600000.CS"), 1);
    // Bad arguments are refused with an exception before anything is sent: "buy" is not an
    // accepted side and "GTC" not an accepted order type, hence the count of 0 below.
    EXPECT_THROW(run.api->target_position("600000.CS", 100, 10, "buy", "", "", ""), std::logic_error);
    EXPECT_THROW(run.api->target_position("600000.CS", 100, 10, "long", "GTC", "", ""), std::logic_error);
    EXPECT_EQ(run.service->sentCount(algo::EN_EXTERNAL_IN_POSITION_INSTRUCTION), 0u);
    const std::string id = run.api->target_position("600000.CS", 100, 10, "long", "FAK", "r", "bid1");
    const auto sent = run.service->sent(algo::EN_EXTERNAL_IN_POSITION_INSTRUCTION);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(id.empty());
    // The instruction is tagged with the instance id, here the default from RunSetup.
    EXPECT_EQ(sent[0]->getTag(), "S1S");
}

// A quote for a symbol outside the focus set passes only when that symbol is held long.
TEST(StrategyApiRun, FilterOfFocusAndLongPositions) {
    RecordingAnalyzer analyzer;
    StrategyRun run(RunSetup(), &analyzer);
    ASSERT_TRUE(run.proxy->init());
    struct Case {
        double longQty, shortQty;
        bool passes;
    };
    // The rows bracket the smallest quantity that counts as held: 0.0000005 is treated as none and
    // 0.00001 as a position. A short position of 100 does not open the filter.
    const Case cases[] = {{0.5e-6, 0, false}, {1e-5, 0, true}, {0, 100, false}};
    for (const Case& c : cases) {
        algo::StrategyDynamicRun dynamic;
        algo::SymbolPositionList positions;
        positions.longPosition.posQty = c.longQty;
        positions.shortPosition.posQty = c.shortQty;
        dynamic.symbolPositionList["600005.CS"] = positions;
        // Queued ahead of the quote, so one drain applies the positions first. Each row also
        // replaces the one before: the long holding of row two must be gone in row three.
        run.push(makeEvent(algo::EN_EXTERNAL_OUT_STRATEGY_DYNAMIC_RUN, dynamic));
        analyzer.clear();
        run.push(makeEvent(algo::EN_EXTERNAL_OUT_QUOTE, quote("600005.CS", 1609723800000)));
        run.drain();
        EXPECT_EQ(analyzer.count("depth 600005.CS"), c.passes ? 1 : 0) << c.longQty;
    }
    analyzer.clear();
    // The last row left only a short position, so the quote that passes now does so through focus
    // alone.
    run.api->set_focus_symbols({"600005.CS"});
    run.push(makeEvent(algo::EN_EXTERNAL_OUT_QUOTE, quote("600005.CS", 1609723800000)));
    run.drain();
    EXPECT_EQ(analyzer.count("depth 600005.CS"), 1);
}

// The loop takes a run over from an event no one else holds and copies it from one still held
// elsewhere; the positions the user reads are the same either way.
TEST(StrategyApiRun, RunStateFromAnEventHeldElsewhereOrNot) {
    RecordingAnalyzer analyzer;
    StrategyRun run(RunSetup(), &analyzer);
    ASSERT_TRUE(run.proxy->init());
    // The quantity changes between 300 and 200 from round to round, so positions left over from
    // the round before would show up as a wrong number.
    for (const bool heldElsewhere : {true, false, true}) {
        SCOPED_TRACE(heldElsewhere ? "held elsewhere" : "held by the queue alone");
        const double qty = heldElsewhere ? 300 : 200;
        algo::StrategyDynamicRun dynamic;
        dynamic.symbolPositionList["600007.CS"].longPosition.posQty = qty;
        dynamic.symbolPositionList["600007.CS"].longPosition.symbol = "600007.CS";
        kiv::EventPtr event = makeEvent(algo::EN_EXTERNAL_OUT_STRATEGY_DYNAMIC_RUN, dynamic);
        run.push(event);
        // Dropping the test's own pointer before the drain is what leaves the queue as the only
        // holder.
        if (!heldElsewhere) event = kiv::EventPtr();
        run.drain();
        EXPECT_EQ(run.api->get_symbol_position("600007.CS", "long").pos_qty, qty);
        EXPECT_EQ(run.api->get_position_symbols(), std::vector<std::string>{"600007.CS"});
        if (heldElsewhere) {
            // Taking the contents out of a shared event would empty this map for its other holder,
            // so the entry and its quantity must still be there.
            const auto& kept = event->getObject<algo::StrategyDynamicRun>().symbolPositionList;
            ASSERT_EQ(kept.count("600007.CS"), 1u);
            EXPECT_EQ(kept.at("600007.CS").longPosition.posQty, qty);
        }
        analyzer.clear();
        run.push(makeEvent(algo::EN_EXTERNAL_OUT_QUOTE, quote("600007.CS", 1609723800000)));
        run.drain();
        EXPECT_EQ(analyzer.count("depth 600007.CS"), 1);  // held long: passes the filter
    }
}

// With a wait of 0, each call handles at most one event, so two quotes take two calls and a third
// call on the empty queue returns 0 at once.
TEST(StrategyApiRun, LoopStepsAndStop) {
    RecordingAnalyzer analyzer;
    StrategyRun run(RunSetup(), &analyzer);
    ASSERT_TRUE(run.proxy->init());
    run.api->set_focus_symbols({"600000.CS"});
    run.push(makeEvent(algo::EN_EXTERNAL_OUT_QUOTE, quote("600000.CS", 1)));
    run.push(makeEvent(algo::EN_EXTERNAL_OUT_QUOTE, quote("600000.CS", 2)));
    EXPECT_EQ(run.api->wait_for_shutdown(0), 0);
    EXPECT_EQ(analyzer.count("depth"), 1);
    EXPECT_EQ(run.api->wait_for_shutdown(0), 0);
    EXPECT_EQ(analyzer.count("depth"), 2);
    EXPECT_EQ(run.api->wait_for_shutdown(0), 0);  // nothing pending
    run.proxy->exitStrategy(0, false);
    // Would go on waiting if the exit requested above were not noticed; returning at all is part
    // of the check.
    EXPECT_EQ(run.api->wait_for_shutdown(-1), 0);
    EXPECT_TRUE(run.proxy->isStopped());
}

// No analyzer was given to the constructor, and registering null is refused with a fixed message,
// so init has nobody to call: it throws and leaves the strategy stopped.
TEST(StrategyApiRun, AnalyzerIsRequiredAndNullIsRefused) {
    StrategyRun run(RunSetup(), nullptr);
    try {
        run.api->reg_analyzer(nullptr);
        FAIL();
    } catch (const Tavrin::StrategyException& e) {
        EXPECT_EQ(std::string(e.what()), "strategy is null or not exist !");
    }
    EXPECT_THROW(run.proxy->init(), Tavrin::StrategyException);
    EXPECT_TRUE(run.proxy->isStopped());
}

// An api object has no strategy of its own. Both reach the proxy in the registry, so they must
// agree on time, date and profit data.
TEST(StrategyApiRun, TwoApiObjectsDriveTheSameStrategy) {
    RecordingAnalyzer analyzer;
    StrategyRun run(RunSetup(), &analyzer);
    ASSERT_TRUE(run.proxy->init());
    auto one = Tavrin::StrategyApi::create_strategy_api();
    auto two = Tavrin::StrategyApi::create_strategy_api();
    EXPECT_NE(one, two);
    // Sets the clock an hour ahead of the wall clock so that the two reads below can be compared
    // for equality.
    run.proxy->clock().setTime(kiv::RZ_Util::nowMs() + 3600000);
    EXPECT_EQ(one->time_now(), two->time_now());
    // Compares addresses, not values: both calls must return a reference to the same object.
    EXPECT_EQ(&one->get_strategy_pnl(), &two->get_strategy_pnl());
    EXPECT_EQ(one->date_now(), 20210104);
    // Date 0 stands for today's trade date.
    EXPECT_EQ(one->get_continuous_symbol("IF.CF", 0), "");
    EXPECT_TRUE(one->is_listed("600000.CS", 0));
    EXPECT_TRUE(one->is_trade_date(20210104, "CS"));
    // The given date itself is left out and the result runs from older to newer. Going back from
    // 20210104 the calendar double skips January 1 to 3, which leaves December 30 and 31.
    EXPECT_EQ(one->get_prev_trade_dates(20210104, 2, "CS"), (std::vector<int>{20201230, 20201231}));
}

// Creating an api object works without a strategy; the operations are what raise. The registry is
// cleared here explicitly, so the test does not depend on which test ran before it.
TEST(StrategyApiRules, OperationsWithoutAStrategyRaise300) {
    Tavrin::GlobalRegistry::instance().strategyProxy.reset();
    auto api = Tavrin::StrategyApi::create_strategy_api();
    try {
        api->time_now();
        FAIL();
    } catch (const Tavrin::StrategyException& e) {
        EXPECT_EQ(e.getErrCode(), Tavrin::ENO_STRATEGY_NOT_EXISTS);
    }
    EXPECT_THROW(api->wait_for_shutdown(0), Tavrin::StrategyException);
    EXPECT_THROW(api->reg_analyzer(nullptr), Tavrin::StrategyException);
    EXPECT_THROW(api->get_symbol_pool(), Tavrin::StrategyException);
}

// The type follows the value and not how it was stored: 3.0 is whole and counts as int64, while
// 1e30 is whole but too large for int64 and stays double. Booleans and null give an empty name.
TEST(StrategyApiRules, ValueTypes) {
    Json::Value text("abc");
    const std::pair<Json::Value, std::string> cases[] = {
        {Json::Value(3.0), "int64"}, {Json::Value(3.5), "double"}, {Json::Value(7), "int64"},
        {text, "string"},            {Json::Value(true), ""},       {Json::Value(), ""},
        {Json::Value(1e30), "double"}};
    for (const auto& [value, name] : cases) EXPECT_EQ(Tavrin::GlobalManager::valueTypeName(value), name) << value.toStyledString();
}

// The quarter mark becomes month and day without a leading zero, and the joined text is read as a
// number: "2020Q1" gives "2020" + "131" = 2020131, "2020Q4" gives 20201231. Both marks in "Q2Q2"
// are replaced, and "0x131" is read as hexadecimal, 305. Text without a mark, text that is no
// number, and 999999991231, which does not fit an int, give 0.
TEST(StrategyApiRules, ReportCodes) {
    const std::pair<std::string, int> cases[] = {
        {"2020Q1", 2020131}, {"2020Q2", 2020630}, {"2020Q3", 2020930}, {"2020Q4", 20201231},
        {"20200630", 0},     {"", 0},             {"Q2Q2", 630630},    {"0xQ1", 0x131},
        {"99999999Q4", 0},   {"abcQ1", 0}};
    for (const auto& [text, code] : cases) EXPECT_EQ(Tavrin::GlobalManager::reportCode(text), code) << text;
}

// Level words ignore case, so "INFO" mutes debug lines. An unknown word such as "loud" is accepted
// and lets debug lines through again, which is why the second debug line is found and the first is
// not.
TEST(StrategyApiRules, LogLevelWordsAndErrorTexts) {
    strategy_test::LogWatch log;
    Tavrin::StrategyApi::set_log_level("INFO");
    KIV_CLOG("logic", debug) << "level-check-debug-1" << std::endl;
    KIV_CLOG("logic", info) << "level-check-info-1" << std::endl;
    Tavrin::StrategyApi::set_log_level("loud");
    KIV_CLOG("logic", debug) << "level-check-debug-2" << std::endl;
    // The level is shared by the process, so info is set again before the test goes on.
    Tavrin::StrategyApi::set_log_level("info");
    EXPECT_EQ(log.logicCount("level-check-debug-1"), 0);
    EXPECT_EQ(log.logicCount("level-check-info-1"), 1);
    EXPECT_EQ(log.logicCount("level-check-debug-2"), 1);
    // No StrategyRun is made in this test, so the texts have to be loaded here before they are
    // looked up.
    Tavrin::init_eno_messages();
    EXPECT_EQ(Tavrin::StrategyApi::error_code_to_string(343), "Strategy require fields exceed limited!");
    // A code without a text still gives a message, and it carries the number.
    EXPECT_EQ(Tavrin::StrategyApi::error_code_to_string(987654), "undef eno!eno=987654");
}

}  // namespace

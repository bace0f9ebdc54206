// The strategy's data manager over the data API of the reference-data fixture, with a faked
// runtime and a recording download API: records and their shared empty answers, the account
// lookups, analyzer parameters and match dates, the symbol pool and appointed contracts, the
// download planning and the daily update's retries.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "api/algo_converters.h"
#include "api/logger_setup.h"
#include "common/json_read.h"
#include "common/eno_codes.h"
#include "common/global_option.h"
#include "data/startup/basic_proxy.h"
#include "framework/codec/struct_fields.h"
#include "strategy/data/data_manager.h"
#include "support/data/basedata_fixture.h"
#include "support/strategy/data_doubles.h"
#include "support/strategy/strategy_env.h"
#include "tavrin/print.h"

namespace {

// Runs the registration as a side effect of initialising a global, before main starts the tests;
// the value is not used again.
[[maybe_unused]] const auto* const kEnv = strategy_test::registerEnvironment();

using basedata_fixture::instrument;
using strategy_test::FakeRuntime;
using strategy_test::RecordingDownload;

// The fixture with lot sizes (a symbol without one is no instrument to trade) and a contract of
// 2005 for the year without leading zero.
algo::DataBase tradableDataBase() {
    algo::DataBase db = basedata_fixture::makeDataBase();
    db.refDatas.push_back(instrument("RB503.CF", "CF", "SHFE", 20040316, 20050315, "RB"));
    // A set whose smallest member stands for its market.
    db.refDatas.push_back(instrument("SZSET.SET", "CS", "SSE", 20000101, 0));
    // The set itself is registered under CS, but the smaller of its two members is 000001.SZ. The
    // download test can therefore tell the member's market, SZ, from the set's own.
    db.constIndex.constIndexInfos.push_back(
        basedata_fixture::setChanges("SZSET.SET", {{20200102, {{"000001.SZ", true}, {"300001.CY", true}}}}));
    // Has to follow the insertions above, or the added contract would be left without a lot size.
    for (algo::RefData& ref : db.refDatas) ref.lotSize = 100;
    return db;
}

// Sets only the two quantities; the symbol and the other fields keep their defaults, so a test
// that needs them fills them in itself.
algo::SymbolPositionList positions(double longQty, double shortQty) {
    algo::SymbolPositionList list;
    list.longPosition.posQty = longQty;
    list.shortPosition.posQty = shortQty;
    return list;
}

algo::OverallPosition overall(const std::string& symbol, const std::string& tradeAccount, double longQty) {
    algo::OverallPosition position;
    position.symbol = symbol;
    position.tradeAccount = tradeAccount;
    position.longQty = longQty;
    return position;
}

// Each value is the raw JSON text of one analyzer. It is not checked here, so a test can pass
// broken text and watch the manager refuse it.
algo::StrategyDynamicParam analyzers(const std::map<std::string, std::string>& jsonByName) {
    algo::StrategyDynamicParam param;
    for (const auto& [name, json] : jsonByName) param.analyzerParams[name].customJson = json;
    return param;
}

std::vector<std::string> sorted(std::vector<std::string> list) {
    std::sort(list.begin(), list.end());
    return list;
}

class DataManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Tavrin::init_eno_messages();
        source = std::make_shared<basedata_fixture::StandInSource>(tradableDataBase());
        api = std::make_shared<Tavrin::BasicProxy>();
        ::ServiceEndpoint slot;
        auto adapter = std::make_shared<Tavrin::BasicZelProxyAdapter>(slot, dir.path(), source);
        // The adapter's waits return at once, so loading costs no real time.
        adapter->setSleeper([](int64_t) {});
        api->setAdapter(adapter);
        ASSERT_EQ(api->load_basic_data(false), 0);
        api->downloader = download;
        option.strategy.instance_id = "inst1S";
        option.strategy.kind = Tavrin::StrategyOption::kSimulation;
        option.strategy.symbols = {"600000.CS"};
        option.strategy.market_symbols = {"CS"};
        // The lambda looks at data when it is called, not when it is set. It may run before the
        // manager exists, hence the check, and after a test replaces the manager it reaches the
        // new one.
        runtime.onStop = [this] {
            if (data) data->onStopRequested();
        };
        // A pause of 0 ms lets the retry tests run through without waiting.
        data = makeManager(0);
    }

    // The 3 is the limit on required fields that the last manager test runs into. The manager
    // stores the addresses of option and runtime, so both must outlive it.
    std::unique_ptr<Tavrin::DataManager> makeManager(int64_t retrySleepMs) {
        auto manager = std::make_unique<Tavrin::DataManager>(
            Tavrin::DataManager::Wiring{api, &option, &runtime, 3, retrySleepMs});
        manager->init();
        return manager;
    }

    // Only changes the options; nothing is computed until the test calls a method that reads them.
    void useBackTest(int32_t start, int32_t end) {
        option.strategy.kind = Tavrin::StrategyOption::kBackTest;
        option.strategy.backtest.start_date = start;
        option.strategy.backtest.end_date = end;
    }

    kiv_test::TempDir dir;
    std::shared_ptr<basedata_fixture::StandInSource> source;
    std::shared_ptr<Tavrin::BasicProxy> api;
    std::shared_ptr<RecordingDownload> download = std::make_shared<RecordingDownload>();
    GlobalOption option;
    FakeRuntime runtime;
    // Declared last so that it is destroyed first, while the option and the runtime it points to
    // still exist.
    std::unique_ptr<Tavrin::DataManager> data;
};

// ---- records and queries ------------------------------------------------------------------------

TEST_F(DataManagerTest, MissingRecordsAreOneSharedEmptyRecordPerKind) {
    const Tavrin::OverallPosition& position = data->getOverallPosition("600000.CS", "");
    // Compares addresses, not values: another symbol and another trade account get the very same
    // empty object. A caller may keep the reference but must not read it as a record of its
    // symbol.
    EXPECT_EQ(&position, &data->getOverallPosition("600001.CS", "A1"));
    const Tavrin::SymbolPosition& side = data->getSymbolPosition("600000.CS", 1);
    EXPECT_EQ(&side, &data->getSymbolPosition("600001.CS", 2));
    EXPECT_EQ(position.long_qty, 0);
    EXPECT_EQ(side.pos_qty, 0);
    strategy_test::LogWatch log;
    EXPECT_EQ(data->getBar("600000.CS").close, 0);
    // A missing bar is logged with the instance id in front, while the answer is still an empty
    // record and no exception.
    EXPECT_EQ(log.logicCount("inst1S instrument bar not found! symbol=600000.CS"), 1);

    algo::Account account;
    account.id = "acc1";
    account.market = "CS";
    data->setAccount(account);
    data->setAccount([] {
        algo::Account other;
        other.id = "ghost";
        other.market = "CF";
        return other;
    }());
    // The symbol leads to its market through the reference data, CS here, and the market to the
    // account; no account is stored per symbol.
    EXPECT_EQ(data->getAccountBySymbol("600000.CS").id, "acc1");
    EXPECT_EQ(data->getAccountByMarket("CF").id, "ghost");
}

TEST_F(DataManagerTest, OverallPositionChoosesTheSmallestTradeAccountAndHidesEmptyOnes) {
    // A2 goes in before A1, so the answer for an empty trade account shows the smallest name and
    // not the first arrival.
    data->setOverallPosition(overall("600000.CS", "A2", 2));
    data->setOverallPosition(overall("600000.CS", "A1", 1));
    data->setOverallPosition(overall("600001.CS", "A1", 0));
    // A symbol that was never stored yields the shared empty record; its address is the yardstick
    // for the cases below.
    const Tavrin::OverallPosition& empty = data->getOverallPosition("none", "");
    struct Case {
        std::string symbol, tradeAccount;
        double longQty;
        bool shared;
    } cases[] = {{"600000.CS", "", 1, false},
                 {"600000.CS", "A2", 2, false},
                 {"600000.CS", "A3", 0, true},
                 {"600001.CS", "", 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.symbol + "/" + c.tradeAccount);
        strategy_test::LogWatch log;
        const Tavrin::OverallPosition& got = data->getOverallPosition(c.symbol, c.tradeAccount);
        EXPECT_EQ(got.long_qty, c.longQty);
        // Only the address can tell these apart: the stored record of 600001.CS has a quantity of
        // 0, just as the shared one has, yet the shared one must be returned.
        EXPECT_EQ(&got == &empty, c.shared);
        // A record of nothing held is answered quietly; a missing trade account is logged.
        EXPECT_EQ(log.logicCount("overall position confusion"), c.tradeAccount == "A3" ? 1 : 0);
    }
}

TEST_F(DataManagerTest, PositionsBySideAndTheHeldOnes) {
    algo::StrategyDynamicRun run;
    run.state = 3;
    run.symbolPositionList["600000.CS"] = positions(10, 4);
    run.symbolPositionList["600001.CS"] = positions(0.0000005, 0);
    run.symbolPositionList["600002.CS"] = positions(0, 2);
    data->setStrategyDynamicRun(run);
    EXPECT_EQ(data->getSymbolPosition("600000.CS", 1).pos_qty, 10);
    EXPECT_EQ(data->getSymbolPosition("600000.CS", 0).pos_qty, 4);  // any side but 1 is short
    EXPECT_EQ(data->getSymbolPosition("600000.CS", 2).pos_qty, 4);
    std::vector<double> held;
    for (const Tavrin::SymbolPosition& p : data->getSymbolPositions("")) held.push_back(p.pos_qty);
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held, (std::vector<double>{2, 4, 10}));  // 0.0000005 is within the margin
    EXPECT_EQ(data->getPositionSymbols(), (std::vector<std::string>{"600000.CS", "600002.CS"}));
    EXPECT_TRUE(data->hasLongPosition("600000.CS"));
    EXPECT_FALSE(data->hasLongPosition("600002.CS"));

    // A merge keeps the symbols it does not list and the stored state.
    algo::StrategyDynamicRun update;
    update.state = 9;
    update.PnL = 5;
    update.totalCommission = 1.5;
    // The update lists 600000.CS with zeros and leaves 600002.CS out. A listed symbol is
    // overwritten, even down to nothing; one left out keeps its quantities.
    update.symbolPositionList["600000.CS"] = positions(0, 0);
    data->updateStrategyDynamicRun(update);
    EXPECT_EQ(data->getPositionSymbols(), (std::vector<std::string>{"600002.CS"}));
    EXPECT_EQ(data->getSymbolPosition("600002.CS", 2).pos_qty, 2);
    EXPECT_EQ(data->getSymbolPosition("600000.CS", 1).pos_qty, 0);
    EXPECT_EQ(data->getStrategyPnL().total_commission, 1.5);

    // 600002.CS is both focused and held and must appear once. The first query answers in order;
    // the list form promises none, so it is sorted here.
    data->setFocusSymbols({"600009.CS", "600002.CS"});
    EXPECT_EQ(data->getFocusAndPositionSymbols(), (std::vector<std::string>{"600002.CS", "600009.CS"}));
    EXPECT_EQ(sorted(data->listFocusAndPositionSymbols()), (std::vector<std::string>{"600002.CS", "600009.CS"}));
}

// Gives a field another value than it holds (each call another again), whatever its kind; a
// field of a kind not listed here stops the build, to be added.
template <typename T>
void changeValue(T& value) {
    // bool has to come before the arithmetic branch: adding 1 to true and casting back gives true
    // again, so a second call would change nothing.
    if constexpr (std::is_same_v<T, bool>) {
        value = !value;
    } else if constexpr (std::is_arithmetic_v<T>) {
        value = static_cast<T>(value + 1);
    } else if constexpr (std::is_same_v<T, std::string>) {
        value += "+";
    } else if constexpr (requires { value.emplace_back(); }) {
        value.emplace_back();
    } else if constexpr (requires { typename T::mapped_type; }) {
        // The current size is the new key, "0" on the first call and "1" on the second, so each
        // call adds an entry and does not meet an old one.
        value.try_emplace(std::to_string(value.size()));
    } else {
        // The condition depends on T, so it is evaluated only when a type falls through to this
        // branch. A plain false could stop the build for every type.
        static_assert(sizeof(T) == 0, "a field kind changeValue does not know");
    }
}

// Works on a copy and changes every field that forEachField lists, so a field added to the record
// joins the test without an edit here.
algo::StrategyDynamicRun changedRun(algo::StrategyDynamicRun run) {
    algo::StrategyDynamicRun::forEachField([&](const char*, auto member) { changeValue(run.*member); });
    return run;
}

// A merge takes every field of the update, one added to the record too, but those it keeps as
// stored; the records go by symbol (checked above).
TEST_F(DataManagerTest, AMergeTakesEveryFieldButTheKeptOnes) {
    const std::set<std::string> kept = {"state", "procState", "dynamicInsts", "analyzerDynamic"};
    // Applying the change twice gives neighbours that differ in each field: a number goes 0, 1, 2
    // and a string grows by one sign each time. After the merge each value therefore shows which
    // run it came from.
    const algo::StrategyDynamicRun stored = changedRun({});
    const algo::StrategyDynamicRun update = changedRun(stored);
    data->setStrategyDynamicRun(stored);
    data->updateStrategyDynamicRun(update);
    const algo::StrategyDynamicRun& merged = data->getStrategyDynamicRun();
    algo::StrategyDynamicRun::forEachField([&](const char* name, auto member) {
        if (std::string(name) == "symbolPositionList") return;
        SCOPED_TRACE(name);
        // The names in kept must match the names forEachField reports. A new field is expected
        // from the update unless it is added to that set.
        const algo::StrategyDynamicRun& expected = kept.count(name) != 0 ? stored : update;
        EXPECT_TRUE(kiv::sameFieldValue(merged.*member, expected.*member));
    });
}

// Order entry's check answers as the list query does, for focus, held and unknown symbols on
// either side of the quantity margin.
TEST_F(DataManagerTest, FocusOrHeldAgreesWithTheFocusAndPositionList) {
    algo::StrategyDynamicRun run;
    run.symbolPositionList["600000.CS"] = positions(10, 0);
    run.symbolPositionList["600001.CS"] = positions(0, 3);
    run.symbolPositionList["600002.CS"] = positions(0.0000005, 0.0000005);  // within the margin
    run.symbolPositionList["600003.CS"] = positions(0.000002, 0);           // past it
    run.symbolPositionList["600004.CS"] = positions(0, 0);
    // A negative quantity is not a holding, however large: the margin is a lower bound for the
    // quantity itself, not for its absolute value.
    run.symbolPositionList["600005.CS"] = positions(-5, 0);
    data->setStrategyDynamicRun(run);
    data->setFocusSymbols({"600004.CS", "600009.CS"});
    const std::vector<std::pair<std::string, bool>> cases{
        {"600000.CS", true},  {"600001.CS", true},  {"600002.CS", false}, {"600003.CS", true},
        {"600004.CS", true},  {"600005.CS", false}, {"600009.CS", true},  {"600010.CS", false},
        {"", false},
    };
    const std::vector<std::string> list = data->getFocusAndPositionSymbols();
    for (const auto& [symbol, expected] : cases) {
        EXPECT_EQ(data->isFocusOrHeld(symbol), expected) << symbol;
        // The expected flag alone would let both queries drift together or apart unnoticed, so the
        // single check is also held against the list built from the same state.
        EXPECT_EQ(data->isFocusOrHeld(symbol), std::find(list.begin(), list.end(), symbol) != list.end()) << symbol;
    }
    data->clearFocusSymbols();
    // 600009.CS was only focused and drops out; 600000.CS passes through its position and is not
    // touched by clearing the focus.
    EXPECT_FALSE(data->isFocusOrHeld("600009.CS"));
    EXPECT_TRUE(data->isFocusOrHeld("600000.CS"));
}

// The public positions after any sequence of updates are what converting every listed symbol
// each time gives, whether a record was converted again or kept because nothing changed.
TEST_F(DataManagerTest, PublicPositionsFollowEveryUpdateWhetherConvertedAgainOrKept) {
    std::map<std::string, algo::SymbolPositionList> lastPut;  // what each update hands on, per symbol
    const auto putAll = [&lastPut](const algo::StrategyDynamicRun& run) {
        // Overwrites only the symbols an update lists. A symbol that later updates leave out keeps
        // its last expected value, so the test also demands that its public record stays as it
        // was.
        for (const auto& [symbol, positions] : run.symbolPositionList) lastPut[symbol] = positions;
    };
    const auto runOf = [](std::map<std::string, algo::SymbolPositionList> positions) {
        algo::StrategyDynamicRun run;
        run.symbolPositionList = std::move(positions);
        return run;
    };
    algo::SymbolPositionList a = positions(10, 0);
    a.longPosition.symbol = "600000.CS";
    algo::SymbolPositionList b = positions(5, 1);
    algo::SymbolPositionList c = positions(0, 0);
    // NaN never equals itself and minus zero equals zero, so a change check by plain comparison
    // would convert the first every time and miss the second.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Takes the list by value and returns the changed copy, so a, b and c stay the same starting
    // points for every step.
    const auto with = [](algo::SymbolPositionList list, const std::function<void(algo::SymbolPositionList&)>& change) {
        change(list);
        return list;
    };
    algo::RunSnapshotMaker maker;
    algo::StrategyDynamicRun shared;  // the run the snapshots are made from
    const auto applySnapshot = [&](const algo::RunSnapshotPtr& snapshot) {
        data->setStrategyDynamicRun(snapshot);
        // Even when a snapshot names a single changed symbol, the run read back from the manager
        // must be the complete one, so the whole JSON text is compared.
        EXPECT_EQ(data->getStrategyDynamicRun().writeToJsonString(), shared.writeToJsonString());
    };
    struct Step {
        std::string name;
        std::function<void()> apply;
    };
    const std::vector<Step> steps = {
        {"first run", [&] {
             const algo::StrategyDynamicRun run = runOf({{"A", a}, {"B", b}, {"C", c}});
             data->setStrategyDynamicRun(run);
             putAll(run);
         }},
        {"moved run, one field of B", [&] {
             algo::StrategyDynamicRun run =
                 runOf({{"A", a}, {"B", with(b, [](auto& l) { l.shortPosition.posUrPnL = 2.5; })}, {"C", c}});
             // Must run before the move in the next line, because a moved-from run can no longer
             // be relied on to list its symbols.
             putAll(run);
             data->setStrategyDynamicRun(std::move(run));
         }},
        {"zero to minus zero, NaN twice", [&] {
             const algo::StrategyDynamicRun run = runOf({{"A", with(a, [](auto& l) { l.longPosition.posQty = -0.0; })},
                                                          {"C", with(c, [&](auto& l) { l.longPosition.posPrice = nan; })}});
             data->setStrategyDynamicRun(run);
             // The second, identical call covers the path on which nothing changed although a NaN
             // is involved; the public record must come out the same.
             data->setStrategyDynamicRun(run);
             putAll(run);
         }},
        {"merge of an unchanged C and a new D", [&] {
             // C repeats the NaN price stored before, while D is new with all values at zero. A
             // new symbol needs its record even though nothing in it differs from a default.
             const algo::StrategyDynamicRun run =
                 runOf({{"C", with(c, [&](auto& l) { l.longPosition.posPrice = nan; })}, {"D", positions(0, 0)}});
             data->updateStrategyDynamicRun(run);
             putAll(run);
         }},
        {"merge of B's time", [&] {
             // b is still the original, so this merge sets the time and also takes back the short
             // profit of 2.5 from the second step. Both sides of the record change at once.
             const algo::StrategyDynamicRun run = runOf({{"B", with(b, [](auto& l) { l.longPosition.posTime = 7; })}});
             data->updateStrategyDynamicRun(run);
             putAll(run);
         }},
        {"information replaces the run alone, then the same run arrives", [&] {
             algo::StrategyInfo info;
             info.dynamicRun = runOf({{"A", positions(99, 0)}, {"B", b}});
             data->setStrategyInfo(info);  // the public positions stay those of the earlier updates
             // The stored run already equals this one, but the public record of A still comes from
             // an earlier update. Comparing against the stored run alone would find no change and
             // leave the quantity of 99 out.
             data->setStrategyDynamicRun(info.dynamicRun);
             putAll(info.dynamicRun);
         }},
        {"start-up information", [&] {
             algo::StrategyInitInfo init;
             init.strategyInfo.dynamicRun = runOf({{"A", positions(3, 0)}, {"E", positions(1, 1)}});
             data->setStrategyInitInfo(init);
             putAll(init.strategyInfo.dynamicRun);
             data->setStrategyDynamicRun(init.strategyInfo.dynamicRun);
         }},
        // Run snapshots: the first after plain runs, then its successors.
        {"a first snapshot", [&] {
             shared = runOf({{"A", positions(3, 0)}, {"E", positions(1, 1)}, {"F", positions(2, 0)}});
             // The first snapshot has no predecessor to differ from, so every record is marked as
             // changed.
             applySnapshot(maker.make(shared, {}, {.everyRecord = true, .lists = true}));
             putAll(shared);
         }},
        {"the next snapshot, E changed", [&] {
             shared.symbolPositionList["E"].shortPosition.posQty = 4;
             // Only E is named as changed, which is a statement about the previous snapshot of the
             // same maker; A and F are shared with it unmarked.
             applySnapshot(maker.make(shared, {"E"}, {}));
             putAll(shared);
         }},
        {"a merge between two snapshots", [&] {
             const algo::StrategyDynamicRun run = runOf({{"F", positions(8, 0)}});
             data->updateStrategyDynamicRun(run);
             putAll(run);
             // The merge set F to 8 in the manager, but shared still has 2, and this snapshot
             // names only A. The manager has to notice that its own state moved in between and
             // must not rely on the list of changed symbols alone.
             applySnapshot(maker.make(shared, {"A"}, {}));  // F's record comes back
             putAll(shared);
         }},
        {"a snapshot without F", [&] {
             shared.symbolPositionList.erase("F");
             // F leaves the run, yet its expected value stays in lastPut, so its last public
             // record must remain readable.
             applySnapshot(maker.make(shared, {}, {.everyRecord = true}));
             putAll(shared);
         }},
    };
    for (const Step& step : steps) {
        step.apply();
        // Checks every symbol ever handed on after each step, not just those of the step, so a
        // record disturbed by an update of another symbol is found at once.
        for (const auto& [symbol, expected] : lastPut) {
            SCOPED_TRACE(step.name + " / " + symbol);
            const Tavrin::SymbolPosition& held = data->getSymbolPosition(symbol, 1);
            const Tavrin::SymbolPosition& sold = data->getSymbolPosition(symbol, 2);
            // The texts are compared because they make NaN equal to NaN. The sign of a zero
            // quantity is checked on its own below.
            EXPECT_EQ(Tavrin::print(held), Tavrin::print(Tavrin::from_algo_symbol_position(expected.longPosition)));
            EXPECT_EQ(Tavrin::print(sold), Tavrin::print(Tavrin::from_algo_symbol_position(expected.shortPosition)));
            EXPECT_EQ(std::signbit(held.pos_qty), std::signbit(expected.longPosition.posQty));
        }
    }
    // A fixed number as an anchor: the comparisons above use the same conversion on both sides,
    // this one does not.
    EXPECT_EQ(data->getSymbolPosition("A", 1).pos_qty, 3);
}

// A record differing in any one field the conversion reads is converted again.
TEST_F(DataManagerTest, EveryFieldTheConversionReadsCountsAsAChange) {
    using Change = std::function<void(algo::SymbolPosition&)>;
    // One entry for each of the sixteen fields listed, each setting a value that differs from the
    // default. A field the conversion starts to read belongs here too.
    const std::vector<std::pair<std::string, Change>> changes = {
        {"positionSide", [](auto& p) { p.positionSide = 2; }},
        {"symbol", [](auto& p) { p.symbol = "X"; }},
        {"posQty", [](auto& p) { p.posQty = 1; }},
        {"posDailyQty", [](auto& p) { p.posDailyQty = 1; }},
        {"posPrice", [](auto& p) { p.posPrice = 1; }},
        {"posHigh", [](auto& p) { p.posHigh = 1; }},
        {"posLow", [](auto& p) { p.posLow = 1; }},
        {"posTime", [](auto& p) { p.posTime = 1; }},
        {"posUrPnL", [](auto& p) { p.posUrPnL = 1; }},
        {"availableQty", [](auto& p) { p.availableQty = 1; }},
        {"posHistoryUrPnL", [](auto& p) { p.posHistoryUrPnL = 1; }},
        {"posDailyUrPnL", [](auto& p) { p.posDailyUrPnL = 1; }},
        {"posTradeDate", [](auto& p) { p.posTradeDate = 1; }},
        {"posMargin", [](auto& p) { p.posMargin = 1; }},
        {"posMarketValue", [](auto& p) { p.posMarketValue = 1; }},
        {"posDailyOverallPnL", [](auto& p) { p.posDailyOverallPnL = 1; }},
    };
    for (const bool merge : {false, true}) {
        for (const auto& [field, change] : changes) {
            SCOPED_TRACE(field + (merge ? " merged" : " whole run"));
            algo::StrategyDynamicRun run;
            run.symbolPositionList["S"] = positions(0, 0);
            // Puts the all-default record back before each field, so the change applied next is
            // the only difference the manager can see.
            data->setStrategyDynamicRun(run);
            change(run.symbolPositionList["S"].longPosition);
            change(run.symbolPositionList["S"].shortPosition);
            if (merge) {
                data->updateStrategyDynamicRun(run);
            } else {
                data->setStrategyDynamicRun(run);
            }
            const algo::SymbolPositionList& expected = run.symbolPositionList["S"];
            // The expected text comes from converting the changed record directly. If the manager
            // overlooked the field, it would still show the default and the two texts would
            // differ.
            EXPECT_EQ(Tavrin::print(data->getSymbolPosition("S", 1)),
                      Tavrin::print(Tavrin::from_algo_symbol_position(expected.longPosition)));
            EXPECT_EQ(Tavrin::print(data->getSymbolPosition("S", 2)),
                      Tavrin::print(Tavrin::from_algo_symbol_position(expected.shortPosition)));
        }
    }
}

// The change check compares every field of the record; one more field must join it.
TEST_F(DataManagerTest, ThePositionRecordHasTheFieldsTheChangeCheckCompares) {
    const Json::Value fields = Tavrin::config::parseDocument(algo::SymbolPosition().writeToJsonString());
    // The number is a tripwire: when a field is added to the record's JSON, this fails until the
    // change check covers the field and the number is raised.
    EXPECT_EQ(fields.getMemberNames().size(), 24u) << algo::SymbolPosition().writeToJsonString();
}

TEST_F(DataManagerTest, QuotesAreConvertedAndKeptOnlyForSymbolsThatPassTheFilter) {
    const auto quoteOf = [](const std::string& symbol, double last) {
        algo::Quote quote;
        quote.symbol = symbol;
        quote.last = last;
        algo::QtyPrice level;
        level.quantity = 100;
        level.price = 9.9;
        quote.bids.push_back(level);
        return quote;
    };
    const auto held = [](const std::string& symbol, double longQty) {
        algo::StrategyDynamicRun run;
        run.symbolPositionList[symbol] = positions(longQty, 0);
        return run;
    };
    struct Step {
        std::string name;
        std::function<void()> apply;
        bool focusA, heldB;
    };
    // The steps are cumulative, and a quote passes when its symbol is focused or held long. After
    // the third step A passes by focus and B by its position; clearing the focus leaves only B.
    const std::vector<Step> steps = {
        {"nothing focused or held", [] {}, false, false},
        {"A focused", [&] { data->setFocusSymbols({"A"}); }, true, false},
        {"B held long", [&] { data->setStrategyDynamicRun(held("B", 100)); }, true, true},
        {"focus cleared", [&] { data->clearFocusSymbols(); }, false, true},
        {"B sold by a merge", [&] { data->updateStrategyDynamicRun(held("B", 0)); }, false, false},
        {"B held by the information", [&] {
             algo::StrategyInfo info;
             info.dynamicRun = held("B", 5);
             // The filter follows the run inside the information at once, unlike the public
             // positions, which wait for the next run.
             data->setStrategyInfo(info);
         }, false, true},
        {"short only", [&] { data->setStrategyDynamicRun(held("A", 0)); }, false, false},
    };
    const Tavrin::Quote* keptA = nullptr;
    double last = 1;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.apply();
        // Each step uses a new price, so a record left from an earlier step cannot pass for the
        // quote just set.
        last += 1;
        // A null result means the quote was filtered out. Otherwise the pointer leads to the
        // converted record that the manager owns.
        const Tavrin::Quote* a = data->setQuote(quoteOf("A", last));
        const Tavrin::Quote* b = data->setQuote(quoteOf("B", last));
        EXPECT_EQ(a != nullptr, step.focusA);
        EXPECT_EQ(b != nullptr, step.heldB);
        EXPECT_EQ(data->passesFilter("A"), step.focusA);
        EXPECT_EQ(data->passesFilter("B"), step.heldB);
        for (const Tavrin::Quote* kept : {a, b}) {
            if (kept == nullptr) continue;
            EXPECT_EQ(kept->last, last);
            ASSERT_EQ(kept->bids.size(), 1u);
            EXPECT_EQ(kept->bids[0].price, 9.9);
        }
        if (a == nullptr) continue;
        if (keptA != nullptr) {
            // The analyzer side may hold on to a quote's address, so a later quote must update the
            // record in place and not create another.
            EXPECT_EQ(a, keptA);  // one record per symbol
        }
        keptA = a;
    }
}

// Runs of one symbol's quotes and switches between symbols: each quote lands in its own
// symbol's record, and a filter change between two quotes of the same symbol still counts.
TEST_F(DataManagerTest, QuoteRunsOfOneSymbolAndSwitchesKeepEachSymbolsRecord) {
    struct Step {
        std::string symbol;
        std::function<void()> before;
        bool passes;
    };
    const auto none = [] {};
    // Repeats and changes of symbol are mixed so that nothing remembered from the previous quote
    // can answer for the next. In the third step A is refused although the quote just before it
    // was A and passed; the last A still passes because setting B adds to the focus.
    const std::vector<Step> steps = {
        {"A", [&] { data->setFocusSymbols({"A", "C"}); }, true},
        {"A", none, true},
        {"A", [&] { data->clearFocusSymbols(); }, false},
        {"A", [&] { data->setFocusSymbols({"A"}); }, true},
        {"B", none, false},
        {"A", none, true},
        {"B", [&] { data->setFocusSymbols({"B"}); }, true},
        {"B", none, true},
        {"C", none, false},
        {"A", none, true},
    };
    std::map<std::string, const Tavrin::Quote*> records;
    std::map<std::string, double> latest;
    double last = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.symbol + " quote " + std::to_string(last + 1));
        step.before();
        algo::Quote quote;
        quote.symbol = step.symbol;
        // The number goes up for refused quotes as well, so a refused price that reached a record
        // would differ from what latest holds for it.
        quote.last = ++last;
        const Tavrin::Quote* kept = data->setQuote(quote);
        EXPECT_EQ(data->passesFilter(step.symbol), step.passes);
        ASSERT_EQ(kept != nullptr, step.passes);
        if (kept == nullptr) continue;
        latest[step.symbol] = last;
        EXPECT_EQ(kept->symbol, step.symbol);
        EXPECT_EQ(kept->last, last);
        // emplace leaves an existing entry alone and returns it, so known is the address first
        // seen for the symbol.
        const auto [known, added] = records.emplace(step.symbol, kept);
        if (!added) {
            EXPECT_EQ(known->second, kept);  // one record per symbol
        }
        // Looks at every record after each accepted quote: one written into the wrong symbol's
        // record would change that record's name or price.
        for (const auto& [symbol, record] : records) {
            EXPECT_EQ(record->symbol, symbol);
            EXPECT_EQ(record->last, latest[symbol]);
        }
    }
}

TEST_F(DataManagerTest, AccountLookupsRefuseUnknownSymbolsAndMarkets) {
    try {
        data->getAccountBySymbol("NOPE.CS");
        // FAIL returns from the test and throws nothing, so the catch below cannot swallow it.
        FAIL();
    } catch (const Tavrin::StrategyException& e) {
        EXPECT_STREQ(e.what(), "Invalid Symbol: 'NOPE.CS'");
        EXPECT_EQ(e.getErrCode(), 0);
    }
    strategy_test::LogWatch log;
    try {
        data->getAccountByMarket("XX");
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "market account not found! marketXX");
    }
    EXPECT_EQ(log.logicCount("inst1Smarket account not found! market=XX"), 1);
    // The symbol is known, but no account was set for its market in this test, so the lookup
    // throws and does not answer with an empty id.
    EXPECT_THROW(data->getAccountId("600000.CS"), Tavrin::StrategyException);
}

TEST_F(DataManagerTest, FocusSymbolsAreAddedInOrderAndNeverRemovedButByClear) {
    // The insert lines are read back from the log, so the level is opened for the two calls and
    // put back to info right after.
    Tavrin::set_logger_level("logic", "debug");
    strategy_test::LogWatch log;
    data->setFocusSymbols({"B", "A"});
    data->setFocusSymbols({"C"});
    Tavrin::set_logger_level("logic", "info");
    const std::string text = log.logic();
    // B was passed first, yet A is inserted first: the order is that of a sorted set, not that of
    // the caller.
    EXPECT_LT(text.find("setFocusSymbols: insert A"), text.find("setFocusSymbols: insert B"));
    EXPECT_EQ(data->getFocusSymbols(), (std::set<std::string>{"A", "B", "C"}));
    EXPECT_TRUE(data->isFocusSymbol("B"));
    data->clearFocusSymbols();
    EXPECT_TRUE(data->getFocusSymbols().empty());
}

// ---- analyzer parameters ----------------------------------------------------------------------------

TEST_F(DataManagerTest, AnalyzerValuesNeedExactlyOneAnalyzerWithAnObject) {
    // Joins the error code and the message into one text, so a case checks both at once; "none"
    // means that the lookup answered.
    auto codeOf = [&](const std::string& key) {
        try {
            data->getAnalyzerValue(key);
            return std::string("none");
        } catch (const Tavrin::StrategyException& e) {
            return std::to_string(e.getErrCode()) + ":" + e.what();
        }
    };
    EXPECT_EQ(codeOf("k").rfind("309:instance need has one and only one strategy!", 0), 0u);
    data->setStrategyDynamicParam(analyzers({{"a1", "[1, 2]"}}));
    // An array is valid JSON, so setting it is accepted. The refusal comes at the lookup, because
    // values are found by key in an object.
    EXPECT_EQ(codeOf("k").rfind("309:analyzer value not found!", 0), 0u);
    // The comment line in front must not make the text invalid; analyzer parameters may carry
    // comments.
    data->setStrategyDynamicParam(analyzers({{"a1", "// the window\n{\"window\": 20}"}}));
    EXPECT_EQ(data->getAnalyzerValue("window").asInt(), 20);
    // A key that is missing from a proper object gives a null value, not an exception, so the
    // caller has to test for it.
    EXPECT_TRUE(data->getAnalyzerValue("missing").isNull());
    // Parameters add up over calls: a2 joins a1 instead of replacing it, and with two analyzers
    // the lookup is ambiguous again.
    data->setStrategyDynamicParam(analyzers({{"a2", "{}"}}));
    EXPECT_EQ(codeOf("k").rfind("309:instance need has one and only one strategy!", 0), 0u);
}

TEST_F(DataManagerTest, AnalyzerJsonThatDoesNotParseNamesTheAnalyzerAndKeepsEarlierOnes) {
    data->setStrategyDynamicParam(analyzers({{"a1", "{\"x\": 1}"}}));
    // A hundred thousand nested brackets are balanced but far too deep. They must end in the same
    // exception as plain broken text and not exhaust the stack of a recursive parser.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    for (const std::string& bad : {std::string("{\"x\":"), deep}) {
        try {
            // The names are visited in order, so a1 with its valid text comes before the broken
            // a2, and the message has to name a2.
            data->setStrategyDynamicParam(analyzers({{"a1", "{\"x\": 2}"}, {"a2", bad}}));
            FAIL();
        } catch (const Tavrin::StrategyException& e) {
            EXPECT_EQ(e.getErrCode(), -1);
            // Only the start is compared: the analyzer's name and the first twenty characters of
            // its text. The parser's own detail may follow.
            EXPECT_EQ(std::string(e.what()).rfind("Strategy analyzer:a2, custom json parsing error:" +
                                                      bad.substr(0, 20), 0),
                      0u);
        }
    }
}

// ---- match dates -------------------------------------------------------------------------------------

TEST_F(DataManagerTest, MatchDatesPerPeriodAndIndex) {
    // The index counts trading days within the week, month, quarter, half-year or year: 1 is the
    // first, and negative numbers count from the end, so -1 is the last. For Q and 3 in April 2021
    // the days are the 1st, the 2nd and, after the holiday, the 6th. A range that covers several
    // periods gives one date for each.
    struct Case {
        char period;
        int32_t index;
        int32_t start, end;
        std::set<int32_t> dates;
    } cases[] = {
        {'W', 1, 20210104, 20210115, {20210104, 20210111}},
        {'W', 3, 20210104, 20210115, {20210106, 20210113}},
        {'M', 1, 20210104, 20210331, {20210104, 20210201, 20210301}},
        {'M', 3, 20210104, 20210331, {20210106, 20210203, 20210303}},
        {'Q', 1, 20210104, 20210630, {20210104, 20210401}},
        {'Q', 3, 20210104, 20210630, {20210106, 20210406}},  // 20210405 a holiday
        {'S', 1, 20210104, 20211231, {20210104, 20210701}},
        {'S', 3, 20210104, 20211231, {20210106, 20210705}},
        {'Y', 1, 20210104, 20211231, {20210104}},
        {'Y', 3, 20210104, 20211231, {20210106}},
        // Periods that run past the calendar's last day (20211231) or start before its first
        // (20200102, after the New Year holiday) end there.
        {'W', 5, 20211220, 20211231, {20211224, 20211231}},
        {'W', 1, 20211227, 20211231, {20211227}},
        {'M', 2, 20200102, 20200228, {20200103, 20200204}},
        {'M', -1, 20211129, 20211231, {20211130, 20211231}},
        {'Q', -2, 20211201, 20211231, {20211230}},
    };
    option.strategy.market_symbols = {"CS", "CF"};  // the same calendar: each date once
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, c.period) + std::to_string(c.index));
        useBackTest(c.start, c.end);
        option.strategy.match_period = c.period;
        option.strategy.match_day_index = c.index;
        // The dates are not derived from the options on the fly; after a change they stay the old
        // ones until this call.
        data->reloadMatchDates();
        EXPECT_EQ(data->getMatchDates(), c.dates);
        EXPECT_TRUE(data->isMatchDate(*c.dates.begin()));
        EXPECT_FALSE(data->isMatchDate(20210105));
    }
    option.strategy.match_period = 'D';
    data->reloadMatchDates();
    // With period D every date matches without a look at the calendar, which is why even a day
    // without trading passes.
    EXPECT_TRUE(data->isMatchDate(20210102));  // a Saturday
}

// An unknown letter is logged; dates the calendar cannot give raise the reason, with the
// market, period and index, and leave the dates as they were.
TEST_F(DataManagerTest, MatchDatesLeftAsTheyWereOnAnUnknownLetterOrARefusal) {
    useBackTest(20210104, 20210331);
    option.strategy.match_period = 'M';
    data->reloadMatchDates();
    // A computed, non-empty set to compare with; starting from nothing, a reload that wiped the
    // dates would go unnoticed.
    const std::set<int32_t> before = data->getMatchDates();
    strategy_test::LogWatch log;
    option.strategy.match_period = 'X';
    data->reloadMatchDates();
    // The letter is a soft error: it is logged and the call returns, whereas the cases below are
    // thrown and logged.
    EXPECT_EQ(log.logicCount("invalid period parameter: 'X'"), 1);
    struct Case {
        char period;
        int32_t index;
        int32_t start;
        std::string market;
        std::string text;
    } cases[] = {
        {'M', 0, 20210104, "CS",
         "the match dates of market CS cannot be computed (match_period M, index 0): period index mast not be 0!!!"},
        {'W', 1, 20191230, "CS",
         "the match dates of market CS cannot be computed (match_period W, index 1): date value out of range "
         "[CS:20200102, 20191230, 20211231]"},
        {'W', 1, 20210104, "XX",
         "the match dates of market XX cannot be computed (match_period W, index 1): market invalid!!! market = 'XX'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        useBackTest(c.start, 20210331);
        option.strategy.match_period = c.period;
        option.strategy.match_day_index = c.index;
        option.strategy.market_symbols = {c.market};
        try {
            data->reloadMatchDates();
            // Records the failure and goes on, so the checks after the catch and the remaining
            // cases still run; FAIL would leave the test here.
            ADD_FAILURE() << "no refusal";
        } catch (const Tavrin::StrategyException& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
        EXPECT_EQ(data->getMatchDates(), before);
        // One log watch covers all cases. The count of 1 works because their texts differ, and it
        // also shows that the refusal is not logged a second time on its way up.
        EXPECT_EQ(log.logicCount(c.text), 1);
    }
}

// ---- symbol pool -------------------------------------------------------------------------------------

TEST_F(DataManagerTest, AppointedContracts) {
    // A code with Y asks for the contract of that month in the nearest suitable year: Y3 gives
    // RB2103.CF in February 2021 but RB2203.CF in November. A valid code without a contract, such
    // as Y12, gives an empty list and not an error.
    struct Case {
        std::string code;
        int32_t date;
        std::vector<std::string> symbols;
    } cases[] = {
        {"M1", 20210104, {"RBM1.CF"}},
        {"Z0", 20210104, {"RBZ0.CF"}},
        {"Y3", 20210104, {"RB2103.CF"}},
        {"Y3", 20211101, {"RB2203.CF"}},  // 21 has expired: year 22, listed by then
        {"Y3", 20210201, {"RB2103.CF"}},
        {"Y3", 20050110, {"RB503.CF"}},  // the year without leading zero
        {"Y12", 20210104, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code + "@" + std::to_string(c.date));
        EXPECT_EQ(data->getAppointedSymbols(c.code, c.date), c.symbols);
    }
    // Near misses of the valid forms: a month beyond 12, an unknown number, a small letter, month
    // 0 and a leading zero. Such a code is refused with its name, so it is not confused with a
    // month that merely has no contract.
    for (const std::string code : {"Y13", "Z2", "y1", "Y0", "Y03", ""}) {
        try {
            data->getAppointedSymbols(code, 20210104);
            ADD_FAILURE() << code;
        } catch (const Tavrin::StrategyException& e) {
            EXPECT_EQ(std::string(e.what()), "appointed contract set not exist: '" + code + "'");
        }
    }
}

TEST_F(DataManagerTest, SymbolPoolRegisteredExpandedAndGrouped) {
    // Unordered and with a duplicate on purpose; the question put to the runtime below has each
    // symbol once.
    option.strategy.symbols = {"600001.CS", "600000.CS", "600000.CS"};
    option.strategy.symbol_sets = {"000300.CS"};
    // The answer differs from what was asked, so the checks show that the pool is built from the
    // runtime's answer. 600001.CS was asked for but is missing from the pool of 20210105.
    runtime.dataSetAnswer.instset = {"000300.CS", "MI.SET"};
    runtime.dataSetAnswer.symbols = {"600003.CS"};
    runtime.dataSetAnswer.markets = {"CS", "CF"};
    data->setSymbolPool();
    EXPECT_EQ(runtime.askedSymbols, (std::set<std::string>{"600000.CS", "600001.CS"}));
    EXPECT_EQ(data->getMarkets(), (std::vector<std::string>{"CS", "CF"}));
    // The sets are expanded for the given date and merged with the single symbols into one sorted
    // list. For a date before the sets have members only the single symbol is left.
    EXPECT_EQ(data->getSymbolPool(20210105),
              (std::vector<std::string>{"600000.CS", "600002.CS", "600003.CS", "RBM1.CF", "RBZ0.CF", "RBZ1.CF"}));
    EXPECT_EQ(data->getSymbolPool(20191231), (std::vector<std::string>{"600003.CS"}));  // sets still empty
    // This query takes no date, and its result includes 600001.CS, which the pool of 20210105 does
    // not. Within a market the directly answered symbol comes first, then the members of the sets.
    auto byMarket = data->getSymbolPoolByMarket();
    EXPECT_EQ(byMarket["CS"], (std::vector<std::string>{"600003.CS", "600000.CS", "600001.CS", "600002.CS"}));
    EXPECT_EQ(byMarket["CF"], (std::vector<std::string>{"RBZ0.CF"}));
    // Members the reference data lacks count under an empty market.
    EXPECT_EQ(byMarket[""], (std::vector<std::string>{"RBM1.CF", "RBZ1.CF"}));

    runtime.dataSetAnswer.markets.clear();
    data->setSymbolPool();
    EXPECT_TRUE(data->getMarkets().empty());
    EXPECT_EQ(data->checkBackTestDates(), 0);

    // A refusal by the runtime keeps its code: 309 comes back in the exception, with the message
    // put behind the method's own prefix.
    runtime.dataSetCode = 309;
    try {
        data->setSymbolPool();
        FAIL();
    } catch (const Tavrin::StrategyException& e) {
        EXPECT_EQ(e.getErrCode(), 309);
        EXPECT_EQ(std::string(e.what()).rfind("set symbol pool failed!msg=Analyzer Params Loss.", 0), 0u);
    }
    option.strategy.symbols.clear();
    option.strategy.symbol_sets.clear();
    EXPECT_THROW(data->setSymbolPool(), Tavrin::StrategyException);
}

TEST_F(DataManagerTest, NightTradingWarningForFuturesBeforeEightInTheEvening) {
    const std::string warning =
        "\033[31mWARNING! future has night trading, please check your before open time setting!!!\n\n\033[37m";
    // A pool with a futures contract, named directly or through a set, is warned about when the
    // pre-market time is 09:00 or 08:30 and not at 21:00. Stocks alone never warn in these cases.
    struct Case {
        std::vector<std::string> sets, symbols;
        std::string preMarket;
        bool warned;
    } cases[] = {{{}, {"600000.CS"}, "09:00", false},
                 {{}, {"600000.CS", "RB2103.CF"}, "09:00", true},
                 {{}, {"RB2103.CF"}, "21:00", false},
                 {{}, {"RB2103.CF"}, "", true},
                 {{"MI.SET"}, {}, "08:30", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.preMarket);
        option.strategy.realtime.pre_market_time = c.preMarket;
        testing::internal::CaptureStdout();
        data->checkSymbolPool(c.sets, c.symbols);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.warned ? warning : "");
    }
    // With neither sets nor symbols there is nothing to trade, so this is an exception and not a
    // mere warning.
    EXPECT_THROW(data->checkSymbolPool({}, {}), Tavrin::StrategyException);
}

TEST_F(DataManagerTest, APoolNamingWhatThePlatformLacksIsRefusedByName) {
    const std::string setTail = " (the platform has no such set; check initialize.symbol_sets)";
    struct Case {
        // The last case has an unknown symbol and an unknown set but is refused for the symbol, so
        // symbols are checked first. Several unknown sets are named together in the order given,
        // with the known MI.SET left out.
        std::vector<std::string> sets, symbols;
        std::string refusal;  // empty: taken
    } cases[] = {{{"000300.CS", "MI.SET"}, {"600000.CS"}, ""},
                 {{"NOSUCH.SET"}, {"600000.CS"}, "unknown symbol set: NOSUCH.SET" + setTail},
                 {{"MI.SET", "NOSUCH.SET", "GONE.SET"}, {}, "unknown symbol set: NOSUCH.SET, GONE.SET" + setTail},
                 {{"NOSUCH.SET"}, {"600999.CS"},
                  "unknown symbol: 600999.CS (no reference data; check initialize.symbols)"}};
    // MI.SET has futures as members; a time after eight in the evening keeps the night-trading
    // notice out of this test's output.
    option.strategy.realtime.pre_market_time = "21:00";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refusal);
        try {
            data->checkSymbolPool(c.sets, c.symbols);
            // Reached only when the check lets the pool through, so a case that expected a refusal
            // fails here with its text.
            EXPECT_EQ(c.refusal, "");
        } catch (const Tavrin::StrategyException& e) {
            EXPECT_EQ(e.what(), c.refusal);
        }
    }
}

// ---- history -----------------------------------------------------------------------------------------

TEST_F(DataManagerTest, DownloadTablesPerMarketAndBarRequirement) {
    const Tavrin::BarOption day{5, 6, 86400}, minute{240, 2, 60};
    // The three texts split the work. Minute bars without partial caching are listed in tables and
    // again in full. With partial caching of 60 seconds the start-up leaves the minute tables out,
    // and the daily run lists them in tables and in partialTables. Without any bar requirement the
    // day tables are still fetched.
    struct Case {
        std::string name;
        std::set<Tavrin::BarOption> bars;
        std::unordered_set<int64_t> partial;
        bool first;
        std::string tables, full, partialTables;
    } cases[] = {
        {"day and minute", {day, minute}, {}, true,
         "T1,T2,BAR_DAY_1_CS,BAR_MIN_1_CS,BAR_DAY_1_SH,BAR_MIN_1_SH,BAR_DAY_1_SZ,BAR_MIN_1_SZ",
         "BAR_MIN_1_CS,BAR_MIN_1_SH,BAR_MIN_1_SZ", ""},
        {"partial at start-up", {day, minute}, {60}, true, "T1,T2,BAR_DAY_1_CS,BAR_DAY_1_SH,BAR_DAY_1_SZ", "", ""},
        {"partial daily", {day, minute}, {60}, false, "T1,T2,BAR_MIN_1_CS,BAR_MIN_1_SH,BAR_MIN_1_SZ", "",
         "BAR_MIN_1_CS,BAR_MIN_1_SH,BAR_MIN_1_SZ"},
        {"no bars", {}, {}, false, "T1,T2,BAR_DAY_1_CS,BAR_DAY_1_SH,BAR_DAY_1_SZ", "", ""},
    };
    // Given in reverse order; the tables come out sorted as T1, T2, ahead of the bar tables.
    data->setRequireFields({"T2", "T1"});
    option.strategy.symbols = {"600000.SH", "ABC"};
    // The set brings in the SZ tables through its smallest member, as prepared in
    // tradableDataBase.
    option.strategy.symbol_sets = {"SZSET.SET"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        option.strategy.bars = c.bars;
        option.strategy.partial_cached = c.partial;
        std::string tables, full, partial;
        EXPECT_EQ(data->getDownloadTables(20210104, c.first, tables, full, partial), 0);
        EXPECT_EQ(tables, c.tables);
        EXPECT_EQ(full, c.full);
        EXPECT_EQ(partial, c.partialTables);
    }
}

TEST_F(DataManagerTest, FirstDownloadDatesInABackTestAndLive) {
    option.strategy.bars = {{5, 6, 86400}, {240, 2, 60}};
    useBackTest(20210111, 20210115);
    EXPECT_EQ(data->rebuildDataNeeded(false), 0);
    EXPECT_TRUE(download->calls().empty());  // a back-test downloads once, at start-up
    EXPECT_EQ(data->rebuildDataNeeded(true), 0);
    ASSERT_EQ(download->calls().size(), 1u);
    // Counted back from 20210111 over the 8th, 7th, 6th, 5th and 4th, the sixth is 31 December,
    // with the New Year holiday skipped. The bar requirement with the longest reach decides, here
    // 6 days against 2.
    EXPECT_EQ(download->calls()[0].start, 20201231);  // the sixth trading day before
    EXPECT_EQ(download->calls()[0].end, 20210115);
    EXPECT_EQ(download->calls()[0].symbols, (std::vector<std::string>{"600000.CS"}));

    strategy_test::LogWatch log;
    useBackTest(0, 20210115);
    // An unusable start date is logged and answered with 0, without a download, so the caller
    // cannot recognise it by the code.
    EXPECT_EQ(data->rebuildDataNeeded(true), 0);
    EXPECT_EQ(log.logicCount("invalid backtest date range|0~20210115"), 1);
    EXPECT_EQ(download->calls().size(), 1u);

    option.strategy.kind = Tavrin::StrategyOption::kSimulation;
    runtime.date = 20210111;
    data->setFocusSymbols({"600009.CS"});
    // Sets the code the recorded download answers with; rebuildDataNeeded must hand it on
    // unchanged, since the daily update decides by it whether to retry.
    download->codes = {21};
    EXPECT_EQ(data->rebuildDataNeeded(false), 21);
    ASSERT_EQ(download->calls().size(), 2u);
    EXPECT_EQ(download->calls()[1].start, 20201231);
    EXPECT_EQ(download->calls()[1].end, 20210108);  // the trading day before today
    // In live running the focus symbols are added to the configured ones; in the back-test above
    // only the configured symbol was asked for.
    EXPECT_EQ(download->calls()[1].symbols, (std::vector<std::string>{"600000.CS", "600009.CS"}));
    // The daily download draws nothing.
    testing::internal::CaptureStdout();
    // The result true tells the download to go on, so a silent listener must still give it.
    EXPECT_TRUE(download->listener()->on_progress("x", 0.5, 0));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(DataManagerTest, PartialMinuteBarsForTheFocusSymbolsOnly) {
    option.strategy.bars = {{5, 6, 86400}, {240, 2, 60}};
    // No span is marked as partially cached yet, so the call succeeds without asking for anything.
    EXPECT_EQ(data->rebuildMinBarNeeded(20210111), 0);
    EXPECT_TRUE(download->calls().empty());
    option.strategy.partial_cached = {60};
    data->setFocusSymbols({"600009.CS"});
    EXPECT_EQ(data->rebuildMinBarNeeded(20210111), 0);
    ASSERT_EQ(download->calls().size(), 1u);
    EXPECT_EQ(download->calls()[0].tables, "BAR_MIN_1_CS");
    // From 20210111 the trading days back are the 8th and the 7th, so the request covers just
    // these two.
    EXPECT_EQ(download->calls()[0].start, 20210107);  // cache days + 1 back
    EXPECT_EQ(download->calls()[0].end, 20210108);
    EXPECT_EQ(download->calls()[0].symbols, (std::vector<std::string>{"600009.CS"}));
}

TEST_F(DataManagerTest, DailyUpdateRetriesFourTimesThenGivesUp) {
    // One code for each attempt: the first try and three more all fail, and the update must then
    // stop asking.
    download->codes = {7, 7, 7, 7};
    data->prepareHistoryData(20210111);
    EXPECT_EQ(download->calls().size(), 4u);
    const auto messages = runtime.messages();
    // Four failures of type 2 and one closing message of type 1. The closing one is sent only
    // after the last attempt, so a reader can tell giving up from a failure that will be retried.
    ASSERT_EQ(messages.size(), 5u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(messages[i], std::make_pair(2, std::string("update data needed failed!ret=7|tradeDate=20210111")));
    }
    EXPECT_EQ(messages[4], std::make_pair(1, std::string("update database final failed!ret=7|tradeDate=20210111")));

    // A single failure followed by success. The two attempts bring the total to six, which the
    // last check relies on.
    download->codes = {7};
    data->prepareHistoryData(20210112);
    EXPECT_EQ(runtime.messages().back(), std::make_pair(4, std::string("Update daily data succ!20210112")));
    useBackTest(20210104, 20210108);
    data->prepareHistoryData(20210113);
    EXPECT_EQ(download->calls().size(), 6u);  // nothing in a back-test
}

TEST_F(DataManagerTest, AStopEndsTheRetryPauseAndTheDownload) {
    // The pause is 15 s and the test waits no more than 5 s below, so it can pass only if the stop
    // really cuts the pause short.
    data = makeManager(15000);
    download->codes = {7, 7, 7, 7};
    std::promise<void> failedOnce;
    runtime.onMessage = [&](int32_t type) {
        // A promise can be set only once and a second call would throw. This holds because no
        // further failure may be reported after the stop.
        if (type == 2) failedOnce.set_value();
    };
    // The update runs on a thread of its own, since it blocks in the pause while this thread
    // requests the stop.
    auto update = std::async(std::launch::async, [&] { data->prepareHistoryData(20210111); });
    failedOnce.get_future().wait();  // the first failure is reported: its 15 s pause follows
    runtime.requestStop();
    ASSERT_EQ(update.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // The callback refers to the local promise, while the runtime belongs to the fixture and lives
    // longer, so it is taken out before the promise goes away.
    runtime.onMessage = nullptr;
    EXPECT_EQ(download->calls().size(), 1u);  // no attempt after the stop
    // Just the first failure was reported: an update ended by a stop does not add the message of
    // giving up.
    EXPECT_EQ(runtime.messages().size(), 1u);

    // A stop during a download ends it through the listener.
    FakeRuntime other;
    option.strategy.kind = Tavrin::StrategyOption::kSimulation;
    // A second manager with its own runtime, because the fixture's runtime has already been
    // stopped and would end the download before it began.
    Tavrin::DataManager second({api, &option, &other, 3, 0});
    second.init();
    download->codes.clear();
    // Raises the flag from inside the running download, so the stop is seen by the listener and
    // not by a check before the start.
    download->during = [&] { other.stop = true; };
    EXPECT_EQ(second.rebuildDataNeeded(false), RecordingDownload::kCancelled);
    second.prepareHistoryData(20210111);
    // One attempt from the first part and one cancelled here. The daily update after it adds none,
    // as the runtime is still stopped.
    EXPECT_EQ(download->calls().size(), 2u);
}

TEST_F(DataManagerTest, RequiredFieldsWithinTheLimitAndBackTestRange) {
    EXPECT_THROW(data->setRequireFields({"a", "b", "c", "d"}), Tavrin::StrategyException);
    // A refused list leaves nothing behind, not even the three names that would have fitted.
    EXPECT_TRUE(data->getRequiredFields().empty());
    try {
        data->setRequireFields({"a", "b", "c", "d"});
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Strategy require fields exceed limited!limit is 3");
    }
    data->setRequireFields({"b", "a"});
    // The limit counts distinct names over all calls: b and a, then a and c make three, exactly
    // the limit, although four were passed.
    data->setRequireFields({"a", "c"});
    EXPECT_EQ(data->getRequiredFields(), (std::set<std::string>{"a", "b", "c"}));

    EXPECT_EQ(data->checkBackTestDates(), 0);
    useBackTest(20210102, 20210103);  // a weekend
    // Neither day is a trading day, so the range is refused with 401. The next range adds Monday
    // 20210104, and one trading day is enough.
    EXPECT_EQ(data->checkBackTestDates(), 401);
    useBackTest(20210102, 20210104);
    EXPECT_EQ(data->checkBackTestDates(), 0);
}

TEST(DownloadProgressTest, GoldenLines) {
    // The bar is 70 places wide: one half gives 35 signs, the arrow and 34 blanks. Values above 1
    // count as 1, negative ones and NaN as 0. The carriage return lets the next line overwrite
    // this one; only the full bar ends with a line feed.
    struct Case {
        double progress;
        std::string line;
    } cases[] = {
        {0.5, "[" + std::string(35, '=') + ">" + std::string(34, ' ') + "] 50 %\r"},
        {1.2, "[" + std::string(70, '=') + "] 100 %\r\n"},
        {-1, "[>" + std::string(69, ' ') + "] 0 %\r"},
        {std::nan(""), "[>" + std::string(69, ' ') + "] 0 %\r"},
    };
    Tavrin::DownloadProgress progress;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.progress);
        testing::internal::CaptureStdout();
        // Neither the title nor the third argument appears in the line; only the progress does.
        EXPECT_TRUE(progress.on_progress("title", c.progress, 3.0));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    }
}

}  // namespace

// The data API object over the shared reference-data fixture: every slot against the tool it
// forwards to, the symbol-set index and its hourly rebuild, reloads under running queries, and
// the factories that need no start-up.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/eno_codes.h"
#include "data/startup/basic_proxy.h"
#include "data/startup/global_registry.h"
#include "data/startup/id_gen_ex.h"
#include "data/refdata/wex_exception.h"
#include "tavrin/strategy_api.h"
#include "tavrin/time_util.h"
#include "startup_doubles.h"
#include "support/data/basedata_fixture.h"

using namespace startup_test;
using basedata_fixture::instrument;
using basedata_fixture::setChanges;

namespace {

// The fixture plus the sets the symbol-set index reads: two index symbols and a group of two
// industry sets.
algo::DataBase recordWithSets() {
    algo::DataBase db = basedata_fixture::makeDataBase();
    // Each set code needs an instrument entry of its own besides its member changes below.
    for (const char* code : {"399005.IDX", "000001.IDX", "SW1PLA.SET", "SWBANK.SET", "SWSTEEL.SET"}) {
        db.refDatas.push_back(instrument(code, "CS", "SSE", 20000101, 0));
    }
    auto& sets = db.constIndex.constIndexInfos;
    // Each entry is a date with the changes made on it, true for joining and false for leaving.
    // 600001.CS is thus a member from 20200102 and gone from 20210104.
    sets.push_back(setChanges("399005.IDX", {{20200102, {{"600000.CS", true}, {"600001.CS", true}}},
                                             {20210104, {{"600001.CS", false}}}}));
    sets.push_back(setChanges("000001.IDX", {{20200102, {{"600002.CS", true}}}}));
    // The members of this set are themselves sets, so reaching a stock from it takes two steps.
    sets.push_back(setChanges("SW1PLA.SET", {{20200102, {{"SWBANK.SET", true}, {"SWSTEEL.SET", true}}}}));
    sets.push_back(setChanges("SWBANK.SET", {{20200102, {{"600000.CS", true}}}}));
    sets.push_back(setChanges("SWSTEEL.SET", {{20200102, {{"600003.CS", true}}}}));
    return db;
}

// The answer's text, or the exception's: a forward must agree with its tool on both.
std::string outcome(const std::function<std::vector<std::string>()>& call) {
    // A comma after each item keeps different lists apart, and the prefix keeps an exception's
    // text from passing for an answer. An empty list gives an empty string.
    try {
        std::string joined;
        for (const std::string& s : call()) joined += s + ",";
        return joined;
    } catch (const std::exception& e) {
        return std::string("raised: ") + e.what();
    }
}

class DataApiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        source = std::make_shared<basedata_fixture::StandInSource>(recordWithSets());
        api = std::make_shared<Tavrin::BasicProxy>();
        // The clock is set before the first load because the load stamps the set index with it.
        // Tests then move time by changing the counter.
        api->setClock([this] { return nowMs.load(); });
        ::ServiceEndpoint slot;
        auto adapter = std::make_shared<Tavrin::BasicZelProxyAdapter>(slot, dir.path(), source);
        // Waits requested by the adapter return at once, so a failing load does not slow the tests
        // down.
        adapter->setSleeper([](int64_t) {});
        api->setAdapter(adapter);
        // A fatal failure here makes the framework skip the test body, so no test queries an
        // object that was not loaded.
        ASSERT_EQ(api->load_basic_data(false), 0);
        session = std::make_shared<Tavrin::MarketSessionTool>(recordWithSets());
        refData = std::make_shared<Tavrin::RefDataTool>(recordWithSets(), session);
    }

    // The folder and the time counter are declared before the API object and so are destroyed
    // after it. Its adapter was given the folder's path, and its clock reads the counter.
    TempDir dir;
    std::atomic<int64_t> nowMs{1700000000000};
    std::shared_ptr<basedata_fixture::StandInSource> source;
    std::shared_ptr<Tavrin::BasicProxy> api;
    std::shared_ptr<Tavrin::MarketSessionTool> session;
    std::shared_ptr<Tavrin::RefDataTool> refData;
};

TEST_F(DataApiTest, CalendarSlotsForwardWithTheCheckFlagAndPeriod) {
    // The slots take the period as a text and a count, the tool as one object; this one stands for
    // the pair "W", 1 used below. The slots' trailing integer 1 corresponds to the tool's true.
    const Tavrin::TradePeriod week("W", 1);
    // The start date is left out and the result is in ascending order: the two trading days before
    // 20210104 are 20201230 and 20201231.
    EXPECT_EQ(api->get_prev_trade_dates(20210104, 2, "CS", "D", 1), (std::vector<int>{20201230, 20201231}));
    EXPECT_EQ(api->get_next_trade_dates(20201231, 3, "CS", "W", 1),
              session->get_next_trade_dates(20201231, 3, "CS", week, true));
    EXPECT_EQ(api->get_trade_dates(20201228, 20210108, "CS", "W", 1),
              session->get_trade_dates(20201228, 20210108, "CS", week, true));
    EXPECT_EQ(api->get_prev_trade_date(20210104, "CS"), 20201231);
    EXPECT_EQ(api->get_next_trade_date(20201231, "CS"), 20210104);
    EXPECT_TRUE(api->is_trade_date(20210104, "CS"));
    EXPECT_FALSE(api->is_trade_date(20210101, "CS"));
    // The slot is given a symbol where the tool is given a market, so the slot has to work out CS
    // from 600000.CS itself.
    EXPECT_EQ(api->get_trade_dates_interval(20210104, 20210111, "600000.CS"),
              session->get_trade_dates_interval(20210104, 20210111, "CS", true, false));
    EXPECT_EQ(api->get_market_open_time("CS"), session->get_market_open_time("CS"));
    EXPECT_EQ(api->get_market_close_time(std::vector<std::string>{"CS", "CF"}),
              session->get_market_close_time(std::vector<std::string>{"CS", "CF"}));
    EXPECT_EQ(api->get_market_close_time("CF"), session->get_market_close_time("CF"));
    EXPECT_EQ(api->get_market_open_time(std::vector<std::string>{"CF"}),
              session->get_market_open_time(std::vector<std::string>{"CF"}));
    const int64_t morning = basedata_fixture::dateMs(20210104) + 10 * 3600000LL;
    EXPECT_EQ(api->get_trade_date_by_market(morning, "CS"), session->get_trade_date_by_market(morning, "CS"));
    // The slot has one argument more than the tool, and its value, 99 here, must not alter the
    // answer.
    EXPECT_EQ(api->get_open_time_offset(20210104, {"CS"}, 99), session->get_open_time_offset(20210104, {"CS"}));
    EXPECT_THROW(api->get_trade_dates(20210104, 20210108, "XX", "D", 1), WexException);
}

TEST_F(DataApiTest, SessionSlotsAnswerFromTheInstrumentsMarket) {
    const int64_t day = basedata_fixture::dateMs(20210104);
    const int64_t open = day + 34200000;  // 09:30
    EXPECT_TRUE(api->is_trade_now(open + 60000, "600000.CS"));
    EXPECT_FALSE(api->is_trade_now(day + 12 * 3600000LL, "600000.CS"));  // lunch break
    // Only whole seconds count: 500 ms before the opening is zero seconds and reads as false,
    // while 1500 ms leaves a full second and reads as true.
    EXPECT_FALSE(api->get_seconds_to_next_start_time(open - 500, "600000.CS"));
    EXPECT_TRUE(api->get_seconds_to_next_start_time(open - 1500, "600000.CS"));
    // The closing time is taken from the tool and not written out, and the two checks then sit on
    // either side of the limit: 999 ms left gives false, exactly 1000 ms gives true.
    const int64_t close = session->get_next_close_timestamp(open, refData->get_ref_data("600000.CS"));
    EXPECT_FALSE(api->get_seconds_to_next_close_time(close - 999, "600000.CS"));
    EXPECT_TRUE(api->get_seconds_to_next_close_time(close - 1000, "600000.CS"));
}

TEST_F(DataApiTest, InstrumentSlotsForwardToTheLookUps) {
    EXPECT_EQ(api->get_ref_data("600000.CS").symbol, "600000.CS");
    EXPECT_TRUE(api->get_ref_data("nothing").symbol.empty());
    EXPECT_EQ(api->get_ref_data_by_market("CF").size(), refData->get_ref_data_by_market("CF").size());
    // The flag set on 20200601 still holds in July and has been lifted by November.
    EXPECT_TRUE(api->is_ST("600001.CS", 20200701));
    EXPECT_FALSE(api->is_ST("600001.CS", 20201101));
    EXPECT_TRUE(api->is_suspend("600002.CS", 20210112));
    EXPECT_FALSE(api->is_listed("600003.CS", 20210302));
    EXPECT_EQ(api->get_nearest_trade_date(20210101, "600000.CS", true),
              refData->get_nearest_trade_date(20210101, "600000.CS", true));
    EXPECT_EQ(api->get_nearest_report(20210104, "CS"), refData->get_nearest_report(20210104, "CS"));
    EXPECT_EQ(api->get_symbols_by_set("000300.CS", 20210104, false), (std::vector<std::string>{"600000.CS", "600002.CS"}));
    EXPECT_EQ(api->get_continuous_symbol("RBZ0.CF", 20210104), "RB2103.CF");
    // Comparing outcomes accepts either a list or an exception, as long as the slot and the tool
    // agree.
    EXPECT_EQ(outcome([&] { return api->get_appointed_symbols("MI.SET", 20210104); }),
              outcome([&] { return refData->get_appointed_symbols("MI.SET", 20210104); }));

    std::vector<Tavrin::RefData> listed;
    // The return value is only a status; the instruments arrive in the vector. The date filters
    // them: on 20200401 RB2103.CF is already listed and RB2203.CF is not.
    EXPECT_EQ(api->get_symbols_by_market("CF", listed, 20200401), 0);
    std::vector<std::string> symbols;
    for (const auto& r : listed) symbols.push_back(r.symbol);
    EXPECT_NE(std::find(symbols.begin(), symbols.end(), "RB2103.CF"), symbols.end());
    EXPECT_EQ(std::find(symbols.begin(), symbols.end(), "RB2203.CF"), symbols.end());
    // Both slots must apply the same date filter and keep the same order, since the vectors are
    // compared element by element.
    EXPECT_EQ(api->get_market_symbols("CF", 20200401), symbols);
    EXPECT_EQ(api->get_market_symbols("CF", 0).size(), 4u);  // every one, listed or not
    EXPECT_TRUE(api->get_market_symbols("XX", 20200401).empty());
}

TEST_F(DataApiTest, InnerFaceSlotsAndFactorMetadata) {
    std::shared_ptr<Tavrin::InnerDataApi> inner = Tavrin::InnerDataApi::get_inner_api(api);
    ASSERT_TRUE(inner);
    const Tavrin::RefData stock = api->get_ref_data("600000.CS");
    // The answer is a sequence of pairs, a trade date with its slot, running from the first date
    // asked for to the last.
    const auto slots = inner->get_bar_time_slots(20210104, 20210105, stock, 3600);
    ASSERT_FALSE(slots.empty());
    EXPECT_EQ(slots.front().first, 20210104);
    EXPECT_EQ(slots.back().first, 20210105);
    // The overload for several instruments is keyed by stop time instead of trade date. With a
    // single stock, no two slots share a stop time, so the sizes match and the first key is the
    // first slot's stop.
    const auto byTime = inner->get_bar_time_slots(20210104, 20210105, std::vector<Tavrin::RefData>{stock}, 3600);
    EXPECT_EQ(byTime.size(), slots.size());
    EXPECT_EQ(byTime.begin()->first, slots.front().second.timeStop);
    EXPECT_EQ(inner->download_data("t", 1, 2, {}), Tavrin::ENO_DO_NOT_SUPPORT);
    EXPECT_EQ(inner->get_basic_data().refDatas.size(), recordWithSets().refDatas.size());

    Tavrin::FactorMeta meta;
    Tavrin::FactorMeta direct;
    // Only the two status codes are compared here, not the metadata filled in.
    EXPECT_EQ(api->get_factor_meta("pe", meta),
              Tavrin::FactorTool(recordWithSets().factors).get_factor_meta("pe", direct));
    EXPECT_EQ(api->get_factor_meta("nope", meta), Tavrin::ENO_DATA_NOT_EXIST);
    std::vector<tsb::TableInfo> infos;
    EXPECT_EQ(api->get_factor_table_infos(infos), 0);

    // An object that does not offer the inner interface gives a null result, not an exception.
    EXPECT_FALSE(Tavrin::InnerKbarApi::get_inner_api(std::make_shared<KBarDouble>(nullptr)));
}

TEST_F(DataApiTest, QueriesBeforeAnyLoadAreRefusedWithCode8) {
    Tavrin::BasicProxy empty;
    // Wrapping the calls as functions without a result lets one loop run slots of different return
    // types.
    const std::function<void()> calls[] = {
        [&] { empty.get_next_trade_date(20210104, "CS"); },
        [&] { empty.get_ref_data("600000.CS"); },
        [&] { empty.get_symbols_by_set("000300.CS", 0, true); },
        [&] { empty.adjust_bars_by_ex_factor({}, 1); },
    };
    for (const auto& call : calls) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const WexException& e) {
            EXPECT_EQ(e.getErrCode(), Tavrin::ENO_DATA_NOT_READY);
        }
    }
    std::vector<tsb::TableInfo> infos;
    EXPECT_THROW(empty.get_factor_table_infos(infos), WexException);
    Tavrin::FactorMeta meta;
    // This slot reports through its return code and does not raise, so an object that was never
    // loaded looks the same as an unknown factor.
    EXPECT_EQ(empty.get_factor_meta("pe", meta), Tavrin::ENO_DATA_NOT_EXIST);
}

TEST_F(DataApiTest, SymbolsOnSetFromTheIndexConfirmedOnTheDate) {
    // The answer maps each symbol to the index that holds it. 600009.CS belongs to neither index
    // and is left out, not mapped to an empty text.
    EXPECT_EQ(api->get_symbols_on_set({"600000.CS", "600001.CS", "600009.CS"}, "INDEX.SET", 20200601),
              (std::unordered_map<std::string, std::string>{{"600000.CS", "399005.IDX"}, {"600001.CS", "399005.IDX"}}));
    // 600001.CS left the index on 20210104: recorded, no longer confirmed.
    EXPECT_EQ(api->get_symbols_on_set({"600001.CS", "600002.CS"}, "INDEX.SET", 20210105),
              (std::unordered_map<std::string, std::string>{{"600002.CS", "000001.IDX"}}));
    // For a group of sets the answer names the inner set that holds the symbol, SWBANK.SET or
    // SWSTEEL.SET, not the group that was asked for.
    EXPECT_EQ(api->get_symbols_on_set({"600000.CS", "600003.CS"}, "SW1PLA.SET", 20200601),
              (std::unordered_map<std::string, std::string>{{"600000.CS", "SWBANK.SET"}, {"600003.CS", "SWSTEEL.SET"}}));
    EXPECT_TRUE(api->get_symbols_on_set({"600000.CS"}, "MI.SET", 20200601).empty());
    // Listed but absent from the index: empty rather than an out-of-range error.
    EXPECT_TRUE(api->get_symbols_on_set({"600000.CS"}, "KQPLA.SET", 20200601).empty());
}

TEST_F(DataApiTest, SetIndexIsRebuiltAtMostHourlyAndOnlyOnALoad) {
    const int64_t first = api->setIndexTime();
    EXPECT_EQ(first, nowMs.load());
    // The two entries are the index group and SW1PLA.SET, the groups that the fixture's record
    // fills.
    EXPECT_EQ(api->setIndexSize(), 2u);

    // The next load within the hour rebuilds the tools but keeps the index.
    algo::DataBase changed = recordWithSets();
    changed.constIndex.constIndexInfos.push_back(setChanges("KQPLA.SET", {{20200102, {{"SWBANK.SET", true}}}}));
    changed.refDatas.push_back(instrument("KQPLA.SET", "CS", "SSE", 20000101, 0));
    source->data = changed;
    source->version = "v2";
    // This lands exactly on the interval, which is not enough: the index is rebuilt only when more
    // time than that has passed since the last build.
    nowMs += Tavrin::BasicProxy::kSetIndexIntervalMs;
    ASSERT_EQ(api->load_basic_data(false), 0);
    EXPECT_EQ(api->setIndexTime(), first);
    // The new set is answered by the rebuilt tool while the index still has two entries, so for up
    // to an hour the two can reflect different loads.
    EXPECT_EQ(api->get_symbols_by_set("KQPLA.SET", 0, true), std::vector<std::string>{"SWBANK.SET"});
    EXPECT_EQ(api->setIndexSize(), 2u);

    // One millisecond more passes the limit. The data is the same as in the previous load, so the
    // third entry shows that the rebuild reads the current record and catches up on the skipped
    // change.
    nowMs += 1;
    source->version = "v3";
    ASSERT_EQ(api->load_basic_data(false), 0);
    EXPECT_EQ(api->setIndexTime(), nowMs.load());
    EXPECT_EQ(api->setIndexSize(), 3u);
}

TEST_F(DataApiTest, FailedReloadKeepsTheToolsAndTheRecord) {
    // From here on the source raises on every attempt. The load must report that by its return
    // code and leave the earlier tools and record in place, so that queries go on answering.
    source->raiseAlways = true;
    EXPECT_EQ(api->load_basic_data(false), Tavrin::ENO_DATA_NOT_READY);
    EXPECT_EQ(api->get_next_trade_date(20201231, "CS"), 20210104);
    EXPECT_FALSE(api->get_basic_data().refDatas.empty());
}

TEST_F(DataApiTest, ThrowingFactorToolLeavesTheOtherToolsBuilt) {
    // The table of factories is shared by the whole process, so the guard is created before the
    // change to put the old entry back when the test ends.
    ScopedParts restore;
    Tavrin::dataParts().factorTool = [](const std::vector<algo::Factor>&) -> std::shared_ptr<Tavrin::FactorTool> {
        throw std::runtime_error("bad factor catalogue");
    };
    source->version = "v2";
    // A tool that cannot be built does not fail the load. The calendar still answers, and factor
    // queries give the same code as an object that never loaded.
    ASSERT_EQ(api->load_basic_data(false), 0);
    EXPECT_EQ(api->get_next_trade_date(20201231, "CS"), 20210104);
    Tavrin::FactorMeta meta;
    EXPECT_EQ(api->get_factor_meta("pe", meta), Tavrin::ENO_DATA_NOT_EXIST);
}

// Adds nothing to the fixture; the separate name lets the threaded test be selected apart from the
// others.
class DataApiReloadThread : public DataApiTest {};

TEST_F(DataApiReloadThread, ToolsSwapUnderRunningQueries) {
    std::atomic<bool> stop{false};
    std::atomic<int> answers{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                // A pass is counted only if calendar, instrument and set index all answer
                // correctly, so the three are exercised together while loads replace them.
                if (api->get_next_trade_date(20201231, "CS") == 20210104 &&
                    api->get_ref_data("600000.CS").symbol == "600000.CS" &&
                    !api->get_symbols_on_set({"600000.CS"}, "INDEX.SET", 20200601).empty()) {
                    answers.fetch_add(1);
                }
            }
        });
    }
    for (int i = 0; i < 20; ++i) {
        source->version = "v" + std::to_string(i + 10);
        // Going past the interval each time makes every load rebuild the set index as well as the
        // tools.
        nowMs += Tavrin::BasicProxy::kSetIndexIntervalMs + 1;
        ASSERT_EQ(api->load_basic_data(false), 0);
    }
    while (answers.load() < 100) std::this_thread::yield();
    // The readers are stopped only after 100 correct passes, so threads that were slow to start
    // still do real work before the test ends.
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_GE(answers.load(), 100);
}

TEST(DataApiFactories, VersionParseErrorAndMissingFile) {
    EXPECT_EQ(Tavrin::DataApi::get_version(), "3.0.295_a3a86f8");
    EXPECT_EQ(Tavrin::StrategyApi::get_version(), "3.0.295_a3a86f8");
    try {
        Tavrin::DataApi::create_api_by_json("{");
        ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
        // Searching backwards from position 0 tests for a prefix. Only the fixed start is
        // compared, because details may follow the line break.
        EXPECT_EQ(std::string(e.what()).rfind("[ENO_SDK_CONFIG_JSON_PARSE_ERROR]Config json parser error \n", 0), 0u);
    }
    EXPECT_THROW(Tavrin::DataApi::create("{"), std::logic_error);

    testing::internal::CaptureStdout();
    // A missing file is not an exception: the caller gets a null pointer and one line on standard
    // output. A path that exists but cannot be used raises instead, as the directory below shows.
    EXPECT_FALSE(Tavrin::DataApi::create_api_by_file("/nonexistent/tavrin.json"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "file not exist|/nonexistent/tavrin.json\n");

    TempDir dir;
    EXPECT_THROW(Tavrin::DataApi::create_api_by_file(dir.path()), std::logic_error);  // a directory
    const std::string big = dir.path() + "/big.json";
    // Resizing needs an existing file, so the left side of the comma creates it by opening a
    // stream. The size is 16 MiB plus one byte, 16777217 in all.
    std::filesystem::resize_file((std::ofstream(big), big), (16u << 20) + 1);
    EXPECT_THROW(Tavrin::DataApi::create_api_by_file(big), std::logic_error);
    const std::string broken = dir.path() + "/broken.json";
    // The unnamed stream is closed at the end of this statement, so the text is on disk before the
    // next line reads it.
    std::ofstream(broken) << "{ \"user\": ";
    EXPECT_THROW(Tavrin::DataApi::create_api_by_file(broken), std::logic_error);
}

// Every configuration text goes through the kit's one reader: whatever is wrong with it, the
// failure is the logic error of code 60011, and no text of the document is in its message.
TEST(DataApiFactories, MalformedConfigurationTextsFailWith60011AndNoTextOfTheDocument) {
    // Callers may depend on the number itself, so changing it stops the build here.
    static_assert(Tavrin::ENO_SDK_CONFIG_JSON_PARSE_ERROR == 60011);
    const std::string user = "u-Kx93";
    // Made of digits only, so that one case can write it without quotes and break it with a bare
    // exponent, as a malformed number.
    const std::string token = "77415590223199";
    // Builds a well-formed document, so that depth is the only thing wrong with it. For 2 levels,
    // the outer object and two inner ones open three braces, and the two closing parts below add
    // up to three.
    const auto nested = [&](int levels) {
        std::string text = R"({"user": ")" + user + R"(", "token": ")" + token + R"(", "x": )";
        for (int i = 0; i < levels; ++i) text += R"({"x": )";
        text += "\"" + token + "\"";
        return text + std::string(levels, '}') + "}";
    };
    const struct {
        const char* name;
        std::string text;
        std::vector<std::string> absent;  // besides the user and the token
    } cases[] = {
        {"300 levels", nested(300), {"{\"x\""}},
        {"1200 levels", nested(1200), {"{\"x\""}},
        {"token not a number", R"({"user": ")" + user + R"(", "token": )" + token + "e}", {}},
        {"user not a value", R"({"user": )" + user + R"(, "token": ")" + token + "\"}", {}},
        {"user with a bad escape", R"({"user": "\q)" + user + R"(", "token": ")" + token + "\"}", {}},
        {"truncated", R"({"user": ")" + user + R"(", "token": ")" + token.substr(0, 9), {}},
    };
    const std::string prefix = "[ENO_SDK_CONFIG_JSON_PARSE_ERROR]Config json parser error \n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first entry is the data client's, the second the strategy's. Each call of the second
        // uses a new registry, so nothing is carried over from an earlier case.
        const std::function<void()> entries[] = {
            [&] { Tavrin::DataApi::create_api_by_json(c.text); },
            [&] { Tavrin::GlobalRegistry().initFromText(c.text, Tavrin::GlobalRegistry::kStrategy); },
        };
        for (const auto& entry : entries) {
            std::string message;
            try {
                entry();
                ADD_FAILURE() << "no exception";
            } catch (const std::logic_error& e) {
                message = e.what();
            }
            EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
            for (const std::string& text : c.absent) EXPECT_EQ(message.find(text), std::string::npos) << message;
            EXPECT_EQ(message.find(user), std::string::npos) << message;
            // Looking for the first six digits also catches a partly quoted token. The truncated
            // case holds only nine of them, so a search for the whole token could never fail
            // there.
            EXPECT_EQ(message.find(token.substr(0, 6)), std::string::npos) << message;
        }
    }
}

// The data client's configuration and the strategy's both refuse a key written twice and text
// after the document with the one line that names it.
TEST(DataApiFactories, DuplicateKeysAndTrailingTextAreRefusedByBothReaders) {
    // Unlike the prefix of the previous test, this one runs on into the reason on the same line,
    // and the whole message is compared.
    const std::string prefix = "[ENO_SDK_CONFIG_JSON_PARSE_ERROR]Config json parser error: ";
    // Columns count from 1. In the first text the second "token" key has its opening quote at
    // column 30; in the second the closing brace is at column 28, so the stray comma is at 29.
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {R"({"user": "u1", "token": "t", "token": "t2"})", R"(duplicate key "token" at line 1, column 30)"},
        {R"({"user": "u1", "token": "t"},)", "text after the end of the document at line 1, column 29"},
    };
    for (const auto& c : cases) {
        const std::function<void()> entries[] = {
            [&] { Tavrin::DataApi::create_api_by_json(c.text); },
            [&] { Tavrin::GlobalRegistry().initFromText(c.text, Tavrin::GlobalRegistry::kStrategy); },
        };
        for (const auto& entry : entries) {
            // The starting value makes an entry that raises nothing fail the comparison below.
            std::string message = "no exception";
            try {
                entry();
            } catch (const std::logic_error& e) {
                message = e.what();
            }
            EXPECT_EQ(message, prefix + c.error) << c.text;
        }
    }
}

TEST(IdGenEx, CountsWithinAMillisecondAndNeverGoesBack) {
    // The generator is one object for the whole process, so the clock set here stays in force
    // until it is replaced.
    Tavrin::IdGenEx& ids = Tavrin::IdGenEx::instance();
    // 2020-12-30 09:30:00.042 in market time (UTC+8), whatever the machine's zone.
    const int64_t ms = 1609291800042LL;
    // The clock counts microseconds. The extra 500 is half a millisecond, which the id drops: it
    // still shows 042.
    std::atomic<int64_t> micros{ms * 1000 + 500};
    ids.setClock([&] { return micros.load(); });
    std::vector<std::string> made;
    for (int i = 0; i < 1000; ++i) made.push_back(ids.next_id());
    EXPECT_EQ(made[0], "20201230-093000-042-001");
    EXPECT_EQ(made[2], "20201230-093000-042-003");
    EXPECT_EQ(made[998], "20201230-093000-042-999");
    // Three digits are a minimum width, not a limit: after 999 the counter grows to four digits,
    // and neither wraps nor borrows the next millisecond.
    EXPECT_EQ(made[999], "20201230-093000-042-1000");

    micros = (ms + 1) * 1000;
    // A later millisecond starts the counter again at 001.
    EXPECT_EQ(ids.next_id(), "20201230-093000-043-001");
    micros = (ms - 5000) * 1000;  // the wall clock stepped back five seconds
    // When the clock steps back, the last millisecond used is kept and its counter goes on from
    // 001 to 002. Following the clock could give out an id a second time.
    EXPECT_EQ(ids.next_id(), "20201230-093000-043-002");
    micros = (ms + 2) * 1000;
    EXPECT_EQ(ids.next_id(), "20201230-093000-044-001");
    // The clock function refers to a local variable of this test, so it has to be removed before
    // that variable goes away.
    ids.setClock(nullptr);
}

}  // namespace

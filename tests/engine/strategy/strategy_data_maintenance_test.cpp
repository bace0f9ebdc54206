// A running strategy's data changed as a whole: symbols retired, the symbol pool replaced,
// analyzer parameters taken in (all or nothing), and the JSON of analyzer templates.

#include <gtest/gtest.h>

#include <string>

#include "books_test_util.h"
#include "engine/res/global_config.h"
#include "engine/strategy/strategy_data.h"

namespace {

using algo::StrategyData;
using algo::StrategyException;
using books_test::LogWatch;
using strategy_books::instrument;
using strategy_books::internalInfo;
using strategy_books::kAllMarkets;
using strategy_books::kNowMs;

class MaintenanceTest : public ::testing::Test {
  protected:
    // The user is added with all markets before any data is built, because ready() initialises
    // strategies that belong to "u1".
    void SetUp() override {
        books_test::setUpLogging();
        engine_fixture::loadFixture();
        res.accounts->addUser("u1", kAllMarkets);
    }
    // EXPECT is used since a fatal assertion cannot stand in a function that returns a value; a
    // failed init is reported and the test goes on with the data as it is.
    StrategyData ready(const std::vector<std::string>& symbols) {
        StrategyData data(res.name);
        EXPECT_EQ(data.init(internalInfo("u1", symbols), {}), 0);
        return data;
    }
    // Everything the analyzer parameters touch, as one comparable text.
    static std::string paramsState(const StrategyData& data) {
        // Analyzer and symbol names go into the text beside the values, so a value that ended up
        // under another name shows as a difference too.
        std::string text = data.getStrategyInfo().dynamicParam.writeToJsonString();
        for (const auto& [name, value] : data.getCustomParams()) text += "|" + name + "=" + value.toStyledString();
        for (const auto& [name, symbols] : data.getCustomSymbolParams()) {
            for (const auto& [symbol, value] : symbols) text += "|" + name + ":" + symbol + "=" + value.toStyledString();
        }
        return text;
    }

    // Declared before the resource, so it is constructed first and destroyed last, and spans the
    // resource's whole life.
    algo::GlobalConfigGuard config;
    strategy_books::Resource res;
};

TEST_F(MaintenanceTest, ValuelessSymbolsAreFoundAndRetired) {
    StrategyData data = ready({"600000.CS", "600001.CS", "600002.CS", "RB2103.CF"});
    // A second instrument for a symbol already present, on another account. The dynamic list now
    // has five entries for four symbols.
    data.getDynamicInsts().push_back(instrument("600001.CS", "second"));
    data.getDynamicRun().symbolPositionList["600002.CS"].shortPosition.posQty = 100;  // held
    data.getDynamicRun().symbolPositionList["ORPHAN.CS"];                            // no instrument
    // The argument lists instruments to leave out: RB2103.CF has no position either but is not
    // returned. 600002.CS stays out because of its short 100, and ORPHAN.CS because a position
    // record alone gives no instrument to return.
    const auto valueless = data.getValuelessInstruments({instrument("RB2103.CF")});
    ASSERT_EQ(valueless.size(), 2u);
    EXPECT_EQ(valueless[0].symbol, "600000.CS");
    EXPECT_EQ(valueless[1].symbol, "600001.CS");
    EXPECT_EQ(valueless[1].accountId, "u1-CS");  // the first of its two instruments

    // Retiring: a quote already gone is reported, the rest still removed.
    algo::Quote gone;
    ASSERT_TRUE(data.getQuote("600000.CS", gone));
    // The quotes are only exposed as const, so the cast is the way to produce a symbol whose quote
    // is missing while its other records remain.
    const_cast<std::map<std::string, algo::Quote>&>(data.getQuotes()).erase("600000.CS");
    LogWatch noQuote("error", "S1|uninit symbol confused!no symbol quote 600000.CS");
    // Clears what the set-up marked, so the check of the run flag below speaks about retirement
    // alone.
    data.clearChanges();
    EXPECT_EQ(data.uninitValuelessInstruments(valueless), 0);
    EXPECT_EQ(noQuote.seen(), 1);
    EXPECT_EQ(data.getInitSymbols(), (std::vector<std::string>{"600002.CS", "RB2103.CF"}));
    EXPECT_EQ(data.getOverallPositions().count("600000.CS"), 0u);
    EXPECT_EQ(data.getDynamicRun().symbolPositionList.count("600001.CS"), 0u);
    EXPECT_EQ(data.getQuotes().count("600001.CS"), 0u);
    EXPECT_FALSE(data.isDynamicRunChanged());
    EXPECT_EQ(data.getDynamicInsts().size(), 5u);  // not touched by retirement

    LogWatch none("logic", "no unused Instrument to be uninit");
    EXPECT_EQ(data.uninitValuelessInstruments({}), 0);
    EXPECT_EQ(none.seen(), 1);

    // The dynamic list loses the first of a symbol's instruments only.
    data.delInstrumentsFromDynamic(valueless);
    ASSERT_EQ(data.getDynamicInsts().size(), 3u);
    EXPECT_EQ(data.getSymbolAccountId("600001.CS"), "second");
    LogWatch missing("logic", "delInstrumentFromDynamic confused. no inst in dynamic inst: X.CS");
    // A symbol that is not in the list is logged and otherwise ignored; it does not throw.
    data.delInstrumentFromDynamic(instrument("X.CS"));
    EXPECT_EQ(missing.seen(), 1);
}

TEST_F(MaintenanceTest, SymbolPoolIsReplacedWithoutRepeats) {
    StrategyData data = ready({});
    data.clearChanges();
    // Repeats are dropped within each list and the first occurrence keeps its place.
    data.setSymbolPool({"A", "A", "B"}, {"X", "X"});
    EXPECT_EQ(data.getInstSet(), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(data.getInstrumentSymbols(), (std::vector<std::string>{"X"}));
    EXPECT_TRUE(data.getMarkets().empty());  // neither has reference data
    EXPECT_TRUE(data.isStaticChanged());

    // NONE.XX stays in the symbol list but adds no market, and each market is listed once.
    data.setSymbolPool({"000300.CS"}, {"RB2103.CF", "600000.CS", "NONE.XX"});
    EXPECT_EQ(data.getInstrumentSymbols(), (std::vector<std::string>{"RB2103.CF", "600000.CS", "NONE.XX"}));
    EXPECT_EQ(data.getMarkets(), (std::vector<std::string>{"CF", "CS"}));

    data.clearChanges();
    // Empty lists are a real replacement, not a request to keep the old pool: everything is
    // emptied, the static part is marked as changed and its update time is set.
    data.setSymbolPool({}, {});
    EXPECT_TRUE(data.getInstSet().empty());
    EXPECT_TRUE(data.getInstrumentSymbols().empty());
    EXPECT_TRUE(data.getMarkets().empty());
    EXPECT_TRUE(data.isStaticChanged());
    EXPECT_EQ(data.getStaticConf().updateTime, kNowMs);
}

algo::AnalyzerParam analyzer(const std::string& name, const std::string& customJson,
                             const std::map<std::string, std::string>& symbolParams = {}) {
    algo::AnalyzerParam param;
    param.analyzerName = name;
    param.customJson = customJson;
    param.customSymbolParams = symbolParams;
    // A value that cannot be mistaken for kNowMs, so a test can tell that taking the parameters in
    // stamped a new time.
    param.updateTime = 1;
    return param;
}

TEST_F(MaintenanceTest, AnalyzerParametersAreTakenInWhole) {
    StrategyData data = ready({"600000.CS"});
    algo::StrategyDynamicParam param;
    // Both comment styles in the text are accepted by the parser. The symbol value is JSON as
    // well, so "[1, 2]" becomes an array whose element 1 is 2.
    param.analyzerParams["a1"] = analyzer("a1", "{ /* window */ \"n\": 5 } // trailing", {{"600000.CS", "[1, 2]"}});
    // An empty text is not a parsing error: the analyzer gets an entry with a null value, and an
    // entry with no symbols in the second map.
    param.analyzerParams["a2"] = analyzer("a2", "", {});
    data.clearChanges();
    data.updateDynamicParam(param);
    EXPECT_EQ(data.getCustomParams().at("a1")["n"].asInt(), 5);
    EXPECT_TRUE(data.getCustomParams().at("a2").isNull());
    EXPECT_EQ(data.getCustomSymbolParams().at("a1").at("600000.CS")[1].asInt(), 2);
    EXPECT_TRUE(data.getCustomSymbolParams().at("a2").empty());
    EXPECT_EQ(data.getStrategyInfo().dynamicParam.analyzerParams.at("a1").updateTime, kNowMs);
    // Taking parameters in this way does not raise the change flag, although the stored parameters
    // did change.
    EXPECT_FALSE(data.isDynamicParamChanged());

    // A symbol not mentioned keeps its value; an empty map empties them.
    data.resetCustomSymbolParam("a1", {{"RB2103.CF", "true"}});
    EXPECT_EQ(data.getCustomSymbolParams().at("a1").size(), 2u);
    data.resetCustomSymbolParam("a1", {});
    EXPECT_TRUE(data.getCustomSymbolParams().at("a1").empty());
}

TEST_F(MaintenanceTest, ABadTextChangesNothing) {
    StrategyData data = ready({"600000.CS"});
    algo::StrategyDynamicParam good;
    good.analyzerParams["a1"] = analyzer("a1", "{\"n\": 1}", {{"600000.CS", "1"}});
    data.updateDynamicParam(good);
    // The snapshot is taken after a good update, so there are stored values that a half-applied
    // bad update would visibly alter.
    const std::string before = paramsState(data);

    // One hundred thousand unclosed brackets: nesting this deep has to come back as the same
    // StrategyException as any other bad text.
    const std::string deep(100000, '[');
    struct Case {
        const char* what;
        algo::AnalyzerParam a0, a9;
        std::string text;
    };
    // Each case pairs a valid "a0" with a broken "a9", whose name sorts later. If values were
    // stored while parsing, "a0" would already be in the data when "a9" fails, and the snapshot
    // would differ.
    const Case cases[] = {
        {"custom json", analyzer("a0", "{\"m\": 2}"), analyzer("a9", "{\"n\": "), "{\"n\": "},
        {"symbol text", analyzer("a0", "{}", {{"600000.CS", "2"}}), analyzer("a9", "{}", {{"600000.CS", "{"}}), "{"},
        {"deep nesting", analyzer("a0", "{}"), analyzer("a9", deep), deep},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        algo::StrategyDynamicParam bad;
        bad.analyzerParams["a0"] = c.a0;
        bad.analyzerParams["a9"] = c.a9;
        try {
            data.updateDynamicParam(bad);
            ADD_FAILURE() << "accepted";
        } catch (const StrategyException& e) {
            EXPECT_EQ(e.getErrCode(), -1);
            // rfind with position 0 tests for a prefix only, so whatever detail follows the quoted
            // text in the message is left open.
            EXPECT_EQ(std::string(e.what()).rfind("u1 Strategy analyzer:a9, custom json parsing error:" + c.text, 0),
                      0u);
        }
        EXPECT_EQ(paramsState(data), before);
    }
    LogWatch named("logic", "resetCustomSymbolParam failed, analyzerName : a1 symbol: X.CS params: {");
    // The single-analyzer calls keep the same promise as the whole update. Both throw, but the
    // watched message names a symbol, so it is counted once, for the first call.
    EXPECT_THROW(data.resetCustomSymbolParam("a1", {{"X.CS", "{"}}), StrategyException);
    EXPECT_THROW(data.resetCustomParam("a1", "nope"), StrategyException);
    EXPECT_EQ(named.seen(), 1);
    EXPECT_EQ(paramsState(data), before);
}

TEST_F(MaintenanceTest, AnalyzerTemplateJsonKeepsFieldOrder) {
    algo::AnalyzerTemplate t;
    t.userId = "u1";
    t.name = "MyAnalyzer";
    t.paramFieldDesc.resize(1);
    t.paramFieldDesc[0].name = "n";
    const std::string text = t.writeToJsonString();
    size_t at = 0;
    // Each search starts where the previous key was found, so a key that is written before its
    // predecessor is not found and the test fails. Checking mere presence would miss a changed
    // order.
    for (const char* key : {"userId", "name", "runFor", "runEnv", "lang", "script", "paramFieldDesc", "updateTime",
                            "createTime", "description"}) {
        const size_t found = text.find(std::string("\"") + key + "\"", at);
        ASSERT_NE(found, std::string::npos) << key << " in " << text;
        at = found;
    }
    std::ostringstream logged;
    // Streaming a parameter must give the same text as writeToJsonString, so logs and JSON cannot
    // drift apart.
    logged << analyzer("a1", "{}");
    EXPECT_EQ(logged.str(), analyzer("a1", "{}").writeToJsonString());
}

}  // namespace

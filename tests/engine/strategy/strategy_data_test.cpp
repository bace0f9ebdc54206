// A strategy's data: its set-up from a strategy record and its resource, the lookups with their
// codes and texts, the updates and the change flags they raise.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "books_test_util.h"
#include "engine/res/global_config.h"
#include "engine/strategy/strategy_data.h"
#include "framework/util/rz_symbol_ids.h"

namespace {

using algo::StrategyData;
using algo::StrategyException;
using books_test::LogWatch;
using books_test::quote;
using strategy_books::internalInfo;
using strategy_books::kAllMarkets;
using strategy_books::kNowMs;

// Each test drives StrategyData against a new resource double and compares return codes, exception
// codes and texts, stored values and change flags. ready() registers u1 with accounts on every
// market and hands back a data whose init has succeeded, so later steps start from a known set-up.
// thrown() turns a StrategyException into a code and text, which lets a test check refused calls
// and carry on with the same data. The flags stay raised until clearChanges(), so a test clears
// them before a step that must leave them down.
class StrategyDataTest : public ::testing::Test {
  protected:
    void SetUp() override {
        books_test::setUpLogging();
        engine_fixture::loadFixture();
    }

    // A data initialised for user u1 (accounts on every market) with these symbols.
    StrategyData ready(const std::vector<std::string>& symbols) {
        // The user has to be known before init resolves accounts, since an unknown user makes init
        // return 101. init is checked with EXPECT_EQ because the ASSERT macros return without a
        // value and cannot be used in a function that returns the data.
        res.accounts->addUser("u1", kAllMarkets);
        StrategyData data(res.name);
        EXPECT_EQ(data.init(internalInfo("u1", symbols), {}), 0);
        return data;
    }

    // The code and text of what the call throws; code 0 when it throws nothing.
    template <typename Call>
    static std::pair<int32_t, std::string> thrown(Call call) {
        // Only StrategyException is turned into a pair. An exception of another type leaves the
        // test body and is reported by the test framework as a failure.
        try {
            call();
        } catch (const StrategyException& e) {
            return {e.getErrCode(), e.what()};
        }
        return {0, ""};
    }

    // Members are built in this order and destroyed in reverse, so config is set up before res and
    // outlives it; both exist when SetUp runs.
    algo::GlobalConfigGuard config;
    strategy_books::Resource res;
};

TEST_F(StrategyDataTest, InitRefusesBeforeAskingAnyService) {
    res.accounts->addUser("u1", kAllMarkets);
    struct Case {
        int32_t type;
        bool remote;
        int32_t lang;
        int32_t code;
        const char* text;
    };
    // The first three rows have a remote mode that does not fit the type, external without it or
    // internal with it, and both directions give the same 331. In the last row the mode fits, so
    // the check goes on to the language and gives 306.
    const Case cases[] = {
        {algo::ST_SINGLE_EXTERNAL, false, algo::SL_PYTHON, 331, "External Strategy only support remote mode!"},
        {algo::ST_SINGLE_INTERNAL, true, algo::SL_CPLUS_INTERNAL, 331, "External Strategy only support remote mode!"},
        {algo::ST_MULITI_EXTERNAL, false, algo::SL_GENERIC, 331, "External Strategy only support remote mode!"},
        {algo::ST_SINGLE_INTERNAL, false, algo::SL_PYTHON, 306, "internal strategy only support c++"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        algo::StrategyInfo info = internalInfo("u1", {"600000.CS"});
        info.staticConf.type = c.type;
        info.staticConf.remoteMode = c.remote;
        info.staticConf.lang = c.lang;
        algo::StrategyExternalConfig config;
        config.host = "h";
        StrategyData data(res.name);
        // Both watches are in place before init runs. A refusal must write its text exactly once
        // to each of the two logs.
        LogWatch logic("logic", c.text);
        LogWatch error("error", c.text);
        // Taken after the data is constructed, so the comparison below covers the calls made by
        // init alone.
        const int before = res.calls();
        EXPECT_EQ(data.init(info, config), c.code);
        EXPECT_EQ(res.calls(), before);
        EXPECT_EQ(logic.seen(), 1);
        EXPECT_EQ(error.seen(), 1);
        // The copies are made whatever the outcome.
        EXPECT_EQ(data.getStrategyId(), "S1");
        EXPECT_EQ(data.getExternalConfig().host, "h");
    }
    // An external strategy in remote mode may have any language.
    algo::StrategyInfo external = internalInfo("u1", {"600000.CS"});
    // Type and remote mode have to change together, because either one alone is the mismatch
    // refused with 331 above. Python, refused with 306 for an internal strategy, is accepted here.
    external.staticConf.type = algo::ST_SINGLE_EXTERNAL;
    external.staticConf.remoteMode = true;
    external.staticConf.lang = algo::SL_PYTHON;
    StrategyData data(res.name);
    EXPECT_EQ(data.init(external, {}), 0);
    EXPECT_TRUE(data.isExternal());
    EXPECT_FALSE(data.isMulti());
}

TEST_F(StrategyDataTest, InitChecksEveryMarketAndEveryReferenceFirst) {
    // No dynamic symbol: the accounts of every configured market are still needed.
    res.accounts->addUser("u1", {"CS", "CF", "HK"});
    // u1 is known but lacks an account on one of the markets, which gives 102 even though no
    // symbol asks for that market. A user with no accounts at all gives 101.
    StrategyData noSJ(res.name);
    EXPECT_EQ(noSJ.init(internalInfo("u1", {}), {}), 102);
    StrategyData unknownUser(res.name);
    EXPECT_EQ(unknownUser.init(internalInfo("nobody", {}), {}), 101);

    // The last symbol has no reference data: 50 before any symbol is set up.
    res.accounts->addUser("u2", kAllMarkets);
    StrategyData data(res.name);
    // Two good symbols stand before the bad one. If init set symbols up while still checking
    // references, the position service would have been called for them and this count would have
    // moved.
    const int positionCalls = res.positions->calls;
    EXPECT_EQ(data.init(internalInfo("u2", {"600000.CS", "RB2103.CF", "NONE.CS"}), {}), 50);
    EXPECT_EQ(res.positions->calls, positionCalls);
    EXPECT_TRUE(data.getInitSymbols().empty());
    EXPECT_TRUE(data.getAccounts().empty());
}

TEST_F(StrategyDataTest, InitResolvesAccountsAndSetsUpEachSymbol) {
    res.accounts->addUser("u1", kAllMarkets);
    // The position is filed under account u1-CS and trade account TA1, and has to come back under
    // its symbol and then its trade account. RB2103.CF has no position, yet it must still get an
    // empty entry, or the at() below would throw.
    res.positions->add("u1-CS", "600000.CS", "TA1");
    algo::StrategyInfo info = internalInfo("u1", {"600000.CS", "RB2103.CF"});
    info.dynamicRun.symbolPositionList["RB2103.CF"].longPosition.posQty = 5;  // kept as it is
    StrategyData data(res.name);
    ASSERT_EQ(data.init(info, {}), 0);

    // An account id is the user id and the symbol's market joined by a dash: for u1, 600000.CS
    // gives u1-CS and RB2103.CF gives u1-CF.
    EXPECT_EQ(data.getDynamicInsts()[0].accountId, "u1-CS");
    EXPECT_EQ(data.getDynamicInsts()[1].accountId, "u1-CF");
    EXPECT_EQ(data.getAccount("600000.CS").id, "u1-CS");
    EXPECT_EQ(data.getAccount("RB2103.CF").cash, 1000000);
    // All four accounts of the user are loaded, although the two symbols use only two of them.
    EXPECT_EQ(data.getAccounts().size(), 4u);
    EXPECT_EQ(data.getOverallPositions().at("600000.CS").count("TA1"), 1u);
    EXPECT_TRUE(data.getOverallPositions().at("RB2103.CF").empty());
    const auto& positions = data.getDynamicRun().symbolPositionList;
    EXPECT_EQ(positions.at("600000.CS").longPosition.symbol, "600000.CS");
    EXPECT_EQ(positions.at("600000.CS").shortPosition.symbol, "600000.CS");
    EXPECT_EQ(positions.at("RB2103.CF").longPosition.posQty, 5);
    EXPECT_EQ(data.getQuotes().size(), 2u);  // no market data here: default quotes
    EXPECT_EQ(data.getInitSymbols(), (std::vector<std::string>{"600000.CS", "RB2103.CF"}));

    // The same checks on the global resource, with the same user missing there.
    EXPECT_EQ(StrategyData::checkStrategyInfo(internalInfo("u1", {})), 101);
}

TEST_F(StrategyDataTest, NewInstrumentsAreSetUpAndFilledIn) {
    StrategyData data = ready({"600000.CS"});
    std::vector<algo::Instrument> none;
    EXPECT_EQ(data.initNewInstruments(none), 305);

    // 600000.CS is already set up and now holds a price of 10. Passing it again as new must
    // replace that quote, which the default quote read back below proves.
    algo::Quote held = quote("600000.CS", 10);
    data.updateQuote(held);
    std::vector<algo::Instrument> fresh = {strategy_books::instrument("600000.CS"),
                                           strategy_books::instrument("RB2103.CF")};
    ASSERT_EQ(data.initNewInstruments(fresh), 0);
    // The account ids are written into the caller's own vector, which is why fresh is passed as a
    // modifiable list.
    EXPECT_EQ(fresh[0].accountId, "u1-CS");
    EXPECT_EQ(fresh[1].accountId, "u1-CF");
    // A local back-test starts each new symbol from a default quote.
    algo::Quote out;
    ASSERT_TRUE(data.getQuote("600000.CS", out));
    EXPECT_EQ(out.writeToJsonString(), algo::Quote().writeToJsonString());

    // Appended as given; the first occurrence of a symbol answers every lookup.
    data.addDynamicInstruments({strategy_books::instrument("600000.CS", "other")});
    // One instrument came from init and one from the call above. The two passed to
    // initNewInstruments are not in the list, so that call sets symbols up without listing them;
    // the listing is a separate step.
    EXPECT_EQ(data.getDynamicInsts().size(), 2u);
    EXPECT_EQ(data.getSymbolAccountId("600000.CS"), "u1-CS");
}

TEST_F(StrategyDataTest, LookupsKeepTheirCodesAndTexts) {
    StrategyData data = ready({"600000.CS"});
    EXPECT_EQ(thrown([&] { data.getDynamicInstrument("X.CS"); }).first, 333);
    // rfind with start position 0 matches only at the beginning, so this is a prefix test and text
    // after the prefix is left open. The message is about the instrument because getAccount finds
    // the symbol's instrument before its account.
    EXPECT_EQ(thrown([&] { data.getAccount("X.CS"); }).second.rfind("symbol instument not found! symbol=X.CS", 0), 0u);

    // With the accounts gone, the instrument is still found and still names u1-CS, so getAccount
    // gets past its first look-up and fails at the second. Both failures carry 333; only the text
    // tells them apart.
    data.getAccounts().clear();
    const auto account = thrown([&] { data.getAccount("600000.CS"); });
    EXPECT_EQ(account.first, 333);
    EXPECT_EQ(account.second.rfind("S1instument account confusion! accoutid=u1-CS|symbol = 600000.CS", 0), 0u);

    // The two position look-ups share code 326 and differ in their text by the bar after the
    // strategy id, so each text is checked on its own.
    const auto own = thrown([&] { data.getSymbolPosition("X.CS"); });
    EXPECT_EQ(own.first, 326);
    EXPECT_EQ(own.second.rfind("S1|instrument strategy position not exist! symbol=X.CS", 0), 0u);
    const auto strategys = thrown([&] { data.getStrategySymbolPosition("X.CS"); });
    EXPECT_EQ(strategys.first, 326);
    EXPECT_EQ(strategys.second.rfind("S1instrument strategy position not exist! symbol=X.CS", 0), 0u);

    algo::Account unknown;
    unknown.id = "u9-CS";
    EXPECT_EQ(thrown([&] { data.updateAccount(unknown); }).first, 334);
    algo::OverallPosition position;
    position.symbol = "X.CS";
    EXPECT_EQ(thrown([&] { data.updateOverallPosition(position); }).first, 335);
    // An unknown symbol is refused with 335, while an unknown trade account under a known symbol
    // is simply inserted.
    position.symbol = "600000.CS";
    position.tradeAccount = "TA2";
    data.updateOverallPosition(position);  // a new trade account under a known symbol
    EXPECT_EQ(data.getOverallPositions().at("600000.CS").count("TA2"), 1u);

    // A quote of a symbol never set up is not stored.
    LogWatch dropped("error", "S1 instument quote confusion! symbol=X.CS");
    // Unlike the look-ups above, an update with an unknown symbol does not throw: it writes one
    // error line and returns, so the call needs no thrown() around it.
    data.updateQuote(quote("X.CS", 10));
    algo::Quote out;
    EXPECT_FALSE(data.getQuote("X.CS", out));
    EXPECT_EQ(dropped.seen(), 1);
}

TEST_F(StrategyDataTest, StateChangesRaiseTheRunFlagOnlyOnAChange) {
    StrategyData data = ready({"600000.CS"});
    auto* clock = algo::ResManager::getInstance()->getClock(res.name);
    // Flags left from the set-up would make the checks for an unraised flag fail, so they are
    // cleared first.
    data.clearChanges();
    data.setCurState(algo::SS_STOPPED);  // the current state
    EXPECT_FALSE(data.isDynamicRunChanged());
    // Setting the state it already has also leaves the time stamp alone, still 0 here.
    EXPECT_EQ(data.getDynamicRun().updateTime, 0);

    clock->setTime(kNowMs + 5);
    data.setCurState(algo::SS_RUNNING);
    EXPECT_TRUE(data.isDynamicRunChanged());
    EXPECT_EQ(data.getDynamicRun().updateTime, kNowMs + 5);
    data.setCurState(algo::SS_TERMINATED);
    // The move to the terminated state raised the flag itself. Without this clear, the check after
    // the next call could not show that the call was ignored.
    data.clearChanges();
    data.setCurState(algo::SS_RUNNING);  // terminated is final
    EXPECT_EQ(data.getState(), algo::SS_TERMINATED);
    EXPECT_FALSE(data.isDynamicRunChanged());

    // The process state is kept apart from the strategy state: it can still change, and raise the
    // flag, after the strategy has terminated.
    data.setProcState(algo::SPS_STOPPED);
    EXPECT_FALSE(data.isDynamicRunChanged());
    data.setProcState(algo::SPS_RUNNING);
    EXPECT_TRUE(data.isDynamicRunChanged());

    data.clearChanges();
    data.setGran({});
    EXPECT_FALSE(data.isStaticChanged());
    // The value written is the one already stored, and the flag is raised all the same. This
    // setter does not compare with the old value, unlike the state setters above.
    data.setMstClockSec(data.getPrepareData().mstClockSec);
    EXPECT_TRUE(data.isStaticChanged());
    EXPECT_EQ(data.getStaticConf().updateTime, kNowMs + 5);

    // The first start time wins. It is taken at kNowMs + 5, and the second call at kNowMs + 9 does
    // not move it, while the stop time takes the later clock.
    data.setStartTime();
    clock->setTime(kNowMs + 9);
    data.setStartTime();
    data.setStopTime();
    EXPECT_EQ(data.getDynamicRun().startTime, kNowMs + 5);
    EXPECT_EQ(data.getDynamicRun().stopTime, kNowMs + 9);
}

TEST_F(StrategyDataTest, FillsAndQuotesGoToTheirSide) {
    StrategyData data = ready({"600000.CS"});
    data.clearChanges();
    // Unknown symbol: 326 before the order flag.
    EXPECT_EQ(thrown([&] {
                  // The second argument of fill is the position side, used here as 0 for none, 1
                  // for long and 2 for short.
                  data.calcPositonOnExecution(books_test::fill("X.CS", 1, 1, 100, 10), kNowMs, quote("X.CS", 10));
              }).first,
              326);
    EXPECT_FALSE(data.isOrderChanged());
    // No position side: -1 after it.
    const auto sideless = thrown([&] {
        data.calcPositonOnExecution(books_test::fill("600000.CS", 0, 1, 100, 10), kNowMs, quote("600000.CS", 10));
    });
    EXPECT_EQ(sideless.first, -1);
    EXPECT_EQ(sideless.second.rfind("S1unexpected position side!", 0), 0u);
    // The order flag goes up before the side is examined, so it stays raised although the call
    // ended in an exception.
    EXPECT_TRUE(data.isOrderChanged());

    data.calcPositonOnExecution(books_test::fill("600000.CS", 1, 1, 100, 10), kNowMs, quote("600000.CS", 10));
    // The short is opened 0.000000001 above the long. At 11 the long earns (11 - 10) * 100 = 100
    // and the short (10.000000001 - 11) * 100 = -99.9999999, which leaves 0.0000001 instead of a
    // plain zero and so exercises the tolerance.
    data.calcPositonOnExecution(books_test::fill("600000.CS", 2, 1, 100, 10.000000001), kNowMs,
                                quote("600000.CS", 10));
    data.clearChanges();
    data.calcPositionOnQuote(quote("600000.CS", 11));
    EXPECT_TRUE(data.isDynamicRunChanged());
    EXPECT_TRUE(data.isUrlPnlChanged());
    // Long +100 and short -99.9999999 cancel within the tolerance: exactly 0.
    EXPECT_EQ(data.getSymbolUrPnL("600000.CS"), 0.0);
    EXPECT_EQ(data.getTotalUrPnL(), 0.0);
    // The remainder of about 0.0000001 may survive in this total, so it is compared within
    // 0.000001 and not for equality.
    EXPECT_NEAR(data.getTotalDailyOverallPnL(), 0, 1e-6);  // not zeroed

    // An unusable quote changes nothing.
    data.clearChanges();
    algo::Quote unusable = quote("600000.CS", 12);
    // The price of 12 differs from the last quote, so a position calculation would have something
    // to change. Bid and ask both at 0 are what make the quote unusable.
    unusable.bid = unusable.ask = 0;
    data.calcPositionOnQuote(unusable);
    EXPECT_FALSE(data.isDynamicRunChanged());
}

TEST_F(StrategyDataTest, QuoteReadiness) {
    StrategyData data = ready({"600000.CS", "RB2103.CF"});
    EXPECT_FALSE(data.isQuoteReady());  // default quotes only
    algo::Quote noAsk = quote("600000.CS", 10);
    // The missing ask does not hold readiness back: once RB2103.CF has its quote the answer turns
    // true, although 600000.CS still has no ask.
    noAsk.ask = 0;
    data.updateQuote(noAsk);
    EXPECT_FALSE(data.isQuoteReady());
    data.updateQuote(quote("RB2103.CF", 4000));
    EXPECT_TRUE(data.isQuoteReady());
    // A data that was never initialised has no quotes, and that counts as not ready.
    EXPECT_FALSE(StrategyData(res.name).isQuoteReady());
}

TEST_F(StrategyDataTest, CopiesAreIndependent) {
    StrategyData data = ready({"600000.CS"});
    StrategyData copy(data);
    copy.updateQuote(quote("600000.CS", 10));
    algo::Quote out;
    ASSERT_TRUE(data.getQuote("600000.CS", out));
    EXPECT_EQ(out.close, 0);
    EXPECT_EQ(copy.getResName(), res.name);
    // A copy looks up its own records, never those of the data it was copied from.
    data.getSymbolPosition("600000.CS");
    // data has just looked this record up and may remember it. The copy is taken after that
    // look-up, so a remembered position carried over unchanged would point into data's map.
    StrategyData second(data);
    // Addresses are compared because the two records hold equal values, so a comparison of
    // contents could not show which map the reference belongs to.
    const algo::SymbolPositionList* found = &second.getSymbolPosition("600000.CS");
    EXPECT_EQ(found, &second.getDynamicRun().symbolPositionList.at("600000.CS"));
}

// The position look-up right after each way records are erased or replaced: the record looked up
// just before is never handed out again.
TEST_F(StrategyDataTest, PositionLookUpsFollowRecordsErasedOrReplaced) {
    const std::string symbol = "600000.CS";
    struct Case {
        const char* name;
        std::function<void(StrategyData&)> change;
        bool stillThere;
    };
    const std::vector<Case> cases = {
        {"erased through the run state", [&](StrategyData& d) { d.getDynamicRun().symbolPositionList.erase(symbol); },
         false},
        {"cleared through the whole record",
         [](StrategyData& d) { d.getStrategyInfo().dynamicRun.symbolPositionList.clear(); }, false},
        {"run state replaced",
         [&](StrategyData& d) {
             // The new run carries 5 where the record looked up earlier holds 1, so an answer of 1
             // after the change would come from the old record.
             algo::StrategyDynamicRun run;
             run.symbolPositionList[symbol].longPosition.posUrPnL = 5;
             d.getDynamicRun() = run;
         },
         true},
        {"retired",
         [&](StrategyData& d) {
             algo::Instrument instrument;
             instrument.symbol = symbol;
             d.uninitValuelessInstruments({instrument});
         },
         false},
        {"initialised again without it",
         [&](StrategyData& d) { EXPECT_EQ(d.init(internalInfo("u1", {"RB2103.CF"}), {}), 0); }, false},
    };
    // Looked up by the text, and by a replayed quote's symbol id.
    algo::Quote replayed = quote(symbol, 10);
    // With an id set, the quote look-up can go by the id. Both ways of asking must follow the same
    // changes to the map.
    replayed.symbolId = kiv::RZ_SymbolIds::idOf(symbol);
    for (const Case& c : cases) {
        for (bool byId : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (byId ? " by id" : ""));
            // Each change gets its own data. RB2103.CF stays beside the erased symbol in most
            // cases, so a look-up that slid to a neighbouring record would return a value where
            // 326 is expected.
            StrategyData data = ready({symbol, "RB2103.CF"});
            const auto urPnL = [&] { return byId ? data.getSymbolUrPnL(replayed) : data.getSymbolUrPnL(symbol); };
            // This first look-up leaves the data with a record it may remember, and the 1 marks
            // it. The change has to come after it, or there would be no stale record to hand out.
            data.getSymbolPosition(symbol).longPosition.posUrPnL = 1;
            EXPECT_EQ(urPnL(), 1);
            c.change(data);
            if (c.stillThere) {
                EXPECT_EQ(urPnL(), 5);
            } else {
                EXPECT_EQ(thrown([&] { urPnL(); }).first, 326);
            }
        }
    }
}

// The one-symbol copy of the run: the whole run with its position map cut down to that symbol's
// record, the data's own run and the record it last looked up left as they were.
TEST_F(StrategyDataTest, OneSymbolRunCopyLeavesTheBooksAlone) {
    StrategyData data = ready({"600000.CS", "600001.CS", "RB2103.CF"});
    // This is a reference to the data's own run, so the values written below go straight into its
    // books.
    algo::StrategyDynamicRun& run = data.getDynamicRun();
    run.PnL = 12.5;
    run.systemMsg = "sys";
    run.customMsg = "custom";
    // The analyzer names a symbol other than the one copied later. It has to survive in the copy,
    // because only the position map is cut down.
    run.analyzerDynamic["ma"].symbols = {"600000.CS"};
    int units = 0;
    // The records get 1, 2 and 3 in map order, so a copy holding another symbol's record would
    // show in the text comparison.
    for (auto& [symbol, record] : run.symbolPositionList) record.longPosition.posUrPnL = ++units;
    const std::string before = run.writeToJsonString();
    algo::StrategyDynamicRun expected = run;
    expected.symbolPositionList.clear();
    expected.symbolPositionList["600001.CS"] = run.symbolPositionList.at("600001.CS");

    // The reference is taken before the copy is made. Writing 40 through it afterwards and reading
    // 40 back by symbol shows that the copy neither moved nor replaced the record.
    algo::SymbolPositionList& remembered = data.getSymbolPosition("600001.CS");
    const algo::StrategyDynamicRun copy = data.copyDynamicRunOfSymbol("600001.CS");
    EXPECT_EQ(copy.writeToJsonString(), expected.writeToJsonString());
    EXPECT_EQ(data.getDynamicRun().writeToJsonString(), before);
    // The record looked up before is still the data's own, and still the one looked up.
    remembered.longPosition.posUrPnL = 40;
    EXPECT_EQ(&remembered, &data.getDynamicRun().symbolPositionList.at("600001.CS"));
    EXPECT_EQ(data.getSymbolUrPnL("600001.CS"), 40);

    // The 40 written above has changed the run, so the earlier text no longer fits and a new one
    // is taken. The refused copy of an unknown symbol must leave exactly this behind.
    const std::string unchanged = data.getDynamicRun().writeToJsonString();
    EXPECT_EQ(thrown([&] { data.copyDynamicRunOfSymbol("600009.CS"); }).first, 326);
    EXPECT_EQ(data.getDynamicRun().writeToJsonString(), unchanged);
}

// Look-ups in symbol order, against it, repeated and with unknown symbols between them each reach
// their own symbol's quote and record, also after a symbol between two others is retired.
TEST_F(StrategyDataTest, LookUpsInAnyOrderReachTheirOwnSymbol) {
    const std::vector<std::vector<std::string>> orders = {
        {"600000.CS", "600001.CS", "600002.CS"},
        {"600002.CS", "600001.CS", "600000.CS"},
        {"600001.CS", "600001.CS", "600009.CS", "600002.CS", "600000.CS", "600002.CS"},
    };
    for (bool retireMiddle : {false, true}) {
        for (bool byId : {false, true}) {  // quotes without and with their symbol's id
            for (const auto& order : orders) {
                SCOPED_TRACE(::testing::PrintToString(order) + (retireMiddle ? " retired" : "") +
                             (byId ? " by id" : ""));
                StrategyData data = ready({"600000.CS", "600001.CS", "600002.CS"});
                // A look-up before the retirement gives the data a record to remember, so the loop
                // does not start from a blank state.
                data.getSymbolPosition("600000.CS");
                if (retireMiddle) {
                    algo::Instrument middle;
                    middle.symbol = "600001.CS";
                    data.uninitValuelessInstruments({middle});
                }
                // The price rises before each use, so every step has its own value and the last
                // one for a symbol counts. In the third order without a retirement, 600001.CS gets
                // 11 and then 12, 600009.CS 13, 600002.CS 14, 600000.CS 15 and 600002.CS 16, which
                // leaves 12, 15 and 16 as the expected values.
                double price = 10;
                std::map<std::string, double> expected;
                for (const std::string& symbol : order) {
                    // 600009.CS is never set up, and 600001.CS stops being known once it is
                    // retired.
                    const bool known =
                        symbol != "600009.CS" && !(retireMiddle && symbol == "600001.CS");
                    algo::Quote given = quote(symbol, ++price);
                    given.symbolId = byId ? kiv::RZ_SymbolIds::idOf(symbol) : 0;
                    data.updateQuote(given);
                    if (known) {
                        expected[symbol] = price;
                        data.getSymbolPosition(given).longPosition.posUrPnL = price;
                    } else {
                        EXPECT_EQ(thrown([&] { data.getSymbolPosition(given); }).first, 326);
                    }
                }
                // Quotes were also sent for unknown symbols. The count shows that none of them
                // created an entry and that the retired symbol's quote did not come back.
                EXPECT_EQ(data.getQuotes().size(), retireMiddle ? 2u : 3u);
                for (const auto& [symbol, stored] : data.getQuotes()) {
                    const auto found = expected.find(symbol);
                    EXPECT_EQ(stored.close, found == expected.end() ? 0 : found->second) << symbol;
                    EXPECT_EQ(data.getSymbolUrPnL(symbol),
                              found == expected.end() ? 0 : found->second)
                        << symbol;
                }
            }
        }
    }
}

}  // namespace

// A back-test result snapshot imported as a strategy instance of the requesting user through the
// manager's request on a single-mode hub: what is rebuilt and sent, the id rewrite, and that
// every refusal answers once and changes nothing.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/strategy/strategy_import.h"
#include "framework/util/compress_util.h"
#include "protocol/backtest_pack.h"
#include "protocol/order.h"
#include "protocol/position.h"
#include "protocol/settle.h"
#include "strategy_test_util.h"

namespace {

using strategy_test::Recorder;
using strategy_test::RecordingExecutionManager;

// Packs a back-test of user u1, sends it as a request of user u2 and checks both the answer and
// what the import produced. The request goes from import() through the hub to the manager, and the
// recorder collects the answer (676) and the settlement (2070), position (223) and order (240)
// events. ImportAccounts notes each rebuilt account or refuses it with a chosen code. SetUp has to
// put the accounts double and the manager into the resource before the manager's init, and the
// recorder must be subscribed before the first import. Tests of refusals end with a check that
// none of these outputs appeared.
constexpr int64_t kDay1Ms = 1609725600000;  // 2021-01-04 10:00 market time
// 86400000 ms is 24 hours, so this falls on 20210105 at the same time of day.
constexpr int64_t kDay2Ms = kDay1Ms + 86400000;

// The books double plus the two account operations the import uses.
class ImportAccounts : public strategy_books::AccountsDouble {
  public:
    using strategy_books::AccountsDouble::AccountsDouble;
    std::vector<algo::Account> getAccountsByUser(const std::string& userId) override {
        std::vector<algo::Account> out;
        for (const auto& [id, record] : records) {
            if (record->account.userId == userId) out.push_back(record->account);
        }
        return out;
    }
    int32_t rebuildAccount(const algo::Account& account) override {
        // A code other than 0 refuses before anything is noted, so rebuilt stays empty in that
        // case.
        if (rebuildCode != 0) return rebuildCode;
        rebuilt.push_back(account);
        return 0;
    }
    std::vector<algo::Account> rebuilt;
    int32_t rebuildCode = 0;
};

algo::Account account(const std::string& market, double startValue, double deposited = 1000000) {
    algo::Account made;
    made.id = "u1-" + market;
    made.userId = "u1";
    made.market = market;
    made.cash = 900000;
    made.cashDeposited = deposited;
    // In these snapshots a start value of 0 marks an account the back-test did not use; exactly
    // one account must have a value.
    made.startAccountValue = startValue;
    return made;
}

algo::OpenPosition openPosition(const std::string& id, double qty) {
    algo::OpenPosition made;
    made.id = id;
    made.accountId = "u1-CS";
    made.userId = "u1";
    made.qty = qty;
    // The import replaces this trade account, so it is set to something other than the expected
    // result.
    made.tradeAccount = "TC_CTP-x";
    return made;
}

algo::ClosedPosition closedPosition(const std::string& id) {
    algo::ClosedPosition made;
    made.id = id;
    made.accountId = "u1-CS";
    made.userId = "u1";
    return made;
}

algo::BackTestOrderDaily ordersOf(int64_t date, std::vector<std::string> ids) {
    algo::BackTestOrderDaily day;
    day.date = date;
    for (const std::string& id : ids) {
        algo::OrderUpdate update;
        update.order.baseOrder.id = id;
        update.order.baseOrder.symbol = "600000.CS";
        update.order.baseOrder.userId = "u1";
        update.order.baseOrder.accountId = "u1-CS";
        // User, account and strategy all belong to the back-test, and the import has to rewrite
        // each of them.
        update.order.baseOrder.strategyId = "BT-S";
        day.orders.push_back(update);
    }
    return day;
}

algo::BTResultDetail detail(int64_t ms, double total, double cashAvailable, double marketValue) {
    algo::BTResultDetail made;
    // A detail carries its day in milliseconds, while the order days are numbers such as 20210104.
    // The import has to convert the one to the other form for its settlements.
    made.date = ms;
    made.totalAsset = total;
    made.cashAvailable = cashAvailable;
    made.marketValue = marketValue;
    return made;
}

// A back-test of u1 on CS (the account in use) with an unused HK account.
algo::BackTestResultSnap snapshot() {
    algo::BackTestResultSnap snap;
    snap.backTestId = "bt-1";
    snap.accounts = {account("CS", 1000000), account("HK", 0)};
    snap.strategy = strategy_books::internalInfo("u1", {"600000.CS"});
    snap.strategy.staticConf.id = "BT-S";
    // The instruments are copied before the dynamic list is cleared; the other way round both
    // lists would be empty. The import therefore finds the symbols only in the static part.
    snap.strategy.staticConf.instruments = snap.strategy.dynamicRun.dynamicInsts;
    snap.strategy.dynamicRun.dynamicInsts.clear();
    snap.record.param.commission = 0.0003;
    // On each day the total is available cash plus market value: 400000 + 600000 = 1000000, then
    // 500000 + 600000 = 1100000. The three numbers differ on the second day, so a mixed-up field
    // shows there.
    snap.record.data = {detail(kDay1Ms, 1000000, 400000, 600000), detail(kDay2Ms, 1100000, 500000, 600000)};
    // One id has a user part and the other has none, and the second position has quantity 0, which
    // keeps it out of the import.
    snap.openPositions = {openPosition("u1|42", 100), openPosition("7", 0)};
    snap.closedPositions = {closedPosition("old|9|tail")};
    snap.orders = {ordersOf(20210104, {"u1|1", "2"}), ordersOf(20210105, {"x||3"})};
    algo::AnalyzerTemplate ma;
    ma.name = "ma";
    ma.userId = "u1";
    ma.runFor = 7;
    snap.analyzerTemplates.analyzerTemplates = {ma};
    return snap;
}

algo::BackTestResultSnapBin packed(const algo::BackTestResultSnap& snap) {
    algo::BackTestResultSnapBin bin;
    bin.backTestId = snap.backTestId;
    EXPECT_TRUE(algo::packSnapshot(snap, bin));
    return bin;
}

int32_t codeOf(const kiv::EventPtr& answer) { return answer->getObject<kiv::EVRsp>().ret; }

class StrategyImportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        books_test::setUpLogging();
        engine_fixture::loadFixture();
        // The record holds plain pointers, so the object already there is deleted before the
        // double takes its place; the strategy manager below is replaced the same way.
        delete res.record->userAccountManager;
        accounts = new ImportAccounts(res.name);
        STRATEGY_BOOKS_KEEP(accounts);
        res.record->userAccountManager = accounts;
        accounts->addUser("u2", strategy_books::kAllMarkets);
        delete res.record->strategyManager;
        manager = new algo::StrategyManager(res.name);
        STRATEGY_BOOKS_KEEP(manager);
        res.record->strategyManager = manager;
        // import() reads the answers as soon as sendEvent returns, so the request must have been
        // handled completely by then.
        hub()->setSingleMode(true);
        algo::setExecutionManagerMaker([](algo::DownStreamManager*) { return new RecordingExecutionManager(); });
        // Mode 2 is the one in which imports are accepted here; 0, 1 and 3 are refused with 9.
        algo::GlobalConfig::getInstance()->setRunMode(2);
        ASSERT_TRUE(manager->init());
        for (int32_t id : {676, 2070, 223, 240}) hub()->subscribe(recorder, id, "", 0, "");
    }
    void TearDown() override { algo::setExecutionManagerMaker(nullptr); }

    kiv::EventSubscription* hub() { return algo::getRemoteSessionServer(res.name); }

    // The one answer's code; -1 when there was not exactly one.
    int32_t import(const algo::BackTestResultSnapBin& bin, const std::string& user = "u2") {
        // Dropping earlier events means that whatever is recorded afterwards belongs to this one
        // request.
        recorder->clear();
        kiv::EventPtr event = kiv::createReqEvent(algo::EN_STRATEGY_CREATE_INSTANCE_FROM_BACKTEST_REQ, "", user, "");
        event->setObject(bin);
        hub()->sendEvent(event);
        const auto answers = recorder->of(676);
        EXPECT_EQ(answers.size(), 1u);
        // The expectation above does not stop the function, so this return keeps answers[0] from
        // being read when the list is empty.
        if (answers.size() != 1) return -1;
        EXPECT_EQ(answers[0]->getUserId(), user);
        return codeOf(answers[0]);
    }
    // Usable only after an import that was answered with 0, since it reads the first answer and
    // takes its content as a strategy id.
    std::string createdId() { return recorder->of(676)[0]->getObject<algo::StrategyId>().id; }

    void expectNothingChanged() {
        EXPECT_TRUE(recorder->of(2070).empty());
        EXPECT_TRUE(recorder->of(223).empty());
        EXPECT_TRUE(recorder->of(240).empty());
        EXPECT_TRUE(accounts->rebuilt.empty());
        EXPECT_TRUE(manager->getStrategyInfoByUserId("u2", "").empty());
        EXPECT_TRUE(manager->getAnalyzerTemplateByUserId("u2", false).empty());
    }

    algo::GlobalConfigGuard config;
    strategy_books::Resource res{"strategy-import"};
    ImportAccounts* accounts = nullptr;
    algo::StrategyManager* manager = nullptr;
    kiv::RZ_AutoPtr<Recorder> recorder{new Recorder()};
};

TEST(ImportedIdTest, IdsAreRewrittenForTheImportingUser) {
    struct Case {
        const char* id;
        bool ok;
        const char* rewritten;
    };
    // An id is split at the bars and empty parts are skipped; the second remaining part is kept
    // behind the new user. So a||b has the parts a and b and becomes u2|b, and a|b|c also becomes
    // u2|b. Without a bar the whole id is kept, even when it is empty. With a bar but fewer than
    // two parts, as in u1|, the call fails and leaves the id untouched.
    const Case cases[] = {
        {"u1|42", true, "u2|42"},       {"42", true, "u2|42"},           {"", true, "u2|"},
        {"a|b|c", true, "u2|b"},        {"a||b", true, "u2|b"},          {"|a|b", true, "u2|b"},
        {"u1|", false, "u1|"},          {"|42", false, "|42"},           {"|", false, "|"},
        {"||", false, "||"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        std::string id = c.id;
        EXPECT_EQ(algo::rewriteImportedId("u2", id), c.ok);
        EXPECT_EQ(id, c.rewritten);
    }
}

TEST(ImportedIdTest, DaysAreCalendarDays) {
    for (int64_t day : {20210104, 20200229, 19991231, 10101, 99991231}) EXPECT_TRUE(algo::isValidYmd(day)) << day;
    // Among these are a 29 February outside a leap year, month 13, days 0 and 32, a 31 April and a
    // year beyond 9999. The accepted range above runs from 10101, the first day of year 1, to
    // 99991231.
    for (int64_t day : {0, -20210104, 20210229, 20211301, 20210100, 20210132, 100000101, 2147483647, 20210431}) {
        EXPECT_FALSE(algo::isValidYmd(day)) << day;
    }
    EXPECT_EQ(algo::ymdOfMs(kDay1Ms), 20210104);
    // A time too large to be a date gives 0, which isValidYmd refuses, so the result cannot pass
    // for a day.
    EXPECT_EQ(algo::ymdOfMs(std::numeric_limits<int64_t>::max()), 0);
}

TEST_F(StrategyImportTest, ASnapshotBecomesAnInstanceOfTheImporter) {
    algo::AnalyzerTemplate mine, stored;
    mine.name = "ma";
    mine.runFor = 1;
    // The user's own template has the name of the one in the snapshot but a runFor of 1 instead of
    // 7. It has to be stored before the import for the two to meet.
    ASSERT_EQ(manager->addAnalyzerTemplate("u2", mine, stored), 0);

    ASSERT_EQ(accounts->getAccountsByUser("u2").size(), 4u);
    ASSERT_EQ(import(packed(snapshot())), 0);
    const std::string id = createdId();
    ASSERT_GT(id.size(), 1u);
    EXPECT_EQ(id.back(), 'S');
    algo::StrategyInfo created;
    ASSERT_EQ(manager->getStrategyInfo(id, created), 0);
    EXPECT_EQ(created.staticConf.userId, "u2");
    // The back-test's strategy id is not lost: it becomes the template id of the new instance,
    // which has an id of its own.
    EXPECT_EQ(created.staticConf.templateId, "BT-S");
    EXPECT_DOUBLE_EQ(created.staticConf.commission, 0.0003);

    // Every account under the importer; the rest carries the one in use.
    ASSERT_EQ(accounts->rebuilt.size(), 2u);
    EXPECT_EQ(accounts->rebuilt[0].id, "u2-CS");
    EXPECT_EQ(accounts->rebuilt[1].id, "u2-HK");
    EXPECT_EQ(accounts->rebuilt[1].userId, "u2");

    ASSERT_EQ(recorder->of(2070).size(), 1u);
    EXPECT_EQ(recorder->of(2070)[0]->getUserId(), "u2");
    const auto& persist = recorder->of(2070)[0]->getObject<algo::SettleAccountPersist>();
    EXPECT_EQ(persist.accountId, "u2-CS");
    ASSERT_EQ(persist.settleAccounts.size(), 2u);
    // The settlements are derived from the two detail days, in the same order.
    EXPECT_EQ(persist.settleAccounts[1].tradeDate, 20210105);
    const algo::Account& day2 = persist.settleAccounts[1].account;
    EXPECT_EQ(day2.id, "u2-CS");
    EXPECT_EQ(day2.market, "CS");
    // The cash of the settlement is the day's total asset, 1100000, and not the 500000 available.
    // The unit value is that total over the deposit: 1100000 / 1000000 = 1.1. Margin and market
    // value both take the 600000.
    EXPECT_DOUBLE_EQ(day2.cash, 1100000);
    EXPECT_DOUBLE_EQ(day2.unitValue, 1.1);
    EXPECT_DOUBLE_EQ(day2.margin, 600000);
    EXPECT_DOUBLE_EQ(day2.marketValue, 600000);

    // The open position of quantity 0 stays out, the closed one goes in.
    ASSERT_EQ(recorder->of(223).size(), 1u);
    const auto& positions = recorder->of(223)[0]->getObject<algo::RebuildPosition>();
    EXPECT_EQ(positions.accountId, "u2-CS");
    ASSERT_EQ(positions.openPositions.size(), 1u);
    EXPECT_EQ(positions.openPositions[0].id, "u2|42");
    // The trade account TC_CTP-x of the snapshot is replaced by a simulated one.
    EXPECT_EQ(positions.openPositions[0].tradeAccount, "TC_SIM-");
    EXPECT_EQ(positions.openPositions[0].userId, "u2");
    ASSERT_EQ(positions.closedPositions.size(), 1u);
    // The middle part of old|9|tail is the one that is kept.
    EXPECT_EQ(positions.closedPositions[0].id, "u2|9");

    ASSERT_EQ(recorder->of(240).size(), 1u);
    const auto& history = recorder->of(240)[0]->getObject<algo::RebuildOrder>().orders;
    ASSERT_EQ(history.size(), 2u);
    ASSERT_EQ(history.at(20210104).size(), 2u);
    const algo::BaseOrder& second = history.at(20210104)[1].baseOrder;
    EXPECT_EQ(second.id, "u2|2");
    EXPECT_EQ(second.accountId, "u2-CS");
    EXPECT_EQ(second.userId, "u2");
    // The orders name the new instance and no longer BT-S, so the id must be settled before they
    // are sent.
    EXPECT_EQ(second.strategyId, id);
    EXPECT_EQ(history.at(20210105)[0].baseOrder.id, "u2|3");

    // The user's own template of that name stays as it was.
    const auto templates = manager->getAnalyzerTemplateByUserId("u2", false);
    ASSERT_EQ(templates.size(), 1u);
    EXPECT_EQ(templates[0].runFor, 1);

    // A second import while the first instance lives is refused.
    accounts->rebuilt.clear();
    EXPECT_EQ(import(packed(snapshot())), 116);
    EXPECT_TRUE(accounts->rebuilt.empty());
}

TEST_F(StrategyImportTest, TheImportLogsItsAccountsAsABracketedList) {
    const algo::BackTestResultSnap snap = snapshot();
    // The expected line is built from the snapshot itself, because the accounts are logged as they
    // arrived, still with u1's ids. The record size of 2 is the number of detail days.
    books_test::LogWatch line("logic", "create strategy info from bt!accounts=[ " + snap.accounts[0].writeToJsonString() +
                                           ", " + snap.accounts[1].writeToJsonString() + "]|record.size=2|");
    ASSERT_EQ(import(packed(snap)), 0);
    EXPECT_EQ(line.seen(), 1);
}

TEST_F(StrategyImportTest, SnapshotChoicesAreHonoured) {
    algo::BackTestResultSnap snap = snapshot();
    snap.strategyId = "GIVEN-1";
    // The account in use stands second here, so it has to be found by its start value and not by
    // its place.
    snap.accounts = {account("HK", 0), account("CS", 500, 0)};  // no deposit: unit value 0
    algo::SettleAccount kept;
    kept.tradeDate = 20210108;
    kept.account.cash = 7;
    kept.account.id = "other";
    // A settlement that comes with the snapshot is used in place of the derived ones, so one row
    // is sent and not two. Its day and cash stay as they are; the account id changes from other to
    // u2-CS.
    snap.settleAccounts = {kept};
    algo::BackTestResultSnapBin bin = packed(snap);
    // Three x bytes are no packed snapshot, so the import could not succeed if it read them.
    bin.binBytes.assign(3, 'x');  // binBuf wins
    ASSERT_EQ(import(bin), 0);
    EXPECT_EQ(createdId(), "GIVEN-1");
    const auto& persist = recorder->of(2070)[0]->getObject<algo::SettleAccountPersist>();
    ASSERT_EQ(persist.settleAccounts.size(), 1u);
    EXPECT_EQ(persist.settleAccounts[0].tradeDate, 20210108);
    EXPECT_EQ(persist.settleAccounts[0].account.id, "u2-CS");
    EXPECT_DOUBLE_EQ(persist.settleAccounts[0].account.cash, 7);

    // The same from binBytes, derived settlements without a deposit: unit value 0, not infinite.
    manager->clearAccountStrategy("u2-CS");
    snap.strategyId.clear();
    // With no settlements of its own, the snapshot makes the import derive them from the two
    // detail days again, this time against a deposit of 0.
    snap.settleAccounts.clear();
    algo::BackTestResultSnapBin bytes = packed(snap);
    bytes.binBytes.assign(bytes.binBuf.begin(), bytes.binBuf.end());
    // binBuf has to be empty for binBytes to be read, since it is preferred whenever both are
    // filled.
    bytes.binBuf.clear();
    ASSERT_EQ(import(bytes), 0);
    const auto& derived = recorder->of(2070)[0]->getObject<algo::SettleAccountPersist>();
    ASSERT_EQ(derived.settleAccounts.size(), 2u);
    EXPECT_EQ(derived.settleAccounts[0].account.unitValue, 0);
}

TEST_F(StrategyImportTest, EveryRefusalAnswersOnceAndChangesNothing) {
    // Starts from a snapshot that is accepted and changes one thing, so the code of a row is due
    // to that change.
    auto with = [](auto change) {
        algo::BackTestResultSnap snap = snapshot();
        change(snap);
        return packed(snap);
    };
    algo::BackTestResultSnapBin notLz4;
    notLz4.binBuf = std::string("\xff\xff\xff\xff", 4);
    algo::BackTestResultSnapBin notLz4Bytes;
    notLz4Bytes.binBytes.assign(4, '\xff');
    algo::BackTestResultSnapBin notSnapshot;
    const std::string garbage(64, '\x7f');
    // The garbage is compressed properly, so it passes the decompression that fails with 11 and is
    // refused one step later, as no snapshot, with 13.
    ASSERT_TRUE(kiv::CompressUtil::compress(kiv::CompressUtil::kLz4, garbage.data(), garbage.size(), notSnapshot.binBuf));
    const double nan = std::numeric_limits<double>::quiet_NaN();

    accounts->addUser("u3", {"HK"});  // holds no CS account, which the snapshot uses
    // Rows that give only three values run in mode 2 for u2.
    struct Case {
        const char* name;
        algo::BackTestResultSnapBin bin;
        int32_t code;
        int32_t runMode = 2;
        const char* user = "u2";
    };
    // The codes follow the step that refuses: 9 run mode, 101 and 102 user and accounts, 11
    // decompression, 13 decoding, 422 not exactly one account in use, 14 a value outside its
    // limits. An empty pack gives 422, like a snapshot with no account in use. The day beyond
    // int32 is 2^32 + 20210104: cut to 32 bits it would be the valid day 20210104, so it must be
    // checked in full width.
    const Case cases[] = {
        {"local back-test", packed(snapshot()), 9, 0},
        {"run mode 1", packed(snapshot()), 9, 1},
        {"run mode 3", packed(snapshot()), 9, 3},
        {"no user", packed(snapshot()), 101, 2, ""},
        {"user without accounts", packed(snapshot()), 102, 2, "u9"},
        {"account in use not the user's", packed(snapshot()), 102, 2, "u3"},
        {"account in use in no market of the user", with([](auto& s) { s.accounts[0].market = "US"; }), 102},
        {"not LZ4", notLz4, 11},
        {"bytes not LZ4", notLz4Bytes, 11},
        {"not a snapshot", notSnapshot, 13},
        {"empty", algo::BackTestResultSnapBin(), 422},
        {"two accounts in use", with([](auto& s) { s.accounts[1].startAccountValue = 5; }), 422},
        {"none in use", with([](auto& s) { s.accounts[0].startAccountValue = 0; }), 422},
        {"order id without rest", with([](auto& s) { s.orders[1].orders[0].order.baseOrder.id = "u1|"; }), 14},
        {"position id without rest", with([](auto& s) { s.closedPositions[0].id = "|9"; }), 14},
        {"open position id without rest", with([](auto& s) { s.openPositions[1].id = "||"; }), 14},
        {"cash not a number", with([nan](auto& s) { s.accounts[1].cash = nan; }), 14},
        {"infinite detail", with([](auto& s) { s.record.data[0].marketValue = HUGE_VAL; }), 14},
        {"commission not a number", with([nan](auto& s) { s.record.param.commission = nan; }), 14},
        {"no such day", with([](auto& s) { s.orders[0].date = 20210230; }), 14},
        {"day beyond int32", with([](auto& s) { s.orders[0].date = 4294967296LL + 20210104; }), 14},
        {"settle day", with([](auto& s) { s.settleAccounts.resize(1); }), 14},
        {"strategy id too long", with([](auto& s) { s.strategyId.assign(65, 'S'); }), 14},
        {"strategy id unprintable", with([](auto& s) { s.strategyId = "S\n1"; }), 14},
        {"too many accounts", with([](auto& s) { s.accounts.resize(65, account("SJ", 0)); }), 14},
        {"too many templates", with([](auto& s) { s.analyzerTemplates.analyzerTemplates.resize(1001); }), 14},
        {"description refused", with([](auto& s) { s.strategy.staticConf.lang = 99; }), -2},
        {"strategy type unknown", with([](auto& s) { s.strategy.staticConf.type = algo::ST_MULITI_EXTERNAL + 1; }), 310},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        algo::GlobalConfig::getInstance()->setRunMode(c.runMode);
        const int32_t code = import(c.bin, c.user);
        // -2 in the table stands for a refusal whose code is left open. The answer must then be
        // neither 0 nor -1, which import() returns when there was not exactly one answer.
        if (c.code == -2) {
            EXPECT_NE(code, 0);
            EXPECT_NE(code, -1);
        } else {
            EXPECT_EQ(code, c.code);
        }
        expectNothingChanged();
        // expectNothingChanged looks at u2 only, so the user who asked is checked separately.
        EXPECT_TRUE(manager->getStrategyInfoByUserId(c.user, "").empty());
    }
    // A strategy id in use, and an importer whose strategy still runs.
    algo::StrategyInfo live = strategy_books::internalInfo("u2", {"600000.CS"});
    live.staticConf.id = "LIVE-1";
    // Listed under u1 first, so that only the id clashes and the code is 14. Once the same
    // strategy is listed under u2, its account is taken and the code is 116.
    manager->addStrategyInfo("u1", live);
    EXPECT_EQ(import(with([](auto& s) { s.strategyId = "LIVE-1"; })), 14);
    expectNothingChanged();
    manager->addStrategyInfo("u2", live);
    EXPECT_EQ(import(packed(snapshot())), 116);
    // u2 now owns a strategy, so expectNothingChanged would fail here; the events and the rebuilt
    // accounts are checked one by one.
    EXPECT_TRUE(recorder->of(2070).empty());
    EXPECT_TRUE(accounts->rebuilt.empty());
}

// Only the accounts the importer holds are rebuilt, the one in use first.
TEST_F(StrategyImportTest, AccountsAreRebuiltOnlyWhereTheImporterHoldsThem) {
    algo::BackTestResultSnap snap = snapshot();
    // The account in use comes last and must still be rebuilt first. An unused account in a market
    // u2 lacks is skipped, whereas an account in use there is refused with 102.
    snap.accounts = {account("US", 0), account("HK", 0), account("CS", 1000000)};  // u2 has no US account
    ASSERT_EQ(import(packed(snap)), 0);
    ASSERT_EQ(accounts->rebuilt.size(), 2u);
    EXPECT_EQ(accounts->rebuilt[0].id, "u2-CS");
    EXPECT_EQ(accounts->rebuilt[1].id, "u2-HK");
}

TEST_F(StrategyImportTest, ARefusedAccountRebuildFailsTheImportBeforeAnythingIsSent) {
    accounts->rebuildCode = Tavrin::ENO_ACCOUNT_NOT_EXISTS;
    // The code of the account service reaches the requester unchanged.
    EXPECT_EQ(import(packed(snapshot())), Tavrin::ENO_ACCOUNT_NOT_EXISTS);
    expectNothingChanged();
}

TEST_F(StrategyImportTest, AFailedCreationAfterTheChecksSaysItWasPartlyApplied) {
    algo::setExecutionManagerMaker(nullptr);  // the factory cannot build the strategy: 311
    EXPECT_EQ(import(packed(snapshot())), 311);
    // Accounts, settlements and positions are already out when the factory fails, and they are not
    // taken back. The orders come after the creation, so none are sent.
    EXPECT_EQ(recorder->of(2070).size(), 1u);
    EXPECT_EQ(recorder->of(223).size(), 1u);
    EXPECT_TRUE(recorder->of(240).empty());
    EXPECT_EQ(accounts->rebuilt.size(), 2u);
}

}  // namespace

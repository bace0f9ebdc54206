// The store's names, tables, keys and writers.

#include <gtest/gtest.h>

#include <map>

#include "common/eno_codes.h"
#include "data/bar/bar_group.h"
#include "data/startup/data_parts.h"
#include "engine/store/csv_format.h"
#include "engine/store/kbar_rocks_manager.h"
#include "engine/store/kbar_rocks_proxy.h"
#include "store_test_util.h"

namespace {

using namespace store_test;

// Every record of a table, by key (the store keeps a header record under the empty key).
std::map<std::string, std::string> records(const tsb::RocksWrapperPtr& handle, const std::string& table) {
    std::map<std::string, std::string> out;
    // The upper bound of eight 0xFF bytes sorts after the keys these tests write, which start with
    // a digit or a letter, so the walk covers the whole table.
    handle->travel(
        "", std::string(8, '\xff'),
        [&](const std::string& key, const std::string& value) {
            if (!key.empty()) out[key] = value;  // the table's own header record
            return true;
        },
        table);
    // The map is ordered by key, and the time in a key has fixed width, so for one symbol begin()
    // is the earliest bar and rbegin() the latest.
    return out;
}

TEST(KBarStoreNames, LayoutsTablesAndMarkets) {
    EXPECT_EQ(algo::KBarRocksProxy(nullptr, true).storeName(), "rocks_compress");
    EXPECT_EQ(algo::KBarRocksProxy(nullptr, false).storeName(), "rocks_realtime");

    // Each row is looked up twice, by kind and minutes and by seconds, and both must give the same
    // table. Minutes do not matter for kind 0. An empty name means there is no table, as for 10
    // minutes. The last row uses 86460 because 1440 minutes would be 86400 seconds, which does
    // name the day table.
    const struct {
        int32_t kind, minutes;
        int64_t seconds;
        const char* table;
    } tables[] = {
        {0, 0, 86400, "t_kbar_day"},   {0, 7, 86400, "t_kbar_day"},   {2, 1, 60, "t_kbar_1min"},
        {2, 5, 300, "t_kbar_5min"},    {2, 15, 900, "t_kbar_15min"},  {2, 30, 1800, "t_kbar_30min"},
        {2, 60, 3600, "t_kbar_60min"}, {2, 10, 600, ""},              {2, 2, 120, ""},
        {4, 1, 0, ""},                 {1, 1, -60, ""},               {2, 1440, 86460, ""},
    };
    for (const auto& t : tables) {
        EXPECT_EQ(algo::barTableName(t.kind, t.minutes), t.table) << t.kind << "/" << t.minutes;
        EXPECT_EQ(algo::barTableNameBySeconds(t.seconds), t.table) << t.seconds;
    }
    EXPECT_EQ(algo::tickTableName(20200103), "t_tick_20200103");

    std::string market = "kept";
    EXPECT_EQ(algo::getMarketBySymbol("RB2103.CF", market), 0);
    EXPECT_EQ(market, "CF");
    EXPECT_EQ(algo::getMarketBySymbol("A.B.C", market), 0);
    EXPECT_EQ(market, "B.C");
    market = "kept";
    // No dot, or nothing after it, is an error, and the caller's string keeps its old value.
    EXPECT_EQ(algo::getMarketBySymbol("RB2103", market), Tavrin::ENO_SYMBOL_ERROR_STYLE);
    EXPECT_EQ(algo::getMarketBySymbol("RB2103.", market), Tavrin::ENO_SYMBOL_ERROR_STYLE);
    EXPECT_EQ(market, "kept");
}

TEST(KBarStoreNames, TheInterfaceAnswersNotSupported) {
    // Overrides just init and storeName, so the calls below reach the interface's default bodies.
    // A store that leaves one of those methods out still compiles and answers with the
    // not-supported code.
    struct Bare : algo::KBarRWProxy {
        bool init(const std::string&) override { return true; }
        std::string storeName() const override { return "bare"; }
    } bare;
    algo::KBarList list;
    algo::Quote quote;
    algo::DailyBarsBySymbol daily;
    algo::CeilFloorsBySymbol limits;
    std::map<std::string, int32_t> counts;
    std::vector<std::string> symbols;
    const int32_t nine = Tavrin::ENO_DO_NOT_SUPPORT;
    EXPECT_EQ(algo::doNotSupport(), nine);
    EXPECT_EQ(bare.save(algo::KBar(), 2, 1), nine);
    EXPECT_EQ(bare.saveCeilFloor(algo::RefData(), algo::KBarCeilFloor()), nine);
    EXPECT_EQ(bare.saveTick(quote), nine);
    EXPECT_EQ(bare.saveBarGroupBin(1, algo::KBarGroupBin()), nine);
    EXPECT_EQ(bare.saveBarGroup(1, algo::KBarGroup()), nine);
    EXPECT_EQ(bare.getLastQuote(1, "S", quote), nine);
    EXPECT_EQ(bare.getSettleQuote(1, "S", quote), nine);
    EXPECT_EQ(bare.load(algo::RefData(), 2, 1, 0, 0, list, 0), nine);
    EXPECT_EQ(bare.loadTradeDayBarSet(1, 2, 1, {"S"}, list, 0), nine);
    EXPECT_EQ(bare.loadMulMarketDailyBar(1, 2, {"CS"}, daily), nine);
    EXPECT_EQ(bare.loadMulMarketCeilFloor(1, 2, {"CS"}, limits), nine);
    EXPECT_EQ(bare.getStatics(1, {"CS"}, counts), nine);
    EXPECT_EQ(bare.getDailySymbols(1, 2, 1, symbols), nine);
    EXPECT_EQ(list.binType, 0);
}

TEST(KBarStoreInit, OnlyAnOpenHandleServes) {
    {
        LogWatch log;
        EXPECT_FALSE(algo::KBarRocksProxy(nullptr, true).init("replay-a"));
        EXPECT_EQ(log.logicCount("rdb is nullptr!replay-a"), 1);
        EXPECT_EQ(kiv_test::countOf(log.error(), "rdb is nullptr!replay-a"), 1);
    }
    // A handle the manager never opened is empty.
    EXPECT_FALSE(algo::KBarRocksProxy(algo::KBarRocksManager::getInstance()->getHandle(4), true).init("slot4"));
    {
        LogWatch log;
        // Constructed but not opened: the pointer is valid, so init must ask the wrapper whether
        // it is open, and it logs a different line from the null case.
        auto closed = std::make_shared<tsb::RocksWrapper>("never");
        EXPECT_FALSE(algo::KBarRocksProxy(closed, false).init("replay-b"));
        EXPECT_EQ(log.logicCount("rdb is not open!replay-b"), 1);
    }
    TempStore db;
    LogWatch log;
    EXPECT_TRUE(algo::KBarRocksProxy(db.handle(), true).init("replay-c"));
    EXPECT_EQ(log.logicCount("open succss!replay-c"), 1);
}

TEST(KBarStoreManager, SlotsOpenOnceAndCloseTogether) {
    kiv_test::TempDir dir;
    auto* manager = algo::KBarRocksManager::getInstance();
    // The manager is one instance for the whole process and refuses to open a slot twice, so slots
    // another test left open must be closed first.
    manager->closeAll();
    ASSERT_EQ(manager->open(0, dir / "bars", tsb::RocksConfig()), 0);
    ASSERT_EQ(manager->open(2, dir / "ticks", tsb::RocksConfig()), 0);
    // Slot 0 is taken, so even a different path is refused; 5 is not a valid slot and has no
    // handle either.
    EXPECT_EQ(manager->open(0, dir / "again", tsb::RocksConfig()), Tavrin::ENO_PARAM_UNVALID);
    EXPECT_EQ(manager->open(5, dir / "none", tsb::RocksConfig()), Tavrin::ENO_PARAM_UNVALID);
    EXPECT_EQ(manager->getHandle(5), nullptr);

    algo::KBarRocksProxy store(manager->getHandle(0), false);
    ASSERT_TRUE(store.init("manager"));
    EXPECT_EQ(store.save(bar(kStock, kThirdDay, at(kThirdDay, 9, 31)), 2, 1), 0);
    // Holding the shared pointer keeps the wrapper alive after the manager lets go of it. That
    // shows closeAll closes the database itself, so a proxy still holding the handle fails its
    // next init.
    const tsb::RocksWrapperPtr kept = manager->getHandle(0);
    manager->closeAll();
    manager->closeAll();
    EXPECT_EQ(manager->getHandle(0), nullptr);
    EXPECT_FALSE(kept->isOpen());
    EXPECT_FALSE(store.init("after close"));
    // Reopened: what was written is there.
    ASSERT_EQ(manager->open(0, dir / "bars", tsb::RocksConfig()), 0);
    EXPECT_EQ(records(manager->getHandle(0), "t_kbar_1min").size(), 1u);
    // The library's release closes them through its hook.
    const tsb::RocksWrapperPtr reopened = manager->getHandle(0);
    ASSERT_TRUE(Tavrin::dataParts().closeStores);
    // The hook has the same effect as closeAll: the wrapper is closed and its slot emptied, which
    // also leaves the shared manager without this store for later tests.
    Tavrin::dataParts().closeStores();
    EXPECT_FALSE(reopened->isOpen());
    EXPECT_EQ(manager->getHandle(0), nullptr);
}

TEST(KBarStoreSave, RealTimeBarKeyAndRecord) {
    TempStore db;
    algo::KBarRocksProxy store(db.handle(), false);
    algo::KBar first = bar("S", 20200103, at(20200103, 15));
    ASSERT_EQ(store.save(first, algo::kBarKindMinute, 1), 0);
    auto stored = records(db.handle(), "t_kbar_1min");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.begin()->first, "S_20200103-150000-000");
    EXPECT_EQ(stored.begin()->second, algo::CSVFormat::bar2DoubleString(first));
    // The line above takes its expected value from CSVFormat itself, so the fixed size is what
    // catches a changed record layout.
    EXPECT_EQ(stored.begin()->second.size(), 104u);

    // The last write of a key wins.
    algo::KBar second = first;
    second.close += 1;
    ASSERT_EQ(store.save(second, algo::kBarKindMinute, 1), 0);
    stored = records(db.handle(), "t_kbar_1min");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.begin()->second, algo::CSVFormat::bar2DoubleString(second));
}

TEST(KBarStoreSave, RefusalsWriteNothing) {
    TempStore db;
    algo::KBarRocksProxy compressed(db.handle(), true);
    algo::KBarRocksProxy realTime(db.handle(), false);
    const algo::KBar good = bar(kStock, kThirdDay, at(kThirdDay, 9, 31));

    // A compressed store takes whole groups, not single bars, and refuses before the table is
    // made.
    EXPECT_EQ(compressed.save(good, algo::kBarKindMinute, 1), Tavrin::ENO_DO_NOT_SUPPORT);
    EXPECT_FALSE(db.handle()->hasTable("t_kbar_1min"));

    algo::KBar noClose = good;
    noClose.close = 0;
    {
        LogWatch log;
        EXPECT_EQ(realTime.save(noClose, algo::kBarKindMinute, 5), Tavrin::ENO_KBAR_DATA_UNVALID);
        EXPECT_EQ(log.logicCount("unvalid bar data!"), 1);
    }
    // Unlike the refusal above, a bad bar is found after the table was created: the table is there
    // but holds no bar.
    EXPECT_TRUE(db.handle()->hasTable("t_kbar_5min"));
    EXPECT_TRUE(records(db.handle(), "t_kbar_5min").empty());

    // A kind or period without a table: the store's empty-name code.
    EXPECT_EQ(realTime.save(good, algo::kBarKindMinute, 10), tsb::kEmptyTableName);
    algo::KBarGroupBin twoMinutes = Tavrin::packKBarGroup(stockDay(kThirdDay));
    // Changed after packing, so the block itself is still good and the span alone decides: 120
    // seconds has no table.
    twoMinutes.timeSpan = 120;
    EXPECT_EQ(compressed.saveBarGroupBin(kThirdDay, twoMinutes), tsb::kEmptyTableName);

    // Empty groups: 0 and a warning, no table.
    algo::KBarGroup empty;
    empty.key = kStock;
    // 900 seconds would name t_kbar_15min, so the missing table below shows that an empty group
    // returns before that table is made.
    empty.timeSpan = 900;
    EXPECT_EQ(compressed.saveBarGroup(kThirdDay, empty), 0);
    EXPECT_EQ(realTime.saveBarGroup(kThirdDay, empty), 0);
    EXPECT_FALSE(db.handle()->hasTable("t_kbar_15min"));
}

TEST(KBarStoreSave, SymbolsAKeyCannotHoldAreRefused) {
    TempStore db;
    algo::KBarRocksProxy compressed(db.handle(), true);
    algo::KBarRocksProxy realTime(db.handle(), false);
    // The underscore separates symbol and time in a key, so a symbol holding one would blur where
    // the symbol ends. The others are empty or hold a space, a brace, a NUL byte or a non-ASCII
    // letter. The NUL case passes its length of 6, since the string would otherwise end at the
    // zero byte.
    for (const std::string& symbol : std::vector<std::string>{"", "600000_CS", "600 000.CS", "600000.CS{", std::string("60\0.CS", 6),
                                     std::string("600000.C\xC3\xA9")}) {
        LogWatch log;
        algo::KBar b = bar(kStock, kThirdDay, at(kThirdDay, 9, 31));
        b.symbol = symbol;
        algo::KBarGroup group = stockDay(kThirdDay);
        group.key = symbol;
        algo::KBarGroup realTimeGroup = stockDay(kThirdDay);
        // The group's key stays good and one bar of 240 is bad. A real-time record takes its key
        // from the bar's own symbol, so the bars must be checked, and one failure refuses the
        // whole group.
        realTimeGroup.bars[7].symbol = symbol;
        algo::Quote q = tick(symbol, kThirdDay, at(kThirdDay, 10), 0);
        algo::RefData instrument;
        instrument.symbol = symbol;
        algo::KBarCeilFloor limits;
        limits.tradeDate = kThirdDay;

        EXPECT_EQ(realTime.save(b, algo::kBarKindMinute, 1), Tavrin::ENO_PARAM_UNVALID) << symbol;
        EXPECT_EQ(compressed.saveBarGroup(kThirdDay, group), Tavrin::ENO_PARAM_UNVALID) << symbol;
        EXPECT_EQ(realTime.saveBarGroupRealTime(kThirdDay, realTimeGroup), Tavrin::ENO_PARAM_UNVALID) << symbol;
        EXPECT_EQ(realTime.saveTick(q), Tavrin::ENO_PARAM_UNVALID) << symbol;
        EXPECT_EQ(realTime.saveCeilFloor(instrument, limits), Tavrin::ENO_PARAM_UNVALID) << symbol;
        EXPECT_EQ(log.logicCount("refused a symbol a key cannot hold"), 5) << symbol;
    }
    for (const char* table : {"t_kbar_1min", "t_tick_20210105", "t_ceilfloor"}) {
        EXPECT_FALSE(db.handle()->hasTable(table)) << table;
    }
}

TEST(KBarStoreSave, RealTimeGroupIsOneBatch) {
    TempStore db;
    algo::KBarRocksProxy store(db.handle(), false);
    const algo::KBarGroup day = stockDay(kAfterHoliday);
    ASSERT_EQ(store.saveBarGroup(kAfterHoliday, day), 0);
    const auto stored = records(db.handle(), "t_kbar_1min");
    ASSERT_EQ(stored.size(), 240u);
    EXPECT_EQ(stored.begin()->first, kStock + "_20210104-093100-000");
    EXPECT_EQ(stored.rbegin()->first, kStock + "_20210104-150000-000");

    // Two bars with one timeStop: one record, the later bar's.
    algo::KBarGroup twice;
    // No group key is set: the real-time writer uses the symbol in each bar.
    twice.timeSpan = 60;
    twice.bars = {day.bars[0], day.bars[0]};
    twice.bars[1].close = 99;
    ASSERT_EQ(store.saveBarGroupRealTime(kAfterHoliday, twice), 0);
    EXPECT_EQ(records(db.handle(), "t_kbar_1min")[kStock + "_20210104-093100-000"],
              algo::CSVFormat::bar2DoubleString(twice.bars[1]));
}

TEST(KBarStoreSave, TicksAndLimitsGoldenRecords) {
    TempStore db;
    algo::KBarRocksProxy store(db.handle(), true);
    ASSERT_EQ(store.saveTick(tick("S", 20200103, at(20200103, 10), 5)), 0);
    ASSERT_EQ(store.saveTick(tick("S", 20200103, at(20200103, 10, 0, 3), 0)), 0);
    ASSERT_EQ(store.saveTick(tick("S", 20200103, at(20200103, 10, 0, 3), 0)), 0);  // same moment: one record
    const auto ticks = records(db.handle(), "t_tick_20200103");
    ASSERT_EQ(ticks.size(), 2u);
    // The two records differ by 160 bytes: five levels on two sides are ten entries of 16 bytes,
    // enough for a quantity and a price as doubles.
    EXPECT_EQ(ticks.at("S_20200103-100000-000").size(), 344u);
    EXPECT_EQ(ticks.at("S_20200103-100003-000").size(), 184u);

    algo::RefData instrument;
    instrument.symbol = "S.CS";
    algo::KBarCeilFloor limits;
    // The key takes its symbol from the instrument, so this one must not show up. Unlike bar keys,
    // the date comes first, which keeps a day's limits together in key order.
    limits.symbol = "ignored";
    limits.tradeDate = 20200106;
    limits.ceil = 100.5;
    limits.floor = 80.2;
    ASSERT_EQ(store.saveCeilFloor(instrument, limits), 0);
    const auto stored = records(db.handle(), "t_ceilfloor");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.begin()->first, "20200106_S.CS");
    // The bytes are spelled out and not produced by the encoder, so a change of format shows. The
    // length 16 is needed because the literal starts with a NUL byte.
    EXPECT_EQ(stored.begin()->second, std::string("\x00\x00\x00\x00\x00\x20\x59\x40\xcd\xcc\xcc\xcc\xcc\x0c\x54\x40", 16));
}

TEST(KBarStoreSave, CompressedGroupsRoundTripAndReplace) {
    TempStore db;
    algo::KBarRocksProxy store(db.handle(), true);
    const algo::KBarGroup first = stockDay(kAfterHoliday);
    ASSERT_EQ(store.saveBarGroup(kAfterHoliday, first), 0);

    algo::KBarList list;
    ASSERT_EQ(store.loadTradeDayBarSet(kAfterHoliday, algo::kBarKindMinute, 1, {kStock}, list, 0), 0);
    ASSERT_EQ(list.binBuf.size(), 1u);
    algo::KBarGroup back;
    ASSERT_TRUE(Tavrin::binToBarGroup(list.binBuf[0], back));
    EXPECT_EQ(back.key, kStock);
    EXPECT_EQ(back.timeSpan, 60);
    EXPECT_TRUE(sameBars(back.bars, first.bars));

    // A second group of the key replaces the whole first one.
    algo::KBarGroup second = first;
    // Fewer bars than before, so any left over from the first 240 would show, and the changed
    // close tells the new third bar from the old.
    second.bars.resize(3);
    second.bars[2].close = 77;
    ASSERT_EQ(store.saveBarGroup(kAfterHoliday, second), 0);
    list = algo::KBarList();
    ASSERT_EQ(store.loadTradeDayBarSet(kAfterHoliday, algo::kBarKindMinute, 1, {kStock}, list, 0), 0);
    ASSERT_TRUE(Tavrin::binToBarGroup(list.binBuf.at(0), back));
    EXPECT_TRUE(sameBars(back.bars, second.bars));

    // A real-time store writes the compressed form too, under the argument's date.
    algo::KBarRocksProxy realTime(db.handle(), false);
    // The bars are dated 20210104 but the key takes the date argument, 20210105. It puts the date
    // before the symbol, the reverse of a single bar's key in the same table.
    ASSERT_EQ(realTime.saveBarGroupBin(kThirdDay, Tavrin::packKBarGroup(first)), 0);
    EXPECT_EQ(records(db.handle(), "t_kbar_1min").count("20210105_" + kStock), 1u);
}

}  // namespace

namespace {

TEST(KBarGroupDecoders, AFailedBlockIsLoggedWithItsLength) {
    store_test::LogWatch log;
    algo::KBarGroup group;
    EXPECT_FALSE(Tavrin::binToBarGroup("", group));
    EXPECT_FALSE(Tavrin::binToBarGroup("\xF0\x01xx", group));
    // The newline in the piece ends the number, so the check for bin=4 cannot match a longer
    // length such as 40. The second block is four bytes: two escapes and two letters.
    EXPECT_EQ(log.logicCount("kbar proxy uncompree failed!|bin=0\n"), 1);
    EXPECT_EQ(log.logicCount("kbar proxy uncompree failed!|bin=4\n"), 1);
}

}  // namespace

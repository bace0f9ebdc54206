// Run snapshots: a new snapshot shares what did not change with the one before, the receiving
// side finds the changed records from the snapshot's list or, having skipped one, by their
// serials, and the EN_EXTERNAL_OUT_STRATEGY_DYNAMIC_RUN event that carries one reads and encodes
// as the run it was made from, whatever happens to the run later.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/strategy/run_snapshot.h"
#include "framework/event/event_factory.h"
#include "framework/event/framework_events.h"
#include "protocol/event_types.h"

namespace {

std::string symbolAt(int i) {
    char text[16];
    std::snprintf(text, sizeof text, "%06d.CS", 600000 + i);
    return text;
}

// A run of `count` symbols whose records carry their index as quantity.
algo::StrategyDynamicRun runOf(int count) {
    algo::StrategyDynamicRun run;
    run.id = "S1";
    run.PnL = 12.5;
    for (int i = 0; i < count; ++i) {
        algo::SymbolPositionList& list = run.symbolPositionList[symbolAt(i)];
        list.longPosition.symbol = symbolAt(i);
        list.longPosition.posQty = i;
        algo::Instrument instrument;
        instrument.symbol = symbolAt(i);
        run.dynamicInsts.push_back(instrument);
    }
    return run;
}

std::vector<std::string> changedSymbols(const algo::RunSnapshot& before, const algo::RunSnapshot& now, bool& followed) {
    std::vector<std::string> out;
    followed = algo::forEachChangedEntry(before, now, [&](const algo::RunEntry& entry) { out.push_back(entry.symbol); });
    return out;
}

TEST(RunSnapshot, TheNextSnapshotSharesWhatDidNotChange) {
    struct Case {
        const char* name;
        int symbols;
        void (*change)(algo::StrategyDynamicRun&);
        std::set<std::string> touched;
        bool allTouched;
        std::vector<std::string> changed;  // what the receiving side is told
        bool followed;                     // false: a symbol went away, the whole run is taken
    };
    const std::vector<Case> cases = {
        {"one record of many changed", 40, [](algo::StrategyDynamicRun& run) { run.symbolPositionList[symbolAt(17)].longPosition.posQty = 99; },
         {symbolAt(17)}, false, {symbolAt(17)}, true},
        {"a touched record that did not change", 40, [](algo::StrategyDynamicRun&) {}, {symbolAt(3)}, false, {}, true},
        {"every record compared, two changed", 40,
         [](algo::StrategyDynamicRun& run) {
             run.symbolPositionList[symbolAt(0)].longPosition.posPnL = 1;
             run.symbolPositionList[symbolAt(39)].shortPosition.posQty = 5;
         },
         {}, true, {symbolAt(0), symbolAt(39)}, true},
        {"a new symbol", 40,
         [](algo::StrategyDynamicRun& run) { run.symbolPositionList[symbolAt(100)].longPosition.symbol = symbolAt(100); },
         {symbolAt(100)}, false, {symbolAt(100)}, true},
        {"a symbol went away", 40, [](algo::StrategyDynamicRun& run) { run.symbolPositionList.erase(symbolAt(5)); },
         {}, true, {}, false},
        {"a NaN is a change", 3, [](algo::StrategyDynamicRun& run) { run.symbolPositionList[symbolAt(1)].longPosition.posPrice = std::nan(""); },
         {symbolAt(1)}, false, {symbolAt(1)}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        algo::RunSnapshotMaker maker;
        algo::StrategyDynamicRun run = runOf(c.symbols);
        const algo::RunSnapshotPtr first = maker.make(run, {}, {.everyRecord = true, .lists = true});
        c.change(run);
        run.urPnL = 3;
        const algo::RunSnapshotPtr second = maker.make(run, c.touched, {.everyRecord = c.allTouched});
        bool followed = false;
        EXPECT_EQ(changedSymbols(*first, *second, followed), c.changed);
        EXPECT_EQ(followed, c.followed);
        // Whatever was shared, the snapshots read as the runs they were made from.
        EXPECT_EQ(second->toRun().writeToJsonString(), run.writeToJsonString());
        EXPECT_EQ(first->toRun().writeToJsonString(), runOf(c.symbols).writeToJsonString());
        EXPECT_EQ(second->instruments, first->instruments);  // not touched: shared
    }
}

TEST(RunSnapshot, OneChangeCopiesOneChunk) {
    algo::RunSnapshotMaker maker;
    algo::StrategyDynamicRun run = runOf(300);
    const algo::RunSnapshotPtr first = maker.make(run, {}, {.everyRecord = true, .lists = true});
    run.symbolPositionList[symbolAt(150)].longPosition.posQty = 1000;
    const algo::RunSnapshotPtr second = maker.make(run, {symbolAt(150)}, {});
    ASSERT_EQ(first->chunks.size(), second->chunks.size());
    size_t copied = 0;
    for (size_t i = 0; i < first->chunks.size(); ++i) copied += first->chunks[i] != second->chunks[i];
    EXPECT_EQ(copied, 1u);
    EXPECT_EQ((*second->find(symbolAt(150)))->changeCount, second->changeCount);
    EXPECT_EQ(second->find(symbolAt(151))->get(), first->find(symbolAt(151))->get());
    EXPECT_EQ(second->find("missing.CS"), nullptr);
}

// The list of changes serves a receiver that applied the predecessor; one that skipped a snapshot,
// or holds one of another maker (a copy counts as another), is told the same by the walk.
TEST(RunSnapshot, AReceiverThatSkippedASnapshotIsToldEveryChangeSince) {
    algo::RunSnapshotMaker maker;
    algo::StrategyDynamicRun run = runOf(40);
    const algo::RunSnapshotPtr first = maker.make(run, {}, {.everyRecord = true, .lists = true});
    run.symbolPositionList[symbolAt(3)].longPosition.posQty = 30;
    const algo::RunSnapshotPtr second = maker.make(run, {symbolAt(3)}, {});
    run.symbolPositionList[symbolAt(30)].longPosition.posQty = 300;
    const algo::RunSnapshotPtr third = maker.make(run, {symbolAt(30)}, {});
    algo::RunSnapshotMaker copy = maker;
    run.symbolPositionList[symbolAt(5)].longPosition.posQty = 50;
    const algo::RunSnapshotPtr ofTheCopy = copy.make(run, {symbolAt(5)}, {});

    EXPECT_TRUE(third->follows(*second));
    EXPECT_FALSE(third->follows(*first));
    EXPECT_FALSE(ofTheCopy->follows(*third));
    bool followed = false;
    EXPECT_EQ(changedSymbols(*second, *third, followed), std::vector<std::string>{symbolAt(30)});
    EXPECT_TRUE(followed);
    EXPECT_EQ(changedSymbols(*first, *third, followed), (std::vector<std::string>{symbolAt(3), symbolAt(30)}));
    EXPECT_TRUE(followed);
    EXPECT_EQ(changedSymbols(*third, *ofTheCopy, followed), std::vector<std::string>{symbolAt(5)});
    EXPECT_TRUE(followed);
    EXPECT_EQ(third->entryCount(), 40u);
}

// Two makers with one past, the original and its copy, each change the same record: the walk
// between their snapshots, either way, reports it.
TEST(RunSnapshot, TheWalkTellsTwoMakersChangesApart) {
    algo::RunSnapshotMaker original;
    algo::StrategyDynamicRun run = runOf(40);
    original.make(run, {}, {.everyRecord = true, .lists = true});
    algo::RunSnapshotMaker copy = original;
    run.symbolPositionList[symbolAt(7)].longPosition.posQty = 100;
    const algo::RunSnapshotPtr ofTheOriginal = original.make(run, {symbolAt(7)}, {});
    run.symbolPositionList[symbolAt(7)].longPosition.posQty = 200;
    const algo::RunSnapshotPtr ofTheCopy = copy.make(run, {symbolAt(7)}, {});

    EXPECT_FALSE(ofTheCopy->follows(*ofTheOriginal));
    bool followed = false;
    EXPECT_EQ(changedSymbols(*ofTheOriginal, *ofTheCopy, followed), std::vector<std::string>{symbolAt(7)});
    EXPECT_TRUE(followed);
    EXPECT_EQ(changedSymbols(*ofTheCopy, *ofTheOriginal, followed), std::vector<std::string>{symbolAt(7)});
    EXPECT_TRUE(followed);
}

class RunStateEventTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        kiv::registerFrameworkEvents();
        algo::registerCatalogueEvents();
    }
};

TEST_F(RunStateEventTest, ReadsAndEncodesAsTheRunItWasMadeFrom) {
    algo::RunSnapshotMaker maker;
    algo::StrategyDynamicRun run = runOf(20);
    kiv::EventPtr shared =
        algo::RunStateEvent::create(maker.make(run, {}, {.everyRecord = true, .lists = true}), "S1", "u1");
    kiv::EventPtr plain = kiv::createEvent(algo::EN_EXTERNAL_OUT_STRATEGY_DYNAMIC_RUN, "S1", "u1");
    plain->setObject(run);
    // Later changes of the run and later snapshots leave the event as it was.
    run.symbolPositionList[symbolAt(2)].longPosition.posQty = 7;
    maker.make(run, {symbolAt(2)}, {});

    const auto* carrier = dynamic_cast<const algo::RunStateEvent*>(shared.get());
    ASSERT_NE(carrier, nullptr);
    EXPECT_TRUE(carrier->unread());
    EXPECT_EQ(shared->encode(), plain->encode());
    EXPECT_FALSE(carrier->unread());
    EXPECT_EQ(shared->getObject<algo::StrategyDynamicRun>().writeToJsonString(),
              plain->getObject<algo::StrategyDynamicRun>().writeToJsonString());
    EXPECT_EQ(shared->getEName(), algo::EN_EXTERNAL_OUT_STRATEGY_DYNAMIC_RUN);
    EXPECT_EQ(shared->getTag(), "S1");
    EXPECT_EQ(shared->getUserId(), "u1");

    // Decoded by id, as a peer reads it, it is the plain run.
    kiv::EventPtr decoded = kiv::createEvent(algo::EN_EXTERNAL_OUT_STRATEGY_DYNAMIC_RUN, "", "");
    const std::vector<char> bytes = shared->encode();
    decoded->decode(bytes.data(), bytes.size());
    EXPECT_EQ(decoded->getObject<algo::StrategyDynamicRun>().writeToJsonString(),
              plain->getObject<algo::StrategyDynamicRun>().writeToJsonString());
}

// A run decoded with two decimals encodes with two again when it travels as a snapshot, on the
// first snapshot and on one made from it.
TEST_F(RunStateEventTest, EncodesWithTheDecimalsOfTheRun) {
    algo::RunSnapshotMaker maker;
    algo::StrategyDynamicRun run = runOf(3);
    run.PnL = 12.345;
    run.precision = 2;
    std::vector<std::pair<algo::StrategyDynamicRun, algo::RunSnapshotPtr>> made;
    made.emplace_back(run, maker.make(run, {}, {.everyRecord = true, .lists = true}));
    run.urPnL = 0.5;
    made.emplace_back(run, maker.make(run, {}, {}));
    for (const auto& [from, snapshot] : made) {
        EXPECT_EQ(snapshot->toRun().precision, 2);
        kiv::EventPtr plain = kiv::createEvent(algo::EN_EXTERNAL_OUT_STRATEGY_DYNAMIC_RUN, "S1", "u1");
        plain->setObject(from);
        EXPECT_EQ(algo::RunStateEvent::create(snapshot, "S1", "u1")->encode(), plain->encode());
    }
}

}  // namespace

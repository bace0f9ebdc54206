#pragma once
// A strategy's run state (algo::StrategyDynamicRun) as an immutable snapshot whose per-symbol
// position records are shared between snapshots, and the EN_EXTERNAL_OUT_STRATEGY_DYNAMIC_RUN
// event that carries one.
//
//   algo::RunSnapshotMaker maker;                        // the engine side, one per strategy
//   auto snapshot = maker.make(run, {"600000.CS"}, {});  // only that symbol's records may differ
//   kiv::EventPtr event = algo::RunStateEvent::create(snapshot, strategyId, userId);
//   event->getObject<algo::StrategyDynamicRun>();        // the whole run, made on first access
//
//   // the receiving side: which records changed since the snapshot it applied last
//   algo::forEachChangedEntry(*before, *now, [](const algo::RunEntry& entry) { ... });
//
// Each symbol's records are one RunEntry with the serial of the snapshot at which they last
// changed; a snapshot holds its entries in symbol order, in chunks of up to kChunkSize, and a new
// snapshot shares every chunk whose entries did not change. Each snapshot also lists the entries
// that changed since the one it was made from: the maker looks up only the touched symbols, and a
// receiver that applied that predecessor takes the list alone. A receiver that skipped snapshots
// walks both in symbol order, skips a shared chunk at once and compares serials, not fields.
//
// Threads: a snapshot never changes once made, so any thread may read it. The event makes its
// payload from the snapshot once, on the first typed access or encode of any thread; until then
// `unread` holds and the snapshot is the payload's whole truth.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "framework/event/event_inherit.h"
#include "protocol/event_ids.h"
#include "protocol/strategy_state.h"

namespace algo {

// What copyRunWithout leaves out of its copy: the position records, or those and the instrument
// list and the analyzers.
enum class RunLeaveOut { positions, positionsAndLists };
// The run copied field by field (through the generated field list, so a field added to the
// record is copied too) with the members named left empty. The run is only read.
StrategyDynamicRun copyRunWithout(const StrategyDynamicRun& run, RunLeaveOut leaveOut);

struct RunEntry {
    std::string symbol;
    SymbolPositionList positions;
    uint64_t changeCount = 0;  // the serial of the snapshot at which these records last changed
};

// What may have changed in the run since the last snapshot, beyond the touched symbols.
struct RunChanges {
    bool everyRecord = false;  // compare every symbol's records, not only the touched ones
    bool lists = false;        // compare the instrument list and the analyzers' symbols
};

class RunSnapshot {
  public:
    static constexpr size_t kChunkSize = 16;
    using EntryPtr = std::shared_ptr<const RunEntry>;
    using Chunk = std::vector<EntryPtr>;
    using ChunkPtr = std::shared_ptr<const Chunk>;

    using Analyzers = std::map<std::string, AnalyzerDynamicRun>;
    // Every field but symbolPositionList, dynamicInsts and analyzerDynamic, which are empty here:
    // the lists of every symbol are shared too.
    StrategyDynamicRun head;
    std::shared_ptr<const std::vector<Instrument>> instruments;  // never null
    std::shared_ptr<const Analyzers> analyzers;                  // never null
    std::vector<ChunkPtr> chunks;                                // none empty
    size_t entries = 0;                                          // in all chunks
    uint64_t maker = 0;        // the maker's id
    uint64_t changeCount = 0;  // this snapshot's serial, unique among the process's snapshots
    // The serial of the snapshot this one was made from, 0 when `changed` does not lead from it
    // (the first snapshot, or a symbol went away).
    uint64_t madeFrom = 0;
    std::vector<EntryPtr> changed;  // changed or new since the one made from, in symbol order

    size_t entryCount() const { return entries; }
    // Whether `changed` leads from `before` to this snapshot.
    bool follows(const RunSnapshot& before) const {
        return madeFrom != 0 && maker == before.maker && madeFrom == before.changeCount;
    }
    // The entry of the symbol, or null.
    const EntryPtr* find(const std::string& symbol) const;
    // The whole run, as a copy.
    StrategyDynamicRun toRun() const;
};

using RunSnapshotPtr = std::shared_ptr<const RunSnapshot>;

// The entries of `now` that `before` does not hold as they are (changed or new), in symbol
// order; false (nothing called) when `now` lacks a symbol `before` has, which the caller then
// handles as a whole new run. Costs the changes when `now` was made from `before`, a walk of
// the chunks otherwise.
template <typename Visit>
bool forEachChangedEntry(const RunSnapshot& before, const RunSnapshot& now, Visit&& visit);

// Makes each next snapshot of one strategy's run from the one before. A copy of a maker has an
// id of its own, so that its snapshots never pass for successors of the original's, and no
// two snapshots of any makers share a serial, so that the walk never takes a copy's change for
// the original's.
class RunSnapshotMaker {
  public:
    RunSnapshotMaker();
    RunSnapshotMaker(const RunSnapshotMaker& other);
    RunSnapshotMaker& operator=(const RunSnapshotMaker& other);

    // `touched`: the symbols whose records may have changed since the last snapshot; every
    // record is compared with `changes.everyRecord` and the first time.
    RunSnapshotPtr make(const StrategyDynamicRun& run, const std::set<std::string>& touched, RunChanges changes);

  private:
    RunSnapshotPtr makeWhole(const StrategyDynamicRun& run, bool lists);
    // The head and the two lists (each the last one's when unchanged).
    void fillHead(const StrategyDynamicRun& run, bool lists, RunSnapshot& next) const;
    // False when a touched symbol is missing from the last snapshot (a structural change).
    bool updateTouched(const StrategyDynamicRun& run, const std::set<std::string>& touched, RunSnapshot& next);
    RunSnapshot::EntryPtr entryFor(const std::string& symbol, const SymbolPositionList& positions,
                                   const RunEntry* before);

    RunSnapshotPtr last_;
    uint64_t changeCount_ = 0;  // the serial of the last snapshot
    uint64_t id_;
};

// EN_EXTERNAL_OUT_STRATEGY_DYNAMIC_RUN carrying a snapshot. Its StrategyDynamicRun part is made
// from the snapshot on first access; a listener that keeps the event reads the run as it was
// when the event was made, whatever the strategy does after.
class RunStateEvent final : public kiv::EventInheritImp<StrategyDynamicRun, kiv::Event, EN_EXTERNAL_OUT_STRATEGY_DYNAMIC_RUN> {
    using Base = kiv::EventInheritImp<StrategyDynamicRun, kiv::Event, EN_EXTERNAL_OUT_STRATEGY_DYNAMIC_RUN>;

  public:
    static kiv::EventPtr create(RunSnapshotPtr snapshot, const std::string& tag, const std::string& userId);

    const RunSnapshotPtr& snapshot() const { return snapshot_; }
    // True while nobody has read or written the payload through the typed access: only then is
    // the snapshot all there is to know (a handler may change a payload it got by reference).
    bool unread() const { return !filled_.load(std::memory_order_acquire); }

    std::vector<char> encode() override;

  protected:
    void fillParts() override;

  private:
    RunStateEvent(RunSnapshotPtr snapshot, const std::string& tag);

    RunSnapshotPtr snapshot_;
    std::once_flag fillOnce_;
    std::atomic<bool> filled_{false};
};

// ---- template definitions ----

template <typename Visit>
bool forEachChangedEntry(const RunSnapshot& before, const RunSnapshot& now, Visit&& visit) {
    if (now.follows(before)) {
        for (const RunSnapshot::EntryPtr& entry : now.changed) visit(*entry);
        return true;
    }
    if (now.entryCount() < before.entryCount()) return false;
    // Walk both in symbol order; a shared chunk at the same place holds the same entries.
    std::vector<const RunEntry*> changed;
    size_t beforeChunk = 0, beforeAt = 0;
    const auto beforeEntry = [&]() -> const RunEntry* {
        while (beforeChunk < before.chunks.size() && beforeAt >= before.chunks[beforeChunk]->size()) {
            ++beforeChunk;
            beforeAt = 0;
        }
        return beforeChunk < before.chunks.size() ? (*before.chunks[beforeChunk])[beforeAt].get() : nullptr;
    };
    for (size_t c = 0; c < now.chunks.size(); ++c) {
        const RunSnapshot::Chunk& chunk = *now.chunks[c];
        beforeEntry();  // at the start of a chunk of `before` when the last one was walked to its end
        if (beforeAt == 0 && beforeChunk < before.chunks.size() && before.chunks[beforeChunk] == now.chunks[c]) {
            ++beforeChunk;
            continue;
        }
        for (const RunSnapshot::EntryPtr& entry : chunk) {
            const RunEntry* old = beforeEntry();
            if (old != nullptr && old->symbol < entry->symbol) return false;  // a symbol went away
            if (old != nullptr && old->symbol == entry->symbol) {
                if (old->changeCount != entry->changeCount) changed.push_back(entry.get());
                ++beforeAt;
            } else {
                changed.push_back(entry.get());  // new
            }
        }
    }
    if (beforeEntry() != nullptr) return false;
    for (const RunEntry* entry : changed) visit(*entry);
    return true;
}

}  // namespace algo

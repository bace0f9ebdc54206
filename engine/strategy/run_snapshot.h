#pragma once
// A strategy's run state (algo::StrategyDynamicRun) as an immutable snapshot whose per-symbol
// position records are shared between snapshots, and the 1508 event that carries one.
//
//   algo::RunSnapshotMaker maker;                        // the engine side, one per strategy
//   auto snapshot = maker.make(run, {"600000.CS"}, false, false);   // only that symbol's records may differ
//   kiv::EventPtr event = algo::RunStateEvent::create(snapshot, strategyId, userId);
//   event->getObject<algo::StrategyDynamicRun>();        // the whole run, made on first access
//
//   // the receiving side: which records changed since the snapshot it applied last
//   algo::forEachChangedEntry(*before, *now, [](const algo::RunEntry& entry) { ... });
//
// Each symbol's records are one RunEntry with the change count of the run at which they last
// changed; a snapshot holds its entries in symbol order, in chunks of up to kChunkSize, and a new
// snapshot shares every chunk whose entries did not change. So a run of N symbols of which one
// changed costs a copy of N / kChunkSize chunk pointers and one chunk, not of N records, and the
// receiving side skips a shared chunk at once and compares change counts, not fields.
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

// Every field bit for bit (a NaN or a -0 is a change) and the encoding precision: equal records
// encode, convert and store alike.
bool samePositionRecords(const SymbolPosition& a, const SymbolPosition& b);
bool samePositionRecords(const SymbolPositionList& a, const SymbolPositionList& b);

// What copyRunWithout leaves out of its copy: the position records, or those and the instrument
// list and the analyzers.
enum class RunLeaveOut { positions, positionsAndLists };
// The run copied with the members named left empty. They are swapped out for the copy and back,
// also when the copy throws; a swap keeps the nodes, so references into them stay valid and the
// run is as it was on return.
StrategyDynamicRun copyRunWithout(StrategyDynamicRun& run, RunLeaveOut leaveOut);

struct RunEntry {
    std::string symbol;
    SymbolPositionList positions;
    uint64_t changeCount = 0;  // the run's change count when these records last changed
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
    uint64_t changeCount = 0;                                    // the run's count when made

    size_t entryCount() const;
    // The entry of the symbol, or null.
    const EntryPtr* find(const std::string& symbol) const;
    // The whole run, as a copy.
    StrategyDynamicRun toRun() const;
};

using RunSnapshotPtr = std::shared_ptr<const RunSnapshot>;

// The entries of `now` that `before` does not hold as they are (changed or new), in symbol
// order; false (nothing called) when `now` lacks a symbol `before` has, which the caller then
// handles as a whole new run.
template <typename Visit>
bool forEachChangedEntry(const RunSnapshot& before, const RunSnapshot& now, Visit&& visit);

// Makes each next snapshot of one strategy's run from the one before.
class RunSnapshotMaker {
  public:
    // `touched`: the symbols whose records may have changed since the last snapshot; with
    // `allTouched` every record is compared (also the first time). The instrument list and the
    // analyzers' symbols are compared when `listsTouched`.
    // The run is the same on return (its head is copied by copyRunWithout).
    RunSnapshotPtr make(StrategyDynamicRun& run, const std::set<std::string>& touched, bool allTouched,
                        bool listsTouched);

  private:
    RunSnapshotPtr makeWhole(StrategyDynamicRun& run, bool listsTouched);
    // The head and the two lists (each the last one's when unchanged).
    void fillHead(StrategyDynamicRun& run, bool listsTouched, RunSnapshot& next) const;
    // False when a touched symbol is missing from the last snapshot (a structural change).
    bool updateTouched(const StrategyDynamicRun& run, const std::set<std::string>& touched, RunSnapshot& next);
    RunSnapshot::EntryPtr entryFor(const std::string& symbol, const SymbolPositionList& positions,
                                   const RunEntry* before);

    RunSnapshotPtr last_;
    uint64_t changeCount_ = 0;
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

#include "engine/strategy/run_snapshot.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "framework/codec/struct_fields.h"

namespace algo {

namespace {

template <typename Struct>
bool sameEncoding(const Struct& a, const Struct& b) {
    std::vector<char> first, second;
    kiv::encodePayload(a, first);
    kiv::encodePayload(b, second);
    return first == second;
}

bool sameInstruments(const std::vector<Instrument>& a, const std::vector<Instrument>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].symbol != b[i].symbol || a[i].accountId != b[i].accountId || a[i].tradeAccount != b[i].tradeAccount)
            return false;
        if ((!a[i].symbolParams.empty() || !b[i].symbolParams.empty()) && !sameEncoding(a[i], b[i])) return false;
    }
    return true;
}

bool sameAnalyzers(const RunSnapshot::Analyzers& a, const RunSnapshot::Analyzers& b) {
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
        if (x->first != y->first || x->second.symbols != y->second.symbols) return false;
    }
    return true;
}

// Where the symbol's entry is or would be: the chunk (the first whose last symbol is not below
// it, chunks.size() when none is), the index in that chunk, and whether the entry is there.
struct Place {
    size_t chunk = 0;
    size_t index = 0;
    bool found = false;
};

Place locate(const std::vector<RunSnapshot::ChunkPtr>& chunks, const std::string& symbol) {
    const auto inChunks = std::lower_bound(chunks.begin(), chunks.end(), symbol,
                                           [](const RunSnapshot::ChunkPtr& chunk, const std::string& key) {
                                               return chunk->back()->symbol < key;
                                           });
    Place place;
    place.chunk = static_cast<size_t>(inChunks - chunks.begin());
    if (inChunks == chunks.end()) return place;
    const RunSnapshot::Chunk& chunk = **inChunks;
    const auto inChunk = std::lower_bound(chunk.begin(), chunk.end(), symbol,
                                          [](const RunSnapshot::EntryPtr& entry, const std::string& key) {
                                              return entry->symbol < key;
                                          });
    place.index = static_cast<size_t>(inChunk - chunk.begin());
    place.found = inChunk != chunk.end() && (*inChunk)->symbol == symbol;
    return place;
}

uint64_t nextMakerId() {
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Serials come from one count for every maker: an entry changed by a copy never carries the
// serial of a different change made by the original, so the walk of forEachChangedEntry sees
// it. Entries made before the copy keep their serial in both, and are the same records.
uint64_t nextSerial() {
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

StrategyDynamicRun copyRunWithout(const StrategyDynamicRun& run, RunLeaveOut leaveOut) {
    using Run = StrategyDynamicRun;
    Run copy;
    if (leaveOut == RunLeaveOut::positions) {
        kiv::copyFieldsExcept(run, copy, &Run::symbolPositionList);
    } else {
        kiv::copyFieldsExcept(run, copy, &Run::symbolPositionList, &Run::dynamicInsts, &Run::analyzerDynamic);
    }
    copy.precision = run.precision;  // so that the copy writes the run's decimals
    return copy;
}

// ---- RunSnapshot ----

const RunSnapshot::EntryPtr* RunSnapshot::find(const std::string& symbol) const {
    const Place place = locate(chunks, symbol);
    return place.found ? &(*chunks[place.chunk])[place.index] : nullptr;
}

StrategyDynamicRun RunSnapshot::toRun() const {
    StrategyDynamicRun run = head;
    run.dynamicInsts = *instruments;
    run.analyzerDynamic = *analyzers;
    auto hint = run.symbolPositionList.end();
    for (const ChunkPtr& chunk : chunks) {
        for (const EntryPtr& entry : *chunk) hint = run.symbolPositionList.emplace_hint(hint, entry->symbol, entry->positions);
    }
    return run;
}

// ---- RunSnapshotMaker ----

RunSnapshotMaker::RunSnapshotMaker() : id_(nextMakerId()) {}

RunSnapshotMaker::RunSnapshotMaker(const RunSnapshotMaker& other)
    : last_(other.last_), changeCount_(other.changeCount_), id_(nextMakerId()) {}

RunSnapshotMaker& RunSnapshotMaker::operator=(const RunSnapshotMaker& other) {
    last_ = other.last_;
    changeCount_ = other.changeCount_;
    id_ = nextMakerId();
    return *this;
}

RunSnapshot::EntryPtr RunSnapshotMaker::entryFor(const std::string& symbol, const SymbolPositionList& positions,
                                                 const RunEntry* before) {
    if (before != nullptr && kiv::sameFields(before->positions, positions)) return nullptr;
    auto entry = std::make_shared<RunEntry>();
    entry->symbol = symbol;
    entry->positions = positions;
    entry->changeCount = changeCount_;
    return entry;
}

void RunSnapshotMaker::fillHead(const StrategyDynamicRun& run, bool lists, RunSnapshot& next) const {
    next.head = copyRunWithout(run, RunLeaveOut::positionsAndLists);
    next.maker = id_;
    next.changeCount = changeCount_;
    const bool check = lists || !last_;
    next.instruments = last_ && (!check || sameInstruments(*last_->instruments, run.dynamicInsts))
                           ? last_->instruments
                           : std::make_shared<const std::vector<Instrument>>(run.dynamicInsts);
    next.analyzers = last_ && (!check || sameAnalyzers(*last_->analyzers, run.analyzerDynamic))
                         ? last_->analyzers
                         : std::make_shared<const RunSnapshot::Analyzers>(run.analyzerDynamic);
}

RunSnapshotPtr RunSnapshotMaker::make(const StrategyDynamicRun& run, const std::set<std::string>& touched,
                                      RunChanges changes) {
    changeCount_ = nextSerial();
    if (changes.everyRecord || !last_) return last_ = makeWhole(run, changes.lists);
    auto next = std::make_shared<RunSnapshot>();
    fillHead(run, changes.lists, *next);
    next->chunks = last_->chunks;
    next->entries = last_->entries;
    if (run.symbolPositionList.size() != last_->entryCount() || !updateTouched(run, touched, *next))
        return last_ = makeWhole(run, changes.lists);
    next->madeFrom = last_->changeCount;
    return last_ = std::move(next);
}

bool RunSnapshotMaker::updateTouched(const StrategyDynamicRun& run, const std::set<std::string>& touched,
                                     RunSnapshot& next) {
    for (const std::string& symbol : touched) {
        const auto current = run.symbolPositionList.find(symbol);
        const Place place = locate(next.chunks, symbol);
        // Past the last entry: a symbol present is new (a whole snapshot). One absent ends the
        // walk rightly: the touched symbols left sort past the end too, so none is in the last
        // snapshot, and none is in the run either, since the sizes are equal and a symbol gone
        // from the run sorts before this one and was refused by the check below.
        if (place.chunk == next.chunks.size()) return current == run.symbolPositionList.end();
        if (place.found != (current != run.symbolPositionList.end())) return false;
        if (!place.found) continue;
        const RunSnapshot::Chunk& chunk = *next.chunks[place.chunk];
        RunSnapshot::EntryPtr changed = entryFor(symbol, current->second, chunk[place.index].get());
        if (!changed) continue;
        next.changed.push_back(changed);  // `touched` is in symbol order, so the list is too
        auto copy = std::make_shared<RunSnapshot::Chunk>(chunk);
        (*copy)[place.index] = std::move(changed);
        next.chunks[place.chunk] = std::move(copy);
    }
    return true;
}

RunSnapshotPtr RunSnapshotMaker::makeWhole(const StrategyDynamicRun& run, bool lists) {
    auto next = std::make_shared<RunSnapshot>();
    fillHead(run, lists, *next);
    const RunSnapshotPtr before = last_;
    std::vector<RunSnapshot::EntryPtr> entries;
    entries.reserve(run.symbolPositionList.size());
    size_t kept = 0;  // symbols the one before holds too
    for (const auto& [symbol, positions] : run.symbolPositionList) {
        const RunSnapshot::EntryPtr* old = before ? before->find(symbol) : nullptr;
        if (old != nullptr) ++kept;
        RunSnapshot::EntryPtr changed = entryFor(symbol, positions, old != nullptr ? old->get() : nullptr);
        if (changed) next->changed.push_back(changed);
        entries.push_back(changed ? std::move(changed) : *old);
    }
    next->entries = entries.size();
    // The list leads from the one before only when no symbol went away.
    if (before && kept == before->entryCount()) next->madeFrom = before->changeCount;
    // The entries were found in the chunks of the one before: share its chunk where a new one
    // would hold the same entries, so that a receiver walking the chunks skips it at once.
    for (size_t from = 0; from < entries.size(); from += RunSnapshot::kChunkSize) {
        const size_t to = std::min(entries.size(), from + RunSnapshot::kChunkSize);
        const size_t index = from / RunSnapshot::kChunkSize;
        if (before && index < before->chunks.size()) {
            const RunSnapshot::Chunk& old = *before->chunks[index];
            const bool same = old.size() == to - from &&
                              std::equal(old.begin(), old.end(), entries.begin() + static_cast<std::ptrdiff_t>(from),
                                         [](const auto& a, const auto& b) { return a.get() == b.get(); });
            if (same) {
                next->chunks.push_back(before->chunks[index]);
                continue;
            }
        }
        next->chunks.push_back(std::make_shared<const RunSnapshot::Chunk>(
            entries.begin() + static_cast<std::ptrdiff_t>(from), entries.begin() + static_cast<std::ptrdiff_t>(to)));
    }
    return next;
}

// ---- RunStateEvent ----

RunStateEvent::RunStateEvent(RunSnapshotPtr snapshot, const std::string& tag)
    : Base(tag), snapshot_(std::move(snapshot)) {
    setLazyParts();
}

kiv::EventPtr RunStateEvent::create(RunSnapshotPtr snapshot, const std::string& tag, const std::string& userId) {
    kiv::EventPtr event(new RunStateEvent(std::move(snapshot), tag));
    if (!userId.empty()) event->setUserId(userId);
    return event;
}

void RunStateEvent::fillParts() {
    std::call_once(fillOnce_, [this] {
        static_cast<StrategyDynamicRun&>(*this) = snapshot_->toRun();
        filled_.store(true, std::memory_order_release);
    });
}

std::vector<char> RunStateEvent::encode() {
    fillParts();
    return Base::encode();
}

}  // namespace algo

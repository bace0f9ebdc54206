#pragma once
// Merges the sources of one replay day into one stream in time order, cut into quote groups
// (all records of one time), and hands records and group ends to a ReplaySender. The bar
// interval's barType picks the pass: 0 daily (each source gives one record, the day is one
// group), 2 bar rounds (at each smallest pending time every source gives at most one record),
// anything else the tick merge (a k-way merge, ties to the lower source index). Records outside
// the interval's trading sections are dropped, except the first record of each symbol. A source
// that could not read its store ends the pass at once, without its group end: readFailure then
// names it, and the day is lost rather than given short.
//
//   algo::ReplaySorter sorter(sources, sender, interval);
//   int handed = sorter.mergeSortbyString();
//
// One sorter per day, on the replay's reader thread.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/replay/file_interface.h"
#include "engine/replay/replay_data.h"
#include "protocol/bar.h"

namespace algo {

class ReplaySorter {
  public:
    ReplaySorter(const FileInterfaceList& sources, std::shared_ptr<ReplaySender> sender, const BarInterval& barInterval);
    virtual ~ReplaySorter() = default;

    // The number of records handed to the sender.
    int mergeSortbyString();
    int mergeSortbyStringDailyBar();
    int mergeSortbyStringBar();
    int mergeSortbyStringOther();

    // "symbol=...|table=...|the store's error" of the source that ended the pass, or "".
    const std::string& readFailure() const { return failure; }

    bool checkReplayTime(const std::string& symbol, int64_t timeMs);
    // Hour and minute of the market time within a section (seconds play no part).
    bool isInTradingSection(int64_t timeMs) const;

  private:
    struct Section {
        int32_t startHour, startMinute, endHour, endMinute;
    };
    // The source's next record into the sorter's item (its quote, or its line); false when
    // there is none.
    bool takeRecord(FileInterface& source, int64_t& timeMs);
    // The item handed to the sender: filled in place per record, so that its texts keep their room.
    ReplayData& record(FileInterface& source, int64_t timeMs, bool withSymbol);
    const std::string& timeTextOf(int64_t timeMs);
    bool sendGroupEnd(int64_t timeMs);
    // True, and noted, when the source that gave nothing could not read its store.
    bool unreadable(const FileInterface& source);

    FileInterfaceList sources;
    std::vector<std::string> pendingLines;
    std::vector<int64_t> pendingTimes;
    // The last record time and its text: a bar round formats its time once, not per symbol.
    int64_t textTime = 0;
    std::string text;
    std::vector<bool> hasRecord;
    std::shared_ptr<ReplaySender> sender;
    BarInterval barInterval;
    std::vector<Section> sections;
    std::set<std::string> seenSymbols;
    ReplayData item;
    std::string failure;
};

}  // namespace algo

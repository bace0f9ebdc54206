#pragma once
// One replay item and the two interfaces the replay's threads meet through: the sorter hands
// records to a ReplaySender on the reader thread; ReplayBase::popGroup hands items to a
// ReplayHandler on the consumer's thread.
//
//   item kinds: RDT_QUOTE (a quote event), RDT_DAY_START, RDT_GROUP_END (all quotes of one time
//   given), RDT_DAY_END, RDT_ERROR (the reader failed, or the day's store could not be read:
//   the rest of the day is lost)
//
// A plain value: copying an item copies its texts and shares its event.

#include <cstdint>
#include <string>

#include "framework/event/event.h"

namespace algo {

class FileInterface;

enum ReplayDataType : int32_t {
    RDT_QUOTE = 0,
    RDT_DAY_END = 1,
    RDT_DAY_START = 2,
    RDT_ERROR = 3,
    RDT_GROUP_END = 5,
};

struct ReplayData {
    int32_t type = RDT_QUOTE;
    std::string line;      // the source's record: a CSV tick line or a tagged-binary quote
    FileInterface* source = nullptr;  // or the source holding the record (valid during onQuote)
    std::string timeText;  // YYYYMMDD-HHMMSS-mmm of the record time
    std::string date;      // YYYYMMDD of a day start or day end
    std::string symbol;    // the source's symbol (bar rounds only)
    bool isTick = true;    // line is a CSV tick line
    kiv::EventPtr event;   // the EN_QUOTE event of a quote item
    int64_t time = 0;      // group time (epoch ms) of a group end
};

// The consumer: runs on the thread that calls popGroup.
class ReplayHandler {
  public:
    virtual ~ReplayHandler() = default;
    virtual void onQuote(kiv::EventPtr& event) = 0;
    virtual void onQuoteGroupEnd(int64_t timeMs) = 0;
    virtual void onDayEnd(const std::string& date) = 0;
    virtual void onDayStart(const std::string& date) = 0;
    // The day's store could not be read (`what` names the symbol, the table and the error); the
    // error item follows, and popGroup answers false.
    virtual void onReadFailure(const std::string& date, const std::string& what) {
        (void)date;
        (void)what;
    }
};

// The producer side the sorter writes to; false asks the sorter to stop its pass.
class ReplaySender {
  public:
    virtual ~ReplaySender() = default;
    virtual bool onQuote(ReplayData&) { return false; }
    virtual bool onQuoteGroupEnd(int64_t) { return true; }
};

}  // namespace algo

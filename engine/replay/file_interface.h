#pragma once
// A replay source: the records of one symbol (and interval) of one trade day, oldest first, as
// (line, epoch ms) pairs. Made by algo::FileManager, drained by algo::ReplaySorter on the
// replay's reader thread; no lock, one thread at a time.
//
//   auto source = std::make_shared<algo::FileGroupBin>();
//   source->init(groupBytes);
//   while (source->getLine(line, timeMs)) ...
//
// Call init once, hasMore to decide whether to keep the source, then getLine (and peekTime
// where the kind supports it) until getLine returns false. A source that holds its records
// decoded also gives them without a line (givesQuotes): takeRecord in place of getLine, then
// fillQuote writes the quote that line would decode to, with no line made and parsed back.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace algo {

struct Quote;

class FileInterface {
  public:
    virtual ~FileInterface() = default;
    virtual bool init(const std::string& data) { (void)data; return true; }
    // Whether the source stands on a record it can give.
    virtual bool hasMore() = 0;
    virtual bool getLine(std::string& line, int64_t& timeMs) = 0;
    // Lines are CSV tick lines (otherwise tagged-binary quotes).
    virtual bool isTick() { return false; }
    // The next record's time without taking it; false when there is none or it cannot tell.
    virtual bool peekTime(int64_t& timeMs) { (void)timeMs; return false; }
    virtual bool givesQuotes() const { return false; }
    // Takes the next record as getLine does, keeping it for fillQuote.
    virtual bool takeRecord(int64_t& timeMs) { (void)timeMs; return false; }
    // The record last taken into a quote fresh from its constructor.
    virtual void fillQuote(Quote& quote) const { (void)quote; }
    // Why the source gave its last record early: its store could not be read (the table and the
    // store's error); empty while it reads, and after its true last record. A caller that sees
    // getLine, takeRecord or peekTime say false asks this before it takes the source as done.
    virtual const std::string& readFailure() const { return noFailure; }

    const std::string& getSymbol() const { return symbol; }

  protected:
    std::string symbol;

  private:
    inline static const std::string noFailure;
};

using FileInterfacePtr = std::shared_ptr<FileInterface>;
using FileInterfaceList = std::vector<FileInterfacePtr>;

}  // namespace algo

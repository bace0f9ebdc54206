#pragma once
// The three replay sources:
//   FileRocksDBTick  ticks of one symbol and day from the engine's tick store ("t_tick_" +
//                    date, keys symbol + "_" + time text, packed quotes), given as CSV tick lines
//   FileGroupBin     the bars of one bar group record, given as the record's tagged-binary quotes
//   FileTsbSDK       bars of one symbol, day and interval from a bar table of the local cache,
//                    given as tagged-binary quotes
// Stored bytes are untrusted: a malformed key or value ends a tick source and is skipped by a
// bar source, with a log line; nothing reads past a value. A store that cannot be read (the
// iterator's status not ok: a damaged table file, an I/O error) ends the source with its
// readFailure set, so that the end of the rows and a lost rest of the day are told apart.

#include <memory>
#include <string>
#include <vector>

#include "data/bar/kbar_tsb_adapter.h"
#include "engine/replay/file_interface.h"
#include "protocol/bar.h"
#include "protocol/quote.h"
#include "store/rocks_wrapper.h"
#include "store/table_helper.h"

namespace algo {

class FileRocksDBTick : public FileInterface {
  public:
    FileRocksDBTick(const std::string& symbol, const std::string& tradeDate);
    // False without tick store or day table; an empty table leaves the source without records.
    bool init(const std::string& data) override;
    bool hasMore() override { return ready; }
    bool getLine(std::string& line, int64_t& timeMs) override;
    bool isTick() override { return true; }
    const std::string& readFailure() const override { return failure; }

  private:
    // The iterator left its records on a read error: noted once, with the table.
    void noteReadError();

    tsb::IteratorPtr iterator;
    tsb::RocksWrapperPtr store;
    bool ready = true;
    std::string tradeDate;
    std::string failure;
};

class FileGroupBin : public FileInterface {
  public:
    // The decoded group's bytes; throws the codec's error on bytes that are not a group.
    bool init(const std::string& data) override;
    bool hasMore() override { return index < count; }
    bool getLine(std::string& line, int64_t& timeMs) override;
    bool peekTime(int64_t& timeMs) override;

  private:
    KBarGroupBin group;
    uint64_t index = 0;
    uint64_t count = 0;
};

class FileTsbSDK : public FileInterface {
  public:
    FileTsbSDK(const std::string& symbol, int64_t timeSpan, int32_t tradeDate, std::shared_ptr<tsb::TableHelper> table);
    // True when the day holds a row for the symbol (read ahead); false without table or rows.
    bool init(const std::string& data) override;
    bool hasMore() override;
    bool getLine(std::string& line, int64_t& timeMs) override;
    bool peekTime(int64_t& timeMs) override;
    bool givesQuotes() const override { return true; }
    bool takeRecord(int64_t& timeMs) override;
    void fillQuote(Quote& quote) const override;
    const std::string& readFailure() const override { return failure; }

    // The 24-byte row-key prefix of a symbol and day: table id, the symbol's first 16 bytes
    // zero-padded, tradeDate + 2^31 big-endian.
    static std::string keyPrefix(uint32_t tableId, const std::string& symbol, int32_t tradeDate);
    // A row of the cache's bar tables as this source's quote; false (logged) for a key not of
    // 32 bytes or a value under 96 bytes.
    bool decodeRow(std::string_view key, std::string_view value, Quote& quote) const;

  private:
    // Rows read per visit of the iterator: a day's merge visits every source in turn, and a run
    // of rows read at once keeps the iterator's state and nodes in cache.
    static constexpr size_t kReadAhead = 32;

    bool onPrefix() const;
    // From the iterator's position: the first row of the prefix that decodes, bad rows skipped.
    bool readRow(Tavrin::StoredBarRow& row);
    // The next rows after the last one read into the buffer; false when there are none.
    bool readAhead();
    // A decoded row as its tagged-binary line would carry it, into a default quote.
    void quoteOf(const Tavrin::StoredBarRow& row, Quote& quote) const;
    // Once the iterator stands on no row: a read error (status not ok) noted, with the table.
    void noteReadError();

    int32_t tradeDate;
    int64_t timeSpan;
    uint32_t symbolId;  // stamped on every quote: the tables downstream find the symbol by it
    std::string keyPrefix_;
    std::string upperBound;
    tsb::IteratorPtr iterator;  // on the last row read into the buffer
    std::vector<Tavrin::StoredBarRow> rows;  // read, not yet taken: [next, end)
    size_t next = 0;
    Tavrin::StoredBarRow taken;  // the row last taken, for fillQuote
    bool hasTaken = false;
    bool pastEnd = false;  // a read found no row after the last one
    std::shared_ptr<tsb::TableHelper> table;
    std::string failure;
};

}  // namespace algo

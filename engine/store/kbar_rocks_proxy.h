#pragma once
// The local bar and quote store over one time-series store database. Its layout is fixed at
// construction: compressed ("rocks_compress": one LZ4 bar group per symbol and trade date) or
// real-time ("rocks_realtime": one 104-byte record per bar). Ticks and price limits are written
// the same way by both.
//
//   algo::KBarRocksProxy store(handle, true);
//   if (!store.init("replay")) return;                        // "rdb is nullptr!replay"
//   store.saveBarGroup(20200103, group);
//   algo::KBarList list;
//   store.loadTradeDayBarSet(20200103, algo::kBarKindMinute, 1, {"600000.CS"}, list, 0);
//   // list.binBuf: still-compressed groups, list.binBufKey their symbols, list.binType 3
//
// Ownership and locking: the store shares the database handle and keeps nothing else, so
// stores over one handle see each other's writes at once. It has no lock of its own; the
// handle's lock (shared for reads and scans, exclusive for writes) serialises its calls, and
// only saveBarGroupRealTime writes several records at once (one batch). The loaders and
// queries read the process-wide reference data and calendar (RefDataManager,
// MarketSessionManager). Any thread.
//
// Stored bytes are outside input: a record that does not decode is logged and skipped, never
// trusted for a size.

#include <memory>
#include <string>
#include <vector>

#include "engine/store/kbar_rw_proxy.h"
#include "store/rocks_wrapper.h"

namespace algo {

class KBarRocksProxy : public KBarRWProxy {
  public:
    KBarRocksProxy(tsb::RocksWrapperPtr handle, bool compress);

    // True when the handle is present and open; notes "open succss!" + text, or fails with
    // "rdb is nullptr!" / "rdb is not open!" + text.
    bool init(const std::string& text) override;
    std::string storeName() const override;

    // ---- writers: 0, 9, 10, 14 (symbol refused), 208 (bar without valid prices) or the
    // store's code; each creates its table on first use ----
    // Real-time layout only (9 in the compressed one).
    int32_t save(const KBar& bar, int32_t kind, int32_t periodMinutes) override;
    int32_t saveCeilFloor(const RefData& instrument, const KBarCeilFloor& limits) override;
    int32_t saveTick(const Quote& quote) override;
    // The compressed form in either layout, keyed by tradeDate + "_" + group symbol; a second
    // group of the key replaces the first. An empty group: 0, nothing written.
    int32_t saveBarGroupBin(int32_t tradeDate, const KBarGroupBin& group) override;
    // By layout: saveBarGroupBin of the packed group, or saveBarGroupRealTime.
    int32_t saveBarGroup(int32_t tradeDate, const KBarGroup& group) override;
    // One record per bar, all in one batch; tradeDate only names the empty-group note.
    virtual int32_t saveBarGroupRealTime(int32_t tradeDate, const KBarGroup& group);

    // ---- quotes: the newest tick of the date from 16:59:59.000 back to midnight that passes
    // (last: a valid high; settle: a valid, non-zero settle). 0 found, 15 none, 13 no tick
    // table for the date, or the scan's code. `quote` changes only on 0; fields a tick record
    // does not carry keep what the caller put there ----
    int32_t getLastQuote(int32_t tradeDate, const std::string& symbol, Quote& quote) override;
    int32_t getSettleQuote(int32_t tradeDate, const std::string& symbol, Quote& quote) override;

    // ---- loaders ----
    // Compressed layout: the group of each symbol found, still compressed, in the order asked
    // (one point read each) below 50 symbols, in key order without repeats from 50 on.
    // 0 when one was found, 12 when none, 1 without handle, or the store's code. The real-time
    // layout answers loadTradeDayBarSetRealTime.
    int32_t loadTradeDayBarSet(int32_t tradeDate, int32_t kind, int32_t periodMinutes,
                               const std::vector<std::string>& symbols, KBarList& list, int32_t option) override;
    // The bars of each known symbol from 19:00 of the previous trading day through 16:00:00.000
    // of the trade date, appended to list.data; 0, 12 when none, -103 without handle.
    virtual int32_t loadTradeDayBarSetRealTime(int32_t tradeDate, int32_t kind, int32_t periodMinutes,
                                               const std::vector<std::string>& symbols, KBarList& list,
                                               int32_t option);
    // loadTradeDayBarSet of the instrument for the start's date, then each next trading day of
    // its trade market up to the end's date; the first failing day's code (earlier days stay in
    // the list), 0 when the days run out.
    int32_t load(const RefData& instrument, int32_t kind, int32_t periodMinutes, int64_t startMs, int64_t endMs,
                 KBarList& list, int32_t option) override;
    // The one-bar daily groups of the markets' symbols between the dates, by symbol and the
    // bar's trade date; groups of other sizes are skipped. 0, the scan's code, or 11 when a
    // group does not decompress (what was stored before stays).
    int32_t loadMulMarketDailyBar(int32_t startDate, int32_t endDate, const std::vector<std::string>& markets,
                                  DailyBarsBySymbol& bars) override;
    // The price limits of the markets' symbols between the dates (0 and 0 from a record under
    // 16 bytes). 0 or the scan's code.
    int32_t loadMulMarketCeilFloor(int32_t startDate, int32_t endDate, const std::vector<std::string>& markets,
                                   CeilFloorsBySymbol& limits) override;

    // ---- statistics ----
    // Adds the number of daily groups of each asked market on the date. 0 or the scan's code.
    int32_t getStatics(int32_t tradeDate, const std::vector<std::string>& markets,
                       std::map<std::string, int32_t>& counts) override;
    // Appends the symbols of the date's compressed groups in key order; always 0.
    int32_t getDailySymbols(int32_t tradeDate, int32_t kind, int32_t periodMinutes,
                            std::vector<std::string>& symbols) override;

    const tsb::RocksWrapperPtr& handle() const { return handle_; }
    bool compressed() const { return compress_; }

  private:
    // 0 when the table is there or was made; else the store's code, logged. `note` is the
    // creation note.
    int32_t ensureTable(const std::string& table, const std::string& note);
    int32_t refuseSymbol(const char* writer, const std::string& symbol) const;
    int32_t findTick(int32_t tradeDate, const std::string& symbol, Quote& quote, bool (*passes)(const Quote&));
    int32_t loadBySymbol(const std::string& dateText, const std::string& table, const std::vector<std::string>& symbols,
                           KBarList& list, int32_t& found);
    int32_t loadInKeyOrder(const std::string& dateText, const std::string& table, const std::vector<std::string>& symbols,
                         KBarList& list, int32_t& found);
    int32_t loadRealTimeSymbol(int32_t tradeDate, const std::string& table, const std::string& symbol,
                               KBarList& list);

    tsb::RocksWrapperPtr handle_;
    bool compress_;
};

}  // namespace algo

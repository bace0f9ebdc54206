/*
 * Declares the conversion from the protocol's instrument record to the public one, and the class
 * that answers queries from the converted records. Public queries go through private finders that
 * give null for an unknown symbol or set, which the callers turn into a default answer. A flag
 * history maps a date to a flag that holds until the next entry, and the private nearest-date
 * helpers walk it together with the calendar.
 */
#pragma once
// Instrument answers of the data API: reference data by symbol and market, listing, suspension
// and special-treatment flags, set members and contract sets. Built once from the reference
// data and the calendar tool; read-only afterwards.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "data/refdata/market_session_tool.h"
#include "protocol/basedata.h"
#include "tavrin/value_types.h"

namespace Tavrin {

RefData toPublicRefData(const algo::RefData& source);

class RefDataTool {
  public:
    using FlagHistory = std::map<int32_t, bool>;
    using SymbolVisitor = std::function<bool(const std::string&)>;

    RefDataTool(const algo::DataBase& data, std::shared_ptr<const MarketSessionTool> marketSession);

    RefData get_ref_data(const std::string& symbol) const;
    // The reference points into the tool, so a caller must keep the tool alive while using it.
    const std::vector<RefData>& get_ref_data_by_market(const std::string& market) const;
    bool is_listed(const std::string& symbol, int32_t tradeDate) const;
    // False for a date before the symbol's first flag.
    bool is_ST(const std::string& symbol, int32_t tradeDate) const;
    bool is_suspend(const std::string& symbol, int32_t tradeDate) const;
    // Gives 0 when no suitable date is known; `before` selects the search direction.
    int32_t get_nearest_trade_date(int32_t tradeDate, const std::string& symbol, bool before) const;
    std::vector<std::string> get_nearest_report(int32_t tradeDate, const std::string& marketOrSymbol) const;
    // A symbol may join, leave and join again, so the result depends on the date.
    std::vector<std::string> get_symbols_by_set(const std::string& set, int32_t tradeDate, bool all) const;
    std::string get_continuous_symbol(const std::string& symbol, int32_t tradeDate) const;
    std::vector<std::string> get_appointed_symbols(const std::string& appoint, int32_t tradeDate) const;
    // 0, or 20 for an unknown set (the visitor is not called).
    int32_t visitSetMembers(const std::string& set, int32_t tradeDate, const SymbolVisitor& visitor) const;

  private:
    const RefData* findRefData(const std::string& symbol) const;
    const algo::ConstIndexInfo* findSet(const std::string& set) const;
    std::vector<std::string> setMembers(const algo::ConstIndexInfo& info, bool wholeHistory, int32_t tradeDate,
                                        bool keepLeavers) const;
    // Must hold before either of the WithHistory helpers is called, as they expect a non-empty
    // history.
    bool usesSuspendHistory(const RefData& refData) const;
    int32_t nearestBackwardSuspended(const FlagHistory& history, FlagHistory::const_iterator from,
                                     const std::string& market) const;
    int32_t nearestForwardWithHistory(const FlagHistory& history, int32_t tradeDate, const std::string& market) const;
    int32_t nearestBackwardWithHistory(const FlagHistory& history, int32_t tradeDate,
                                       const std::string& market) const;

    std::unordered_map<std::string, RefData> refDataBySymbol;
    std::unordered_map<std::string, std::vector<RefData>> refDataByMarket;
    std::vector<std::string> productSymbols;
    std::unordered_map<std::string, FlagHistory> stHistory;
    std::unordered_map<std::string, FlagHistory> suspendHistory;
    // Keyed by the set's own symbol; holds dated changes rather than finished member lists.
    std::unordered_map<std::string, algo::ConstIndexInfo> constIndexByCode;
    std::shared_ptr<const MarketSessionTool> marketSession;
};

}  // namespace Tavrin

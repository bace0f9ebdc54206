#pragma once
// The factor provider over the local cache: looks each factor's metadata up, walks its table's
// rows of the wanted dates and hands the rows of the wanted symbols to the receiver, in key
// order. Holds the cache weakly: once the cache is gone every read fails with 13.

#include <memory>
#include <unordered_set>

#include "data/factor/factor_provider.h"
#include "data/cache/factor_table.h"
#include "data/cache/local_cache.h"

namespace Tavrin {

class FactorDataTsbProvider : public FactorDataProvider {
  public:
    explicit FactorDataTsbProvider(std::weak_ptr<FactorDataHost> host) : host(std::move(host)) {}

    // Keeps a weak reference to the cache (replacing an earlier one); 0.
    int init(const std::shared_ptr<DataCacheProxy>& cache);

    // Each factor read on the day (the history up to it for factors not kept per trade date);
    // the first failing code, after the other factors were read.
    int get_data(const std::vector<std::string>& factors, const std::vector<std::string>& symbols,
                 int32_t trade_date, FactorDataReceiver& receiver) override;
    int get_data(const std::string& factor, const std::vector<std::string>& symbols, int32_t start_date,
                 int32_t end_date, FactorDataReceiver& receiver) override;
    // As the first get_data on `date`: the cache keeps no report or count index to honour.
    int get_data_by_num(const std::vector<std::string>& factors, const std::vector<std::string>& symbols,
                        int32_t date, int32_t report, int32_t num, FactorDataReceiver& receiver) override;
    int get_factor_meta(const std::string& name, FactorMeta& meta) override;

  private:
    int readDay(const std::vector<std::string>& factors, const std::vector<std::string>& symbols, int32_t date,
                FactorDataReceiver& receiver, const char* function);
    int rangeRead(const FactorMeta& meta, const std::vector<std::string>& symbols, int32_t first, int32_t last,
                  FactorDataReceiver& receiver);
    int historyRead(const FactorMeta& meta, const std::vector<std::string>& symbols, int32_t date,
                    FactorDataReceiver& receiver);
    // The reader over the cache's store; empty pointer when the cache is gone (13).
    std::unique_ptr<FactorDataReader> openReader(const FactorMeta& meta, int& rc) const;

    std::weak_ptr<FactorDataHost> host;
    std::weak_ptr<DataCacheProxy> cache;
};

// Delivers one row of a factor table to a receiver. Keeps the reused value and cell.
class FactorRowDelivery {
  public:
    FactorRowDelivery(const FactorMeta& meta, const std::vector<std::string>& symbols, FactorDataReceiver& receiver,
                      int32_t dateLimit);
    // Always true: the read goes on.
    bool operator()(const FactorDataRecord& row);

  private:
    const FactorMeta& meta;
    std::unordered_set<std::string> wanted;
    FactorDataReceiver& receiver;
    int32_t dateLimit;  // 0: none
    FactorValue value;
    TableCell cell;
};

// The cell of a field frame's entries, built from the last entry down to the first by the
// metadata's column kinds; an entry without a usable column is logged (when `logMissing`) and
// skipped.
void frameToCell(const FactorMeta& meta, const algo::FieldFrame& frame, TableCell& cell, bool logMissing);

}  // namespace Tavrin

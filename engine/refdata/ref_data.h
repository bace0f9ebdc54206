#pragma once
// The engine's reference data: one algo::RefData per symbol, looked up many times per event by
// the engine's components, replaced rarely and whole.
//
//   algo::RefData ref;
//   if (algo::RefDataManager::getInstance()->getRefData("600000.CS", ref) == 0) ...
//   algo::RefDataManager::getInstance()->setRefData(records);   // before a run
//
// Records are copied in and out (readRefData lends one to a callback for hot paths); a caller
// never holds a pointer into the store. Every look-up
// takes the read side of the store's lock and copies while holding it, setRefData the write
// side, so a reader sees the old or the new content, never a mix. getTradeMarkets looks each
// symbol up on its own, so a concurrent setRefData may fall between two of its look-ups.
// ConfigRefData::init takes no lock: it runs before the store is shared.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "framework/base/rz_rw_lock.h"
#include "framework/base/rz_singleton.h"
#include "framework/util/rz_config.h"
#include "protocol/refdata.h"

namespace algo {

class IRefData {
  public:
    IRefData() = default;
    virtual ~IRefData() = default;
    IRefData(const IRefData&) = delete;
    IRefData& operator=(const IRefData&) = delete;

    virtual bool init(const kiv::RZ_Config& config) = 0;
    // 0 with the record copied into out; ENO_REFDATA_SYMBOL_NOTFOUND (50), out untouched.
    virtual int32_t getRefData(const std::string& symbol, RefData& out) const;
    // Calls read with the stored record under the read lock, without a copy, and returns true;
    // false for an unknown symbol. read takes what it needs and must not call the store again.
    virtual bool readRefData(const std::string& symbol, const std::function<void(const RefData&)>& read) const;
    // Replaces the whole store; a later record of a symbol wins the look-ups, while
    // getAllRefData keeps every record in the order given.
    virtual void setRefData(const std::vector<RefData>& records);
    // Ordered by exchange, then symbol (byte-wise).
    virtual std::vector<RefData> getRefDataByMarket(const std::string& marketName) const;
    // Ordered by symbol.
    virtual std::vector<RefData> getRefDataByMarketExchange(const std::string& marketName,
                                                            const std::string& exchange) const;
    virtual std::vector<RefData> getRefDataByProduct(const std::string& productName) const;
    virtual std::vector<RefData> getAllRefData() const;
    // The distinct trade markets of the known symbols, ascending; unknown symbols are skipped.
    virtual std::vector<std::string> getTradeMarkets(const std::vector<std::string>& symbols) const;
    // Moves on every change of the records, after the new ones are in place: a caller that
    // keeps what it derived from a record checks that the count has not moved since it read.
    uint64_t changeCount() const noexcept { return changes.load(std::memory_order_acquire); }

  protected:
    void noteChange() noexcept { changes.fetch_add(1, std::memory_order_acq_rel); }

    mutable kiv::RZ_RWLock lock;
    std::unordered_map<std::string, RefData> bySymbol;
    std::vector<RefData> records;

  private:
    std::atomic<uint64_t> changes{0};
};

// Reference data written in a configuration text, under "/main/symbols/<symbol>".
class ConfigRefData : public IRefData {
  public:
    // Stores one record per configured symbol (a repeated symbol replaces the earlier one);
    // getAllRefData is not affected. False, with the records read so far kept, when reading
    // raises.
    bool init(const kiv::RZ_Config& config) override;
};

// The process-wide store of the engine; it never calls init.
class RefDataManager : public kiv::RZ_Singleton<RefDataManager, kiv::CreateUsingNew, kiv::DefaultLifetime> {
  public:
    int32_t getRefData(const std::string& symbol, RefData& out) const { return refData->getRefData(symbol, out); }
    bool readRefData(const std::string& symbol, const std::function<void(const RefData&)>& read) const {
        return refData->readRefData(symbol, read);
    }
    void setRefData(const std::vector<RefData>& records) { refData->setRefData(records); }
    std::vector<RefData> getRefDataByMarket(const std::string& marketName) const {
        return refData->getRefDataByMarket(marketName);
    }
    std::vector<std::string> getTradeMarkets(const std::vector<std::string>& symbols) const {
        return refData->getTradeMarkets(symbols);
    }
    uint64_t changeCount() const noexcept { return refData->changeCount(); }

  private:
    friend class kiv::CreateUsingNew<RefDataManager>;
    RefDataManager() : refData(std::make_unique<ConfigRefData>()) {}

    std::unique_ptr<IRefData> refData;
};

// Leading-number readings of configuration texts, independent of the C locale: a decimal
// number (an optional sign, digits, point, exponent; 0 when the text starts with none) and an
// integer ("0x" reads hexadecimal).
double leadingDouble(const std::string& text);
int64_t leadingInteger(const std::string& text);

}  // namespace algo

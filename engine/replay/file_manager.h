#pragma once
// The process-wide factory of replay sources: for one trade day, symbols and bar intervals, the
// sources the replay reads. Tick intervals (barType 4) give tick sources over the engine's tick
// store when fileType is 2; bar intervals give group sources over the engine's bar store
// (barSource 2) or sources over the local cache's bar tables (barSource 99). Tick sources come
// first, then bar sources interval by interval, symbols in the order asked. A source without
// records is left out, unless its store could not be read (readFailure): that one is handed on,
// so that the replay fails the day instead of running it without the symbol.
//
//   auto* files = algo::FileManager::getInstance();
//   files->init(config);                                   // once per run, before the replay
//   algo::FileInterfaceList day = files->getFileInterface(symbols, intervals, "20240102");
//
// No lock: init runs while the run is set up, the sources are asked for on the replay's reader
// thread, and the two never overlap.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/replay/file_interface.h"
#include "engine/store/kbar_rw_proxy.h"
#include "framework/base/rz_singleton.h"
#include "protocol/bar.h"
#include "store/table_helper.h"

namespace algo {

// What the replay reads of the engine's store configuration.
struct KBarStoreConfig {
    int32_t fileType = 0;    // 2: ticks from the engine's tick store
    int32_t barSource = 0;   // 2: the engine's bar store, 3: refused, 99: the local cache's tables
    std::string kbarDbName = "db_kbar";
};

class FileManager : public kiv::RZ_Singleton<FileManager, kiv::CreateUsingNew, kiv::DefaultLifetime> {
  public:
    // The bar table of a symbol and interval in seconds, or null.
    using BarTableLookup = std::function<std::shared_ptr<tsb::TableHelper>(const std::string& symbol, int seconds)>;

    bool init(const KBarStoreConfig& config);
    // By default the data module's bar API of the process's registry.
    void setBarTableLookup(BarTableLookup lookup);

    FileInterfaceList getFileInterface(const std::vector<std::string>& symbols,
                                       const std::vector<BarInterval>& intervals, const std::string& tradeDate);
    FileInterfaceList createTickInterfaceBat(const std::vector<std::string>& symbols, const std::string& tradeDate);
    FileInterfacePtr createTickInterface(const std::string& symbol, const std::string& tradeDate);
    FileInterfaceList createBarInterfaceBat(const std::vector<std::string>& symbols,
                                            const std::vector<BarInterval>& intervals, const std::string& tradeDate);
    FileInterfaceList createBarInterface(const std::vector<std::string>& symbols, const BarInterval& interval,
                                         const std::string& tradeDate);
    FileInterfaceList createSdkBarInterfaceBat(const std::vector<std::string>& symbols, const BarInterval& interval,
                                               const std::string& tradeDate);
    bool isValidTradeDate(const std::string& tradeDate);

    // Seconds of a bar interval: minutes × 60, ticks 0, days × 86400.
    static int intervalSeconds(const BarInterval& interval);

  private:
    friend class kiv::CreateUsingNew<FileManager>;
    FileManager() = default;

    bool checkTradeDate(const std::string& tradeDate);
    std::shared_ptr<tsb::TableHelper> barTable(const std::string& symbol, int seconds);

    std::shared_ptr<KBarRWProxy> barProxy;
    int32_t fileType = 0;
    int32_t barSource = 0;
    KBarStoreConfig config;
    BarTableLookup barTables;
};

}  // namespace algo

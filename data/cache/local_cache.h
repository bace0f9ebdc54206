#pragma once
// The local cache: one store database ("cache" under the configured cache path) holding bar
// tables and factor tables. A bar row's key is id, the symbol zero-padded to 16 bytes, the trade
// date with bit 31 flipped and the bar's time stop, all big-endian (32 bytes); its value the
// twelve prices and volumes as little-endian doubles (96 bytes). Factor rows: data/factor_table.h.
//
// The store orders writes against reads, and the handle changes only in open and close, which run
// at start-up and release. The one lock guards the bar tables' writers, built on a table's first
// save and kept until close (the cache creates its bar tables and never drops them), so a group
// save reads no catalogue.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/global_option.h"
#include "data/cache/factor_tool.h"
#include "protocol/bar.h"
#include "protocol/factor.h"
#include "store/rocks_wrapper.h"
#include "store/table_helper.h"

namespace Tavrin {

inline constexpr size_t kTableIdBytes = 4;
inline constexpr size_t kBarSymbolWidth = 16;
inline constexpr size_t kBarKeyBytes = 32;
inline constexpr size_t kBarValueBytes = 96;
inline constexpr const char* kSyncInfoTable = "t_table_sync_info";

// One table's synchronisation record.
struct TableSyncInfo {
    std::string name;
    int32_t min_date = 0;
    int32_t max_date = 0;
    int32_t cur_date = 0;
    int64_t sync_time = 0;
    std::set<int32_t> dates;
};

class DataCacheProxy {
  public:
    virtual ~DataCacheProxy() = default;
    virtual int save_data(const std::string& table, uint32_t barKind, uint32_t intervalCount,
                          const algo::KBar& bar) = 0;
    virtual int save_data(const std::string& table, uint32_t barKind, uint32_t intervalCount,
                          const algo::KBarGroup& group) = 0;
    virtual int save_data(const std::string& table, const std::map<std::string, algo::SeriesField>& series) = 0;
    virtual int save_data(const std::string& table, const std::map<std::string, algo::TableField>& tables) = 0;
    virtual int clear_sync_info(const std::string& tables) = 0;
    virtual int list_tables(std::vector<TableSyncInfo>& tables) = 0;
    virtual int update_sync_info(const TableSyncInfo& info) = 0;
    virtual void flush() = 0;
    virtual void close() = 0;
};

class LocalCacheProxy : public DataCacheProxy {
  public:
    // The data module hands over its factor list and the cache section of the configuration.
    LocalCacheProxy(const std::vector<algo::Factor>& factors, const CacheOption& option);
    ~LocalCacheProxy() override;

    // 0; a second call returns 13 and leaves the open store alone. Throws std::logic_error
    // "[ENO_DATA_RD_EXCEPTION]Module [data] create cache error[<code>]<store error>".
    int open();

    int save_data(const std::string& table, uint32_t barKind, uint32_t intervalCount,
                  const algo::KBar& bar) override;
    int save_data(const std::string& table, uint32_t barKind, uint32_t intervalCount,
                  const algo::KBarGroup& group) override;
    int save_data(const std::string& table, const std::map<std::string, algo::SeriesField>& series) override;
    int save_data(const std::string& table, const std::map<std::string, algo::TableField>& tables) override;
    // Synchronisation records, one per table in "t_table_sync_info" (data/sync_record.h).
    // The list is separated by "," or "|"; empty means every recorded table.
    int clear_sync_info(const std::string& tables) override;
    // Appends every record in name order; 13 when no record was ever written.
    int list_tables(std::vector<TableSyncInfo>& tables) override;
    // 14 for a name that does not fit the 48-byte key (never cut to share another's record).
    int update_sync_info(const TableSyncInfo& info) override;
    void flush() override;
    void close() override;

    tsb::RocksWrapperPtr get_store() const { return store_; }
    // The bar table's reader, resolved once and kept until the table is dropped or the cache
    // closed; null while the table does not exist.
    std::shared_ptr<tsb::TableHelper> barReader(const std::string& table);

    // The layout every bar table is created with.
    static tsb::TableInfo barTableInfo(const std::string& table);
    // A bar's key after the 4-byte table id, and its value; false for a symbol over 16 bytes.
    static bool appendBarKey(std::string& key, const algo::KBar& bar);
    static void appendBarValue(std::string& value, const algo::KBar& bar);

  private:
    // The 28 key bytes after the table id; false (nothing written) for a symbol over 16 bytes.
    static bool writeBarKey(const algo::KBar& bar, char* out);
    static void writeBarValue(const algo::KBar& bar, char* out);
    // The table's writer, creating the table on its first use; null on failure.
    std::shared_ptr<tsb::MutTableHelper> barTable(const std::string& table);
    template <typename Map>
    int saveFactors(const std::string& table, const Map& map, const char* lookupSuffix);

    tsb::RocksWrapperPtr store_;
    std::shared_ptr<FactorTool> tool_;
    CacheOption option_;
    std::mutex barTablesMutex_;
    std::map<std::string, std::shared_ptr<tsb::MutTableHelper>> barTables_;
    std::map<std::string, std::shared_ptr<tsb::TableHelper>> barReaders_;
};

}  // namespace Tavrin

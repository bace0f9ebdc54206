#pragma once
// Readers and writers of one logical table, handed out by tsb::TableManager.
//
// Keys: a caller's key is taken as a full data key only when it is 4 + primary-key-size bytes
// long and starts with the table's id; a key of exactly the primary-key size gets the id put in
// front; any other length is refused (kBadKey). So a key can never reach another table's rows
// or the catalogue records that share the first data column family.
//
// A reader pins the column-family handle (and through it the database) it reads, so a drop or
// close under a running scan is safe; new operations after close return kNotOpen.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/rocks_wrapper.h"
#include "store/table_records.h"

namespace tsb {

// One row handed to a scan callback; the views are valid only during the callback.
struct TableRecord {
    const char* key = nullptr;
    size_t keyLength = 0;
    const char* value = nullptr;
    size_t valueLength = 0;

    std::string_view keyView() const { return {key, keyLength}; }
    std::string_view valueView() const { return {value, valueLength}; }
};

using RecordCallback = std::function<bool(const TableRecord&)>;

// Rows of one write chunk end at this many key and value bytes (the record that crosses it
// included); a chunk also ends before a record that would take its values past max_value_size.
inline constexpr size_t kChunkBytes = 3145728;
inline constexpr size_t kChunkReserve = 50000;

class TableHelper {
  public:
    TableHelper(RocksWrapperPtr store, TableInfo info, CfHandle handle);
    virtual ~TableHelper();

    // One value per key, empty for a key that is not stored; kReadFailed on a read error,
    // kBadKey for a key of the wrong length.
    int32_t get(const std::vector<std::string>& keys, std::vector<std::string>& values);
    // Forward from start to end, both included. `fillCache` keeps the blocks read in the block
    // cache; off, a one-off scan of a big table does not push out what others read. A caller
    // that knows about how many bytes the range holds passes them as `readaheadBytes`: the
    // table files are then read in pieces of that size instead of one block per call.
    int32_t travelRecord(const std::string& start, const std::string& end,
                         const RecordCallback& callback, bool fillCache = false,
                         size_t readaheadBytes = 0);
    // Forward over the keys that begin with the prefix.
    int32_t travelRecord(const std::string& prefix, const RecordCallback& callback);
    // Backward from upper down to lower, both included.
    int32_t rtravelRecord(const std::string& lower, const std::string& upper,
                          const RecordCallback& callback, bool fillCache = false);
    // An iterator on the table's column family positioned at the key; null after close.
    IteratorPtr newIterator(const std::string& key, bool prefixSameAsStart);
    IteratorPtr newIterator(std::string_view key, bool prefixSameAsStart);
    // The same, reading no block past `upperBound` (the first key past the range; copied).
    IteratorPtr newBoundedIterator(std::string_view key, const std::string& upperBound);
    int32_t getColumnInfo(int32_t index, ColumnInfo& out, bool primaryKey) const;

    const TableInfo& getTableInfo() const noexcept { return info_; }

  private:
    bool checkTableId(std::string_view key) const;
    int32_t runScan(IteratorPtr& it, const std::function<bool(std::string_view)>& stop,
                    const RecordCallback& callback, bool backward);

    RocksWrapperPtr store_;
    TableInfo info_;
    CfHandle handle_;
    std::string prefix_;
    size_t keySize_;
};

class MutTableHelper {
  public:
    MutTableHelper(RocksWrapperPtr store, TableInfo info, std::string cfName);
    virtual ~MutTableHelper();

    int32_t set(const KvRecord& record);
    // Chunked batch writes; chunks written before a failing one stay written.
    int32_t setBatch(const std::vector<KvRecord>& records);
    // The same over borrowed bytes, for writers that lay their rows out in one buffer.
    int32_t setBatchViews(const std::vector<KvView>& records);
    int32_t del(const std::string& key);
    // A reader on the same table, or null when its column family is not open.
    std::shared_ptr<TableHelper> getTableHelper();

    // A record whose key holds the table's 4-byte prefix and whose value is empty.
    static KvRecord makeRecord(const TableInfo& info);
    KvRecord makeRecord() const { return makeRecord(info_); }

    const TableInfo& getTableInfo() const noexcept { return info_; }

  private:
    template <typename Record>
    int32_t setBatchOf(const std::vector<Record>& records);

    RocksWrapperPtr store_;
    TableInfo info_;
    std::string cfName_;
    std::string prefix_;
    size_t keySize_;
};

// The data key for a caller's key (see the header comment): kStoreOk with `out` set (it may be
// `key` itself), or kBadKey.
int32_t toDataKey(std::string_view key, std::string_view prefix, size_t primaryKeySize,
                  std::string& storage, std::string_view& out);

}  // namespace tsb

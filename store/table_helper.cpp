/*
 * Reads and writes the rows of one logical table through the shared store. Caller keys for point
 * reads, writes and deletes go through toDataKey, which settles the table's 4-byte prefix; the
 * travel scans take full keys instead and check the id at their front. Each of those scans opens
 * and positions an iterator, then leaves the loop and the error check to runScan. Batch writes are
 * cut into chunks, and each chunk goes to the store in one call.
 */
#include "store/table_helper.h"

#include <rocksdb/iterator.h>
#include <rocksdb/perf_level.h>

#include <algorithm>
#include <deque>

#include "framework/log/rz_log.h"
#include "store/table_keys.h"
#include "store/table_manager.h"

namespace tsb {

namespace {

// RocksDB adds to the calling thread's perf counters at every key unless told not to. Nothing
// here reads them, and a scan of many short rows spent about 5% of its instructions on them.
// The thread's own level comes back when the scan ends.
class PerfCountersOff {
  public:
    // Nested scans work out: an inner scan started from a callback saves kDisable and puts
    // kDisable back, and the outer one restores the thread's first level.
    PerfCountersOff() : saved_(rocksdb::GetPerfLevel()) { rocksdb::SetPerfLevel(rocksdb::PerfLevel::kDisable); }
    ~PerfCountersOff() { rocksdb::SetPerfLevel(saved_); }
    PerfCountersOff(const PerfCountersOff&) = delete;
    PerfCountersOff& operator=(const PerfCountersOff&) = delete;

  private:
    rocksdb::PerfLevel saved_;
};

}  // namespace

// With a 4-byte prefix and a 12-byte primary key, 16 bytes starting with the prefix pass as they
// are, 12 bytes get the prefix built into `storage`, and 16 bytes with another id are refused.
// `out` views either `key` or `storage`, so both must outlive it.
int32_t toDataKey(std::string_view key, std::string_view prefix, size_t primaryKeySize,
                  std::string& storage, std::string_view& out) {
    if (key.size() == prefix.size() + primaryKeySize && key.starts_with(prefix)) {
        out = key;
        return kStoreOk;
    }
    if (key.size() == primaryKeySize && primaryKeySize > 0) {
        storage.assign(prefix);
        storage.append(key);
        out = storage;
        return kStoreOk;
    }
    return kBadKey;
}

// prefix_ and keySize_ are computed from info_, not from the moved-out parameter, which relies on
// info_ being declared before them.
TableHelper::TableHelper(RocksWrapperPtr store, TableInfo info, CfHandle handle)
    : store_(std::move(store)),
      info_(std::move(info)),
      handle_(std::move(handle)),
      prefix_(makeTableKeyPrefix(info_)),
      keySize_(TableManager::getPrimaryKeySize(info_)) {}

TableHelper::~TableHelper() = default;

bool TableHelper::checkTableId(std::string_view key) const {
    const std::optional<uint32_t> id = readBigEndian32(key);
    if (id && *id == info_.id) return true;
    KIV_CLOG("error", error) << "table id not match, except table id is " << info_.id
                             << ", not except " << (id ? std::to_string(*id) : std::string("none"))
                             << std::endl;
    return false;
}

int32_t TableHelper::get(const std::vector<std::string>& keys, std::vector<std::string>& values) {
    // Sized up front and not grown later: the views may point into these strings, and a
    // reallocation would leave them dangling.
    std::vector<std::string> storage(keys.size());
    std::vector<std::string_view> views(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        if (toDataKey(keys[i], prefix_, keySize_, storage[i], views[i]) != kStoreOk) {
            return kBadKey;
        }
    }
    std::vector<int32_t> codes;
    const int32_t rc = store_->multiGet(handle_, views, values, codes);
    if (rc == kReadFailed) {
        KIV_CLOG("error", error) << "data read failed! tbl=" << info_.name
                                 << "| key size=" << keys.size() << std::endl;
    }
    if (rc == kStoreOk && values.size() != keys.size()) {
        KIV_CLOG("error", error) << "data not match! tbl=" << info_.name
                                 << "| key size=" << keys.size() << "|eno size=" << codes.size()
                                 << "|value size=" << values.size() << std::endl;
        return kCountMismatch;
    }
    return rc;
}

// Expects an iterator that is already positioned. A callback that returns false ends the scan
// early and still gives kStoreOk; the row at which `stop` is true is not handed over.
int32_t TableHelper::runScan(IteratorPtr& it, const std::function<bool(std::string_view)>& stop,
                             const RecordCallback& callback, bool backward) {
    if (!it) return kNotOpen;
    const PerfCountersOff countersOff;
    TableRecord record;
    for (; it->Valid(); backward ? it->Prev() : it->Next()) {
        const rocksdb::Slice key = it->key();
        if (stop && stop(std::string_view(key.data(), key.size()))) break;
        const rocksdb::Slice value = it->value();
        record.key = key.data();
        record.keyLength = key.size();
        record.value = value.data();
        record.valueLength = value.size();
        if (!callback(record)) break;
    }
    // Valid() turns false both at the end of the range and on a read error, so only the status
    // tells a complete scan from a broken one.
    if (!it->status().ok()) {
        KIV_CLOG("error", error) << "scan failed|table=" << info_.name << "|"
                                 << it->status().ToString() << std::endl;
        store_->setLastError(it->status().ToString());
        return kReadFailed;
    }
    return kStoreOk;
}

int32_t TableHelper::travelRecord(const std::string& start, const std::string& end,
                                  const RecordCallback& callback, bool fillCache,
                                  size_t readaheadBytes) {
    // The column family is shared, so a bound with another table's id would let the scan run over
    // foreign rows.
    if (!checkTableId(start) || !checkTableId(end)) return kReadFailed;
    // The keys after `end` begin at end + "\0" (bytewise order): the store stops there itself,
    // without a check per row or a read of the block beyond.
    const std::string pastEnd = end + '\0';
    RocksWrapper::IteratorOptions options;
    // For end "ab" the bound is "ab\0": "ab" itself is still below it, while "ab\0" and "abc" are
    // not.
    options.upperBound = &pastEnd;
    options.fillCache = fillCache;
    options.readaheadBytes = readaheadBytes;
    IteratorPtr it = store_->newIterator(handle_, options);
    if (!it) return kNotOpen;
    it->Seek(start);
    return runScan(it, nullptr, callback, false);
}

int32_t TableHelper::travelRecord(const std::string& prefix, const RecordCallback& callback) {
    if (!checkTableId(prefix)) return kReadFailed;
    RocksWrapper::IteratorOptions options;
    // RocksDB's option holds the scan only to the prefix its extractor sees, which may be shorter
    // than the one asked for, so the stop test below compares the whole prefix.
    options.prefixSameAsStart = true;
    IteratorPtr it = store_->newIterator(handle_, options);
    if (!it) return kNotOpen;
    it->Seek(prefix);
    const std::string_view wanted(prefix);
    return runScan(
        it, [wanted](std::string_view key) { return !key.starts_with(wanted); }, callback, false);
}

int32_t TableHelper::rtravelRecord(const std::string& lower, const std::string& upper,
                                   const RecordCallback& callback, bool fillCache) {
    if (!checkTableId(lower) || !checkTableId(upper)) return kReadFailed;
    RocksWrapper::IteratorOptions options;
    // RocksDB's lower bound is inclusive, so `lower` needs no extra zero byte as the forward
    // scan's end does.
    options.lowerBound = &lower;
    options.fillCache = fillCache;
    IteratorPtr it = store_->newIterator(handle_, options);
    if (!it) return kNotOpen;
    // Lands on the last key at or before `upper`, which need not exist itself.
    it->SeekForPrev(upper);
    return runScan(it, nullptr, callback, true);
}

// The key is used as given, with no id check, and no bound is set here: the caller must notice
// when the iterator leaves the rows it wants.
IteratorPtr TableHelper::newIterator(std::string_view key, bool prefixSameAsStart) {
    IteratorPtr it = store_->newIterator(handle_, prefixSameAsStart);
    if (it) it->Seek(rocksdb::Slice(key.data(), key.size()));
    return it;
}

IteratorPtr TableHelper::newBoundedIterator(std::string_view key, const std::string& upperBound) {
    RocksWrapper::IteratorOptions options;
    options.upperBound = &upperBound;
    IteratorPtr it = store_->newIterator(handle_, options);
    if (it) it->Seek(rocksdb::Slice(key.data(), key.size()));
    return it;
}

// The explicit view picks the other overload; passing `key` itself would call this one again
// without end.
IteratorPtr TableHelper::newIterator(const std::string& key, bool prefixSameAsStart) {
    return newIterator(std::string_view(key), prefixSameAsStart);
}

int32_t TableHelper::getColumnInfo(int32_t index, ColumnInfo& out, bool primaryKey) const {
    const std::vector<ColumnInfo>& list = primaryKey ? info_.primaryKeyColumns : info_.columns;
    if (index < 0 || static_cast<size_t>(index) >= list.size()) return kKeyNotFound;
    out = list[static_cast<size_t>(index)];
    return kStoreOk;
}

MutTableHelper::MutTableHelper(RocksWrapperPtr store, TableInfo info, std::string cfName)
    : store_(std::move(store)),
      info_(std::move(info)),
      cfName_(std::move(cfName)),
      prefix_(makeTableKeyPrefix(info_)),
      keySize_(TableManager::getPrimaryKeySize(info_)) {}

MutTableHelper::~MutTableHelper() = default;

KvRecord MutTableHelper::makeRecord(const TableInfo& info) {
    KvRecord record;
    record.key = makeTableKeyPrefix(info);
    return record;
}

int32_t MutTableHelper::set(const KvRecord& record) {
    std::string storage;
    std::string_view key;
    if (toDataKey(record.key, prefix_, keySize_, storage, key) != kStoreOk) return kBadKey;
    return store_->set(std::string(key), record.value, cfName_);
}

template <typename Record>
int32_t MutTableHelper::setBatchOf(const std::vector<Record>& records) {
    // Example: with a large enough value limit, records of 1,000,000 bytes go out in fours, as
    // three make 3,000,000, still below kChunkBytes (3,145,728). A bad key stops the batch at
    // once, and the rows gathered since the last write are not written.
    const size_t maxValues = store_->getConfig().max_value_size;
    const size_t reserve = std::min(records.size(), kChunkReserve);
    // The chunk borrows the caller's bytes; only keys that get the prefix are built here.
    std::vector<KvView> chunk;
    chunk.reserve(reserve);
    // A deque keeps its strings in place as it grows at the end, so the views in `chunk` stay
    // valid; a vector would move them.
    std::deque<std::string> prefixed;
    size_t total = 0;
    size_t values = 0;
    auto writeChunk = [&]() -> int32_t {
        const int32_t rc = store_->setBatchViews(chunk, cfName_);
        chunk.clear();
        prefixed.clear();
        total = 0;
        values = 0;
        return rc;
    };
    for (const Record& record : records) {
        std::string storage;
        std::string_view key;
        if (toDataKey(record.key, prefix_, keySize_, storage, key) != kStoreOk) return kBadKey;
        // Start a new chunk rather than push valid rows past the store's value limit.
        if (!chunk.empty() && values + record.value.size() > maxValues) {
            // Must run before this record's key is added to `prefixed`, since writing clears that
            // list.
            if (const int32_t rc = writeChunk(); rc != kStoreOk) return rc;
        }
        // A key that got the prefix views the local `storage`, which dies with this pass, so the
        // string moves into `prefixed` and the view is taken again from there. The data pointers
        // tell the two cases apart.
        if (key.data() != record.key.data()) key = prefixed.emplace_back(std::move(storage));
        chunk.push_back({key, record.value});
        total += record.key.size() + record.value.size();
        values += record.value.size();
        if (total >= kChunkBytes) {
            if (const int32_t rc = writeChunk(); rc != kStoreOk) return rc;
        }
    }
    return chunk.empty() ? kStoreOk : writeChunk();
}

int32_t MutTableHelper::setBatch(const std::vector<KvRecord>& records) {
    return setBatchOf(records);
}

int32_t MutTableHelper::setBatchViews(const std::vector<KvView>& records) {
    return setBatchOf(records);
}

int32_t MutTableHelper::del(const std::string& key) {
    std::string storage;
    std::string_view dataKey;
    if (toDataKey(key, prefix_, keySize_, storage, dataKey) != kStoreOk) return kBadKey;
    return store_->del(std::string(dataKey), cfName_);
}

// Looks the handle up at each call, because this class keeps only the family's name; the reader
// then holds the handle itself.
std::shared_ptr<TableHelper> MutTableHelper::getTableHelper() {
    CfHandle handle = store_->getHandle(cfName_);
    if (!handle) return nullptr;
    return std::make_shared<TableHelper>(store_, info_, std::move(handle));
}

}  // namespace tsb

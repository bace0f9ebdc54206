/*
 * Runs one RocksDB database whose column families serve as named tables. Local data writes go
 * through writeTable, which takes the write scope, puts a marker first in the batch, lets a filler
 * add the entries and hands it to commit, which writes it, queues a notice and pushes it to the
 * slaves. Creating or removing a table writes a marker batch too, so that replicas learn of it
 * from the log. dataLock_ guards the handle map and the core, while each handle also owns the
 * core, so the database outlives close as long as a handle is in use.
 */
#include "store/rocks_wrapper.h"
#include "store/rocks_wrapper_internal.h"

#include <algorithm>

#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/options.h>
#include <rocksdb/slice_transform.h>
#include <rocksdb/statistics.h>
#include <rocksdb/table.h>
#include <rocksdb/transaction_log.h>
#include <rocksdb/write_batch.h>

#include <tuple>

#include "framework/base/rz_thread.h"
#include "framework/base/rz_time_provider.h"
#include "framework/codec/zel_exception.h"
#include "framework/codec/zel_stream.h"
#include "framework/event/event_factory.h"
#include "framework/event/event_manager.h"
#include "framework/log/rz_log.h"
#include "framework/util/rz_file.h"
#include "store/store_events.h"
#include "store/table_keys.h"

namespace tsb {

namespace {

constexpr const char* kIdRecordKey = "/tsb/tableinfo/lasttableid";
constexpr const char* kDefaultTable = "default";
// getNextTableId adds one before it hands out an id, so the first id of a new database is 1001.
constexpr uint32_t kFirstTableId = 1000;

// The integer properties reported by getProperties, in order.
constexpr const char* kPropertyNames[] = {
    "rocksdb.num-immutable-mem-table", "rocksdb.mem-table-flush-pending",
    "rocksdb.compaction-pending", "rocksdb.background-errors",
    "rocksdb.cur-size-active-mem-table", "rocksdb.cur-size-all-mem-tables",
    "rocksdb.size-all-mem-tables", "rocksdb.num-entries-active-mem-table",
    "rocksdb.num-entries-imm-mem-tables", "rocksdb.num-deletes-active-mem-table",
    "rocksdb.num-deletes-imm-mem-tables", "rocksdb.estimate-num-keys",
    "rocksdb.estimate-table-readers-mem", "rocksdb.is-file-deletions-enabled",
    "rocksdb.num-snapshots", "rocksdb.oldest-snapshot-time", "rocksdb.num-live-versions",
    "rocksdb.current-super-version-number", "rocksdb.estimate-live-data-size",
    "rocksdb.min-log-number-to-keep", "rocksdb.min-obsolete-sst-number-to-keep",
    "rocksdb.total-sst-files-size", "rocksdb.live-sst-files-size", "rocksdb.base-level",
    "rocksdb.estimate-pending-compaction-bytes", "rocksdb.num-running-compactions",
    "rocksdb.num-running-flushes", "rocksdb.actual-delayed-write-rate",
    "rocksdb.is-write-stopped", "rocksdb.estimate-oldest-key-time",
    "rocksdb.block-cache-capacity", "rocksdb.block-cache-usage",
    "rocksdb.block-cache-pinned-usage",
};

// An iterator that keeps the handle (and through it the database) alive, and the lower bound
// its read options point at. The inner iterator is declared last, so it goes first.
class PinnedIterator : public rocksdb::Iterator {
  public:
    // The bounds are copied into members because RocksDB's read options hold just a pointer to a
    // Slice, and the Slice points at the bytes. Both must stay in place for the iterator's whole
    // life, and both must be filled before NewIterator is called.
    PinnedIterator(CfHandle handle, rocksdb::ReadOptions options, const std::string* lowerBound,
                   const std::string* upperBound = nullptr)
        : handle_(std::move(handle)) {
        if (lowerBound != nullptr) {
            lowerBound_ = *lowerBound;
            lowerSlice_ = rocksdb::Slice(lowerBound_);
            options.iterate_lower_bound = &lowerSlice_;
        }
        if (upperBound != nullptr) {
            upperBound_ = *upperBound;
            upperSlice_ = rocksdb::Slice(upperBound_);
            options.iterate_upper_bound = &upperSlice_;
        }
        inner_.reset(dbOf(handle_)->NewIterator(options, handle_.get()));
    }

    bool Valid() const override { return inner_->Valid(); }
    void SeekToFirst() override { inner_->SeekToFirst(); }
    void SeekToLast() override { inner_->SeekToLast(); }
    void Seek(const rocksdb::Slice& target) override { inner_->Seek(target); }
    void SeekForPrev(const rocksdb::Slice& target) override { inner_->SeekForPrev(target); }
    void Next() override { inner_->Next(); }
    void Prev() override { inner_->Prev(); }
    rocksdb::Slice key() const override { return inner_->key(); }
    rocksdb::Slice value() const override { return inner_->value(); }
    rocksdb::Status status() const override { return inner_->status(); }

    static rocksdb::DB* dbOf(const CfHandle& handle);

  private:
    CfHandle handle_;
    std::string lowerBound_;
    rocksdb::Slice lowerSlice_;
    std::string upperBound_;
    rocksdb::Slice upperSlice_;
    std::unique_ptr<rocksdb::Iterator> inner_;
};

// Each handle's deleter holds the database's core; dbOf finds it again.
struct HandleDeleter {
    std::shared_ptr<DbCore> core;
    void operator()(rocksdb::ColumnFamilyHandle* handle) const {
        // The deleter still owns the core while it runs, so the database cannot go before its
        // handle, which is the order RocksDB requires.
        core->db->DestroyColumnFamilyHandle(handle).PermitUncheckedError();
    }
};

// Works for handles made by registerHandle. For a pointer with another deleter get_deleter gives
// null, and the access here would be undefined.
rocksdb::DB* PinnedIterator::dbOf(const CfHandle& handle) {
    return std::get_deleter<HandleDeleter>(handle)->core->db;
}

rocksdb::ReadOptions scanReadOptions() {
    rocksdb::ReadOptions options;
    options.verify_checksums = true;
    // A long scan would otherwise push out the blocks that point reads keep in the block cache.
    options.fill_cache = false;
    return options;
}

// Collects the marker of a write batch.
class MarkerReader : public rocksdb::WriteBatch::Handler {
  public:
    void LogData(const rocksdb::Slice& blob) override {
        // Keeps the first blob that decodes as a marker. One that does not decode leaves found
        // false, so the next blob gets its turn.
        if (!found) found = RocksWrapper::decodeSelfCmd(std::string_view(blob.data(), blob.size()), cmd);
    }
    SelfCmd cmd;
    bool found = false;
};

// Bytewise comparison of the first n bytes.
int compareBytes(std::string_view a, std::string_view b, size_t n) {
    return a.substr(0, n).compare(b.substr(0, n));
}

}  // namespace

bool operator==(const RocksPeer& a, const RocksPeer& b) {
    return a.host == b.host && a.port == b.port && a.name == b.name &&
           a.extraParams == b.extraParams;
}

// Orders by host and port alone, unlike the equality above. A map keyed by peer, such as slaves_,
// therefore holds one entry per host and port, even when name or extraParams differ.
bool operator<(const RocksPeer& a, const RocksPeer& b) {
    return std::tie(a.host, a.port) < std::tie(b.host, b.port);
}

RocksWrapper::RocksWrapper(std::string dbName)
    : dbName_(std::move(dbName)), options_(std::make_unique<rocksdb::Options>()) {}

RocksWrapper::~RocksWrapper() { close(); }

std::shared_ptr<DbCore> RocksWrapper::core() const { return core_; }

void RocksWrapper::logRocks(const std::string& text) const {
    KIV_CLOG("rocks", error) << kiv::RZ_Thread::currentThreadId() << "|" << text << std::endl;
}

std::string RocksWrapper::getLastError() const {
    std::lock_guard guard(errorMutex_);
    return lastError_;
}

void RocksWrapper::setLastError(const std::string& text) {
    std::lock_guard guard(errorMutex_);
    lastError_ = text;
}

std::string RocksWrapper::encodeSelfCmd(const SelfCmd& cmd) {
    kiv::ZelOutputStream<kiv::BufferWriterString> os;
    cmd.writeTo(os);
    return os.takeBuffer();
}

// On a decoding error the record is reset, so a caller does not see fields from a half-read
// marker.
bool RocksWrapper::decodeSelfCmd(std::string_view bytes, SelfCmd& cmd) {
    try {
        kiv::ZelInputStream is(bytes.data(), bytes.size());
        cmd.readFrom(is);
        return true;
    } catch (const kiv::ZelException&) {
        cmd.resetDefault();
        return false;
    }
}

namespace {

// Block-based table settings of every table.
std::shared_ptr<rocksdb::TableFactory> makeTableFactory(const RocksConfig& config) {
    rocksdb::BlockBasedTableOptions table;
    // open calls this once and tableOptions copies the factory pointer, so all tables share this
    // one cache and its size is a total. The limit is not strict: the cache may grow past it while
    // blocks are in use, instead of failing reads.
    table.block_cache = rocksdb::NewLRUCache(config.block_cache_size, -1, false, 0.5);
    table.cache_index_and_filter_blocks = config.cache_index_and_filter_blocks;
    table.pin_l0_filter_and_index_blocks_in_cache = config.cache_index_and_filter_blocks;
    table.block_size = config.block_size;
    table.data_block_hash_table_util_ratio = config.data_block_hash_table_util_ratio;
    table.data_block_index_type =
        static_cast<rocksdb::BlockBasedTableOptions::DataBlockIndexType>(
            config.data_block_index_type <= 1 ? config.data_block_index_type : 0);
    table.whole_key_filtering = config.whole_key_filtering;
    table.read_amp_bytes_per_bit = config.read_amp_bytes_per_bit;
    table.enable_index_compression = config.enable_index_compression;
    table.use_delta_encoding = config.use_delta_encoding;
    // The configured index type and the Bloom filter apply in prefix mode alone. An index type
    // above 3 falls back to 0, as a data block index type above 1 does before it.
    if (config.prefix_length > 0) {
        table.index_type =
            static_cast<rocksdb::BlockBasedTableOptions::IndexType>(config.index_type <= 3
                                                                        ? config.index_type
                                                                        : 0);
        table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(
            config.bloom_bits_per_key, config.bloom_block_based_builder));
    }
    return std::shared_ptr<rocksdb::TableFactory>(rocksdb::NewBlockBasedTableFactory(table));
}

// The per-table options: the tuning of the options block on RocksDB's defaults, the table
// settings and, in prefix mode, the prefix extractor.
rocksdb::ColumnFamilyOptions tableOptions(const RocksConfig& config,
                                          const rocksdb::ColumnFamilyOptions& templ) {
    // Starts from a fresh object and not from templ, so a table setting made on the database
    // options has no effect on tables unless it is copied here. createTables and createTableInner
    // use the same function, which gives tables made later the settings of those that open found.
    rocksdb::ColumnFamilyOptions options;
    options.target_file_size_base = config.target_file_size_base;
    options.target_file_size_multiplier = static_cast<int>(config.target_file_size_multiplier);
    options.max_bytes_for_level_base = config.max_bytes_for_level_base;
    options.max_bytes_for_level_multiplier =
        static_cast<double>(config.max_bytes_for_level_multiplier);
    options.max_write_buffer_number = config.max_write_buffer_number;
    options.write_buffer_size = config.write_buffer_size;
    options.level0_file_num_compaction_trigger = config.level0_file_num_compaction_trigger;
    options.num_levels = config.num_levels;
    options.compression_per_level = templ.compression_per_level;
    options.table_factory = templ.table_factory;
    if (config.prefix_length > 0) options.prefix_extractor = templ.prefix_extractor;
    return options;
}

}  // namespace

// Prepares the options, finds the existing tables, opens the database in one of three modes,
// registers the handles and starts the workers. An object opens one database in its life. If open
// fails before the core is registered it may be called again; after that, or after close, it is
// refused.
int32_t RocksWrapper::open(const std::string& path, const RocksConfig& config) {
    if (opened_ || closed_ || core()) {
        setLastError("db already opened once!" + path);
        return kOpenFailed;
    }
    path_ = path;
    config_ = config;
    followsMaster_ = isPeerComplete(config.master_peer);
    rocksdb::Options& options = *options_;
    options.create_if_missing = config.create_if_missing;
    options.WAL_size_limit_MB = config.wal_size_limit_mb;
    options.WAL_ttl_seconds = config.wal_ttl_seconds;
    options.max_open_files = config.max_open_files;
    options.skip_stats_update_on_db_open = config.skip_stats_update_on_db_open;
    options.max_total_wal_size = config.max_total_wal_size;
    options.keep_log_file_num = config.keep_log_file_num;
    options.db_write_buffer_size = config.db_write_buffer_size;
    if (config.prefix_length > 0) {
        options.prefix_extractor.reset(
            rocksdb::NewFixedPrefixTransform(static_cast<size_t>(config.prefix_length)));
        prefixMode_ = true;
    }
    if (config.disable_wal) {
        KIV_CLOG("rocks", warn) << kiv::RZ_Thread::currentThreadId()
                                << "|disable_wal ignored: the write-ahead log is always written|"
                                << path << std::endl;
    }

    if (config.create_if_missing && !config.open_read_only) {
        if (!kiv::RZ_File::makeDirs(path)) {
            setLastError("mkdir fail!" + path);
            return kMkdirFailed;
        }
    } else if (!kiv::RZ_File::exists(path, S_IFDIR)) {
        setLastError("db is not exsit!" + path);
        return kOpenFailed;
    }
    // A secondary instance keeps its own files in a directory of its own, which a fresh machine
    // does not have yet; the primary's directory must exist already.
    if (config.open_read_only && !config.secondary_path.empty() && !kiv::RZ_File::makeDirs(config.secondary_path)) {
        setLastError("mkdir fail!" + config.secondary_path);
        return kMkdirFailed;
    }

    std::vector<std::string> names;
    // RocksDB wants every existing family named when it opens for writing. The listing fails for a
    // database that does not exist yet, and then the default family alone is asked for.
    if (!rocksdb::DB::ListColumnFamilies(options, path, &names).ok() || names.empty()) {
        names = {kDefaultTable};
    }

    auto core = std::make_shared<DbCore>();
    core->statistics = rocksdb::CreateDBStatistics();
    options.statistics = core->statistics;
    // The factory and the compression list must be in place before the descriptors are built,
    // because tableOptions copies both from these options.
    options.table_factory = makeTableFactory(config);
    // Cleared because an open repeated after a failure would otherwise append the levels a second
    // time.
    options.compression_per_level.clear();
    for (int32_t type : config.compression_per_level) {
        options.compression_per_level.push_back(
            static_cast<rocksdb::CompressionType>(static_cast<uint8_t>(type & 0xFF)));
    }

    std::vector<rocksdb::ColumnFamilyDescriptor> descriptors;
    for (const std::string& name : names) {
        descriptors.emplace_back(name, tableOptions(config, options));
    }

    std::vector<rocksdb::ColumnFamilyHandle*> handles;
    rocksdb::Status status;
    if (config.open_read_only) {
        config_.read_only = true;
        if (config.secondary_path.empty()) {
            // The last argument tells RocksDB not to fail when it finds write-ahead log files,
            // such as those a writer left behind.
            status = rocksdb::DB::OpenForReadOnly(options, path, descriptors, &handles, &core->db,
                                                  false);
        } else {
            // Catch-up with the primary belongs to the replication worker, not started here.
            status = rocksdb::DB::OpenAsSecondary(options, path, config.secondary_path,
                                                  descriptors, &handles, &core->db);
        }
    } else {
        status = rocksdb::DB::Open(options, path, descriptors, &handles, &core->db);
    }
    if (!status.ok()) {
        logRocks("open db failed!" + status.ToString());
        KIV_CLOG("error", error) << "open db failed!" << status.ToString() << std::endl;
        setLastError(status.ToString());
        return kOpenFailed;
    }

    {
        // Registered even on a count mismatch below, so that the handles go with the database.
        StoreLock::Exclusive guard(dataLock_);
        core_ = core;
        // RocksDB returns the handles in the order of the descriptors, which were built in the
        // order of names, so index i means the same table in both.
        for (size_t i = 0; i < handles.size() && i < names.size(); ++i) {
            registerHandle(names[i], handles[i]);
        }
        for (size_t i = names.size(); i < handles.size(); ++i) {
            core->db->DestroyColumnFamilyHandle(handles[i]).PermitUncheckedError();
        }
    }
    if (handles.size() != names.size()) {
        const std::string text = "table size and handle size not match!" +
                                 std::to_string(names.size()) + ":" +
                                 std::to_string(handles.size());
        logRocks(text);
        KIV_CLOG("error", error) << text << std::endl;
        return kOpenFailed;
    }
    opened_ = true;
    // The newest marker's time is read back when first asked for: finding it scans the newest
    // write-ahead log file, which after a large download holds hundreds of megabytes, and every
    // program that opens a cache to read one bar would pay for it.
    binLogTimePending_ = true;
    // Comes after the handles are registered, as it walks the handle map, and before the workers
    // start.
    if (const int32_t rc = completeCreationMarks(); rc != kStoreOk) return rc;
    return startWorkers();
}

// A secondary instance catches up once at once, and its result is left aside since a later pass
// can make up for it. With an interval of 0 no thread is started and further catch-ups are up to
// the owner. A store with a complete master peer starts pulling instead.
int32_t RocksWrapper::startWorkers() {
    if (config_.open_read_only && !config_.secondary_path.empty()) {
        // A reader must see what the primary wrote before open returned, not one interval later.
        catchUpNow();
        return config_.catch_up_interval_ms > 0 ? startCatchUp() : kStoreOk;
    }
    if (followsMaster_) return startSync(static_cast<int32_t>(config_.sync_interval_ms));
    return kStoreOk;
}

// Takes over raw, which must not be destroyed by hand afterwards. core_ has to be set already,
// because the deleter copies it, and the caller must hold dataLock_ exclusively since both maps
// change.
void RocksWrapper::registerHandle(const std::string& name, rocksdb::ColumnFamilyHandle* raw) {
    CfHandle handle(raw, HandleDeleter{core_});
    tableNameById_[raw->GetID()] = name;
    tableHandles_[name] = std::move(handle);
}

int64_t RocksWrapper::getLastBinLogTime() {
    if (binLogTimePending_.load()) {
        std::lock_guard guard(binLogTimeMutex_);
        // Tested again under the mutex, so that a caller who waited for another's read does not
        // scan the log a second time.
        if (binLogTimePending_.load()) initMeta();
    }
    return lastBinLogTime_.load();
}

int32_t RocksWrapper::initMeta() {
    // Cleared before the read, so a failed or empty read is not repeated by the next caller.
    binLogTimePending_ = false;
    std::shared_ptr<DbCore> db;
    {
        StoreLock::Shared guard(dataLock_);
        db = core_;
    }
    if (!db) return kNotOpen;
    const rocksdb::SequenceNumber latest = db->db->GetLatestSequenceNumber();
    // Sequence number 0 means that nothing has been written yet, so there is no batch to look for.
    if (latest == 0) return kStoreOk;
    std::unique_ptr<rocksdb::TransactionLogIterator> wal;
    // Asking from the newest number yields the batch that contains it, which is the last one
    // written. Its marker carries the time wanted here.
    const rocksdb::Status status = db->db->GetUpdatesSince(latest, &wal);
    if (status.IsNotSupported()) return kStoreOk;  // read-only and secondary opens keep no log
    if (!status.ok()) {
        logRocks("get last bin log failed!ret:" + std::to_string(kWalReaderFailed) + "|" +
                 status.ToString());
        return kWalReaderFailed;
    }
    if (!wal->Valid()) return kStoreOk;
    rocksdb::BatchResult result = wal->GetBatch();
    MarkerReader reader;
    // The reader stops at the first put into a named table; the marker comes before it.
    if (result.writeBatchPtr) result.writeBatchPtr->Iterate(&reader).PermitUncheckedError();
    if (reader.found) {
        // A marker written since the open is newer than the one read back.
        int64_t none = 0;
        lastBinLogTime_.compare_exchange_strong(none, reader.cmd.timestamp);
    }
    return kStoreOk;
}

// The workers are stopped first and without the lock: their passes take dataLock_, so joining them
// while holding it could wait forever. closed_ is set before the lock is requested, so that
// operations which get the lock in between refuse to run. A second close finds the map and the
// core already empty.
void RocksWrapper::close() {
    stopWorkers();
    closed_ = true;
    StoreLock::Exclusive guard(dataLock_);
    if (!guard.owns()) return;  // closed from inside a scan: the last user frees the rest
    // Handles held elsewhere, for example by a PinnedIterator, still own the core, so the database
    // itself closes when the last of them goes.
    tableHandles_.clear();
    core_.reset();
}

bool RocksWrapper::hasTable(const std::string& name) { return getHandle(name) != nullptr; }

CfHandle RocksWrapper::getHandle(const std::string& name) {
    StoreLock::Shared guard(dataLock_);
    if (closed_) return nullptr;
    auto it = tableHandles_.find(name);
    return it == tableHandles_.end() ? nullptr : it->second;
}

// Takes no lock. The caller must hold dataLock_, and the raw pointer is good as long as the lock
// is held. getHandle is the one to use for a handle that must outlast the lock, a drop or a close.
rocksdb::ColumnFamilyHandle* RocksWrapper::findHandle(const std::string& name) const {
    auto it = tableHandles_.find(name);
    return it == tableHandles_.end() ? nullptr : it->second.get();
}

std::vector<std::string> RocksWrapper::tableNames() {
    StoreLock::Shared guard(dataLock_);
    std::vector<std::string> names;
    for (const auto& [name, handle] : tableHandles_) names.push_back(name);
    return names;
}

std::map<uint32_t, std::string> RocksWrapper::tableIds() {
    StoreLock::Shared guard(dataLock_);
    return tableNameById_;
}

std::shared_ptr<rocksdb::Statistics> RocksWrapper::getStatistics() const {
    return options_->statistics;
}

uint64_t RocksWrapper::latestSequenceNumber() {
    StoreLock::Shared guard(dataLock_);
    return core_ ? core_->db->GetLatestSequenceNumber() : 0;
}

// An empty name selects the default family. A property that RocksDB cannot report is left out of
// the map instead of appearing as 0.
std::map<std::string, std::string> RocksWrapper::getProperties(const std::string& table) {
    std::map<std::string, std::string> properties;
    StoreLock::Shared guard(dataLock_);
    if (!core_ || closed_) return properties;
    rocksdb::ColumnFamilyHandle* handle =
        table.empty() ? core_->db->DefaultColumnFamily() : findHandle(table);
    if (handle == nullptr) return properties;
    for (const char* name : kPropertyNames) {
        uint64_t value = 0;
        if (core_->db->GetIntProperty(handle, name, &value)) {
            properties[name] = std::to_string(value);
        }
    }
    return properties;
}

SelfCmd RocksWrapper::makeMarker(int32_t opCmd, std::map<std::string, std::string> params) {
    SelfCmd marker;
    marker.timestamp = kiv::RZ_TimeProvider::getInstance()->nowMs();
    marker.opCmd = opCmd;
    marker.params = std::move(params);
    return marker;
}

// Must be called on the empty batch, before its entries, because readers of the log stop at the
// first put into a named table. Log data is no entry: a batch with the marker and one put has a
// count of 1 and uses one sequence number.
void RocksWrapper::addMarker(rocksdb::WriteBatch& batch, const SelfCmd& marker) {
    batch.PutLogData(encodeSelfCmd(marker)).PermitUncheckedError();
    lastBinLogTime_ = marker.timestamp;
    binLogTimePending_ = false;
}

int32_t RocksWrapper::checkWritable(const std::string& table) const {
    if (localWritesRefused()) return kReadOnly;
    if (table.empty()) return kEmptyTableName;
    return kStoreOk;
}

namespace {
// The empty key is refused because it is where each named table keeps its creation mark.
bool validKey(std::string_view key) { return !key.empty() && key.size() <= kMaxKeySize; }
}  // namespace

// The caller must hold the write scope, which keeps the number read first and the write together.
// With the store at 500 and two entries in the batch, slaves receive preSeqNo 500 and end at 502.
// A failed write queues no notice and reaches no slave.
int32_t RocksWrapper::commit(rocksdb::WriteBatch& batch, const SelfCmd& marker,
                             const std::function<std::vector<DataItemBin>()>& items,
                             const std::string& eventTag, int32_t failCode,
                             const char* failText) {
    const auto preSeqNo = static_cast<int64_t>(core_->db->GetLatestSequenceNumber());
    const rocksdb::Status status = core_->db->Write(dataWriteOptions(config_), &batch);
    if (!status.ok()) {
        logRocks(failText + status.ToString());
        setLastError(status.ToString());
        return failCode;
    }
    // items is a function so that keys and values are not copied when notices are off. It is null
    // for range deletes and mixed operations, which therefore queue none.
    if (config_.notify_updates && items) {
        PendingNotice notice;
        notice.payload.timestamp = marker.timestamp;
        notice.payload.opCmd = marker.opCmd;
        notice.payload.seqNo = static_cast<int64_t>(core_->db->GetLatestSequenceNumber());
        notice.payload.items = items();
        notice.tag = eventTag;
        std::lock_guard guard(noticeMutex_);
        pendingNotices_.push_back(std::move(notice));
    }
    // Still under dataLock: slaves receive the batches in commit order.
    sendAppendBinLogRequest(batch, preSeqNo);
    return kStoreOk;
}

// Sends the queued notices in order. publishing_ makes one thread the sender: others return at
// once and its loop picks up what they queued. The mutex is released around each send, so a
// handler may write to the store, or call this again, without waiting for itself.
void RocksWrapper::notifyUpdate() {
    std::unique_lock guard(noticeMutex_);
    if (publishing_ || pendingNotices_.empty()) return;
    publishing_ = true;
    while (!pendingNotices_.empty()) {
        PendingNotice notice = std::move(pendingNotices_.front());
        pendingNotices_.pop_front();
        guard.unlock();
        kiv::EventPtr event = kiv::EventFactory::getInstance()->createObject(kDataUpdateEventId);
        // When the factory gives no event object, the notice is dropped and the loop goes on with
        // the next.
        if (event) {
            event->getObject<DataUpdateNtf>() = std::move(notice.payload);
            event->setTag(notice.tag);
            kiv::EventManager::getInstance()->getSessionServer(kDataUpdateHub)->sendEvent(event);
        }
        guard.lock();
    }
    publishing_ = false;
}

int32_t RocksWrapper::get(const std::string& key, std::string& value, const std::string& table) {
    StoreLock::Shared guard(dataLock_);
    if (!core_ || closed_) return kNotOpen;
    rocksdb::ColumnFamilyHandle* handle = findHandle(table);
    if (handle == nullptr) return kNoTable;
    rocksdb::ReadOptions options;
    options.verify_checksums = true;
    const rocksdb::Status status = core_->db->Get(options, handle, key, &value);
    if (status.IsNotFound()) return kKeyNotFound;
    if (!status.ok()) {
        logRocks("read data failed!" + status.ToString());
        setLastError(status.ToString());
        return kReadFailed;
    }
    return kStoreOk;
}

// values is resized but not cleared, so a slot whose code is not kStoreOk may still hold what the
// caller passed in. If the table cannot be used, every code gets the same error.
void RocksWrapper::getMany(const std::vector<std::string>& keys, std::vector<std::string>& values,
                          std::vector<int32_t>& codes, const std::string& table, bool sorted) {
    const size_t n = keys.size();
    values.resize(n);
    StoreLock::Shared guard(dataLock_);
    rocksdb::ColumnFamilyHandle* handle = (!core_ || closed_) ? nullptr : findHandle(table);
    if (handle == nullptr) {
        codes.assign(n, (!core_ || closed_) ? kNotOpen : kNoTable);
        return;
    }
    codes.assign(n, kStoreOk);
    if (n == 0) return;
    std::vector<rocksdb::Slice> slices(keys.begin(), keys.end());
    std::vector<rocksdb::PinnableSlice> found(n);
    std::vector<rocksdb::Status> statuses(n);
    rocksdb::ReadOptions options;
    options.verify_checksums = true;
    // sorted promises that the keys are already in table order, which lets RocksDB skip its own
    // sort. It must not be true for unordered keys.
    core_->db->MultiGet(options, handle, n, slices.data(), found.data(), statuses.data(), sorted);
    for (size_t i = 0; i < n; ++i) {
        if (statuses[i].ok()) {
            values[i].assign(found[i].data(), found[i].size());
        } else if (statuses[i].IsNotFound()) {
            codes[i] = kKeyNotFound;
        } else {
            logRocks("read data failed!" + statuses[i].ToString());
            setLastError(statuses[i].ToString());
            // A hard error gives up on the rest. If the third of five keys fails, the first two
            // keep their results and the last three all get kReadFailed, even where RocksDB did
            // read a value.
            std::fill(codes.begin() + static_cast<std::ptrdiff_t>(i), codes.end(), kReadFailed);
            return;
        }
    }
}

// The common path of local data writes. The marker goes in first, then fill adds the entries; when
// fill returns an error the batch is discarded, so a rejected record leaves nothing half written.
int32_t RocksWrapper::writeTable(const std::string& table, int32_t opCmd, const BatchFiller& fill,
                                 const std::function<std::vector<DataItemBin>()>& items,
                                 const std::string& eventTag, int32_t failCode,
                                 const char* failText) {
    WriteScope scope(*this);
    if (!scope.owns()) return kWriteInScan;
    if (!core_ || closed_) return kNotOpen;
    rocksdb::ColumnFamilyHandle* handle = nullptr;
    // An empty name passes with a null handle. That is meant for writeOps, whose filler looks up a
    // table per operation; the other callers reject an empty name beforehand.
    if (!table.empty() && (handle = findHandle(table)) == nullptr) return kNoTable;
    rocksdb::WriteBatch batch;
    const SelfCmd marker = makeMarker(opCmd);
    addMarker(batch, marker);
    if (const int32_t rc = fill(batch, handle); rc != kStoreOk) return rc;
    return commit(batch, marker, items, eventTag, failCode, failText);
}

namespace {

rocksdb::Slice toSlice(std::string_view bytes) { return {bytes.data(), bytes.size()}; }

DataItemBin makeItem(std::string_view key, std::string_view value) {
    DataItemBin item;
    item.key = std::string(key);
    item.value.assign(value.begin(), value.end());
    return item;
}

}  // namespace

int32_t RocksWrapper::set(const std::string& key, const std::string& value,
                          const std::string& table) {
    if (localWritesRefused()) return kReadOnly;
    if (!validKey(key)) return kBadKey;
    if (table.empty()) return kEmptyTableName;
    if (value.size() > config_.max_value_size) return kValueTooLarge;
    return writeTable(
        table, OP_SET,
        [&](rocksdb::WriteBatch& batch, rocksdb::ColumnFamilyHandle* handle) {
            batch.Put(handle, key, value).PermitUncheckedError();
            return int32_t{kStoreOk};
        },
        [&] { return std::vector<DataItemBin>{makeItem(key, value)}; }, key, kWriteFailed,
        "write data failed!");
}

// max_value_size limits the sum of all values here, not each one. With a limit of 100, values of
// 60 and 50 fail at the second, when the total reaches 110, and neither is written.
template <typename Record>
int32_t RocksWrapper::setBatchOf(const std::vector<Record>& records, const std::string& table) {
    if (const int32_t rc = checkWritable(table); rc != kStoreOk) return rc;
    return writeTable(
        table, OP_SET_BAT,
        [&](rocksdb::WriteBatch& batch, rocksdb::ColumnFamilyHandle* handle) {
            uint64_t total = 0;
            for (const Record& record : records) {
                if (!validKey(record.key)) return int32_t{kBadKey};
                total += record.value.size();
                if (total > config_.max_value_size) return int32_t{kValueTooLarge};
                batch.Put(handle, toSlice(record.key), toSlice(record.value))
                    .PermitUncheckedError();
            }
            return int32_t{kStoreOk};
        },
        [&] {
            std::vector<DataItemBin> list;
            list.reserve(records.size());
            for (const Record& record : records) list.push_back(makeItem(record.key, record.value));
            return list;
        },
        std::string(), kWriteFailed, "write data failed!");
}

int32_t RocksWrapper::setBatch(const std::vector<KvRecord>& records, const std::string& table) {
    return setBatchOf(records, table);
}

int32_t RocksWrapper::setBatchViews(const std::vector<KvView>& records, const std::string& table) {
    return setBatchOf(records, table);
}

// Removing a key that does not exist succeeds, since RocksDB records the delete without looking
// for the key. The notice carries the key with an empty value.
int32_t RocksWrapper::del(const std::string& key, const std::string& table) {
    if (localWritesRefused()) return kReadOnly;
    if (!validKey(key)) return kBadKey;
    if (table.empty()) return kNoTable;
    return writeTable(
        table, OP_DEL,
        [&](rocksdb::WriteBatch& batch, rocksdb::ColumnFamilyHandle* handle) {
            batch.Delete(handle, key).PermitUncheckedError();
            return int32_t{kStoreOk};
        },
        [&] { return std::vector<DataItemBin>{makeItem(key, std::string())}; }, key,
        kDeleteFailed, "del data failed!");
}

// The end is exclusive, as in RocksDB: a range from a to c removes a and b but keeps c. The bounds
// are not checked as keys, and an empty begin also covers the empty key that holds the creation
// mark. No notice is queued, as the removed keys are not known here.
int32_t RocksWrapper::delRange(const std::string& begin, const std::string& end,
                               const std::string& table) {
    if (localWritesRefused()) return kReadOnly;
    if (table.empty()) return kNoTable;
    return writeTable(
        table, OP_DEL_RANGE,
        [&](rocksdb::WriteBatch& batch, rocksdb::ColumnFamilyHandle* handle) {
            batch.DeleteRange(handle, begin, end).PermitUncheckedError();
            return int32_t{kStoreOk};
        },
        nullptr, std::string(), kDeleteFailed, "del data failed!");
}

// All operations go into one batch, so they take effect together or not at all, even across
// tables. An unknown table or a bad key in any of them rejects the whole list. Unlike setBatchOf,
// the size limit applies to each value by itself.
int32_t RocksWrapper::writeOps(const std::vector<BatchOp>& ops, int32_t opCmd) {
    if (localWritesRefused()) return kReadOnly;
    auto fill = [&](rocksdb::WriteBatch& batch, rocksdb::ColumnFamilyHandle*) {
        for (const BatchOp& op : ops) {
            if (op.table.empty()) return int32_t{kEmptyTableName};
            rocksdb::ColumnFamilyHandle* handle = findHandle(op.table);
            if (handle == nullptr) return int32_t{kNoTable};
            if (op.kind != BatchOp::kDeleteRange && !validKey(op.key)) return int32_t{kBadKey};
            switch (op.kind) {
                case BatchOp::kPut:
                    if (op.value.size() > config_.max_value_size) return int32_t{kValueTooLarge};
                    batch.Put(handle, op.key, op.value).PermitUncheckedError();
                    break;
                case BatchOp::kDelete:
                    batch.Delete(handle, op.key).PermitUncheckedError();
                    break;
                case BatchOp::kDeleteRange:
                    batch.DeleteRange(handle, op.key, op.endKey).PermitUncheckedError();
                    break;
            }
        }
        return int32_t{kStoreOk};
    };
    // No table of its own: each operation names its table.
    return writeTable(std::string(), opCmd, fill, nullptr, std::string(), kWriteFailed,
                      "write data failed!");
}

int32_t RocksWrapper::flush(bool wait, const std::string& table) {
    WriteScope scope(*this);
    if (!scope.owns()) return kWriteInScan;
    if (!core_ || closed_) return kNotOpen;
    rocksdb::FlushOptions options;
    options.wait = wait;
    // Makes RocksDB hold the flush back until it can run without stalling writes.
    options.allow_write_stall = false;
    rocksdb::Status status;
    if (!table.empty()) {
        rocksdb::ColumnFamilyHandle* handle = findHandle(table);
        if (handle == nullptr) return kNoTable;
        status = core_->db->Flush(options, handle);
    } else {
        // An empty name flushes every table in one call.
        std::vector<rocksdb::ColumnFamilyHandle*> handles;
        for (const auto& [name, handle] : tableHandles_) handles.push_back(handle.get());
        if (!handles.empty()) status = core_->db->Flush(options, handles);
    }
    if (!status.ok()) {
        logRocks("flush table failed!table:" + table + "|" + status.ToString());
        return kFlushFailed;
    }
    return kStoreOk;
}

// In prefix mode a scan must start from the bare prefix. With a prefix length of 4, ABCD1234
// becomes ABCD while AB stays as it is. Forward scans can therefore deliver keys below the
// requested start, and a caller who minds must filter them.
std::string RocksWrapper::seekKey(const std::string& key) const {
    if (!prefixMode_ || key.size() <= static_cast<size_t>(config_.prefix_length)) return key;
    return key.substr(0, static_cast<size_t>(config_.prefix_length));
}

// Runs body under the shared lock, so the table cannot be dropped meanwhile. A callback must not
// write to the store: the write would need the lock its own thread is holding, and it is refused
// with kWriteInScan.
int32_t RocksWrapper::scan(const std::string& table,
                           const std::function<int32_t(rocksdb::Iterator&)>& body) {
    StoreLock::Shared guard(dataLock_);
    if (!core_ || closed_) return kNotOpen;
    rocksdb::ColumnFamilyHandle* handle = findHandle(table);
    if (handle == nullptr) return kNoTable;
    std::unique_ptr<rocksdb::Iterator> it(core_->db->NewIterator(scanReadOptions(), handle));
    const int32_t count = body(*it);
    // An iterator turns invalid both at the end of the data and on a read error, so the status has
    // to be tested before the count can be trusted as complete.
    if (!it->status().ok()) {
        logRocks("scan data failed!" + it->status().ToString());
        setLastError(it->status().ToString());
        return kReadFailed;
    }
    return count;
}

// Returns the number of keys handed to the callback, including the one at which the callback asked
// to stop.
int32_t RocksWrapper::travel(const std::string& start, const std::string& end,
                             const ScanCallback& callback, const std::string& table) {
    return scan(table, [&](rocksdb::Iterator& it) {
        int32_t count = 0;
        for (it.Seek(seekKey(start)); it.Valid(); it.Next()) {
            const std::string_view key(it.key().data(), it.key().size());
            // Compares over the shorter of the two lengths, so end works as an inclusive prefix:
            // with end b5 the key b57 is still delivered and b6 stops the scan. An empty end
            // compares equal to everything, and the scan runs to the end of the table.
            if (compareBytes(key, end, std::min(key.size(), end.size())) > 0) break;
            ++count;
            if (!callback(std::string(key), it.value().ToString())) break;
        }
        return count;
    });
}

int32_t RocksWrapper::rtravel(const std::string& lower, const std::string& upper,
                              const ScanCallback& callback, const std::string& table) {
    const std::string seek = seekKey(upper);
    return scan(table, [&](rocksdb::Iterator& it) {
        int32_t count = 0;
        // Starts at the last key not above seek. With upper c5 the key c51 is not seen, whereas
        // travel would include it for the same end.
        for (it.SeekForPrev(seek); it.Valid(); it.Prev()) {
            const std::string_view key(it.key().data(), it.key().size());
            const size_t m = std::min(key.size(), seek.size());
            const int c = compareBytes(key, lower, std::min(m, lower.size()));
            // Stops below lower. For bounds b5 and c5, b9 and b51 are delivered, b4 stops because
            // it compares lower, and b stops because it matches but is shorter than the bound,
            // which places it before b5.
            if (c < 0 || (c == 0 && m < lower.size())) break;
            ++count;
            if (!callback(std::string(key), it.value().ToString())) break;
        }
        return count;
    });
}

// In prefix mode a longer prefix is cut by seekKey, and the loop tests against the cut form. With
// a length of 4, asking for ABCD12 delivers all keys that begin with ABCD.
int32_t RocksWrapper::prefixTravel(const std::string& prefix, const ScanCallback& callback,
                                   const std::string& table) {
    const std::string seek = seekKey(prefix);
    return scan(table, [&](rocksdb::Iterator& it) {
        int32_t count = 0;
        it.Seek(seek);
        // The empty key sorts before all others and holds the creation mark, not data. Only an
        // empty prefix can land on it.
        if (it.Valid() && it.key().empty()) it.Next();
        for (; it.Valid(); it.Next()) {
            const std::string_view key(it.key().data(), it.key().size());
            if (!key.starts_with(seek)) break;
            ++count;
            if (!callback(std::string(key), it.value().ToString())) break;
        }
        return count;
    });
}

// The iterator owns its handle and holds no lock, so writes go on while it is open and it stays
// usable after a drop or close. It comes back already positioned, and the caller must test Valid
// before reading. A missing table gives nullptr.
IteratorPtr RocksWrapper::newTableIterator(const std::string& key, const std::string& table) {
    CfHandle handle = getHandle(table);
    if (!handle) return nullptr;
    IteratorPtr it(new PinnedIterator(handle, scanReadOptions(), nullptr));
    it->Seek(seekKey(key));
    return it;
}

// Unlike newTableIterator, the result is not positioned yet and the caller must seek first. The
// bounds are copied, so the caller's strings may go once this returns.
IteratorPtr RocksWrapper::newIterator(const CfHandle& handle, const IteratorOptions& how) {
    if (!handle || !isOpen()) return nullptr;
    rocksdb::ReadOptions options = scanReadOptions();
    options.prefix_same_as_start = how.prefixSameAsStart;
    options.fill_cache = how.fillCache;
    options.readahead_size = how.readaheadBytes;
    return IteratorPtr(new PinnedIterator(handle, options, how.lowerBound, how.upperBound));
}

// Reads through the handle without dataLock_; the core behind the handle keeps the database alive.
// Unlike getMany it clears values first and goes on after a hard error, so each key has its own
// code, and the result is kReadFailed if at least one read failed.
int32_t RocksWrapper::multiGet(const CfHandle& handle, const std::vector<std::string_view>& keys,
                               std::vector<std::string>& values, std::vector<int32_t>& codes) {
    if (!handle || !isOpen()) return kNotOpen;
    rocksdb::DB* db = PinnedIterator::dbOf(handle);
    const size_t n = keys.size();
    std::vector<rocksdb::Slice> slices(keys.begin(), keys.end());
    std::vector<rocksdb::PinnableSlice> found(n);
    std::vector<rocksdb::Status> statuses(n);
    rocksdb::ReadOptions options = scanReadOptions();
    db->MultiGet(options, handle.get(), n, slices.data(), found.data(), statuses.data());
    values.assign(n, std::string());
    codes.assign(n, kStoreOk);
    int32_t result = kStoreOk;
    for (size_t i = 0; i < n; ++i) {
        if (statuses[i].ok()) {
            values[i].assign(found[i].data(), found[i].size());
        } else if (statuses[i].IsNotFound()) {
            codes[i] = kKeyNotFound;
        } else {
            codes[i] = kReadFailed;
            result = kReadFailed;
            logRocks("multi get failed!" + statuses[i].ToString());
            setLastError(statuses[i].ToString());
        }
    }
    return result;
}

int32_t RocksWrapper::createTable(const std::string& name) {
    if (localWritesRefused()) return kReadOnly;
    return createTableInner(name, 0, 0);
}

// All names are checked before anything is created, so an empty one changes nothing. Existing
// tables and repeated names are left out, which makes the call repeatable.
int32_t RocksWrapper::createTables(const std::vector<std::string>& names) {
    if (localWritesRefused()) return kReadOnly;
    WriteScope scope(*this);
    if (!scope.owns()) return kWriteInScan;
    if (!core_ || closed_) return kNotOpen;
    std::vector<std::string> missing;
    for (const std::string& name : names) {
        if (name.empty()) return kEmptyTableName;
        if (findHandle(name) == nullptr && std::find(missing.begin(), missing.end(), name) == missing.end()) {
            missing.push_back(name);
        }
    }
    if (missing.empty()) return kStoreOk;
    std::vector<rocksdb::ColumnFamilyHandle*> created;
    const rocksdb::Status status =
        core_->db->CreateColumnFamilies(tableOptions(config_, *options_), missing, &created);
    int32_t result = kStoreOk;
    if (!status.ok()) {
        // Some may exist now: those get their markers below, the rest is the failure.
        const std::string failed = created.size() < missing.size() ? missing[created.size()] : std::string();
        KIV_CLOG("error", error) << "create table failed!table=" << failed << "|msg=" << status.ToString()
                                 << std::endl;
        setLastError(status.ToString());
        result = kCreateCfFailed;
    }
    for (size_t i = 0; i < created.size(); ++i) {
        rocksdb::ColumnFamilyHandle* raw = created[i];
        if (creationSeam_) creationSeam_(missing[i]);
        // Read anew for each table, because each creation mark moves the sequence on by one: three
        // tables created at 500 are marked with 500, 501 and 502 as their previous numbers.
        const uint64_t latest = core_->db->GetLatestSequenceNumber();
        if (result == kStoreOk) result = writeCreationMark(raw, missing[i], latest);
        if (result == kStoreOk || hasCreationMark(raw)) {
            registerHandle(missing[i], raw);
        } else {
            core_->db->DropColumnFamily(raw).PermitUncheckedError();
            core_->db->DestroyColumnFamilyHandle(raw).PermitUncheckedError();
        }
    }
    return result;
}

// Zero for cfId or expectedSeq means no demand, which is how createTable calls it. A nonzero cfId
// must be the id the table has or gets here, and a nonzero expectedSeq must be the store's newest
// sequence number.
int32_t RocksWrapper::createTableInner(const std::string& name, uint32_t cfId,
                                       uint64_t expectedSeq) {
    if (name.empty()) return kEmptyTableName;
    WriteScope scope(*this);
    if (!scope.owns()) return kWriteInScan;
    if (!core_ || closed_) return kNotOpen;
    const uint64_t latest = core_->db->GetLatestSequenceNumber();
    if (expectedSeq != 0 && expectedSeq != latest) return kSeqMismatch;
    // A replicated table must get the master's id: later batches name their table by id, and
    // after a restart the id map holds local ids.
    if (rocksdb::ColumnFamilyHandle* existing = findHandle(name)) {
        if (cfId == 0) return kStoreOk;
        if (existing->GetID() != cfId) return refuseTableId(name, cfId, existing->GetID());
        // A replica killed between the family's creation and its marker batch is sent the same
        // creation again: the batch is what advances its sequence as on the master. At the
        // expected sequence the batch is missing for certain; without the check, its empty put
        // tells.
        if (expectedSeq == 0 && hasCreationMark(existing)) return kStoreOk;
        return writeCreationMark(existing, name, latest);
    }

    rocksdb::ColumnFamilyHandle* raw = nullptr;
    rocksdb::Status status =
        core_->db->CreateColumnFamily(tableOptions(config_, *options_), name, &raw);
    if (!status.ok()) {
        KIV_CLOG("error", error) << "create table failed!table=" << name
                                 << "|msg=" << status.ToString() << std::endl;
        setLastError(status.ToString());
        return kCreateCfFailed;
    }
    // An optional hook that runs between the creation of the family and its marker batch.
    if (creationSeam_) creationSeam_(name);
    // RocksDB chooses the id itself, so a mismatch can be seen only once the family exists; it is
    // then dropped again before the refusal.
    if (cfId != 0 && raw->GetID() != cfId) {
        const uint32_t local = raw->GetID();
        core_->db->DropColumnFamily(raw).PermitUncheckedError();
        core_->db->DestroyColumnFamilyHandle(raw).PermitUncheckedError();
        return refuseTableId(name, cfId, local);
    }
    if (const int32_t rc = writeCreationMark(raw, name, latest); rc != kStoreOk) {
        // Without its marker a replica would never see the table: take it back. (A process
        // killed right here leaves the family; the next open writes its marker.)
        core_->db->DropColumnFamily(raw).PermitUncheckedError();
        core_->db->DestroyColumnFamilyHandle(raw).PermitUncheckedError();
        return rc;
    }
    registerHandle(name, raw);
    return kStoreOk;
}

int32_t RocksWrapper::refuseTableId(const std::string& name, uint32_t shipped, uint32_t local) {
    const std::string text = "table id not match!table=" + name + "|shipped=" +
                             std::to_string(shipped) + "|local=" + std::to_string(local);
    KIV_CLOG("rocks_bin_error", any) << text << std::endl;
    setLastError(text);
    return kApplyBinLogFailed;
}

// The mark is a put of an empty value under the empty key. validKey refuses that key, so a data
// write through set, setBatch or writeOps cannot replace it.
bool RocksWrapper::hasCreationMark(rocksdb::ColumnFamilyHandle* handle) {
    std::string value;
    return core_->db->Get(rocksdb::ReadOptions(), handle, rocksdb::Slice(), &value).ok();
}

// latest must be the sequence number just before this write, read under the same write scope. The
// marker names the table and its id, and the empty put makes the batch count one entry, so a
// replica moves from latest to latest + 1 as this store does.
int32_t RocksWrapper::writeCreationMark(rocksdb::ColumnFamilyHandle* handle,
                                        const std::string& name, uint64_t latest) {
    rocksdb::WriteBatch batch;
    addMarker(batch, makeMarker(OP_CREATE_TBL, {{"tid", std::to_string(handle->GetID())},
                                                {"tbl", name}}));
    batch.Put(handle, rocksdb::Slice(), rocksdb::Slice()).PermitUncheckedError();
    const rocksdb::Status status = core_->db->Write(rocksdb::WriteOptions(), &batch);
    if (!status.ok()) {
        KIV_CLOG("error", error) << "create table write wal failed!table=" << name
                                 << "|msg=" << status.ToString() << std::endl;
        setLastError(status.ToString());
        return kMarkerFailed;
    }
    sendAppendBinLogRequest(batch, static_cast<int64_t>(latest));
    return kStoreOk;
}

int32_t RocksWrapper::completeCreationMarks() {
    if (localWritesRefused()) return kStoreOk;  // a replica gets its marks from its master
    WriteScope scope(*this);
    if (!scope.owns()) return kWriteInScan;
    if (!core_ || closed_) return kNotOpen;
    for (const auto& [name, handle] : tableHandles_) {
        // Marked tables are skipped, so opening the same database again writes nothing more. The
        // default family is left out because it comes with the database and is not created by a
        // marker.
        if (name == kDefaultTable || hasCreationMark(handle.get())) continue;
        // A process killed between a family's creation and its marker batch: without the batch
        // no replica would ever create the family.
        KIV_CLOG("error", warn) << "completed table creation|table=" << name << std::endl;
        const uint64_t latest = core_->db->GetLatestSequenceNumber();
        if (const int32_t rc = writeCreationMark(handle.get(), name, latest); rc != kStoreOk) {
            return rc;
        }
    }
    return kStoreOk;
}

// The marker batch is written first, since its put needs the family to exist; then the family is
// dropped and its entries in the two maps are erased. cfId and expectedSeq work as in
// createTableInner.
int32_t RocksWrapper::dropTableInner(const std::string& name, uint32_t cfId,
                                     uint64_t expectedSeq) {
    if (name == kDefaultTable) return kDropRefused;
    WriteScope scope(*this);
    if (!scope.owns()) return kWriteInScan;
    if (!core_ || closed_) return kNotOpen;
    const uint64_t latest = core_->db->GetLatestSequenceNumber();
    if (expectedSeq != 0 && expectedSeq != latest) return kSeqMismatch;
    auto it = tableHandles_.find(name);
    if (it == tableHandles_.end()) return kNoTable;
    rocksdb::ColumnFamilyHandle* handle = it->second.get();
    // A replicated removal names the master's id; another id here is another table.
    if (cfId != 0 && handle->GetID() != cfId) return kApplyBinLogFailed;

    rocksdb::WriteBatch batch;
    addMarker(batch, makeMarker(OP_DROP_TBL, {{"tid", std::to_string(handle->GetID())},
                                              {"tbl", name}}));
    batch.Put(handle, rocksdb::Slice(), rocksdb::Slice()).PermitUncheckedError();
    rocksdb::Status status = core_->db->Write(rocksdb::WriteOptions(), &batch);
    if (status.ok()) sendAppendBinLogRequest(batch, static_cast<int64_t>(latest));
    if (!status.ok()) {
        KIV_CLOG("error", error) << "drop table write wal failed!table=" << name
                                 << "|msg=" << status.ToString() << std::endl;
        setLastError(status.ToString());
        return kMarkerFailed;
    }
    status = core_->db->DropColumnFamily(handle);
    if (!status.ok()) {
        logRocks("drop table failed!table=" + name + "|msg=" + status.ToString());
        setLastError(status.ToString());
        return kDropCfFailed;
    }
    // Readers still holding the handle keep it (and the dropped family's data) until they let
    // go; the handle is destroyed with its last reference.
    tableNameById_.erase(handle->GetID());
    // Must be the last step: erasing the entry may destroy the handle that the id was just read
    // from.
    tableHandles_.erase(it);
    return kStoreOk;
}

// Reads the stored id, raises it and stores it before returning it, so a restart does not hand out
// the same id again. The mutex spans the read and the write, which keeps two callers from getting
// the same number. A stored 1500 gives 1501. Every failure returns 0, so 0 must not be used as an
// id.
uint32_t RocksWrapper::getNextTableId() {
    std::lock_guard guard(tableIdMutex_);
    std::string stored;
    const int32_t rc = get(kIdRecordKey, stored, kDefaultTable);
    if (rc == kStoreOk) {
        // A record of the wrong size is an error and not a missing record: starting over at 1001
        // could hand out ids that are in use.
        if (stored.size() != 4) {
            KIV_CLOG("error", error) << "get lasttableid failed|" << path_
                                     << "|rc=" << kReadFailed << "|size=" << stored.size()
                                     << std::endl;
            return 0;
        }
        lastTableId_ = readLittleEndian32(stored.data());
    } else if (rc != kKeyNotFound) {
        KIV_CLOG("error", error) << "get lasttableid failed|" << path_ << "|rc=" << rc
                                 << std::endl;
        return 0;
    }
    if (lastTableId_ <= kFirstTableId) lastTableId_ = kFirstTableId;
    // The id after 0xFFFFFFFE would leave no key above a table's rows to end its range.
    if (lastTableId_ >= 0xFFFFFFFEu) return 0;
    const uint32_t id = ++lastTableId_;
    std::string record;
    // Stored with the lowest byte first, as readLittleEndian32 reads it: 1001 is 0x3E9 and becomes
    // E9 03 00 00.
    for (int i = 0; i < 4; ++i) record.push_back(static_cast<char>((id >> (8 * i)) & 0xFF));
    if (const int32_t setRc = set(kIdRecordKey, record, kDefaultTable); setRc != kStoreOk) {
        KIV_CLOG("error", error) << "set lasttableid failed|" << path_ << "|rc=" << setRc
                                 << std::endl;
        KIV_FLOG(kiv::kLogError) << "set lasttableid failed|" << path_ << "|rc=" << setRc
                                 << std::endl;
        return 0;
    }
    return id;
}

std::map<RocksPeer, RocksPeerState> RocksWrapper::copySlaves() const {
    kiv::RZ_RWLock::RLock guard(slavesLock_);
    return slaves_;
}

// Adds the peer if it is not in the map. For a known host and port the state is replaced, but the
// stored key keeps its earlier name and extraParams, because assignment through the index does not
// touch the key.
void RocksWrapper::updateSlaveState(const RocksPeer& peer, const RocksPeerState& state) {
    kiv::RZ_RWLock::WLock guard(slavesLock_);
    slaves_[peer] = state;
}

void RocksWrapper::removeSlave(const RocksPeer& peer) {
    kiv::RZ_RWLock::WLock guard(slavesLock_);
    slaves_.erase(peer);
}

// Count covers entries and not the marker: a marker with two puts gives 2, and preSeqNo plus count
// is the number at which the receiver must arrive. The data is the whole serialized batch, marker
// included.
void RocksWrapper::makeBinLog(rocksdb::WriteBatch& batch, int64_t preSeqNo, BinLog& out) {
    out.preSeqNo = preSeqNo;
    out.count = static_cast<int32_t>(batch.Count());
    out.data = batch.Data();
}

}  // namespace tsb

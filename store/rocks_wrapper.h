#pragma once
// One store database: a RocksDB database in one directory whose column families are the
// store's tables. Held through shared pointers.
//
// Lifetime: the database, its column-family handles and the iterators handed out are owned
// together. Handles and iterators pin the database (DbCore) they came from, so a table dropped
// or a store closed while another thread still reads through a handle or iterator only stops
// new operations (close: kNotOpen); the iterators, then the handles, then the database go when
// their last user lets go. The destructor closes a store its owner forgot to close.
//
// Locking: dataLock (store/store_lock.h) is shared for reads and scans and exclusive for
// writes, flushes and table changes. A scan callback may read the same store, but a write from
// it is refused with kWriteInScan. Data-update events go out after dataLock is released, in
// commit order, so their listeners may use the store.
//
// Every write is one RocksDB write batch that carries a tsb::SelfCmd marker as log data; the
// write-ahead log is always written, since a kill must not lose an acknowledged write and
// initMeta and replication read the log back.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <rocksdb/iterator.h>

#include "framework/base/rz_rw_lock.h"
#include "store/rocks_config.h"
#include "store/store_codes.h"
#include "store/rocks_peer_link.h"
#include "store/store_lock.h"
#include "store/store_records.h"

namespace rocksdb {
class DB;
class ColumnFamilyHandle;
class Statistics;
class WriteBatch;
struct Options;
struct ColumnFamilyOptions;
}  // namespace rocksdb

namespace tsb {

// One record of a batch write.
struct KvRecord {
    std::string key;
    std::string value;
};

// A record of a batch write that borrows its bytes (valid for the call).
struct KvView {
    std::string_view key;
    std::string_view value;
};

// One operation of a mixed batch (catalogue changes): a put, a delete or a range delete
// [key, endKey) in the named table.
struct BatchOp {
    enum Kind { kPut, kDelete, kDeleteRange };
    Kind kind = kPut;
    std::string table;
    std::string key;
    std::string value;   // kPut
    std::string endKey;  // kDeleteRange
};

// The database and everything that must go before it; shared by handles and iterators.
struct DbCore;
using CfHandle = std::shared_ptr<rocksdb::ColumnFamilyHandle>;
using IteratorPtr = std::unique_ptr<rocksdb::Iterator>;

// Scan callback of the store scans: key and value, true to go on.
using ScanCallback = std::function<bool(const std::string& key, const std::string& value)>;

class RocksWrapper : public std::enable_shared_from_this<RocksWrapper> {
  public:
    explicit RocksWrapper(std::string dbName = std::string());
    virtual ~RocksWrapper();
    RocksWrapper(const RocksWrapper&) = delete;
    RocksWrapper& operator=(const RocksWrapper&) = delete;

    // Opens or creates the database at `path` with the options block; once per wrapper.
    int32_t open(const std::string& path, const RocksConfig& config);
    // Stops the workers and refuses new operations; the database goes with its last user.
    void close();
    bool isOpen() const noexcept { return opened_.load() && !closed_.load(); }

    bool hasTable(const std::string& name);
    // A pinned handle of the table's column family, or null.
    CfHandle getHandle(const std::string& name);
    // The same without locking, for code that holds dataLock.
    rocksdb::ColumnFamilyHandle* findHandle(const std::string& name) const;
    std::vector<std::string> tableNames();
    std::map<uint32_t, std::string> tableIds();

    std::string getLastError() const;
    void setLastError(const std::string& text);

    // Integer properties of a table (the default column family for an empty name).
    std::map<std::string, std::string> getProperties(const std::string& table);

    // Reads the marker of the newest batch in the write-ahead log into lastBinLogTime (once, on
    // the first getLastBinLogTime after open, unless a write came first).
    int32_t initMeta();

    // Key-value operations on one table; codes in store/store_codes.h.
    int32_t get(const std::string& key, std::string& value, const std::string& table);
    // get of several keys in one pass (one lock, one table look-up, one multi-get): codes[i] is
    // what get would answer for keys[i], read in order until the first failure, which is logged
    // as get logs it; the keys after it answer that failure's code unread. `sorted` says the keys
    // are in key order without repeats.
    void getMany(const std::vector<std::string>& keys, std::vector<std::string>& values,
                 std::vector<int32_t>& codes, const std::string& table, bool sorted = false);
    int32_t set(const std::string& key, const std::string& value, const std::string& table);
    int32_t setBatch(const std::vector<KvRecord>& records, const std::string& table);
    // The same over borrowed bytes (no copy of the records).
    int32_t setBatchViews(const std::vector<KvView>& records, const std::string& table);
    int32_t del(const std::string& key, const std::string& table);
    int32_t delRange(const std::string& begin, const std::string& end, const std::string& table);
    // Puts, deletes and range deletes over several tables in one batch (one marker, opCmd).
    int32_t writeOps(const std::vector<BatchOp>& ops, int32_t opCmd);
    int32_t flush(bool wait, const std::string& table);

    // Scans: the number of records visited (a callback that stops counts), or a negative code;
    // a read error during the scan is kReadFailed, not a short scan.
    int32_t travel(const std::string& start, const std::string& end, const ScanCallback& callback,
                   const std::string& table);
    int32_t rtravel(const std::string& lower, const std::string& upper,
                    const ScanCallback& callback, const std::string& table);
    int32_t prefixTravel(const std::string& prefix, const ScanCallback& callback,
                         const std::string& table);
    // An iterator positioned at the key, pinning the database; null when the table is not open.
    IteratorPtr newTableIterator(const std::string& key, const std::string& table);

    // Tables (column families) and the table-id counter. A creation is two steps: the column
    // family, then its marker batch; a process killed between them leaves a family without a
    // marker, which the next open (or, on a replica, the creation shipped again) completes.
    int32_t createTable(const std::string& name);
    // The same for every name not open yet, in order, with one change of the database's options
    // file instead of one per table (a first set-up creates 64); 0 or the first failure, after
    // which the tables created before it stay.
    int32_t createTables(const std::vector<std::string>& names);
    // Called between the two steps of every creation, before open or from one thread; kill
    // tests stop a process there.
    void setCreationSeam(std::function<void(const std::string& name)> seam) {
        creationSeam_ = std::move(seam);
    }
    int32_t createTableInner(const std::string& name, uint32_t cfId, uint64_t expectedSeq);
    int32_t dropTableInner(const std::string& name, uint32_t cfId, uint64_t expectedSeq);
    // The next logical table id (above 1000), or 0 on failure or when the ids are used up.
    uint32_t getNextTableId();

    // Replication peers, kept for the replication workers.
    std::map<RocksPeer, RocksPeerState> copySlaves() const;
    void updateSlaveState(const RocksPeer& peer, const RocksPeerState& state);
    void removeSlave(const RocksPeer& peer);
    // A shipped bin log of `batch`, preceded by sequence number `preSeqNo`.
    static void makeBinLog(rocksdb::WriteBatch& batch, int64_t preSeqNo, BinLog& out);

    // Replication (store/rocks_replication.cpp). Peers are reached through the connector set
    // here before open; without one, over the RPC client (rpcPeerConnector). Only peers set by
    // code are ever called.
    void setPeerConnector(RocksPeerConnector connector);
    // Pull: the worker that asks the master peer for the batches after the local sequence.
    int32_t startSync(int32_t intervalMs);
    // Secondary instance: the worker that follows the primary; catchUpNow catches up at once.
    int32_t startCatchUp();
    int32_t catchUpNow();
    // Applies shipped batches in order under binLogMutex; the first failure code or 0.
    int32_t applyBinLogs(const std::vector<BinLog>& binLogs, bool checkSeq);
    // One shipped batch; the caller holds binLogMutex.
    int32_t writeBinLogNoLock(const BinLog& binLog, bool fromPush, bool checkSeq);
    // Up to `count` batches of the write-ahead log from sequence `start`, with their markers.
    int32_t getUpdatesWalSince(int64_t start, int64_t count, std::vector<WalData>& out,
                               bool checkFirst);
    // Pushes a committed batch to the slaves in state SYNCING.
    void sendAppendBinLogRequest(rocksdb::WriteBatch& batch, int64_t preSeqNo);
    void handAppendBinLogResponse(int32_t result, const RocksPeer& peer,
                                  const AppendBinLogRsp& rsp);
    // One pull pass (may repeat at once while the master reports it is behind).
    int32_t requestBinLog();
    std::mutex& binLogMutex() noexcept { return binLogMutex_; }
    bool isInSync() const noexcept { return inSync_.load(); }
    uint32_t getRequestFailures() const noexcept { return requestFailures_.load(); }
    // A store with a master peer follows it and refuses local writes.
    bool followsMaster() const noexcept { return followsMaster_; }

    // How a table reader's iterator reads: bounds (copied into the iterator) keep it from
    // reading blocks past them; `fillCache` keeps the blocks read for readers that come back to
    // the same rows; `readaheadBytes` above 0 reads the table files in pieces of that size from
    // the first block on, rather than block by block until RocksDB sees a sequential scan.
    struct IteratorOptions {
        bool prefixSameAsStart = false;
        const std::string* lowerBound = nullptr;  // first key it may stop at
        const std::string* upperBound = nullptr;  // first key past the range
        bool fillCache = false;
        size_t readaheadBytes = 0;
    };
    // Reads for the table readers: pinned iterator or multi-get on a handle of this store, with
    // checksums verified and the block cache left alone unless the options ask otherwise.
    IteratorPtr newIterator(const CfHandle& handle, const IteratorOptions& options);
    IteratorPtr newIterator(const CfHandle& handle, bool prefixSameAsStart) {
        return newIterator(handle, IteratorOptions{prefixSameAsStart});
    }
    // One status per key: 0, kKeyNotFound or kReadFailed (with the last error set).
    int32_t multiGet(const CfHandle& handle, const std::vector<std::string_view>& keys,
                     std::vector<std::string>& values, std::vector<int32_t>& codes);

    const RocksConfig& getConfig() const noexcept { return config_; }
    const std::string& getPath() const noexcept { return path_; }
    const std::string& getDbName() const noexcept { return dbName_; }
    bool isReadOnly() const noexcept { return config_.read_only; }
    bool isPrefixMode() const noexcept { return prefixMode_; }
    // The time of the newest marker written, applied or (on first use after open) read back.
    int64_t getLastBinLogTime();
    // The database's latest sequence number, 0 when not open.
    uint64_t latestSequenceNumber();
    std::shared_ptr<rocksdb::Statistics> getStatistics() const;

    // Encodes and decodes the marker carried as a batch's log data.
    static std::string encodeSelfCmd(const SelfCmd& cmd);
    static bool decodeSelfCmd(std::string_view bytes, SelfCmd& cmd);

  private:
    friend class LogExtractor;
    struct PendingNotice {
        DataUpdateNtf payload;
        std::string tag;
    };
    class WriteScope;

    int32_t checkWritable(const std::string& table) const;
    bool localWritesRefused() const noexcept { return config_.read_only || followsMaster_; }
    int32_t startWorkers();
    void doSync();
    void doCatchUp();
    void stopWorkers();
    // The link to a peer, or null (no connector, or a peer that fails the endpoint check).
    std::shared_ptr<RocksPeerLink> linkTo(const RocksPeer& peer);
    // Publishes the data-update notice of an applied batch.
    void queueAppliedNotice(const SelfCmd& marker, std::vector<DataItemBin> items);
    SelfCmd makeMarker(int32_t opCmd, std::map<std::string, std::string> params = {});
    void addMarker(rocksdb::WriteBatch& batch, const SelfCmd& marker);
    // Writes a finished batch; on success queues its notice for after the unlock.
    // Adds the table's operations to a batch under its marker; kStoreOk or a refusal.
    using BatchFiller = std::function<int32_t(rocksdb::WriteBatch&, rocksdb::ColumnFamilyHandle*)>;
    // The write path shared by every data write: exclusive lock, handle (none for an empty
    // table name), marker, the filler's operations, commit.
    int32_t writeTable(const std::string& table, int32_t opCmd, const BatchFiller& fill,
                       const std::function<std::vector<DataItemBin>()>& items,
                       const std::string& eventTag, int32_t failCode, const char* failText);
    template <typename Record>
    int32_t setBatchOf(const std::vector<Record>& records, const std::string& table);
    int32_t commit(rocksdb::WriteBatch& batch, const SelfCmd& marker,
                   const std::function<std::vector<DataItemBin>()>& items,
                   const std::string& eventTag, int32_t failCode, const char* failText);
    void notifyUpdate();
    void registerHandle(const std::string& name, rocksdb::ColumnFamilyHandle* raw);
    // Table creation's marker batch: the OP_CREATE_TBL marker and an empty put into the family.
    // The caller holds dataLock.
    int32_t writeCreationMark(rocksdb::ColumnFamilyHandle* handle, const std::string& name,
                              uint64_t latest);
    bool hasCreationMark(rocksdb::ColumnFamilyHandle* handle);
    // At open of a writable store: writes the marker batch of any family that lacks one.
    int32_t completeCreationMarks();
    int32_t refuseTableId(const std::string& name, uint32_t shipped, uint32_t local);
    std::shared_ptr<DbCore> core() const;
    void logRocks(const std::string& text) const;
    std::string seekKey(const std::string& key) const;
    int32_t scan(const std::string& table, const std::function<int32_t(rocksdb::Iterator&)>& body);

    const std::string dbName_;
    RocksConfig config_;
    std::string path_;
    std::unique_ptr<rocksdb::Options> options_;
    bool prefixMode_ = false;

    // Guarded by dataLock_: the database and both table maps.
    StoreLock dataLock_;
    std::shared_ptr<DbCore> core_;
    std::map<std::string, CfHandle> tableHandles_;
    std::map<uint32_t, std::string> tableNameById_;

    // Data-update notices leave in commit order: writers queue them under dataLock, and after
    // the unlock one thread at a time drains the queue. A listener that writes to the store
    // queues its notice behind the one it is handling instead of waiting for it.
    std::mutex noticeMutex_;
    std::deque<PendingNotice> pendingNotices_;
    bool publishing_ = false;

    mutable std::mutex errorMutex_;
    std::string lastError_;

    std::atomic<bool> opened_{false};
    std::atomic<bool> closed_{false};
    std::atomic<int64_t> lastBinLogTime_{0};
    std::atomic<bool> binLogTimePending_{false};
    std::mutex binLogTimeMutex_;
    std::atomic<int32_t> syncIntervalMs_{3000};

    std::mutex tableIdMutex_;
    std::atomic<uint32_t> lastTableId_{1000};

    mutable kiv::RZ_RWLock slavesLock_;
    std::map<RocksPeer, RocksPeerState> slaves_;

    // Replication workers and their state.
    bool followsMaster_ = false;
    std::mutex connectorMutex_;
    RocksPeerConnector connector_;
    std::mutex binLogMutex_;
    std::atomic<bool> inSync_{false};
    std::atomic<uint32_t> requestFailures_{0};
    std::shared_ptr<RocksPeerLink> syncProxy_;
    struct Worker {
        std::mutex mutex;
        std::condition_variable wake;
        std::atomic<bool> stop{false};
        std::thread thread;
        // Waits up to `ms` or until stopped; true when stopped.
        bool pause(int64_t ms);
        void halt();
    };
    Worker syncWorker_;
    Worker catchUpWorker_;
    std::function<void(const std::string&)> creationSeam_;
};

using RocksWrapperPtr = std::shared_ptr<RocksWrapper>;

bool operator==(const RocksPeer& a, const RocksPeer& b);
// By host, then port; peers that differ only in name or parameters compare equivalent.
bool operator<(const RocksPeer& a, const RocksPeer& b);

}  // namespace tsb

#pragma once
// What the store's own sources share and its users never see: the database core, the write
// scope and the write options of data writes.

#include <rocksdb/db.h>
#include <rocksdb/options.h>

#include <memory>

#include "store/rocks_wrapper.h"

namespace tsb {

struct DbCore {
    rocksdb::DB* db = nullptr;
    std::shared_ptr<rocksdb::Statistics> statistics;

    ~DbCore() {
        if (db == nullptr) return;
        db->Close().PermitUncheckedError();
        delete db;
    }
};

// Holds dataLock exclusively; after the unlock, sends what the write queued.
class RocksWrapper::WriteScope {
  public:
    explicit WriteScope(RocksWrapper& store) : store_(store), lock_(store.dataLock_) {}
    ~WriteScope() {
        lock_.unlock();
        store_.notifyUpdate();
    }
    bool owns() const noexcept { return lock_.owns(); }

  private:
    RocksWrapper& store_;
    StoreLock::Exclusive lock_;
};

// The write-ahead log is always written: a kill must not lose an acknowledged write, and
// replication reads the log back.
inline rocksdb::WriteOptions dataWriteOptions(const RocksConfig& config) {
    rocksdb::WriteOptions options;
    options.sync = config.sync;
    options.disableWAL = false;
    return options;
}

}  // namespace tsb

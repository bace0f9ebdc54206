#pragma once
// Walks one write batch (RocksDB calls it once per record, in order). Read mode only decodes the
// batch's marker. Apply mode rebuilds a shipped batch against a local store: column families
// travel as ids, which are translated to the local tables; data entries are copied into a new
// batch under a fresh marker; table creation and removal are carried out at once through the
// store. Every operation returns OK so that the walk reaches the end; failures are recorded.

#include <rocksdb/write_batch.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/store_records.h"

namespace tsb {

class RocksWrapper;

class LogExtractor : public rocksdb::WriteBatch::Handler {
  public:
    // Read mode.
    LogExtractor() = default;
    // Apply mode over `store`.
    LogExtractor(RocksWrapper* store, int64_t preSeqNo, bool checkSeq, bool collect);

    rocksdb::Status PutCF(uint32_t cfId, const rocksdb::Slice& key,
                          const rocksdb::Slice& value) override;
    rocksdb::Status MergeCF(uint32_t cfId, const rocksdb::Slice& key,
                            const rocksdb::Slice& value) override;
    rocksdb::Status DeleteCF(uint32_t cfId, const rocksdb::Slice& key) override;
    rocksdb::Status DeleteRangeCF(uint32_t cfId, const rocksdb::Slice& begin,
                                  const rocksdb::Slice& end) override;
    void LogData(const rocksdb::Slice& blob) override;
    // Transaction marks never occur in the batches a store writes. RocksDB's own answer to
    // them (a failed status) trips an assertion inside its walk in builds that keep
    // assertions, so a shipped batch could abort the process: they are recorded instead.
    rocksdb::Status MarkBeginPrepare(bool unprepare) override;
    rocksdb::Status MarkEndPrepare(const rocksdb::Slice& xid) override;
    rocksdb::Status MarkNoop(bool emptyBatch) override;
    rocksdb::Status MarkRollback(const rocksdb::Slice& xid) override;
    rocksdb::Status MarkCommit(const rocksdb::Slice& xid) override;
    rocksdb::Status MarkCommitWithTimestamp(const rocksdb::Slice& xid,
                                            const rocksdb::Slice& commitTs) override;

    // The last marker seen (empty until one is).
    const SelfCmd& cmd() const noexcept { return cmd_; }
    rocksdb::WriteBatch& batch() noexcept { return batch_; }
    // A data-operation marker was seen in apply mode: the rebuilt batch is to be written.
    bool markerSeen() const noexcept { return markerSeen_; }
    // 0, or the first failure: -101 (an id without a local table), -126 (an apply failure or
    // an unreadable marker in apply mode), -113 (an unreadable marker in read mode).
    int32_t error() const noexcept { return error_; }
    const std::vector<std::pair<std::string, std::string>>& items() const noexcept {
        return items_;
    }

    // Whether `rep` is a whole write batch made only of the records a store writes (puts,
    // deletes, range deletes and merges, in any family, and log data), with a matching count.
    // Shipped bytes are checked before RocksDB walks them: its walk asserts on some malformed
    // or foreign records instead of failing.
    static bool isPlainBatch(std::string_view rep);

    // A "tid" parameter: decimal, or hexadecimal after "0x"; empty or bad text gives 0.
    static uint32_t parseTableId(const std::string& text);

  private:
    rocksdb::ColumnFamilyHandle* resolve(uint32_t cfId, const char* failText);
    void fail(int32_t code);
    rocksdb::Status copyValue(uint32_t cfId, const rocksdb::Slice& key, const rocksdb::Slice& value,
                              bool merge);
    rocksdb::Status foreignMark(const char* what);
    void applyTableOp();
    std::string where(uint32_t cfId) const;

    RocksWrapper* store_ = nullptr;
    SelfCmd cmd_;
    int64_t preSeqNo_ = 0;
    rocksdb::WriteBatch batch_;
    bool markerSeen_ = false;
    int32_t error_ = 0;
    bool checkSeq_ = true;
    bool collect_ = false;
    std::vector<std::pair<std::string, std::string>> items_;
};

}  // namespace tsb

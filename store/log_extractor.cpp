/*
 * Turns the records of a replicated write batch into a new batch for the local store, and checks
 * raw batch bytes before such a walk. A null store_ selects decoding only: LogData then fills cmd_
 * and the data operations return without effect. With a store, data records have their family id
 * resolved to a local handle and go into batch_, while a create or drop marker is carried out at
 * once by applyTableOp. The handlers share cmd_, which error texts quote, and error_. Since their
 * statuses are OK even after a failure, a caller has to read error() once the walk ends.
 */
#include "store/log_extractor.h"

#include <charconv>

#include "framework/log/rz_log.h"
#include "store/rocks_wrapper.h"
#include "store/store_codes.h"

namespace tsb {

namespace {

constexpr const char* kGetHandleFail = "sync get handle fail!cmd=";
constexpr const char* kRangeHandleFail = "sync delete range handle fail!cmd=";

// Tables replication never drops: the default family and the data tables of the catalogue.
bool isProtectedTable(const std::string& name) {
    if (name == "default" || name == "cf_data") return true;
    // The length test is needed because a digit search starting at the end of the bare prefix
    // finds nothing and would pass. So "cf_data_12" is protected, while "cf_data_" and
    // "cf_data_1x" are not.
    if (!name.starts_with("cf_data_") || name.size() == 8) return false;
    return name.find_first_not_of("0123456789", 8) == std::string::npos;
}

}  // namespace

namespace {

// Readers of the write-batch encoding: little-endian fixed integers, base-128 varints and
// varint-prefixed byte strings.
class BatchReader {
  public:
    explicit BatchReader(std::string_view rep) : rest_(rep) {}
    bool empty() const noexcept { return rest_.empty(); }
    bool skip(size_t n) {
        if (rest_.size() < n) return false;
        rest_.remove_prefix(n);
        return true;
    }
    bool byte(uint8_t& out) {
        if (rest_.empty()) return false;
        out = static_cast<uint8_t>(rest_.front());
        rest_.remove_prefix(1);
        return true;
    }
    bool fixed32(uint32_t& out) {
        if (rest_.size() < 4) return false;
        out = 0;
        // Starts from the highest byte, so 02 01 00 00 gives 0x102, or 258. The cast keeps bytes
        // above 0x7F from being sign-extended into the upper bits.
        for (int i = 3; i >= 0; --i) out = out << 8 | static_cast<uint8_t>(rest_[static_cast<size_t>(i)]);
        rest_.remove_prefix(4);
        return true;
    }
    bool varint32(uint32_t& out) {
        out = 0;
        for (int shift = 0; shift <= 28; shift += 7) {
            uint8_t b = 0;
            if (!byte(b)) return false;
            out |= static_cast<uint32_t>(b & 0x7F) << shift;
            // AC 02 decodes as 44 + (2 << 7) = 300. The fifth byte lands at shift 28, where only
            // four bits of the result remain, so a final byte above 0x0F would overflow and is
            // refused. A fifth byte that still asks for more leaves the loop and fails too.
            if ((b & 0x80) == 0) return shift < 28 || b <= 0x0F;
        }
        return false;
    }
    bool slice() {
        uint32_t n = 0;
        return varint32(n) && skip(n);
    }

  private:
    std::string_view rest_;
};

// Record types of the write-batch encoding that the store's writes produce.
enum RecordType : uint8_t {
    kDeletion = 0x0, kValue = 0x1, kMerge = 0x2, kLogData = 0x3, kCfDeletion = 0x4,
    kCfValue = 0x5, kCfMerge = 0x6, kCfRangeDeletion = 0xE, kRangeDeletion = 0xF,
};

}  // namespace

bool LogExtractor::isPlainBatch(std::string_view rep) {
    BatchReader in(rep);
    uint32_t count = 0;
    // The header is twelve bytes, a sequence number of eight and a record count of four. Anything
    // shorter fails here; a header with no records passes only if its count is 0.
    if (!in.skip(8) || !in.fixed32(count)) return false;
    uint32_t found = 0;
    while (!in.empty()) {
        uint8_t type = 0;
        uint32_t cf = 0;
        // The result needs no check, because the loop condition has just shown that a byte is
        // left.
        in.byte(type);
        bool ok = true;
        switch (type) {
            case kLogData: ok = in.slice(); break;
            case kDeletion: ok = in.slice(); break;
            case kCfDeletion: ok = in.varint32(cf) && in.slice(); break;
            case kValue: case kMerge: case kRangeDeletion: ok = in.slice() && in.slice(); break;
            // Records of a named family carry its id before their strings. Here the id only has to
            // be well formed; whether a local table matches is settled later by resolve.
            case kCfValue: case kCfMerge: case kCfRangeDeletion:
                ok = in.varint32(cf) && in.slice() && in.slice();
                break;
            // The layout of an unknown type is not known, so there is no way to step over it to
            // the next record.
            default: return false;
        }
        if (!ok) return false;
        // RocksDB leaves log data out of the header count: one marker and two puts give a count of
        // 2.
        if (type != kLogData) ++found;
    }
    return found == count;
}

LogExtractor::LogExtractor(RocksWrapper* store, int64_t preSeqNo, bool checkSeq, bool collect)
    : store_(store), preSeqNo_(preSeqNo), checkSeq_(checkSeq), collect_(collect) {}

uint32_t LogExtractor::parseTableId(const std::string& text) {
    std::string_view digits = text;
    int base = 10;
    // from_chars does not accept the prefix itself, so it is cut off first. "0x1F" gives 31; "12a"
    // stops before the end, and "4294967296" overflows, so both give 0. A literal "0" also gives 0
    // and cannot be told from bad text.
    if (digits.starts_with("0x") || digits.starts_with("0X")) {
        digits.remove_prefix(2);
        base = 16;
    }
    uint32_t id = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id, base);
    if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
    return id;
}

void LogExtractor::fail(int32_t code) {
    if (error_ == 0) error_ = code;
}

std::string LogExtractor::where(uint32_t cfId) const {
    return cmd_.writeToJsonString() + "|tid=" + std::to_string(cfId) + "|_preSeqNo" +
           std::to_string(preSeqNo_);
}

rocksdb::ColumnFamilyHandle* LogExtractor::resolve(uint32_t cfId, const char* failText) {
    // Runs under binLogMutex; table changes happen only on this thread (local writes are refused
    // on a replica), so the maps are read without dataLock.
    auto it = store_->tableNameById_.find(cfId);
    // Two lookups, id to name and name to handle; a miss in either gives null. The caller then
    // leaves the record out and the walk goes on, so after an error batch_ may lack records.
    rocksdb::ColumnFamilyHandle* handle =
        it == store_->tableNameById_.end() ? nullptr : store_->findHandle(it->second);
    if (handle == nullptr) {
        fail(kNoTable);
        KIV_CLOG("rocks_bin_error", any) << failText << where(cfId) << std::endl;
    }
    return handle;
}

rocksdb::Status LogExtractor::copyValue(uint32_t cfId, const rocksdb::Slice& key,
                                        const rocksdb::Slice& value, bool merge) {
    // The empty put of a table creation or removal names a family that may not resolve here.
    if (store_ == nullptr || (key.empty() && value.empty())) return rocksdb::Status::OK();
    if (rocksdb::ColumnFamilyHandle* handle = resolve(cfId, kGetHandleFail)) {
        (merge ? batch_.Merge(handle, key, value) : batch_.Put(handle, key, value))
            .PermitUncheckedError();
        // The slices point into memory owned by the walked batch, so the items keep their own
        // copies. Puts and merges look the same here.
        if (collect_) items_.emplace_back(key.ToString(), value.ToString());
    }
    return rocksdb::Status::OK();
}

rocksdb::Status LogExtractor::PutCF(uint32_t cfId, const rocksdb::Slice& key,
                                    const rocksdb::Slice& value) {
    return copyValue(cfId, key, value, false);
}

rocksdb::Status LogExtractor::MergeCF(uint32_t cfId, const rocksdb::Slice& key,
                                      const rocksdb::Slice& value) {
    return copyValue(cfId, key, value, true);
}

rocksdb::Status LogExtractor::DeleteCF(uint32_t cfId, const rocksdb::Slice& key) {
    if (store_ == nullptr) return rocksdb::Status::OK();
    if (rocksdb::ColumnFamilyHandle* handle = resolve(cfId, kGetHandleFail)) {
        batch_.Delete(handle, key).PermitUncheckedError();
        // A deletion is collected as its key with an empty value, the same pair that a put of an
        // empty value gives. Range deletions are not collected.
        if (collect_) items_.emplace_back(key.ToString(), std::string());
    }
    return rocksdb::Status::OK();
}

rocksdb::Status LogExtractor::DeleteRangeCF(uint32_t cfId, const rocksdb::Slice& begin,
                                            const rocksdb::Slice& end) {
    if (store_ == nullptr) return rocksdb::Status::OK();
    if (rocksdb::ColumnFamilyHandle* handle = resolve(cfId, kRangeHandleFail)) {
        batch_.DeleteRange(handle, begin, end).PermitUncheckedError();
    }
    return rocksdb::Status::OK();
}

void LogExtractor::LogData(const rocksdb::Slice& blob) {
    // No exception may cross RocksDB's walk: an unreadable marker is recorded instead.
    if (!RocksWrapper::decodeSelfCmd(std::string_view(blob.data(), blob.size()), cmd_)) {
        fail(store_ == nullptr ? kWalMarkerFailed : kApplyBinLogFailed);
        KIV_CLOG("rocks_bin_error", any) << "bad bin log marker|size=" << blob.size()
                                         << "|_preSeqNo=" << preSeqNo_ << std::endl;
        return;
    }
    if (store_ == nullptr) return;
    // Table operations act on the store directly. They add nothing to batch_ and leave markerSeen_
    // unset, so a batch holding only such a marker does not ask to be written.
    if (cmd_.opCmd == OP_CREATE_TBL || cmd_.opCmd == OP_DROP_TBL) {
        applyTableOp();
        return;
    }
    markerSeen_ = true;
    // The shipped marker is not copied: the store makes its own for the same op code, added at
    // this point of the walk so that it keeps its place among the data records.
    SelfCmd fresh = store_->makeMarker(cmd_.opCmd);
    store_->addMarker(batch_, fresh);
}

rocksdb::Status LogExtractor::foreignMark(const char* what) {
    fail(store_ == nullptr ? kWalMarkerFailed : kApplyBinLogFailed);
    KIV_CLOG("rocks_bin_error", any) << "unexpected mark in bin log!" << what
                                     << "|_preSeqNo=" << preSeqNo_ << std::endl;
    return rocksdb::Status::OK();
}

rocksdb::Status LogExtractor::MarkBeginPrepare(bool) { return foreignMark("begin prepare"); }
rocksdb::Status LogExtractor::MarkEndPrepare(const rocksdb::Slice&) {
    return foreignMark("end prepare");
}
rocksdb::Status LogExtractor::MarkNoop(bool) { return foreignMark("noop"); }
rocksdb::Status LogExtractor::MarkRollback(const rocksdb::Slice&) { return foreignMark("rollback"); }
rocksdb::Status LogExtractor::MarkCommit(const rocksdb::Slice&) { return foreignMark("commit"); }
rocksdb::Status LogExtractor::MarkCommitWithTimestamp(const rocksdb::Slice&,
                                                      const rocksdb::Slice&) {
    return foreignMark("commit");
}

void LogExtractor::applyTableOp() {
    const bool create = cmd_.opCmd == OP_CREATE_TBL;
    const auto tbl = cmd_.params.find("tbl");
    const auto tid = cmd_.params.find("tid");
    const std::string name = tbl == cmd_.params.end() ? std::string() : tbl->second;
    const uint32_t id = tid == cmd_.params.end() ? 0 : parseTableId(tid->second);
    // With checkSeq_ off, 0 is passed in place of the preceding sequence number.
    const uint64_t expected = checkSeq_ ? static_cast<uint64_t>(preSeqNo_) : 0;
    int32_t rc = kStoreOk;
    if (create) {
        rc = store_->createTableInner(name, id, expected);
    } else if (isProtectedTable(name)) {
        rc = kDropRefused;
    } else {
        rc = store_->dropTableInner(name, id, expected);
    }
    if (rc == kStoreOk) return;
    // The batch is not applied: the replica must stop here rather than drift from the master.
    fail(kApplyBinLogFailed);
    KIV_CLOG("rocks_bin_error", any) << (create ? "sync create table failed!"
                                                : "sync drop table failed!")
                                     << cmd_.writeToJsonString() << "|ret=" << rc
                                     << "|_preSeqNo=" << preSeqNo_ << std::endl;
}

}  // namespace tsb

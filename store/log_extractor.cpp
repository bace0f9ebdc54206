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
    if (!name.starts_with("cf_data_") || name.size() == 8) return false;
    return name.find_first_not_of("0123456789", 8) == std::string::npos;
}

}  // namespace

LogExtractor::LogExtractor(RocksWrapper* store, int64_t preSeqNo, bool checkSeq, bool collect)
    : store_(store), preSeqNo_(preSeqNo), checkSeq_(checkSeq), collect_(collect) {}

uint32_t LogExtractor::parseTableId(const std::string& text) {
    std::string_view digits = text;
    int base = 10;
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
    rocksdb::ColumnFamilyHandle* handle =
        it == store_->tableNameById_.end() ? nullptr : store_->findHandle(it->second);
    if (handle == nullptr) {
        fail(kNoTable);
        KIV_CLOG("rocks_bin_error", any) << failText << where(cfId) << std::endl;
    }
    return handle;
}

rocksdb::Status LogExtractor::PutCF(uint32_t cfId, const rocksdb::Slice& key,
                                    const rocksdb::Slice& value) {
    if (store_ == nullptr || (key.empty() && value.empty())) return rocksdb::Status::OK();
    if (rocksdb::ColumnFamilyHandle* handle = resolve(cfId, kGetHandleFail)) {
        batch_.Put(handle, key, value).PermitUncheckedError();
        if (collect_) items_.emplace_back(key.ToString(), value.ToString());
    }
    return rocksdb::Status::OK();
}

rocksdb::Status LogExtractor::MergeCF(uint32_t cfId, const rocksdb::Slice& key,
                                      const rocksdb::Slice& value) {
    if (store_ == nullptr || (key.empty() && value.empty())) return rocksdb::Status::OK();
    if (rocksdb::ColumnFamilyHandle* handle = resolve(cfId, kGetHandleFail)) {
        batch_.Merge(handle, key, value).PermitUncheckedError();
        if (collect_) items_.emplace_back(key.ToString(), value.ToString());
    }
    return rocksdb::Status::OK();
}

rocksdb::Status LogExtractor::DeleteCF(uint32_t cfId, const rocksdb::Slice& key) {
    if (store_ == nullptr) return rocksdb::Status::OK();
    if (rocksdb::ColumnFamilyHandle* handle = resolve(cfId, kGetHandleFail)) {
        batch_.Delete(handle, key).PermitUncheckedError();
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
    if (cmd_.opCmd == OP_CREATE_TBL || cmd_.opCmd == OP_DROP_TBL) {
        applyTableOp();
        return;
    }
    markerSeen_ = true;
    SelfCmd fresh = store_->makeMarker(cmd_.opCmd);
    store_->addMarker(batch_, fresh);
}

void LogExtractor::applyTableOp() {
    const bool create = cmd_.opCmd == OP_CREATE_TBL;
    const auto tbl = cmd_.params.find("tbl");
    const auto tid = cmd_.params.find("tid");
    const std::string name = tbl == cmd_.params.end() ? std::string() : tbl->second;
    const uint32_t id = tid == cmd_.params.end() ? 0 : parseTableId(tid->second);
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

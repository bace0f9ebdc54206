// Replication of a store: pulling batches from a master peer, pushing committed batches to
// slaves, applying shipped batches, reading the write-ahead log back, and the secondary
// instance's catch-up with its primary.

#include <rocksdb/db.h>
#include <rocksdb/transaction_log.h>
#include <rocksdb/write_batch.h>

#include <exception>

#include "api/time_util.h"
#include "framework/base/rz_time_provider.h"
#include "framework/log/rz_log.h"
#include "store/log_extractor.h"
#include "store/rocks_sync_proxy.h"
#include "store/rocks_wrapper.h"
#include "store/rocks_wrapper_internal.h"

namespace tsb {

namespace {

// Goes to the binary-log error channel, while logRocksError below feeds the general store channel.
// Failures on the pull path are often written to both, so a replication problem shows up in either
// log.
void logBinError(const std::string& text) {
    KIV_CLOG("rocks_bin_error", any) << text << std::endl;
}

void logRocksError(const std::string& text) {
    KIV_CLOG("rocks", error) << text << std::endl;
}

std::string paramsText(const std::map<std::string, std::string>& params) {
    std::string text;
    for (const auto& [key, value] : params) {
        if (!text.empty()) text += ",";
        text += "[" + key + "]=[" + value + "]";
    }
    return text;
}

}  // namespace

// Waits under the worker's own mutex and returns the stop flag, so a loop can leave on true.
// Because halt sets the flag under the same mutex, a stop cannot slip in between the test of the
// flag and the start of the wait. A negative time counts as 0 and merely tests the flag.
bool RocksWrapper::Worker::pause(int64_t ms) {
    std::unique_lock guard(mutex);
    wake.wait_for(guard, std::chrono::milliseconds(std::max<int64_t>(ms, 0)),
                  [&] { return stop.load(); });
    return stop.load();
}

// Sets the flag, wakes the thread and then waits for it to end. After the join or detach the
// thread is no longer joinable, so a second halt returns early. The flag stays set on return, and
// since requestBinLog tests the same flag, a pull asked for after that ends without sending a
// request.
void RocksWrapper::Worker::halt() {
    {
        std::lock_guard guard(mutex);
        stop = true;
    }
    wake.notify_all();
    if (!thread.joinable()) return;
    // A thread cannot join itself; the standard library reports that as a deadlock error, hence
    // the separate branch.
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();  // closed from its own pass: it leaves at the next test of the flag
    } else {
        thread.join();
    }
}

void RocksWrapper::stopWorkers() {
    syncWorker_.halt();
    catchUpWorker_.halt();
}

void RocksWrapper::setPeerConnector(RocksPeerConnector connector) {
    std::lock_guard guard(connectorMutex_);
    connector_ = std::move(connector);
}

// Turns a peer into a link, or into nullptr when the endpoint is refused or the connector throws.
// Callers treat nullptr as a failed contact: requestBinLog counts a failure and
// sendAppendBinLogRequest drops the slave.
std::shared_ptr<RocksPeerLink> RocksWrapper::linkTo(const RocksPeer& peer) {
    const std::string endpoint = peerEndpoint(peer);
    if (endpoint.empty()) {
        logBinError("peer refused!peer=" + peer.writeToJsonString() + "|" + dbName_);
        return nullptr;
    }
    // The connector is copied under the lock but called outside it, so building a link does not
    // hold up setPeerConnector. A connector set in the meantime takes effect with the next link.
    RocksPeerConnector connector;
    {
        std::lock_guard guard(connectorMutex_);
        connector = connector_ ? connector_ : rpcPeerConnector();
    }
    try {
        return connector(peer, endpoint);
    } catch (const std::exception& e) {
        logBinError(std::string("peer link failed!endpoint=") + endpoint + "|" + e.what() + "|" +
                    dbName_);
        return nullptr;
    }
}

// A master equal to local_peer is refused, because the store would otherwise pull its own log. If
// a worker already runs, the call returns before the interval is stored, so the first interval
// stays in force.
int32_t RocksWrapper::startSync(int32_t intervalMs) {
    if (!isOpen()) return kNotOpen;
    const RocksPeer& master = config_.master_peer;
    if (!isPeerComplete(master) || master == config_.local_peer || !isPeerSafe(master)) {
        return kNoMasterPeer;
    }
    // Interval 0: the replica follows only when its owner calls requestBinLog.
    if (intervalMs <= 0 || syncWorker_.thread.joinable()) return kStoreOk;
    // Must be set before the thread starts, since doSync reads it for its first pause.
    syncIntervalMs_ = intervalMs;
    syncWorker_.thread = std::thread([this] { doSync(); });
    return kStoreOk;
}

int32_t RocksWrapper::startCatchUp() {
    if (!isOpen()) return kNotOpen;
    if (catchUpWorker_.thread.joinable()) return kStoreOk;
    catchUpWorker_.thread = std::thread([this] { doCatchUp(); });
    return kStoreOk;
}

// The shared lock keeps close from releasing the core while RocksDB reads the primary's log. It is
// called directly by startWorkers and then once per interval by doCatchUp.
int32_t RocksWrapper::catchUpNow() {
    StoreLock::Shared guard(dataLock_);
    if (!core_ || closed_) return kNotOpen;
    const rocksdb::Status status = core_->db->TryCatchUpWithPrimary();
    if (status.ok()) return kStoreOk;
    KIV_CLOG("error", error) << "catch up db failed!" << status.ToString() << std::endl;
    setLastError(status.ToString());
    return kReadFailed;
}

// A failed catch-up is logged and tried again after the pause. The catch is needed because an
// exception that leaves a thread's function ends the whole process.
void RocksWrapper::doCatchUp() {
    while (!catchUpWorker_.stop) {
        try {
            catchUpNow();
        } catch (const std::exception& e) {
            KIV_CLOG("error", error) << "exception:" << e.what() << std::endl;
        }
        if (catchUpWorker_.pause(config_.catch_up_interval_ms)) break;
    }
}

void RocksWrapper::doSync() {
    while (!syncWorker_.stop) {
        int32_t rc = kStoreOk;
        // A failed call or a bad reply ends this pass only: the replica keeps pulling.
        try {
            rc = requestBinLog();
        } catch (const std::exception& e) {
            logRocksError(std::string("exception:") + e.what() + "|" + dbName_);
            // The handlers count the failure themselves, since a throw leaves requestBinLog before
            // it reaches its own counting. The count makes the next request ask for a single
            // batch.
            rc = -1;
            ++requestFailures_;
        } catch (...) {
            logRocksError("unknown exception.|" + dbName_);
            rc = -1;
            ++requestFailures_;
        }
        if (rc != kStoreOk) {
            inSync_ = false;
            logBinError("request bin log fail!ret=" + std::to_string(rc) + "|" + dbName_);
        }
        if (syncWorker_.pause(syncIntervalMs_.load())) break;
    }
}

// Pulls batches from one past the local sequence number until the replica is level, the master
// reports it as syncing, or a pass brings nothing. With local 500 the request starts at 501; if
// the reply carries batches up to 520 while the master stands at 900, the loop goes round at once
// and asks from 521.
int32_t RocksWrapper::requestBinLog() {
    while (!syncWorker_.stop) {
        const auto start = static_cast<int64_t>(latestSequenceNumber()) + 1;
        BinLogReq req;
        req.startSeqNo = start;
        // After a failure one batch is asked for, which keeps the retry small; a success resets
        // the count. Otherwise a configured count below 100 is raised to 100.
        req.count = requestFailures_ > 0
                        ? 1
                        : std::max<int64_t>(config_.binlog_request_count, 100);
        req.peer = config_.local_peer;
        req.inSync = config_.push_enabled && inSync_;
        req.push = config_.push_enabled;
        req.dbName = dbName_;
        req.tagA = config_.binlog_tag_a;
        req.tagB = config_.binlog_tag_b;
        req.maxBytes = static_cast<int32_t>(config_.binlog_max_bytes);

        // The link is kept for later passes. When linkTo fails the pointer stays null, so the next
        // pass tries to connect again.
        if (!syncProxy_) syncProxy_ = linkTo(config_.master_peer);
        if (!syncProxy_) {
            ++requestFailures_;
            return kNoMasterPeer;
        }
        BinLogRsp rsp;
        const int32_t result = syncProxy_->getBinLog(req, rsp, config_.sync_timeout_ms);
        // getUpdatesWalSince reports two cases with this code: a start beyond the newest sequence
        // number, and log files that are gone. The reply's lastSeqNo tells them apart. For a
        // request from 501, a master at 500 has nothing new, while one at 900 no longer holds the
        // entries the replica needs, and that case is logged.
        if (result == kKeyNotFound) {
            if (rsp.lastSeqNo > start) {
                const std::string text = "wal log is loss !req=" + std::to_string(start) +
                                         "|rsp max no:" + std::to_string(rsp.lastSeqNo) + "|" +
                                         dbName_;
                logRocksError(text);
                logBinError(text);
            }
            ++requestFailures_;
            return kStoreOk;
        }
        if (result != kStoreOk) {
            logRocksError("get bin log failed!ret=" + std::to_string(result) + "|" + dbName_);
            ++requestFailures_;
            return result;
        }
        if (const int32_t rc = applyBinLogs(rsp.binLogs, true); rc != kStoreOk) {
            ++requestFailures_;
            return rc;
        }
        // Cleared before the loop may go round again, so that the next request already tells the
        // master that this replica is not in sync.
        if (req.inSync && rsp.state != ROCKS_STATE_SYNCING) inSync_ = false;
        requestFailures_ = 0;
        const bool behind = static_cast<int64_t>(latestSequenceNumber()) != rsp.lastSeqNo;
        if (rsp.state != ROCKS_STATE_SYNCING && behind) {
            // Ask again at once while the last pass advanced; an empty reply waits a pause.
            if (!rsp.binLogs.empty()) continue;
            return kStoreOk;
        }
        inSync_ = true;
        return kStoreOk;
    }
    return kStoreOk;
}

// binLogMutex_ is held over the whole list so that batches of another caller cannot come between
// two of these. Batches applied before a failing one stay written, and the next pull starts after
// them because it begins from the local sequence number.
int32_t RocksWrapper::applyBinLogs(const std::vector<BinLog>& binLogs, bool checkSeq) {
    if (binLogs.empty()) return kStoreOk;
    if (!isOpen()) return kNotOpen;
    std::lock_guard guard(binLogMutex_);
    for (const BinLog& binLog : binLogs) {
        if (const int32_t rc = writeBinLogNoLock(binLog, false, checkSeq); rc != kStoreOk) {
            return rc;
        }
    }
    return kStoreOk;
}

// Reads core_ without a lock, so the caller must hold the write scope, and must call it after the
// write so that seqNo covers the batch. It just queues the notice; notifyUpdate sends it.
void RocksWrapper::queueAppliedNotice(const SelfCmd& marker, std::vector<DataItemBin> items) {
    PendingNotice notice;
    notice.payload.timestamp = marker.timestamp;
    notice.payload.opCmd = marker.opCmd;
    notice.payload.seqNo = static_cast<int64_t>(core_->db->GetLatestSequenceNumber());
    notice.payload.items = std::move(items);
    std::lock_guard guard(noticeMutex_);
    pendingNotices_.push_back(std::move(notice));
}

// Applies one shipped batch: LogExtractor walks it and rebuilds it for the local tables, the
// rebuilt batch is written, and the resulting sequence number is compared with the master's. The
// caller must hold binLogMutex_. With checkSeq the batch has to follow the local state exactly, so
// one with preSeqNo 500 is refused while the store stands at 498.
int32_t RocksWrapper::writeBinLogNoLock(const BinLog& binLog, bool fromPush, bool checkSeq) {
    const auto local = static_cast<int64_t>(latestSequenceNumber());
    if (checkSeq && local != binLog.preSeqNo) {
        logBinError("bin log seq not match!localLastSeqNo=" + std::to_string(local) +
                    "|binLog preSeqNo:" + std::to_string(binLog.preSeqNo) +
                    "|fromPush=" + (fromPush ? "1" : "0") + "|" + dbName_);
        return kSeqMismatch;
    }
    if (!LogExtractor::isPlainBatch(binLog.data)) {
        logBinError(" write binlog failed! " + path_ + "|not a plain write batch|size=" +
                    std::to_string(binLog.data.size()) + "|" + dbName_);
        setLastError("not a plain write batch");
        return kApplyBinLogFailed;
    }
    rocksdb::WriteBatch shipped(binLog.data);
    LogExtractor extractor(this, binLog.preSeqNo, checkSeq, config_.notify_updates);
    const rocksdb::Status status = shipped.Iterate(&extractor);
    if (!status.ok()) {
        logBinError(" write binlog failed! " + path_ + "|" + status.ToString() + "|" + dbName_);
        setLastError(status.ToString());
        return kApplyBinLogFailed;
    }
    if (extractor.error() != kStoreOk) {
        // An entry without a local table (or a refused table change): writing the rest would
        // leave the replica different from the master under the same sequence numbers.
        setLastError("bin log not applicable|error=" + std::to_string(extractor.error()));
        return kApplyBinLogFailed;
    }
    if (extractor.markerSeen()) {
        WriteScope scope(*this);
        if (!scope.owns()) return kWriteInScan;
        // Tested again under the lock, because the store may have been closed since applyBinLogs
        // checked it.
        if (!core_ || closed_) return kNotOpen;
        rocksdb::WriteBatch& rebuilt = extractor.batch();
        const rocksdb::Status written = core_->db->Write(dataWriteOptions(config_), &rebuilt);
        if (!written.ok()) {
            logBinError("wirte bin log ori failed!cmd:" + extractor.cmd().writeToJsonString() +
                        "|" + written.ToString() + "|" + dbName_);
            setLastError(written.ToString());
            return kApplyBinLogFailed;
        }
        if (config_.notify_updates) {
            std::vector<DataItemBin> items;
            items.reserve(extractor.items().size());
            for (const auto& [key, value] : extractor.items()) {
                DataItemBin& item = items.emplace_back();
                item.key = key;
                item.value.assign(value.begin(), value.end());
            }
            queueAppliedNotice(extractor.cmd(), std::move(items));
        }
        // Passes the batch on to this store's own slaves under the same preSeqNo, still inside the
        // write scope so that they get batches in write order. It does nothing unless the store is
        // configured as a master with push enabled.
        sendAppendBinLogRequest(rebuilt, binLog.preSeqNo);
    }
    // Each entry of a batch takes one sequence number, so preSeqNo 500 with count 3 must leave the
    // store at 503. The marker is log data and takes none.
    const auto now = static_cast<int64_t>(latestSequenceNumber());
    if (checkSeq && now != binLog.preSeqNo + binLog.count) {
        // The batch was not reproduced entry for entry (no marker, or a table that already
        // existed): the next batch could never follow, so the replica stops here.
        const std::string text = "bin log not reproduced!localLastSeqNo=" + std::to_string(now) +
                                 "|expected=" + std::to_string(binLog.preSeqNo + binLog.count);
        logBinError(text + "|" + dbName_);
        setLastError(text);
        return kApplyBinLogFailed;
    }
    lastBinLogTime_ = extractor.cmd().timestamp;
    binLogTimePending_ = false;
    KIV_CLOG("rocks_bin", any) << "|" << TimeUtil::ms_to_time_string(extractor.cmd().timestamp)
                               << "|" << local << "->" << now << "|" << binLog.preSeqNo << "|"
                               << binLog.count << "|" << opName(extractor.cmd().opCmd) << "|"
                               << paramsText(extractor.cmd().params) << "|"
                               << binLog.data.size() << "|" << (fromPush ? 1 : 0) << "|"
                               << dbName_ << std::endl;
    return kStoreOk;
}

int32_t RocksWrapper::getUpdatesWalSince(int64_t start, int64_t count, std::vector<WalData>& out,
                                         bool checkFirst) {
    std::shared_ptr<DbCore> db;
    {
        // The lock is held just long enough to copy the core pointer. Reading the log may take
        // long and should not hold up writers; the copied pointer keeps the database open even if
        // close runs meanwhile.
        StoreLock::Shared guard(dataLock_);
        if (!core_ || closed_) return kNotOpen;
        db = core_;
    }
    const auto max = static_cast<int64_t>(db->db->GetLatestSequenceNumber());
    const std::string fields = "|count=" + std::to_string(count);
    if (start > max) {
        const std::string tail = std::to_string(start) + "|localMax=" + std::to_string(max) +
                                 fields + "|" + dbName_;
        logRocksError("seq is lager than localmax ! sequcenNo=" + tail);
        logBinError("seq is lager than localmax! sequcenNo=" + tail);
        return kKeyNotFound;
    }
    std::unique_ptr<rocksdb::TransactionLogIterator> wal;
    rocksdb::TransactionLogIterator::ReadOptions readOptions(true);
    const rocksdb::Status status =
        db->db->GetUpdatesSince(static_cast<rocksdb::SequenceNumber>(std::max<int64_t>(start, 0)),
                                &wal, readOptions);
    if (!status.ok()) {
        const bool notFound = status.IsNotFound();
        const std::string text = (notFound ? "wal not found! sequcenNo=" : " get binlog failed! sequcenNo=") +
                                 std::to_string(start) + fields + "|" + status.ToString() + "|" +
                                 dbName_;
        logRocksError(text);
        logBinError(text);
        if (notFound) return kKeyNotFound;
        setLastError(status.ToString());
        return kWalReaderFailed;
    }
    for (int64_t n = 0; n < count && wal->Valid(); ++n, wal->Next()) {
        rocksdb::BatchResult result = wal->GetBatch();
        if (!result.writeBatchPtr) break;
        const auto first = static_cast<int64_t>(result.sequence);
        // RocksDB positions the log iterator on the batch that contains the requested number. A
        // start of 503 inside a batch that covers 501 to 505 gives first = 501, and checkFirst
        // then refuses it, since a caller at 502 cannot apply half a batch.
        if (checkFirst && n == 0 && first != start) {
            logBinError("first seqno not match!req seqno=" + std::to_string(start) +
                        ",log seqno=" + std::to_string(first) + "|" + dbName_);
            return kSeqMismatch;
        }
        // The entry is added before its marker is read. On kWalMarkerFailed out therefore ends
        // with the batch that failed, its cmd left at the default, and callers must go by the
        // return code.
        WalData& data = out.emplace_back();
        // A batch whose first entry has number 501 gets preSeqNo 500, the value that
        // writeBinLogNoLock compares with the replica's latest number.
        makeBinLog(*result.writeBatchPtr, first - 1, data.binLog);
        LogExtractor reader;
        const rocksdb::Status read = result.writeBatchPtr->Iterate(&reader);
        if (!read.ok() || reader.error() != kStoreOk) {
            const std::string text = "Failed to extract ! " + read.ToString() + "|" + dbName_;
            logRocksError(text);
            logBinError(text);
            return kWalMarkerFailed;
        }
        data.cmd = reader.cmd();
    }
    return kStoreOk;
}

// Runs inside the write scope after a successful write. It works on a copy of the slave map
// because handAppendBinLogResponse takes the write side of slavesLock_ and may erase the very peer
// being handled.
void RocksWrapper::sendAppendBinLogRequest(rocksdb::WriteBatch& batch, int64_t preSeqNo) {
    if (!config_.as_master || !config_.push_enabled) return;
    const std::map<RocksPeer, RocksPeerState> slaves = copySlaves();
    if (slaves.empty()) return;
    AppendBinLogReq req;
    makeBinLog(batch, preSeqNo, req.binLog);
    req.preSeqNo = preSeqNo;
    req.dbName = dbName_;
    for (const auto& [peer, state] : slaves) {
        // Other states get no pushes. A slave that handAppendBinLogResponse has set to delayed is
        // skipped here until its state is set back to syncing.
        if (!isPeerComplete(peer) || state.state != ROCKS_STATE_SYNCING) continue;
        std::shared_ptr<RocksPeerLink> link = linkTo(peer);
        if (!link) {
            handAppendBinLogResponse(-1, peer, AppendBinLogRsp());
            continue;
        }
        if (config_.append_sync) {
            // Starts as a failure, so that a call that throws is handled below like one that
            // returned an error.
            int32_t result = -1;
            AppendBinLogRsp rsp;
            try {
                result = link->appendBinLog(req, rsp, config_.append_timeout_ms);
            } catch (const std::exception& e) {
                logRocksError(std::string("exception|") + e.what());
                logBinError(std::string("exception|") + e.what());
            } catch (...) {
                logRocksError("exception|");
                logBinError("exception|");
            }
            handAppendBinLogResponse(result, peer, rsp);
            continue;
        }
        // The reply comes on an RPC callback thread and finds the store only if it still lives.
        const RocksSyncPrxCallbackPtr callback(new RocksCallback(weak_from_this().lock(), peer));
        try {
            link->asyncAppendBinLog(req, config_.append_timeout_ms, callback);
        } catch (const std::exception& e) {
            logBinError(std::string("exception|") + e.what());
            handAppendBinLogResponse(-1, peer, AppendBinLogRsp());
        }
    }
}

// Tells two failures apart. A nonzero result means the call itself failed, and the slave is
// removed. A nonzero retCode means the slave answered but did not take the batch; it stays in the
// map as delayed and gets no further pushes.
void RocksWrapper::handAppendBinLogResponse(int32_t result, const RocksPeer& peer,
                                            const AppendBinLogRsp& rsp) {
    if (result != 0) {
        logBinError("append bin response err!ret=" + std::to_string(result) +
                    "|slave=" + peer.writeToJsonString() + "|remove slave!|" + dbName_);
        removeSlave(peer);
        return;
    }
    if (rsp.retCode == 0) return;
    logBinError("data delay!appendRet:" + std::to_string(rsp.retCode) +
                "|slave=" + peer.writeToJsonString() + "|" + dbName_);
    RocksPeerState delayed;
    delayed.state = ROCKS_STATE_DELAY;
    delayed.retCode = rsp.retCode;
    updateSlaveState(peer, delayed);
}

}  // namespace tsb

#pragma once
// The serving side of replication for tests: a peer over a real master store that answers the
// five replication calls from request bodies with reply bodies, and an in-process link that
// encodes every call into those bodies and decodes the replies, so the records really travel
// as bytes. Scripted faults stand in for a misbehaving master or a broken connection.

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "store/rocks_peer_link.h"
#include "store/rocks_wrapper.h"

namespace store_test {

class StandInPeer {
  public:
    explicit StandInPeer(tsb::RocksWrapperPtr store) : store_(std::move(store)) {}

    // Scripted faults, each for the following calls.
    std::atomic<bool> walLoss{false};     // getBinLog: -100 with a larger lastSeqNo
    std::atomic<bool> reorder{false};     // getBinLog: the first two batches swapped
    std::atomic<bool> dropConnection{false};  // every call: the connection breaks
    std::atomic<int> getBinLogCalls{0};

    std::string handle(const std::string& operation, const std::string& body) {
        if (dropConnection) throw std::runtime_error("connection dropped");
        if (operation == "getBinLog") return getBinLog(body);
        if (operation == "appendBinLog") return appendBinLog(body);
        if (operation == "addSlave") return addSlave(body);
        if (operation == "queryInstanceInf") return tsb::encodeReplyBody(0, tsb::InstInfRsp());
        if (operation == "writeWal") return tsb::encodeReplyBody(0, tsb::WriteWalRsp());
        throw std::runtime_error("no such operation: " + operation);
    }

  private:
    std::string getBinLog(const std::string& body) {
        ++getBinLogCalls;
        tsb::BinLogReq req;
        tsb::decodeRequestBody(body, req);
        tsb::BinLogRsp rsp;
        const auto latest = static_cast<int64_t>(store_->latestSequenceNumber());
        rsp.lastSeqNo = latest;
        if (walLoss) {
            rsp.lastSeqNo = latest + 5;
            return tsb::encodeReplyBody(tsb::kKeyNotFound, rsp);
        }
        if (req.startSeqNo > latest) {
            rsp.state = tsb::ROCKS_STATE_SYNCING;
            return tsb::encodeReplyBody(0, rsp);
        }
        std::vector<tsb::WalData> wal;
        const int64_t count = std::clamp<int64_t>(req.count, 1, 10000);
        const int32_t rc = store_->getUpdatesWalSince(req.startSeqNo, count, wal, true);
        if (rc != 0) return tsb::encodeReplyBody(rc, rsp);
        int64_t bytes = 0;
        for (tsb::WalData& data : wal) {
            const auto size = static_cast<int64_t>(data.binLog.data.size());
            if (!rsp.binLogs.empty() && bytes + size > req.maxBytes) break;
            bytes += size;
            rsp.binLogs.push_back(std::move(data.binLog));
        }
        if (reorder && rsp.binLogs.size() >= 2) std::swap(rsp.binLogs[0], rsp.binLogs[1]);
        const tsb::BinLog& last = rsp.binLogs.back();
        if (last.preSeqNo + last.count >= latest) rsp.state = tsb::ROCKS_STATE_SYNCING;
        return tsb::encodeReplyBody(0, rsp);
    }

    std::string appendBinLog(const std::string& body) {
        tsb::AppendBinLogReq req;
        tsb::decodeRequestBody(body, req);
        tsb::AppendBinLogRsp rsp;
        {
            std::lock_guard guard(store_->binLogMutex());
            rsp.retCode = store_->writeBinLogNoLock(req.binLog, true, true);
        }
        rsp.value = static_cast<int64_t>(store_->latestSequenceNumber());
        return tsb::encodeReplyBody(0, rsp);
    }

    std::string addSlave(const std::string& body) {
        tsb::RocksPeer peer;
        tsb::decodeRequestBody(body, peer);
        tsb::RocksPeerState state;
        state.state = tsb::ROCKS_STATE_SYNCING;
        store_->updateSlaveState(peer, state);
        tsb::AddSlaveRsp rsp;
        rsp.value = static_cast<int64_t>(store_->latestSequenceNumber());
        return tsb::encodeReplyBody(0, rsp);
    }

    tsb::RocksWrapperPtr store_;
};

// A link to a stand-in peer. Asynchronous appends wait in a queue until runPending, so tests
// decide when their replies arrive.
class InProcessLink : public tsb::RocksPeerLink {
  public:
    explicit InProcessLink(std::shared_ptr<StandInPeer> peer) : peer_(std::move(peer)) {}

    int32_t getBinLog(const tsb::BinLogReq& req, tsb::BinLogRsp& rsp, uint32_t) override {
        return tsb::decodeReplyBody(peer_->handle("getBinLog", tsb::encodeRequestBody(req)), rsp);
    }
    int32_t appendBinLog(const tsb::AppendBinLogReq& req, tsb::AppendBinLogRsp& rsp,
                         uint32_t) override {
        ++appends;
        return tsb::decodeReplyBody(peer_->handle("appendBinLog", tsb::encodeRequestBody(req)),
                                    rsp);
    }
    void asyncAppendBinLog(const tsb::AppendBinLogReq& req, uint32_t,
                           const tsb::RocksSyncPrxCallbackPtr& callback) override {
        ++appends;
        std::lock_guard guard(mutex_);
        pending_.emplace_back(tsb::encodeRequestBody(req), callback);
    }
    // Delivers the queued appends through their dispatch; a broken connection ends each with -1.
    void runPending() {
        std::deque<std::pair<std::string, tsb::RocksSyncPrxCallbackPtr>> calls;
        {
            std::lock_guard guard(mutex_);
            calls.swap(pending_);
        }
        for (auto& [body, callback] : calls) {
            std::string reply;
            int32_t code = 0;
            try {
                reply = peer_->handle("appendBinLog", body);
            } catch (const std::exception&) {
                code = -1;
            }
            callback->onDispatch("appendBinLog", code, reply, {});
        }
    }
    std::atomic<int> appends{0};

  private:
    std::shared_ptr<StandInPeer> peer_;
    std::mutex mutex_;
    std::deque<std::pair<std::string, tsb::RocksSyncPrxCallbackPtr>> pending_;
};

}  // namespace store_test

#pragma once
// The stand-in replication peer served over the network: a loopback RPC servant on 127.0.0.1
// whose handler threads answer the five replication calls from a real store, plus the scripted
// faults of a misbehaving peer (a dropped connection, a reply frame beyond the replication
// bound, an append held until the test lets it go).

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "store/replication/stand_in_peer.h"
#include "store/rocks_peer_link.h"
#include "support/rpc/rpc_test_servant.h"

namespace store_test {

class LoopbackPeer {
  public:
    using Servant = kiv::test::RpcTestServant;

    explicit LoopbackPeer(tsb::RocksWrapperPtr store)
        : peer_(std::make_shared<StandInPeer>(std::move(store))) {
        Servant::Options options;
        // One handler: appends are applied in the order they arrive, as a serving peer must.
        options.handlers = 1;
        // Pushed batches arrive as requests; they may be as large as replies.
        options.maxFrameLength = tsb::kReplicationMaxPacket;
        options.script = [this](const kiv::BasePacket& request, kiv::BasePacket& response) {
            return answer(request, response);
        };
        servant_ = std::make_unique<Servant>(options);
        servant_->start();
    }
    ~LoopbackPeer() {
        releaseAppends();
        servant_->stop();
    }

    StandInPeer& peer() { return *peer_; }
    Servant& servant() { return *servant_; }
    uint16_t port() const { return servant_->port(); }
    tsb::RocksPeer record(const std::string& name) const {
        tsb::RocksPeer peer;
        peer.host = "127.0.0.1";
        peer.port = port();
        peer.name = name;
        return peer;
    }
    // Requests of `operation` the servant decoded so far.
    size_t calls(const std::string& operation) const {
        size_t n = 0;
        for (const kiv::BasePacket& packet : servant_->received()) n += packet.funcName == operation;
        return n;
    }

    // getBinLog is answered by a frame that announces one byte beyond the replication bound.
    std::atomic<bool> oversizeReply{false};

    // appendBinLog waits until releaseAppends (held counts the waiting ones).
    void holdAppends() {
        std::lock_guard guard(mutex_);
        holding_ = true;
    }
    bool waitHeld(size_t n) {
        std::unique_lock guard(mutex_);
        return changed_.wait_for(guard, std::chrono::seconds(20), [&] { return held_ >= n; });
    }
    void releaseAppends() {
        std::lock_guard guard(mutex_);
        holding_ = false;
        changed_.notify_all();
    }

  private:
    using Result = Servant::Options::ScriptResult;

    Result answer(const kiv::BasePacket& request, kiv::BasePacket& response) {
        const std::string& op = request.funcName;
        if (!isReplicationCall(op)) return Servant::Options::kFallThrough;
        if (op == "getBinLog" && oversizeReply) {
            response.buffer = oversizeFrame();
            return Servant::Options::kRawBytes;
        }
        if (op == "appendBinLog") waitWhileHeld();
        try {
            const std::string body = peer_->handle(op, std::string(request.buffer.begin(), request.buffer.end()));
            response.buffer.assign(body.begin(), body.end());
        } catch (const std::exception&) {
            return Servant::Options::kClose;  // the scripted broken connection
        }
        return Servant::Options::kReply;
    }

    static bool isReplicationCall(const std::string& op) {
        for (const char* name : tsb::kRocksSyncOperations) {
            if (op == name) return true;
        }
        return false;
    }

    static std::vector<char> oversizeFrame() {
        const uint32_t length = tsb::kReplicationMaxPacket + 1;
        std::vector<char> frame(24, 0);
        const unsigned char be[4] = {static_cast<unsigned char>(length >> 24),
                                     static_cast<unsigned char>(length >> 16),
                                     static_cast<unsigned char>(length >> 8),
                                     static_cast<unsigned char>(length)};
        std::memcpy(frame.data(), be, 4);
        return frame;
    }

    void waitWhileHeld() {
        std::unique_lock guard(mutex_);
        if (!holding_) return;
        ++held_;
        changed_.notify_all();
        changed_.wait(guard, [&] { return !holding_; });
    }

    std::shared_ptr<StandInPeer> peer_;
    std::unique_ptr<Servant> servant_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;
    size_t held_ = 0;
};

}  // namespace store_test

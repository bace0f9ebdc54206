#pragma once
// The store's side of replication between peers: the calls a store makes on a peer, behind a
// link interface, so that the transport (the RPC proxy, or an in-process peer in tests) is
// chosen by whoever sets the connector; the request and reply bodies of those calls; and the
// reaction to an asynchronous append.
//
// Bodies: a request carries its record at tag 1; a reply carries the int result at tag 0 and
// the reply record at tag 2, both required.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "framework/codec/zel_stream.h"
#include "framework/rpc/servant_proxy.h"
#include "store/store_records.h"

namespace tsb {

class RocksWrapper;

// Reply-size bound of replication calls: one shipped batch can reach about 11 MiB, so these
// calls accept larger replies than the RPC runtime's default bound.
inline constexpr uint32_t kReplicationMaxPacket = 209715200;
inline constexpr uint32_t kReplicationMinPacket = 5;

// The operations of the replication servant, in byte order of their names: X(name, reply).
#define TSB_ROCKS_SYNC_OPERATIONS(X)   \
    X(addSlave, AddSlaveRsp)           \
    X(appendBinLog, AppendBinLogRsp)   \
    X(getBinLog, BinLogRsp)            \
    X(queryInstanceInf, InstInfRsp)    \
    X(writeWal, WriteWalRsp)

#define TSB_ROCKS_SYNC_NAME(name, reply) #name,
inline constexpr const char* kRocksSyncOperations[] = {TSB_ROCKS_SYNC_OPERATIONS(TSB_ROCKS_SYNC_NAME)};
#undef TSB_ROCKS_SYNC_NAME

class RocksSyncPrxCallback;
using RocksSyncPrxCallbackPtr = kiv::RZ_AutoPtr<RocksSyncPrxCallback>;

// The calls a store makes on one peer. Failures of the transport are exceptions; a result is
// the peer's own code.
class RocksPeerLink {
  public:
    virtual ~RocksPeerLink() = default;
    virtual int32_t getBinLog(const BinLogReq& req, BinLogRsp& rsp, uint32_t timeoutMs) = 0;
    virtual int32_t appendBinLog(const AppendBinLogReq& req, AppendBinLogRsp& rsp,
                                 uint32_t timeoutMs) = 0;
    // Returns at once; the callback's dispatch runs once when the call ends ("appendBinLog",
    // with a non-zero code when the call failed), possibly on another thread.
    virtual void asyncAppendBinLog(const AppendBinLogReq& req, uint32_t timeoutMs,
                                   const RocksSyncPrxCallbackPtr& callback) = 0;
};

// Makes the link to a peer from the peer and its checked endpoint text; null when it cannot.
using RocksPeerConnector = std::function<std::shared_ptr<RocksPeerLink>(
    const RocksPeer& peer, const std::string& endpoint)>;

// A peer with host, port and name (the ones replication may call).
bool isPeerComplete(const RocksPeer& peer);
// Host (name or address characters), name ([A-Za-z0-9._-]+) and port (1-65535) checked, so
// that nothing from the peer record can add options to the endpoint text.
bool isPeerSafe(const RocksPeer& peer);
// "name@tcp -h host -t 60000 -p port", or empty for a peer that fails isPeerSafe.
std::string peerEndpoint(const RocksPeer& peer);

// Names of bin-log op codes and replication states; empty for unknown values.
std::string opName(int32_t op);
std::string rocksStateName(int32_t state);

// Request and reply bodies. decodeReplyBody throws the codec's exception on a bad body.
template <typename Record>
std::string encodeRequestBody(const Record& record) {
    kiv::ZelOutputStream<kiv::BufferWriterString> os;
    os.write(record, 1);
    return os.takeBuffer();
}

template <typename Record>
void decodeRequestBody(std::string_view body, Record& record) {
    kiv::ZelInputStream is(body.data(), body.size());
    is.read(record, 1, true);
}

template <typename Record>
std::string encodeReplyBody(int32_t result, const Record& record) {
    kiv::ZelOutputStream<kiv::BufferWriterString> os;
    os.write(result, 0);
    os.write(record, 2);
    return os.takeBuffer();
}

template <typename Record>
int32_t decodeReplyBody(std::string_view body, Record& record) {
    kiv::ZelInputStream is(body.data(), body.size());
    int32_t result = 0;
    is.read(result, 0, true);
    is.read(record, 2, true);
    return result;
}

// Turns the finished call of one of the five replication operations into its reply or
// exception operation. The transport hands over the operation name, the call's result code
// (non-zero: the call failed), the reply body and the reply's context. The defaults raise
// std::runtime_error: a reply nobody asked for is a fault of the caller. Counted: the RPC
// client holds it until its dispatch has run.
class RocksSyncPrxCallback : public kiv::ServantProxyCallback {
  public:
    using Context = std::map<std::string, std::string>;
    ~RocksSyncPrxCallback() override = default;

    // The RPC client's hand-over of a finished asynchronous call.
    int onDispatch(kiv::ReqMessagePtr message) override;

    // -3 for an operation that is not one of the five (exact, case-sensitive); the call's code
    // after its exception operation; 0 after its reply operation. A bad body raises the
    // codec's exception.
    int32_t onDispatch(const std::string& operation, int32_t resultCode, std::string_view body,
                       const Context& context);

#define TSB_ROCKS_SYNC_CALLBACKS(name, reply)                \
    virtual void callback_##name(int32_t ret, const reply& rsp); \
    virtual void callback_##name##_exception(int32_t ret);
    TSB_ROCKS_SYNC_OPERATIONS(TSB_ROCKS_SYNC_CALLBACKS)
#undef TSB_ROCKS_SYNC_CALLBACKS

    // The context of the reply being dispatched on this thread; kiv::RZ_Exception outside one.
    static const Context& getResponseContext();
};

// The reaction to one asynchronous append: holds the store weakly, so that a reply that
// arrives after the store is gone does nothing.
class RocksCallback : public RocksSyncPrxCallback {
  public:
    RocksCallback(const std::shared_ptr<RocksWrapper>& store, const RocksPeer& peer);
    void callback_appendBinLog(int32_t result, const AppendBinLogRsp& rsp) override;
    void callback_appendBinLog_exception(int32_t code) override;

  private:
    RocksPeer peer_;
    std::weak_ptr<RocksWrapper> store_;
};

}  // namespace tsb

/*
 * Builds endpoint text from checked peer records and routes finished replication calls to their
 * handlers. The transport hands a call to onDispatch, which matches the operation name and either
 * passes on the failure code or decodes the body and runs the reply operation. During a reply
 * operation its context can be read through a pointer kept per thread. RocksCallback overrides the
 * append pair and sends both outcomes to the store.
 */
#include "store/rocks_peer_link.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <stdexcept>

#include "framework/base/rz_exception.h"

#include "store/rocks_wrapper.h"
#include "store/store_codes.h"

namespace tsb {

// Tests presence only: a host containing a space passes. peerEndpoint therefore relies on the
// stricter isPeerSafe.
bool isPeerComplete(const RocksPeer& peer) {
    return !peer.host.empty() && peer.port != 0 && !peer.name.empty();
}

namespace {

bool allOf(const std::string& text, bool (*allowed)(unsigned char)) {
    // all_of is true for an empty range, so empty text is refused separately. Passing each char as
    // unsigned char matters because isalnum is undefined for negative values.
    return !text.empty() && text.size() <= 255 &&
           std::all_of(text.begin(), text.end(), [&](char c) { return allowed(c); });
}

// Host names and IPv4/IPv6 addresses; never a space or a leading '-', which would start an
// option of the endpoint text.
bool hostChar(unsigned char c) { return std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '_'; }
// Without '@' or a space in the name, the first '@' of the endpoint text is the one peerEndpoint
// adds.
bool nameChar(unsigned char c) { return std::isalnum(c) || c == '.' || c == '_' || c == '-'; }

}  // namespace

bool isPeerSafe(const RocksPeer& peer) {
    // allOf must come first: it rejects an empty host, on which front() would be undefined.
    return allOf(peer.host, hostChar) && peer.host.front() != '-' && allOf(peer.name, nameChar) &&
           peer.port >= 1 && peer.port <= 65535;
}

std::string peerEndpoint(const RocksPeer& peer) {
    if (!isPeerSafe(peer)) return std::string();
    // Name "Obj", host "node1" and port 9000 give "Obj@tcp -h node1 -t 60000 -p 9000".
    return peer.name + "@tcp -h " + peer.host + " -t 60000 -p " + std::to_string(peer.port);
}

std::string opName(int32_t op) {
    static const char* const kNames[] = {"OP_NONE",       "OP_SET",      "OP_SET_BAT",
                                         "OP_DEL",        "OP_CREATE_TBL", "OP_DROP_TBL",
                                         "OP_DEL_RANGE",  "OP_DEL_BAT",  "OP_MERGE"};
    // The op code is the index, so the table must stay in the order of the codes. Codes 0 to 8
    // have names; -1 and 9 give empty text. Casting the size to a signed type keeps -1 from
    // comparing as a huge number.
    return op >= 0 && op < static_cast<int32_t>(std::size(kNames)) ? kNames[op] : "";
}

std::string rocksStateName(int32_t state) {
    static const char* const kNames[] = {"ROCKS_STATE_NONE", "ROCKS_STATE_INIT",
                                         "ROCKS_STATE_SYNCING", "ROCKS_STATE_DELAY",
                                         "ROCKS_STATE_ERROR"};
    return state >= 0 && state < static_cast<int32_t>(std::size(kNames)) ? kNames[state] : "";
}

namespace {

thread_local const RocksSyncPrxCallback::Context* currentContext = nullptr;

// Makes a reply's context the current one of this thread while its operation runs.
class ContextScope {
  public:
    explicit ContextScope(const RocksSyncPrxCallback::Context& context) { currentContext = &context; }
    // Clears the pointer even when the reply operation throws. It does not restore an earlier one,
    // so scopes must not be nested on a thread.
    ~ContextScope() { currentContext = nullptr; }
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;
};

[[noreturn]] void notOverloaded(const char* operation) {
    throw std::runtime_error(std::string(operation) + "() overloading incorrect.");
}

template <typename Rsp>
void dispatchReply(std::string_view body, const RocksSyncPrxCallback::Context& context,
                   const std::function<void(int32_t, const Rsp&)>& reply) {
    Rsp rsp;
    // Decoding comes before the scope, so a bad body throws with no context set. The value read
    // here is the peer's own result, separate from the call's result code.
    const int32_t ret = decodeReplyBody(body, rsp);
    ContextScope scope(context);
    reply(ret, rsp);
}

}  // namespace

const RocksSyncPrxCallback::Context& RocksSyncPrxCallback::getResponseContext() {
    // Exception operations run without a scope, so asking for the context from one throws as well.
    // The returned reference is good only while the reply operation runs.
    if (currentContext == nullptr) throw kiv::RZ_Exception("cann't get response context");
    return *currentContext;
}

int RocksSyncPrxCallback::onDispatch(kiv::ReqMessagePtr message) {
    // The body is passed on as a view into the response buffer, which the message keeps alive
    // until the dispatch returns.
    const kiv::BasePacket& response = *message->response;
    return onDispatch(message->request.funcName, response.ret,
                      std::string_view(response.buffer.data(), response.buffer.size()),
                      response.context);
}

int32_t RocksSyncPrxCallback::onDispatch(const std::string& operation, int32_t resultCode,
                                         std::string_view body, const Context& context) {
    // A failed call goes to the operation's exception operation, a reply to its reply operation.
#define TSB_ROCKS_SYNC_DISPATCH(name, reply)                                                  \
    if (operation == #name) {                                                               \
        if (resultCode != 0) {                                                              \
            callback_##name##_exception(resultCode);                                        \
            return resultCode;                                                              \
        }                                                                                   \
        dispatchReply<reply>(body, context,                                                 \
                             [this](int32_t r, const reply& v) { callback_##name(r, v); }); \
        return 0;                                                                           \
    }
    // Expands to one block per operation, each ending in a return, so going past it means no name
    // matched. For "appendBinLog" with code 0 and a body result of -7, callback_appendBinLog
    // receives -7 and the dispatch returns 0.
    TSB_ROCKS_SYNC_OPERATIONS(TSB_ROCKS_SYNC_DISPATCH)
#undef TSB_ROCKS_SYNC_DISPATCH
    return -3;
}

#define TSB_ROCKS_SYNC_DEFAULTS(name, reply)                                       \
    void RocksSyncPrxCallback::callback_##name(int32_t, const reply&) {            \
        notOverloaded("callback_" #name);                                          \
    }                                                                              \
    void RocksSyncPrxCallback::callback_##name##_exception(int32_t) {              \
        notOverloaded("callback_" #name "_exception");                             \
    }
TSB_ROCKS_SYNC_OPERATIONS(TSB_ROCKS_SYNC_DEFAULTS)
#undef TSB_ROCKS_SYNC_DEFAULTS

RocksCallback::RocksCallback(const std::shared_ptr<RocksWrapper>& store, const RocksPeer& peer)
    : peer_(peer), store_(store) {}

void RocksCallback::callback_appendBinLog(int32_t result, const AppendBinLogRsp& rsp) {
    // The locked pointer keeps the store alive until the response has been handled.
    if (std::shared_ptr<RocksWrapper> store = store_.lock()) {
        store->handAppendBinLogResponse(result, peer_, rsp);
    }
}

void RocksCallback::callback_appendBinLog_exception(int32_t code) {
    // A failed call takes the same path as a reply, with its code as the result and a
    // default-constructed record, so the store handles both in one place.
    callback_appendBinLog(code, AppendBinLogRsp());
}

}  // namespace tsb
